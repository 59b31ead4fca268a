// The name index: an open-addressed hash table of (name, offset) filled in
// walk order, where the first file of a name keeps its slot.
#include "fvimage/FvNameIndex.h"

#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"
#include "fvimage/FvImage.h"
#include "fvimage/FvInternal.h"

namespace {

// A file's slot; Offset 0 marks a free slot (no file starts inside the
// volume header).
struct FV_NAME_SLOT {
  EFI_GUID Name;
  UINT32 Offset;
};

}  // namespace

struct FV_NAME_INDEX {
  const UINT8 *Image;
  EFI_STATUS EndStatus;  // how the walk of the image ended
  UINT32 Mask;           // slot count - 1, a power of two
  UINT32 Used;           // slots holding a name; at most half of them
  FV_NAME_SLOT *Slots;   // a pool buffer of its own, replaced as it grows
};

namespace {

// The slot of Name: the one holding it, or the free slot where it would go.
// The table is never more than half full, so a free slot ends every probe.
UINT32 SlotOf(const FV_NAME_SLOT *Slots, UINT32 Mask, const EFI_GUID *Name) {
  UINT32 Slot = GuidHash(Name) & Mask;
  while (Slots[Slot].Offset != 0 && !GuidEqual(&Slots[Slot].Name, Name)) Slot = (Slot + 1) & Mask;
  return Slot;
}

constexpr UINT32 kFirstSlots = 64;

// Doubles the table. Names are unique in it, so the order in which they move
// over does not matter.
EFI_STATUS Grow(PoolPtr<FV_NAME_SLOT> *Slots, UINT32 *Mask) {
  // Files lie 8 bytes apart at least in an image below 1 GiB: the count
  // stays below 2^28, though its bytes may not fit a 32-bit size.
  const UINTN Count = ((UINTN)*Mask + 1) * 2;
  if (Count > (UINTN)-1 / sizeof(FV_NAME_SLOT)) return EFI_OUT_OF_RESOURCES;
  PoolPtr<FV_NAME_SLOT> Larger(PoolAllocZeroed(Count * sizeof(FV_NAME_SLOT)));
  if (!Larger) return EFI_OUT_OF_RESOURCES;
  for (UINT32 I = 0; I <= *Mask; I++) {
    const FV_NAME_SLOT &Old = Slots->Get()[I];
    if (Old.Offset != 0) Larger.Get()[SlotOf(Larger.Get(), (UINT32)(Count - 1), &Old.Name)] = Old;
  }
  *Slots = Move(Larger);
  *Mask = (UINT32)(Count - 1);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FvNameIndexBuild(const UINT8 *Image, FV_NAME_INDEX **Index) {
  *Index = nullptr;
  PoolPtr<FV_NAME_INDEX> Made(PoolAllocZeroed(sizeof(FV_NAME_INDEX)));
  if (!Made) return EFI_OUT_OF_RESOURCES;
  PoolPtr<FV_NAME_SLOT> Slots(PoolAllocZeroed(kFirstSlots * sizeof(FV_NAME_SLOT)));
  if (!Slots) return EFI_OUT_OF_RESOURCES;
  UINT32 Mask = kFirstSlots - 1;
  UINT32 Used = 0;

  // One walk in volume order; the first file of a name keeps its slot.
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_STATUS Status;
  while ((Status = FvNextFile(Image, &Key, &File)) == EFI_SUCCESS) {
    EFI_GUID Name;
    ReadGuid(FfsBytes(File) + FFS_OFFSET_NAME, &Name);
    FV_NAME_SLOT *Slot = &Slots.Get()[SlotOf(Slots.Get(), Mask, &Name)];
    if (Slot->Offset != 0) continue;  // an earlier file has the name
    if (2 * (Used + 1) > Mask + 1) {
      EFI_STATUS Grown = Grow(&Slots, &Mask);
      if (EFI_ERROR(Grown)) return Grown;
      Slot = &Slots.Get()[SlotOf(Slots.Get(), Mask, &Name)];
    }
    Slot->Name = Name;
    Slot->Offset = (UINT32)(FfsBytes(File) - Image);
    Used++;
  }
  Made->Image = Image;
  Made->EndStatus = Status;
  Made->Mask = Mask;
  Made->Used = Used;
  Made->Slots = Slots.Release();
  *Index = Made.Release();
  return EFI_SUCCESS;
}

EFI_STATUS FvNameIndexFind(const FV_NAME_INDEX *Index, const EFI_GUID *Name, EFI_FFS_FILE_HEADER **File) {
  const FV_NAME_SLOT *Slot = &Index->Slots[SlotOf(Index->Slots, Index->Mask, Name)];
  if (Slot->Offset == 0) return Index->EndStatus;
  if (File != nullptr)
    *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(const_cast<UINT8 *>(Index->Image) + Slot->Offset);
  return EFI_SUCCESS;
}

const UINT8 *FvNameIndexImage(const FV_NAME_INDEX *Index) { return Index->Image; }

VOID FvNameIndexFree(FV_NAME_INDEX *Index) {
  if (Index == nullptr) return;
  PoolFree(Index->Slots);
  PoolFree(Index);
}
