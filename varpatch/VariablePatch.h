// VARIABLE_PATCH_PROTOCOL: applies the variable patch records of CONFIG_FILE
// to the UEFI variables, through the DMI, UUID and firmware identifier
// redirections.
#pragma once

#include "VariablePatchProtocol.h"
#include "service/ConfigService.h"

constexpr UINT32 VARIABLE_PATCH_PRIVATE_SIGNATURE = SignatureOf("fvps");

struct VARIABLE_PATCH_PRIVATE {
  UINT32 Signature;
  VARIABLE_PATCH_PROTOCOL Protocol;
  EFI_HANDLE Handle;  // NULL until installed, so that installation makes a new handle
  FW_CONFIG_PRIVATE *Owner;
  // Behind the published members: where the last ApplyVariablePatches
  // stopped. Stopped is FALSE when no record ended its walk; otherwise StopOffset is the offset in CONFIG_FILE's stream of the
  // record that ended the walk, and StopStatus that record's status.
  BOOLEAN Stopped;
  UINT32 StopOffset;
  EFI_STATUS StopStatus;
};

#define VARIABLE_PATCH_PRIVATE_FROM_PROTOCOL(This) FROM_INTERFACE(VARIABLE_PATCH_PRIVATE, Protocol, This)

// Creates the private structure and installs VARIABLE_PATCH_PROTOCOL on a new
// handle. Once installed the structure lives as long as the driver.
EFI_STATUS VariablePatchStart(FW_CONFIG_PRIVATE *Owner);

// Withdraws and releases the variable patch object of Owner, if it has one.
// FALSE when it may still be installed (the handle database could not be
// searched or the interface not withdrawn); it is then kept.
BOOLEAN VariablePatchStop(FW_CONFIG_PRIVATE *Owner);

// Slot 0: applies every variable patch record of the Owner's CONFIG_FILE in
// stream order, through the DMI, UUID and firmware identifier redirections.
// EFI_SUCCESS without CONFIG_FILE or patch records; otherwise the status of
// the last record handled: a success, or the error that ended the walk
// (earlier records stay applied). A record that a write-once field refuses
// ends the walk only when the field holds other bytes than the record would
// store: applying the same records again goes through them.
// VariablePatchStoppedAt names the record that ended the walk.
EFI_STATUS EFIAPI ApplyVariablePatches(VARIABLE_PATCH_PROTOCOL *This);

// Which record ended the last ApplyVariablePatches of this driver's
// VARIABLE_PATCH_PROTOCOL This: EFI_SUCCESS with *RecordOffset, the record's
// offset in CONFIG_FILE's record stream (ReadFileData of CONFIG_FILE; the
// record names the variable and so the field that refused), and *Status,
// that record's status. EFI_NOT_FOUND when the last call went through every
// record, failed before its walk (CONFIG_FILE could not be read), or none has
// run; EFI_UNSUPPORTED when This is not this driver's interface. Either
// output may be NULL.
EFI_STATUS VariablePatchStoppedAt(VARIABLE_PATCH_PROTOCOL *This, UINT32 *RecordOffset, EFI_STATUS *Status);

// Applies the variable patch records of a CONFIG_FILE record stream in
// stream order straight through the given variable services (the region
// rebuild's walk, with the runtime services' own GetVariable and
// SetVariable), by the rule of ApplyVariablePatches: EFI_SUCCESS without
// patch records, otherwise the status of the last record handled
// (EFI_VOLUME_CORRUPTED for a record that cannot be stepped over or whose
// layout is wrong). Records that name a DMI field or the UUID (a row of
// DMI_FIELD_TABLE, with or without the unlock suffix) are stepped over like
// records of another type: those names are written only through the
// redirections, which keep the UUID write-once and store no variable under
// a name that carries an unlock suffix.
EFI_STATUS ApplyPatchStream(const UINT8 *Stream, UINT32 Length, EFI_GET_VARIABLE GetVariable,
                            EFI_SET_VARIABLE SetVariable);
