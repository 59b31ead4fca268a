#include "varpatch/DmiFields.h"

#include "BuildSettings.h"
#include "Guids.h"
#include "UnlockSuffixes.h"
#include "base/CommonHelpers.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"

namespace {

// The unlock suffixes of the three groups, from the build settings.
constexpr CHAR16 kUnlockSuffixGroup1[] = {FW_DMI_UNLOCK_SUFFIX_1_UNITS, 0};
constexpr CHAR16 kUnlockSuffixGroup2[] = {FW_DMI_UNLOCK_SUFFIX_2_UNITS, 0};
constexpr CHAR16 kUnlockSuffixGroup3[] = {FW_DMI_UNLOCK_SUFFIX_3_UNITS, 0};
static_assert(sizeof(kUnlockSuffixGroup1) / sizeof(CHAR16) == 8 + 1, "group 1 suffix has 8 characters");
static_assert(sizeof(kUnlockSuffixGroup2) / sizeof(CHAR16) == 32 + 1, "group 2 suffix has 32 characters");
static_assert(sizeof(kUnlockSuffixGroup3) / sizeof(CHAR16) == 8 + 1, "group 3 suffix has 8 characters");

// The firmware identifier as ASCII, terminator included.
constexpr CHAR8 kFirmwareIdAscii[] = FW_BUILD_ID;
static_assert(sizeof(kFirmwareIdAscii) == FIRMWARE_ID_SIZE, "the firmware identifier is 32 characters");

constexpr UINTN kFirmwareIdNameLength = sizeof(kFirmwareIdName) / sizeof(CHAR16) - 1;

constexpr UINT8 kErased = 0xFF;

// The first ten characters are "FirmwareId"; what follows is not looked at.
bool IsFirmwareIdName(const CHAR16 *Name) {
  for (UINTN I = 0; I < kFirmwareIdNameLength; I++) {
    if (Name[I] != kFirmwareIdName[I]) return false;
  }
  return true;
}

bool IsFirmwareIdGuid(const EFI_GUID *Guid) {
  return GuidEqual(Guid, &gFirmwareIdGuid) || GuidEqual(Guid, &gFirmwareIdAltGuid);
}

bool IsBlank(const UINT8 *Bytes, UINTN Length) {
  for (UINTN I = 0; I < Length; I++) {
    if (Bytes[I] != kErased) return false;
  }
  return true;
}

// A pool buffer of Size erased bytes.
UINT8 *ErasedBuffer(UINTN Size) {
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAlloc(Size));
  if (Buffer != nullptr) BytesFill(Buffer, Size, kErased);
  return Buffer;
}

// Writes the UUID row: allowed while the stored UUID is blank, or with the
// unlock suffix. A locked write that would store exactly what "UUID" holds
// already changes nothing and counts as done, so that applying the same
// patches again (the next patch application of this boot, or the first one
// of the next boot) goes on past it.
EFI_STATUS SetUuid(BOOLEAN Unlocked, UINTN DataSize, const VOID *Data) {
  PoolPtr<UINT8> Stored(ErasedBuffer(DMI_UUID_READ_SIZE));
  if (!Stored) return EFI_OUT_OF_RESOURCES;
  UINTN Size = DMI_UUID_READ_SIZE;
  EFI_STATUS Status = gRT->GetVariable(kUuidName, &gUuidGuid, nullptr, &Size, Stored.Get());
  if (Status == EFI_NOT_FOUND) {
    BytesFill(Stored.Get(), DMI_UUID_READ_SIZE, kErased);
    Size = 0;
  } else if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!Unlocked && !IsBlank(Stored.Get(), DMI_UUID_SIZE)) {
    if (Size == DataSize && BytesCompare(Stored.Get(), Data, DataSize) == 0) return EFI_SUCCESS;
    return EFI_INVALID_PARAMETER;
  }
  return gRT->SetVariable(kUuidName, &gUuidGuid, FW_VARIABLE_ATTRIBUTES, DataSize, Data);
}

// Whether a field holds exactly what a write of DataSize bytes of Data would
// store: those bytes, then erased bytes to the end of the field.
bool FieldHolds(const UINT8 *Field, UINTN FieldLength, UINTN DataSize, const VOID *Data) {
  if (DataSize != 0 && BytesCompare(Field, Data, DataSize) != 0) return false;
  return IsBlank(Field + DataSize, FieldLength - DataSize);
}

// Writes a field of "DmiData": allowed while the field is blank, or with the
// unlock suffix; a locked write that would store what the field holds
// already counts as done, as for the UUID. The variable is always written back whole, 397 bytes: a
// shorter stored variable is lengthened with erased bytes, so that a field
// beyond its stored length is kept rather than dropped.
EFI_STATUS SetDmiField(const DMI_FIELD &Field, BOOLEAN Unlocked, UINTN DataSize, const VOID *Data) {
  if (DataSize > Field.FieldLength) return EFI_INVALID_PARAMETER;
  PoolPtr<UINT8> Blob(ErasedBuffer(DMI_DATA_SIZE));
  if (!Blob) return EFI_OUT_OF_RESOURCES;
  UINTN Size = DMI_DATA_SIZE;
  EFI_STATUS Status = gRT->GetVariable(kDmiDataName, &gDmiDataGuid, nullptr, &Size, Blob.Get());
  if (Status == EFI_NOT_FOUND) {
    BytesFill(Blob.Get(), DMI_DATA_SIZE, kErased);
  } else if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Bytes = Blob.Get() + Field.BlobOffset;
  if (!Unlocked && !IsBlank(Bytes, Field.FieldLength))
    return FieldHolds(Bytes, Field.FieldLength, DataSize, Data) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  BytesFill(Bytes, Field.FieldLength, kErased);
  if (DataSize != 0) BytesCopy(Bytes, Data, DataSize);
  return gRT->SetVariable(kDmiDataName, &gDmiDataGuid, FW_VARIABLE_ATTRIBUTES, DMI_DATA_SIZE, Blob.Get());
}

}  // namespace

constinit const DMI_FIELD DMI_FIELD_TABLE[DMI_FIELD_COUNT] = {
    {gDmiDataGuid, u"1.4", kUnlockSuffixGroup1, 1, 4, 0, 33, TRUE},
    {gDmiDataGuid, u"1.5", kUnlockSuffixGroup1, 1, 5, 33, 33, TRUE},
    {gDmiDataGuid, u"1.6", kUnlockSuffixGroup1, 1, 6, 66, 33, TRUE},
    {gDmiDataGuid, u"1.7", kUnlockSuffixGroup1, 1, 7, 99, 33, TRUE},
    {gDmiDataGuid, u"2.4", kUnlockSuffixGroup2, 2, 4, 132, 33, TRUE},
    {gDmiDataGuid, u"2.5", kUnlockSuffixGroup2, 2, 5, 165, 33, TRUE},
    {gDmiDataGuid, u"2.6", kUnlockSuffixGroup2, 2, 6, 198, 33, TRUE},
    {gDmiDataGuid, u"2.7", kUnlockSuffixGroup2, 2, 7, 231, 33, TRUE},
    {gDmiDataGuid, u"3.4", kUnlockSuffixGroup1, 3, 4, 264, 33, TRUE},
    {gDmiDataGuid, u"3.5", kUnlockSuffixGroup1, 3, 5, 297, 1, TRUE},
    {gDmiDataGuid, u"3.6", kUnlockSuffixGroup1, 3, 6, 298, 33, TRUE},
    {gDmiDataGuid, u"3.7", kUnlockSuffixGroup1, 3, 7, 331, 33, TRUE},
    {gDmiDataGuid, u"3.8", kUnlockSuffixGroup3, 3, 8, 364, 33, TRUE},
    {gUuidGuid, u"UUID", kUnlockSuffixGroup1, 1, 8, 0, 16, FALSE},
};

UINT8 DmiFieldLookup(const EFI_GUID *VendorGuid, const CHAR16 *VariableName, BOOLEAN *Unlocked) {
  if (Unlocked != nullptr) *Unlocked = FALSE;
  if (VendorGuid == nullptr || VariableName == nullptr) return DMI_FIELD_NONE;
  UINTN NameLength = WideStrLen(VariableName);
  for (UINT8 Row = 0; Row < DMI_FIELD_COUNT; Row++) {
    const DMI_FIELD &Field = DMI_FIELD_TABLE[Row];
    UINTN FieldLength = WideStrLen(Field.FieldName);
    UINTN SuffixLength = WideStrLen(Field.UnlockSuffix);
    if (NameLength != FieldLength && NameLength != FieldLength + SuffixLength) continue;
    // NameLength is at least FieldLength here, so the comparison stays
    // inside the caller's name.
    if (BytesCompare(VariableName, Field.FieldName, FieldLength * sizeof(CHAR16)) != 0) continue;
    if (!GuidEqual(VendorGuid, &Field.VendorGuid)) continue;
    if (Unlocked != nullptr && NameLength == FieldLength + SuffixLength && SuffixLength != 0) {
      *Unlocked = BytesCompare(VariableName + FieldLength, Field.UnlockSuffix, SuffixLength * sizeof(CHAR16)) == 0
                      ? TRUE
                      : FALSE;
    }
    return Row;
  }
  return DMI_FIELD_NONE;
}

EFI_STATUS DmiGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                          UINTN *DataSize, VOID *Data, BOOLEAN *Handled) {
  // Malformed calls are left to the runtime service, which sees the same
  // parameters.
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr || Handled == nullptr ||
      (Data == nullptr && *DataSize != 0))
    return EFI_INVALID_PARAMETER;
  *Handled = FALSE;

  if (IsFirmwareIdName(VariableName) && IsFirmwareIdGuid(VendorGuid)) {
    *Handled = TRUE;
    if (*DataSize < FIRMWARE_ID_SIZE) {
      *DataSize = FIRMWARE_ID_SIZE;
      return EFI_BUFFER_TOO_SMALL;
    }
    BytesCopy(Data, kFirmwareIdAscii, FIRMWARE_ID_SIZE);
    *DataSize = FIRMWARE_ID_SIZE;
    return EFI_SUCCESS;
  }

  UINT8 Row = DmiFieldLookup(VendorGuid, VariableName, nullptr);
  if (Row == DMI_FIELD_NONE) return EFI_NOT_FOUND;
  const DMI_FIELD &Field = DMI_FIELD_TABLE[Row];
  if (!Field.InDmiData) {
    // The plain name reads the variable as it is. A name that carries a
    // suffix names no stored variable: it reads "UUID" too, so that an
    // unlocked patch merges into the stored UUID rather than over nothing.
    if (WideStrLen(VariableName) == WideStrLen(Field.FieldName)) return EFI_SUCCESS;
    *Handled = TRUE;
    return gRT->GetVariable(kUuidName, &gUuidGuid, Attributes, DataSize, Data);
  }

  *Handled = TRUE;
  if (*DataSize < Field.FieldLength) {
    *DataSize = Field.FieldLength;
    return EFI_BUFFER_TOO_SMALL;
  }
  PoolPtr<UINT8> Blob(ErasedBuffer(DMI_DATA_SIZE));
  if (!Blob) return EFI_OUT_OF_RESOURCES;
  UINTN Size = DMI_DATA_SIZE;
  EFI_STATUS Status = gRT->GetVariable(kDmiDataName, &gDmiDataGuid, nullptr, &Size, Blob.Get());
  if (EFI_ERROR(Status)) return Status;
  BytesCopy(Data, Blob.Get() + Field.BlobOffset, Field.FieldLength);
  *DataSize = Field.FieldLength;
  return EFI_SUCCESS;
}

EFI_STATUS DmiSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                          UINTN DataSize, const VOID *Data, BOOLEAN *Handled) {
  if (Handled == nullptr) return EFI_INVALID_PARAMETER;
  *Handled = FALSE;
  // Malformed calls are left to the runtime service, which sees the same
  // parameters; in particular no field is filled from a NULL buffer.
  if (VariableName == nullptr || VendorGuid == nullptr || (Data == nullptr && DataSize != 0))
    return EFI_INVALID_PARAMETER;

  BOOLEAN Unlocked = FALSE;
  UINT8 Row = DmiFieldLookup(VendorGuid, VariableName, &Unlocked);
  if (Row == DMI_FIELD_NONE) return EFI_NOT_FOUND;
  const DMI_FIELD &Field = DMI_FIELD_TABLE[Row];
  // The caller's attributes are ignored: DMI data and the UUID are always
  // stored non-volatile with boot-service and runtime access.
  *Handled = TRUE;
  if (!Field.InDmiData) return SetUuid(Unlocked, DataSize, Data);
  return SetDmiField(Field, Unlocked, DataSize, Data);
}

EFI_STATUS EFIAPI GetVariableRedirected(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                        UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  BOOLEAN Handled = FALSE;
  EFI_STATUS Status = DmiGetVariable(VariableName, VendorGuid, Attributes, DataSize, Data, &Handled);
  if (Handled) return Status;
  return gRT->GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SetVariableRedirected(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                        UINTN DataSize, const VOID *Data) {
  BOOLEAN Handled = FALSE;
  EFI_STATUS Status = DmiSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data, &Handled);
  if (Handled) return Status;
  return gRT->SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}
