#include "features/GuidList.h"

#include "Guids.h"
#include "LittleEndian.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"

namespace {

constexpr UINT32 kGuidBytes = sizeof(EFI_GUID);

BOOLEAN ListContains(GUID_LIST_PROTOCOL *This, const EFI_GUID *Guid) {
  GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(This);
  for (UINT32 I = 0; I < List->Count; I++)
    if (GuidEqual(&List->Entries[I], Guid)) return TRUE;
  return FALSE;
}

EFI_STATUS ListFree(GUID_LIST_PROTOCOL *This) {
  GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(This);
  if (List->Count > 0) {
    BytesFill(List->Entries, (UINTN)List->Count * kGuidBytes, 0);
    PoolFree(List->Entries);
  }
  BytesFill(List, sizeof(*List), 0);
  PoolFree(List);
  return EFI_SUCCESS;
}

EFI_STATUS ListAdd(GUID_LIST_PROTOCOL *This, const EFI_GUID *Guid) {
  if (ListContains(This, Guid)) return EFI_SUCCESS;
  GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(This);
  // The array grows by one entry per GUID; its byte size must stay countable.
  if (List->Count >= 0xFFFFFFFFu / kGuidBytes - 1) return EFI_OUT_OF_RESOURCES;
  EFI_GUID *Grown = static_cast<EFI_GUID *>(PoolAlloc(((UINTN)List->Count + 1) * kGuidBytes));
  if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
  if (List->Count > 0) {
    BytesCopy(Grown, List->Entries, (UINTN)List->Count * kGuidBytes);
    PoolFree(List->Entries);
  }
  Grown[List->Count] = *Guid;
  List->Count += 1;
  List->Entries = Grown;
  return EFI_SUCCESS;
}

EFI_STATUS ListSave(GUID_LIST_PROTOCOL *This, VOID *Volume) {
  GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(This);
  UINT8 *Image = static_cast<UINT8 *>(Volume);
  EFI_STATUS Status = FvDeleteFile(Image, &gGuidListGuid);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  if (List->Count == 0) return EFI_SUCCESS;

  // In memory the entries already have the stored little-endian layout.
  PoolPtr<EFI_FFS_FILE_HEADER> File;
  Status = FfsBuildRawFile(&gGuidListGuid, List->Entries, List->Count * kGuidBytes, File.Out());
  if (EFI_ERROR(Status)) return Status;
  return FvInsertFile(Image, File.Get());
}

// Adds the GUIDs of a bare array, in order; the first failure is returned.
EFI_STATUS AddArray(GUID_LIST_PROTOCOL *List, const UINT8 *Data, UINTN Size) {
  for (UINTN At = 0; At + kGuidBytes <= Size; At += kGuidBytes) {
    EFI_GUID Guid;
    ReadGuid(Data + At, &Guid);
    EFI_STATUS Status = List->Add(List, &Guid);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS GuidListCreate(GUID_LIST_PROTOCOL **List) {
  GUID_LIST *Object = static_cast<GUID_LIST *>(PoolAllocZeroed(sizeof(GUID_LIST)));
  if (Object == nullptr) return EFI_OUT_OF_RESOURCES;
  Object->Signature = GUID_LIST_SIGNATURE;
  Object->Protocol.Free = ListFree;
  Object->Protocol.Add = ListAdd;
  Object->Protocol.Contains = ListContains;
  Object->Protocol.Save = ListSave;
  Object->Entries = nullptr;
  Object->Count = 0;
  *List = &Object->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS GuidListFromVariable(GUID_LIST_PROTOCOL **List) {
  *List = nullptr;
  GUID_LIST_PROTOCOL *Made = nullptr;
  EFI_STATUS Status = GuidListCreate(&Made);
  if (EFI_ERROR(Status)) return Status;

  UINTN Size = 0;
  Status = gRT->GetVariable(kGuidListVariableName, &gGuidListGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size % kGuidBytes != 0) {
    *List = Made;
    return EFI_SUCCESS;
  }

  PoolPtr<UINT8> Buffer(PoolAlloc(Size));
  if (!Buffer) {
    Made->Free(Made);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gRT->GetVariable(kGuidListVariableName, &gGuidListGuid, nullptr, &Size, Buffer.Get());
  if (!EFI_ERROR(Status)) Status = AddArray(Made, Buffer.Get(), Size);
  if (EFI_ERROR(Status)) {
    Made->Free(Made);
    return Status;
  }
  *List = Made;
  return EFI_SUCCESS;
}

EFI_STATUS GuidListAddFileData(const EFI_FFS_FILE_HEADER *File, GUID_LIST_PROTOCOL *List) {
  VOID *Data = nullptr;
  UINT32 Size = 0;
  EFI_STATUS Status = FfsRawData(File, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  if (Size % kGuidBytes != 0) return EFI_INVALID_PARAMETER;
  return AddArray(List, static_cast<const UINT8 *>(Data), Size);
}

EFI_STATUS GuidListFromVolume(const UINT8 *Volume, GUID_LIST_PROTOCOL **List) {
  *List = nullptr;
  GUID_LIST_PROTOCOL *Made = nullptr;
  EFI_STATUS Status = GuidListCreate(&Made);
  if (EFI_ERROR(Status)) return Status;
  if (Volume != nullptr) {
    UINT32 Key = 0;
    EFI_FFS_FILE_HEADER *File = nullptr;
    while (FvNextFile(Volume, &Key, &File) == EFI_SUCCESS) {
      EFI_GUID Name;
      ReadGuid(File, &Name);
      if (!GuidEqual(&Name, &gGuidListGuid)) continue;
      // A malformed list file contributes nothing; a lack of pool is not
      // taken for one.
      if (GuidListAddFileData(File, Made) == EFI_OUT_OF_RESOURCES) {
        Made->Free(Made);
        *List = nullptr;
        return EFI_OUT_OF_RESOURCES;
      }
    }
  }
  *List = Made;
  return EFI_SUCCESS;
}
