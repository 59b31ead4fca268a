/*
 * Walks, removes, parses and builds the records of a byte stream that the caller owns.
 * ConfigRecordNext checks a record's bounds and describes it in a view, and the parsers and
 * ConfigRecordRemove rely on that view without checking the bounds again. A view therefore holds
 * only until the stream is changed or released. For writing a patch, ConfigPatchRecordSize must
 * come first, because ConfigPatchRecordBuild trusts the size it is given.
 */
#include "service/ConfigRecords.h"

#include "LittleEndian.h"
#include "base/CommonHelpers.h"

EFI_STATUS ConfigRecordNext(const UINT8 *Stream, UINT32 Length, UINT32 *Offset, CONFIG_RECORD_VIEW *Record) {
  UINT32 Start = *Offset;
  // Comes before any pointer is formed, which is what lets an empty stream be NULL.
  if (Start == Length) return EFI_NOT_FOUND;

  Record->Type = 0;
  Record->Size = 0;
  Record->Offset = Start;
  Record->Data = Start < Length ? Stream + Start : nullptr;
  if (Start > Length) return EFI_VOLUME_CORRUPTED;

  // The header itself must fit before the size can be believed.
  UINT32 Left = Length - Start;
  // One to five stray bytes at the end count as corruption, not as the end of the stream.
  if (Left < CONFIG_RECORD_HEADER_SIZE) return EFI_VOLUME_CORRUPTED;

  const UINT8 *Data = Stream + Start;
  Record->Type = ReadLe32(Data);
  Record->Size = ReadLe16(Data + 4);
  // A record shorter than its own header would leave the walk standing still.
  if (Record->Size < CONFIG_RECORD_HEADER_SIZE) return EFI_VOLUME_CORRUPTED;
  if (Record->Size > Left) return EFI_VOLUME_CORRUPTED;

  *Offset = Start + Record->Size;
  return EFI_SUCCESS;
}

// With a 24-byte record at offset 6 of a 36-byte stream, End is 30: the last 6 bytes move down to
// offset 6, Length becomes 12 and Offset 6. The two ranges overlap when the tail is longer than
// the record. The view must not be used afterwards, since its Data now shows other bytes.
VOID ConfigRecordRemove(UINT8 *Stream, UINT32 *Length, UINT32 *Offset, const CONFIG_RECORD_VIEW *Record) {
  UINT32 End = Record->Offset + Record->Size;
  BytesCopy(Stream + Record->Offset, Stream + End, *Length - End);
  *Length -= Record->Size;
  *Offset = Record->Offset;
}

EFI_STATUS ConfigRecordParseFeatureState(const CONFIG_RECORD_VIEW *Record, CONFIG_FEATURE_STATE *State) {
  if (Record->Type != CONFIG_RECORD_TYPE_FEATURE_STATE || Record->Size != CONFIG_FEATURE_STATE_SIZE)
    return EFI_VOLUME_CORRUPTED;
  ReadGuid(Record->Data + offsetof(CONFIG_RECORD, FeatureGuid), &State->FeatureGuid);
  State->Customized = Record->Data[offsetof(CONFIG_RECORD, Customized)];
  State->Enabled = Record->Data[offsetof(CONFIG_RECORD, Enabled)];
  return EFI_SUCCESS;
}

VOID ConfigRecordBuildFeatureState(CONFIG_RECORD *Record, const EFI_GUID *FeatureGuid, UINT8 Customized,
                                   UINT8 Enabled) {
  WriteLe32(Record->Type, CONFIG_RECORD_TYPE_FEATURE_STATE);
  WriteLe16(Record->Size, (UINT16)CONFIG_FEATURE_STATE_SIZE);
  WriteGuid(Record->FeatureGuid, FeatureGuid);
  Record->Customized = Customized;
  Record->Enabled = Enabled;
}

EFI_STATUS ConfigRecordParsePatch(const CONFIG_RECORD_VIEW *Record, CONFIG_VARIABLE_PATCH *Patch) {
  if (Record->Type != CONFIG_RECORD_TYPE_VARIABLE_PATCH) return EFI_VOLUME_CORRUPTED;
  const UINT8 *Data = Record->Data;
  UINT32 Size = Record->Size;
  // The smallest patch has an empty name, just its two-byte terminator, and no array bytes. This
  // also keeps the subtraction for Limit from wrapping.
  if (Size < CONFIG_PATCH_FIXED_SIZE + 2) return EFI_VOLUME_CORRUPTED;

  // The name ends at the first 16-bit zero; it must end early enough that
  // MaxSize and Length still fit behind it.
  UINT32 NameEnd = 0;
  UINT32 Limit = Size - (CONFIG_PATCH_FIXED_SIZE - CONFIG_PATCH_NAME_OFFSET);
  for (UINT32 At = CONFIG_PATCH_NAME_OFFSET; At + 2 <= Limit; At += 2) {
    if (ReadLe16(Data + At) == 0) {
      NameEnd = At + 2;
      break;
    }
  }
  if (NameEnd == 0) return EFI_VOLUME_CORRUPTED;

  // For Size 40 and a one-character name, Limit is 32, the terminator at 24 gives NameEnd 26 and
  // NameBytes is 4. ArrayBytes is then 40 - 30 - 4 = 6, so Length must be 3, with Mask at 34 and
  // Value at 37. NameEnd never exceeds Limit, so ArrayBytes cannot wrap.
  UINT32 NameBytes = NameEnd - CONFIG_PATCH_NAME_OFFSET;
  UINT32 MaxSize = ReadLe32(Data + NameEnd);
  UINT32 Length = ReadLe32(Data + NameEnd + 4);
  // Size == 30 + N + 2 x Length, checked without forming 2 x Length.
  UINT32 ArrayBytes = Size - CONFIG_PATCH_FIXED_SIZE - NameBytes;
  // The parity test is needed because the division would round an odd byte away.
  if ((ArrayBytes & 1) != 0 || Length != ArrayBytes / 2) return EFI_VOLUME_CORRUPTED;
  if (Length > MaxSize) return EFI_VOLUME_CORRUPTED;

  ReadGuid(Data + CONFIG_PATCH_VENDOR_GUID_OFFSET, &Patch->VendorGuid);
  Patch->VariableName = Data + CONFIG_PATCH_NAME_OFFSET;
  Patch->NameBytes = NameBytes;
  Patch->MaxSize = MaxSize;
  Patch->Length = Length;
  Patch->Mask = Data + NameEnd + 8;
  Patch->Value = Patch->Mask + Length;
  return EFI_SUCCESS;
}

CHAR16 *ConfigPatchNameCopy(const CONFIG_VARIABLE_PATCH *Patch) {
  return static_cast<CHAR16 *>(PoolDuplicate(Patch->NameBytes, Patch->VariableName));
}

EFI_STATUS ConfigPatchRecordSize(UINTN NameBytes, UINT32 Length, UINT32 *RecordSize) {
  // Each term is bounded before it is added, so nothing wraps on 32 bits.
  if (NameBytes > CONFIG_RECORD_MAX_SIZE || Length > CONFIG_RECORD_MAX_SIZE) return EFI_INVALID_PARAMETER;
  // At the bounds above the sum is 30 + 65535 + 131070 = 196635, well within 32 bits, and the next
  // test rejects it.
  UINT32 Size = CONFIG_PATCH_FIXED_SIZE + (UINT32)NameBytes + 2 * Length;
  if (Size > CONFIG_RECORD_MAX_SIZE) return EFI_INVALID_PARAMETER;
  *RecordSize = Size;
  return EFI_SUCCESS;
}

// RecordSize must come from the same NameBytes and Length, since it is stored as given and not
// compared with the bytes written.
VOID ConfigPatchRecordBuild(UINT8 *Destination, UINT32 RecordSize, const EFI_GUID *VendorGuid,
                            const VOID *VariableName, UINT32 NameBytes, UINT32 MaxSize, UINT32 Length,
                            const UINT8 *Mask, const UINT8 *Value) {
  WriteLe32(Destination, CONFIG_RECORD_TYPE_VARIABLE_PATCH);
  WriteLe16(Destination + 4, (UINT16)RecordSize);
  WriteGuid(Destination + CONFIG_PATCH_VENDOR_GUID_OFFSET, VendorGuid);
  UINT8 *At = Destination + CONFIG_PATCH_NAME_OFFSET;
  BytesCopy(At, VariableName, NameBytes);
  At += NameBytes;
  WriteLe32(At, MaxSize);
  WriteLe32(At + 4, Length);
  At += 8;
  if (Length != 0) {
    BytesCopy(At, Mask, Length);
    BytesCopy(At + Length, Value, Length);
  }
}
