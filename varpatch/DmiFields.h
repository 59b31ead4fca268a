// DMI field, system UUID and firmware identifier variables.
//
// The variable patch application reads and writes variables through
// GetVariableRedirected and SetVariableRedirected. They make thirteen DMI
// field variables ("1.4" to "3.8", under the DMI vendor GUID) appear whose
// bytes live at fixed places of the one 397-byte variable "DmiData", guard the
// variable "UUID", and answer reads of "FirmwareId" with the ASCII build
// identifier. DMI fields and the UUID are write-once: a field holding
// anything but erased bytes (0xFF) changes only when the caller's name is the
// field name followed by the unlock suffix of the field's group. A locked
// write that would store exactly the bytes the field (or "UUID") holds
// already is no change: it succeeds without writing, so that the same
// patches can be applied again. Every other variable passes straight to gRT.
#pragma once

#include "EfiTypes.h"

// One row of DMI_FIELD_TABLE.
struct DMI_FIELD {
  EFI_GUID VendorGuid;
  const CHAR16 *FieldName;
  const CHAR16 *UnlockSuffix;
  UINT16 SmbiosType;    // the SMBIOS structure type FieldName spells
  UINT16 SmbiosOffset;  // the field's offset in that structure
  UINT16 BlobOffset;    // offset of the field's bytes in "DmiData"
  UINT16 FieldLength;
  BOOLEAN InDmiData;  // FALSE: the row stands for the variable "UUID"
};

constexpr UINTN DMI_FIELD_COUNT = 14;
constexpr UINT8 DMI_FIELD_NONE = 0xFF;
constexpr UINT8 DMI_FIELD_UUID_ROW = 13;
constexpr UINTN DMI_DATA_SIZE = 397;
// "UUID" is read into a buffer of this size; the UUID itself is 16 bytes.
constexpr UINTN DMI_UUID_READ_SIZE = 24;
constexpr UINTN DMI_UUID_SIZE = 16;
// The ASCII build identifier with its terminator.
constexpr UINTN FIRMWARE_ID_SIZE = 33;

extern const DMI_FIELD DMI_FIELD_TABLE[DMI_FIELD_COUNT];

inline constexpr CHAR16 kDmiDataName[] = u"DmiData";
inline constexpr CHAR16 kUuidName[] = u"UUID";
inline constexpr CHAR16 kFirmwareIdName[] = u"FirmwareId";

// The row index (0 to 13) whose field VariableName names under VendorGuid,
// or DMI_FIELD_NONE. *Unlocked (may be NULL) tells whether the name carries
// the row's unlock suffix.
UINT8 DmiFieldLookup(const EFI_GUID *VendorGuid, const CHAR16 *VariableName, BOOLEAN *Unlocked);

// GetVariable and SetVariable for the redirected names. *Handled says
// whether the call was answered here; the status counts only then.
EFI_STATUS DmiGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                          UINTN *DataSize, VOID *Data, BOOLEAN *Handled);
EFI_STATUS DmiSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                          UINTN DataSize, const VOID *Data, BOOLEAN *Handled);

// The runtime services' GetVariable and SetVariable behind the redirections.
EFI_STATUS EFIAPI GetVariableRedirected(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                        UINT32 *Attributes, UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI SetVariableRedirected(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                        UINTN DataSize, const VOID *Data);
