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
// stream order. EFI_SUCCESS without CONFIG_FILE or patch records; otherwise
// the status of the last record handled: a success, or the error that ended
// the walk (earlier records stay applied).
EFI_STATUS EFIAPI ApplyVariablePatches(VARIABLE_PATCH_PROTOCOL *This);

// Applies the variable patch records of a CONFIG_FILE record stream in stream
// order through the given variable services, by the rule of
// ApplyVariablePatches: EFI_SUCCESS without patch records, otherwise the
// status of the last record handled (EFI_VOLUME_CORRUPTED for a record that
// cannot be stepped over or whose layout is wrong).
EFI_STATUS ApplyPatchStream(const UINT8 *Stream, UINT32 Length, EFI_GET_VARIABLE GetVariable,
                            EFI_SET_VARIABLE SetVariable);
