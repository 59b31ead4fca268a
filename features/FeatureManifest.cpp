/*
 * Loads the feature list from a firmware volume and decodes it one variable-length entry per call.
 * FeatureManifestRead ties the size field in the header to the real buffer size, and
 * FeatureManifestNextEntry takes that field as its only bound, so it must be given only buffers
 * the first has accepted. The caller carries the offset from call to call, starting at 0.
 */
#include "features/FeatureManifest.h"

#include "Guids.h"
#include "LittleEndian.h"
#include "base/PoolBuffer.h"

namespace {

constexpr UINT32 kEntryNameOffset = 23;
constexpr UINT32 kEntryKindOffset = 16;
constexpr UINT32 kEntryFixedOffset = 20;
constexpr UINT32 kEntryReplaceableOffset = 21;
constexpr UINT32 kEntryDefaultEnabledOffset = 22;

// The end (offset behind the terminator) of the UCS-2 string at Start, or 0
// when no terminator lies before End. Characters are read bytewise: the
// strings sit at odd offsets.
UINT32 StringEnd(const UINT8 *Manifest, UINT32 Start, UINT32 End) {
  // Testing At <= End first keeps the unsigned End - At from wrapping. With Start 35 and End 40,
  // characters at 35 and 37 are read, but not at 39, where one byte is left.
  for (UINT32 At = Start; At <= End && End - At >= 2; At += 2)
    if (ReadLe16(Manifest + At) == 0) return At + 2;
  return 0;
}

}  // namespace

EFI_STATUS FeatureManifestRead(EFI_FIRMWARE_VOLUME_PROTOCOL *FvProtocol, UINT8 **Manifest) {
  *Manifest = nullptr;
  // Null makes ReadSection allocate the buffer from pool.
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status =
      FvProtocol->ReadSection(FvProtocol, &gFeatureManifestFileGuid, EFI_SECTION_RAW, 0, &Buffer, &Size, &Authentication);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<UINT8> Owned(Buffer);
  const UINT8 *Bytes = Owned.Get();
  // The size comes first, as the checks below read all 12 header bytes.
  if (Size < FEATURE_MANIFEST_HEADER_SIZE || Bytes == nullptr) return EFI_INVALID_PARAMETER;
  if (ReadLe32(Bytes) != FEATURE_MANIFEST_SIGNATURE) return EFI_INVALID_PARAMETER;
  if (ReadLe32(Bytes + 4) != 0) return EFI_INVALID_PARAMETER;
  if (ReadLe32(Bytes + 8) != Size) return EFI_INVALID_PARAMETER;
  *Manifest = Owned.Release();
  return EFI_SUCCESS;
}

EFI_STATUS FeatureManifestNextEntry(FEATURE_PRIVATE *Feature, const UINT8 *Manifest, UINT32 *Offset) {
  if (Offset == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 End = ReadLe32(Manifest + 8);
  const UINT32 Entry = *Offset == 0 ? FEATURE_MANIFEST_HEADER_SIZE : *Offset;
  // An offset this walk never hands out would start a read outside the
  // entries.
  if (Entry < FEATURE_MANIFEST_HEADER_SIZE || Entry > End) return EFI_INVALID_PARAMETER;
  if (Entry == End) return EFI_NOT_FOUND;

  // Every bound is tested before anything is allocated.
  if (End - Entry < kEntryNameOffset) return EFI_INVALID_PARAMETER;
  const UINT32 NameStart = Entry + kEntryNameOffset;
  const UINT32 NameEnd = StringEnd(Manifest, NameStart, End);
  if (NameEnd == 0) return EFI_INVALID_PARAMETER;
  const UINT32 DescriptionEnd = StringEnd(Manifest, NameEnd, End);
  if (DescriptionEnd == 0 || DescriptionEnd >= End) return EFI_INVALID_PARAMETER;
  // With an entry at 12, the name "AB" fills 35 to 40, an empty description 41 and 42, Count sits
  // at 43 and the list starts at 44; one required GUID puts the next entry at 60.
  const UINT32 Count = Manifest[DescriptionEnd];
  const UINT32 ListStart = DescriptionEnd + 1;
  // DescriptionEnd < End keeps this subtraction from wrapping, and a one-byte Count limits the
  // product to 4080.
  if (End - ListStart < 16 * Count) return EFI_INVALID_PARAMETER;

  const UINT32 NameBytes = NameEnd - NameStart;
  const UINT32 DescriptionBytes = DescriptionEnd - NameEnd;
  // Byte copies: the strings are not 2-byte aligned in the manifest.
  PoolPtr<CHAR16> Name(PoolAllocZeroed(NameBytes));
  if (!Name) return EFI_OUT_OF_RESOURCES;
  BytesCopy(Name.Get(), Manifest + NameStart, NameBytes);
  PoolPtr<CHAR16> Description(PoolAllocZeroed(DescriptionBytes));
  if (!Description) return EFI_OUT_OF_RESOURCES;
  BytesCopy(Description.Get(), Manifest + NameEnd, DescriptionBytes);
  PoolPtr<EFI_GUID> Required;
  if (Count > 0) {
    Required.Reset(static_cast<EFI_GUID *>(PoolAlloc(16 * Count)));
    if (!Required) return EFI_OUT_OF_RESOURCES;
    for (UINT32 I = 0; I < Count; I++) ReadGuid(Manifest + ListStart + 16 * I, &Required.Get()[I]);
  }

  // Nothing can fail from here on, so a failed call leaves both Feature and *Offset untouched.
  ReadGuid(Manifest + Entry, &Feature->Guid);
  Feature->Kind = ReadLe32(Manifest + Entry + kEntryKindOffset);
  Feature->Fixed = Manifest[Entry + kEntryFixedOffset] == 1;
  Feature->Replaceable = Manifest[Entry + kEntryReplaceableOffset] == 1;
  Feature->DefaultEnabled = Manifest[Entry + kEntryDefaultEnabledOffset] == 1;
  Feature->Name = Name.Release();
  Feature->Description = Description.Release();
  Feature->RequiredCount = Count;
  Feature->Required = Required.Release();
  *Offset = ListStart + 16 * Count;
  return EFI_SUCCESS;
}
