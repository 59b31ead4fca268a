#include "service/ConfigFile.h"

#include "Guids.h"
#include "LittleEndian.h"
#include "base/PoolBuffer.h"
#include "fvimage/FvImage.h"

EFI_STATUS ConfigStreamRead(FW_CONFIG_PRIVATE *Private, UINT8 **Stream, UINT32 *Length) {
  *Stream = nullptr;
  *Length = 0;
  // Locals take the result, so the outputs stay NULL and 0 on failure. On success the buffer
  // belongs to the caller, and the callers here hold it in a PoolPtr.
  VOID *Data = nullptr;
  UINT32 Size = 0;
  EFI_STATUS Status = Private->ReadFileData(Private, &gConfigFileGuid, &Data, &Size);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  *Stream = static_cast<UINT8 *>(Data);
  *Length = Size;
  return EFI_SUCCESS;
}

EFI_STATUS ConfigFeatureStatesRead(FW_CONFIG_PRIVATE *Private, CONFIG_STATE_ENTRY **Entries, UINT32 *Count) {
  *Entries = nullptr;
  *Count = 0;
  PoolPtr<UINT8> Stream;
  UINT32 Length = 0;
  EFI_STATUS Status =
      Private->ReadFileData(Private, &gConfigFileGuid, reinterpret_cast<VOID **>(Stream.Out()), &Length);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_SUCCESS;

  // First pass: validate and count; second pass: fill.
  UINT32 Found = 0;
  UINT32 Offset = 0;
  CONFIG_RECORD_VIEW View;
  while ((Status = ConfigRecordNext(Stream.Get(), Length, &Offset, &View)) == EFI_SUCCESS) {
    if (View.Type == CONFIG_RECORD_TYPE_FEATURE_STATE) {
      CONFIG_FEATURE_STATE State;
      Status = ConfigRecordParseFeatureState(&View, &State);
      if (EFI_ERROR(Status)) return Status;
      Found++;
    } else if (View.Type == CONFIG_RECORD_TYPE_DEFAULTS_MARKER) {
      Found++;
    }
  }
  if (Status != EFI_NOT_FOUND) return Status;
  if (Found == 0) return EFI_SUCCESS;

  PoolPtr<CONFIG_STATE_ENTRY> Made(PoolAlloc((UINTN)Found * sizeof(CONFIG_STATE_ENTRY)));
  if (!Made) return EFI_OUT_OF_RESOURCES;
  Offset = 0;
  UINT32 Filled = 0;
  while (Filled < Found && ConfigRecordNext(Stream.Get(), Length, &Offset, &View) == EFI_SUCCESS) {
    CONFIG_STATE_ENTRY &E = Made.Get()[Filled];
    if (View.Type == CONFIG_RECORD_TYPE_FEATURE_STATE) {
      CONFIG_FEATURE_STATE State;
      (VOID) ConfigRecordParseFeatureState(&View, &State);
      E.Marker = FALSE;
      E.Guid = State.FeatureGuid;
      E.Customized = State.Customized;
      E.Enabled = State.Enabled;
      Filled++;
    } else if (View.Type == CONFIG_RECORD_TYPE_DEFAULTS_MARKER) {
      E.Marker = TRUE;
      Filled++;
    }
  }
  *Entries = Made.Release();
  *Count = Filled;
  return EFI_SUCCESS;
}

namespace {

// Writes Stream[0..Length) followed by Tail[0..TailLength) as the new
// CONFIG_FILE. Stream is released before the write, whatever happens.
EFI_STATUS WriteBack(FW_CONFIG_PRIVATE *Private, PoolPtr<UINT8> &Stream, UINT32 Length, const UINT8 *Tail,
                     UINT32 TailLength) {
  if (TailLength > 0xFFFFFFFFu - Length) return FW_NO_ROOM;
  PoolPtr<UINT8> Buffer(PoolAlloc((UINTN)Length + TailLength));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  BytesCopy(Buffer.Get(), Stream.Get(), Length);
  BytesCopy(Buffer.Get() + Length, Tail, TailLength);
  Stream.Reset();
  return Private->WriteFileData(Private, &gConfigFileGuid, Buffer.Get(), Length + TailLength);
}

}  // namespace

EFI_STATUS ResetFeatureStates(FW_CONFIG_PRIVATE *Private) {
  PoolPtr<UINT8> Stream;
  UINT32 Length = 0;
  EFI_STATUS Status = ConfigStreamRead(Private, Stream.Out(), &Length);
  if (EFI_ERROR(Status)) return Status;

  UINT32 Offset = 0;
  CONFIG_RECORD_VIEW Record;
  // ConfigRecordRemove sets Offset back to the gap, which now holds the following record, so the
  // loop needs no adjustment after a removal.
  while ((Status = ConfigRecordNext(Stream.Get(), Length, &Offset, &Record)) == EFI_SUCCESS) {
    if (Record.Type != CONFIG_RECORD_TYPE_FEATURE_STATE) continue;
    CONFIG_FEATURE_STATE State;
    Status = ConfigRecordParseFeatureState(&Record, &State);
    if (EFI_ERROR(Status)) return Status;
    ConfigRecordRemove(Stream.Get(), &Length, &Offset, &Record);
  }
  // Only EFI_NOT_FOUND means that the walk reached the end. Any other status returns before
  // WriteBack, so a half-edited copy is never stored.
  if (Status != EFI_NOT_FOUND) return Status;

  // The marker is a bare header whose Size counts only itself. A stream of one 24-byte state and
  // one 40-byte patch becomes 40 + 6 = 46 bytes.
  UINT8 Marker[CONFIG_DEFAULTS_MARKER_SIZE];
  WriteLe32(Marker, CONFIG_RECORD_TYPE_DEFAULTS_MARKER);
  WriteLe16(Marker + 4, (UINT16)CONFIG_DEFAULTS_MARKER_SIZE);
  return WriteBack(Private, Stream, Length, Marker, sizeof(Marker));
}

EFI_STATUS SetFeatureState(FW_CONFIG_PRIVATE *Private, const CONFIG_RECORD *Record) {
  if (ReadLe32(Record->Type) != CONFIG_RECORD_TYPE_FEATURE_STATE ||
      ReadLe16(Record->Size) != CONFIG_FEATURE_STATE_SIZE)
    return EFI_VOLUME_CORRUPTED;
  EFI_GUID Feature;
  ReadGuid(Record->FeatureGuid, &Feature);
  // A customised record is only allowed while the replacement content exists.
  if (Record->Customized != 0 && EFI_ERROR(Private->ReadFileData(Private, &Feature, nullptr, nullptr)))
    return EFI_VOLUME_CORRUPTED;

  PoolPtr<UINT8> Stream;
  UINT32 Length = 0;
  EFI_STATUS Status = ConfigStreamRead(Private, Stream.Out(), &Length);
  if (EFI_ERROR(Status)) return Status;

  UINT32 Offset = 0;
  CONFIG_RECORD_VIEW View;
  // The walk goes on after a match, so duplicate states of the feature are removed too. A type-1
  // record of the wrong size stops the update even when it belongs to another feature.
  while ((Status = ConfigRecordNext(Stream.Get(), Length, &Offset, &View)) == EFI_SUCCESS) {
    if (View.Type != CONFIG_RECORD_TYPE_FEATURE_STATE) continue;
    CONFIG_FEATURE_STATE State;
    Status = ConfigRecordParseFeatureState(&View, &State);
    if (EFI_ERROR(Status)) return Status;
    if (GuidEqual(&State.FeatureGuid, &Feature)) ConfigRecordRemove(Stream.Get(), &Length, &Offset, &View);
  }
  if (Status != EFI_NOT_FOUND) return Status;

  return WriteBack(Private, Stream, Length, reinterpret_cast<const UINT8 *>(Record), CONFIG_FEATURE_STATE_SIZE);
}

EFI_STATUS AddVariablePatch(FW_CONFIG_PRIVATE *Private, const EFI_GUID *VendorGuid, const CHAR16 *VariableName,
                            UINT32 MaxSize, UINT32 Length, const UINT8 *Value, const UINT8 *Mask) {
  // Every pointer the record is built from must be there: the name and GUID
  // always, the two arrays whenever they have bytes.
  if (VendorGuid == nullptr || VariableName == nullptr) return EFI_INVALID_PARAMETER;
  if (Length != 0 && (Value == nullptr || Mask == nullptr)) return EFI_INVALID_PARAMETER;
  if (Length > MaxSize) return EFI_INVALID_PARAMETER;
  UINTN NameBytes = WideStrBytes(VariableName);
  // The record's 16-bit Size must be able to describe it.
  UINT32 RecordSize = 0;
  EFI_STATUS Status = ConfigPatchRecordSize(NameBytes, Length, &RecordSize);
  if (EFI_ERROR(Status)) return Status;

  PoolPtr<UINT8> Stream;
  UINT32 StreamLength = 0;
  Status = ConfigStreamRead(Private, Stream.Out(), &StreamLength);
  if (EFI_ERROR(Status)) return Status;

  // A stream that cannot grow by the record has no room for it.
  if (RecordSize > 0xFFFFFFFFu - StreamLength) return FW_NO_ROOM;
  PoolPtr<UINT8> Buffer(PoolAlloc((UINTN)StreamLength + RecordSize));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  BytesCopy(Buffer.Get(), Stream.Get(), StreamLength);
  Stream.Reset();
  ConfigPatchRecordBuild(Buffer.Get() + StreamLength, RecordSize, VendorGuid, VariableName, (UINT32)NameBytes, MaxSize,
                         Length, Mask, Value);
  return Private->WriteFileData(Private, &gConfigFileGuid, Buffer.Get(), StreamLength + RecordSize);
}

EFI_STATUS DeleteConfigFile(FW_CONFIG_PRIVATE *Private) {
  EFI_STATUS Status = DeleteWorkingFile(Private, &gConfigFileGuid);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  return Status;
}

BOOLEAN HasDefaultsMarker(FW_CONFIG_PRIVATE *Private) {
  BOOLEAN Found = FALSE;
  if (EFI_ERROR(FindDefaultsMarker(Private, &Found))) return FALSE;
  return Found;
}

EFI_STATUS FindDefaultsMarker(FW_CONFIG_PRIVATE *Private, BOOLEAN *Found) {
  *Found = FALSE;
  PoolPtr<UINT8> Stream;
  UINT32 Length = 0;
  EFI_STATUS Status = ConfigStreamRead(Private, Stream.Out(), &Length);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  UINT32 Offset = 0;
  CONFIG_RECORD_VIEW Record;
  // Only Type is compared, so a type-3 record longer than six bytes counts as a marker as well.
  while (ConfigRecordNext(Stream.Get(), Length, &Offset, &Record) == EFI_SUCCESS) {
    if (Record.Type == CONFIG_RECORD_TYPE_DEFAULTS_MARKER) {
      *Found = TRUE;
      break;
    }
  }
  return EFI_SUCCESS;
}
