#include "features/GuidList.h"

#include "Guids.h"
#include "LittleEndian.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"

namespace {

constexpr UINT32 kGuidBytes = sizeof(EFI_GUID);
// Entries are counted in 32 bits and the array's byte size must stay
// countable on the 32-bit target.
constexpr UINT32 kMaxEntries = 0xFFFFFFFFu / kGuidBytes - 1;

// Total order of GUIDs used by the index: the two 64-bit halves of their
// bytes. Negative, 0 or positive as A sorts before, with or after B.
inline INTN GuidOrder(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT64 A0 = ReadLe64(A), B0 = ReadLe64(B);
  if (A0 != B0) return A0 < B0 ? -1 : 1;
  const UINT64 A1 = ReadLe64(reinterpret_cast<const UINT8 *>(A) + 8);
  const UINT64 B1 = ReadLe64(reinterpret_cast<const UINT8 *>(B) + 8);
  if (A1 != B1) return A1 < B1 ? -1 : 1;
  return 0;
}

// Whether Guid is among the Length entries that Run lists in GUID order.
BOOLEAN RunHolds(const GUID_LIST *List, const UINT32 *Run, UINT32 Length, const EFI_GUID *Guid) {
  UINT32 Low = 0;
  UINT32 High = Length;
  while (Low < High) {
    const UINT32 Middle = Low + (High - Low) / 2;
    const INTN Order = GuidOrder(&List->Entries[Run[Middle]], Guid);
    if (Order == 0) return TRUE;
    if (Order < 0)
      Low = Middle + 1;
    else
      High = Middle;
  }
  return FALSE;
}

BOOLEAN ListContains(GUID_LIST_PROTOCOL *This, const EFI_GUID *Guid) {
  GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(This);
  UINT32 Start = 0;
  for (UINT32 Bit = 31;; Bit--) {
    const UINT32 Length = (UINT32)1 << Bit;
    if ((List->Count & Length) != 0) {
      if (RunHolds(List, List->Sorted + Start, Length, Guid)) return TRUE;
      Start += Length;
    }
    if (Bit == 0) return FALSE;
  }
}

// Merges the two sorted runs of Length entries that end Sorted at End into
// one run, through Scratch.
VOID MergeRuns(GUID_LIST *List, UINT32 End, UINT32 Length) {
  UINT32 *Left = List->Sorted + End - 2 * Length;
  UINT32 *Right = List->Sorted + End - Length;
  UINT32 I = 0, J = 0, Out = 0;
  while (I < Length && J < Length) {
    // No GUID is in both runs: the order is strict.
    if (GuidOrder(&List->Entries[Left[I]], &List->Entries[Right[J]]) < 0)
      List->Scratch[Out++] = Left[I++];
    else
      List->Scratch[Out++] = Right[J++];
  }
  while (I < Length) List->Scratch[Out++] = Left[I++];
  while (J < Length) List->Scratch[Out++] = Right[J++];
  BytesCopy(Left, List->Scratch, (UINTN)Out * sizeof(UINT32));
}

// Gives the list room for at least one more entry. All three arrays are
// taken before any is replaced, so a failure leaves the list unchanged.
EFI_STATUS ReserveOne(GUID_LIST *List) {
  if (List->Count < List->Capacity) return EFI_SUCCESS;
  // A full list has no room, which is not a failed allocation.
  if (List->Count >= kMaxEntries) return FW_NO_ROOM;
  UINT32 Capacity = List->Capacity < 4 ? 4 : List->Capacity;
  Capacity = Capacity > kMaxEntries / 2 ? kMaxEntries : Capacity * 2;
  PoolPtr<EFI_GUID> Entries(PoolAlloc((UINTN)Capacity * kGuidBytes));
  if (!Entries) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT32> Sorted(PoolAlloc((UINTN)Capacity * sizeof(UINT32)));
  if (!Sorted) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT32> Scratch(PoolAlloc((UINTN)Capacity * sizeof(UINT32)));
  if (!Scratch) return EFI_OUT_OF_RESOURCES;
  if (List->Count > 0) {
    BytesCopy(Entries.Get(), List->Entries, (UINTN)List->Count * kGuidBytes);
    BytesCopy(Sorted.Get(), List->Sorted, (UINTN)List->Count * sizeof(UINT32));
    BytesFill(List->Entries, (UINTN)List->Count * kGuidBytes, 0);
  }
  PoolFree(List->Entries);
  PoolFree(List->Sorted);
  PoolFree(List->Scratch);
  List->Entries = Entries.Release();
  List->Sorted = Sorted.Release();
  List->Scratch = Scratch.Release();
  List->Capacity = Capacity;
  return EFI_SUCCESS;
}

EFI_STATUS ListFree(GUID_LIST_PROTOCOL *This) {
  GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(This);
  if (List->Entries != nullptr) {
    BytesFill(List->Entries, (UINTN)List->Count * kGuidBytes, 0);
    PoolFree(List->Entries);
  }
  PoolFree(List->Sorted);
  PoolFree(List->Scratch);
  BytesFill(List, sizeof(*List), 0);
  PoolFree(List);
  return EFI_SUCCESS;
}

EFI_STATUS ListAdd(GUID_LIST_PROTOCOL *This, const EFI_GUID *Guid) {
  if (ListContains(This, Guid)) return EFI_SUCCESS;
  GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(This);
  EFI_STATUS Status = ReserveOne(List);
  if (EFI_ERROR(Status)) return Status;
  const UINT32 Index = List->Count;
  List->Entries[Index] = *Guid;
  List->Sorted[Index] = Index;
  // The new entry is a run of one; carry it up like a binary counter.
  UINT32 End = Index + 1;
  for (UINT32 Length = 1; (Index & Length) != 0; Length *= 2) MergeRuns(List, End, Length);
  List->Count = End;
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
  Object->Capacity = 0;
  Object->Sorted = nullptr;
  Object->Scratch = nullptr;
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
      // A malformed list file contributes nothing; a lack of pool, or a
      // list that has no room for more, is not taken for one.
      Status = GuidListAddFileData(File, Made);
      if (Status == EFI_OUT_OF_RESOURCES || Status == FW_NO_ROOM) {
        Made->Free(Made);
        *List = nullptr;
        return Status;
      }
    }
  }
  *List = Made;
  return EFI_SUCCESS;
}
