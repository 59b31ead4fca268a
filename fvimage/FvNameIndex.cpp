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

// One pool block: this header, then the slots.
struct FV_NAME_INDEX {
  const UINT8 *Image;
  EFI_STATUS EndStatus;  // how the walk of the image ended
  UINT32 Mask;           // slot count - 1, a power of two at least twice the files
  FV_NAME_SLOT *Slots;
};

namespace {

// The slot of Name: the one holding it, or the free slot where it would go.
// The table is never more than half full, so a free slot ends every probe.
UINT32 SlotOf(const FV_NAME_INDEX *Index, const EFI_GUID *Name) {
  UINT32 Slot = GuidHash(Name) & Index->Mask;
  while (Index->Slots[Slot].Offset != 0 && !GuidEqual(&Index->Slots[Slot].Name, Name)) Slot = (Slot + 1) & Index->Mask;
  return Slot;
}

}  // namespace

EFI_STATUS FvNameIndexBuild(const UINT8 *Image, FV_NAME_INDEX **Index) {
  *Index = nullptr;
  // The first walk counts the files and learns how the walk ends.
  UINT32 Files = 0;
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_STATUS EndStatus;
  while ((EndStatus = FvNextFile(Image, &Key, &File)) == EFI_SUCCESS) Files++;

  // Files start 8 bytes apart at least inside an image below 1 GiB, so the
  // doubling stops below 2^28.
  UINT32 Slots = 8;
  while (Slots < 2 * Files) Slots *= 2;
  const UINTN Header = (sizeof(FV_NAME_INDEX) + 7) & ~(UINTN)7;
  if (Slots > ((UINTN)-1 - Header) / sizeof(FV_NAME_SLOT)) return EFI_OUT_OF_RESOURCES;
  PoolPtr<FV_NAME_INDEX> Made(PoolAllocZeroed(Header + (UINTN)Slots * sizeof(FV_NAME_SLOT)));
  if (!Made) return EFI_OUT_OF_RESOURCES;
  Made->Image = Image;
  Made->EndStatus = EndStatus;
  Made->Mask = Slots - 1;
  Made->Slots = reinterpret_cast<FV_NAME_SLOT *>(Made.Bytes() + Header);

  // The second walk, the same as the first, fills the table in walk order.
  Key = 0;
  for (UINT32 I = 0; I < Files && FvNextFile(Image, &Key, &File) == EFI_SUCCESS; I++) {
    EFI_GUID Name;
    ReadGuid(FfsBytes(File) + FFS_OFFSET_NAME, &Name);
    FV_NAME_SLOT *Slot = &Made->Slots[SlotOf(Made.Get(), &Name)];
    if (Slot->Offset != 0) continue;  // an earlier file has the name
    Slot->Name = Name;
    Slot->Offset = (UINT32)(FfsBytes(File) - Image);
  }
  *Index = Made.Release();
  return EFI_SUCCESS;
}

EFI_STATUS FvNameIndexFind(const FV_NAME_INDEX *Index, const EFI_GUID *Name, EFI_FFS_FILE_HEADER **File) {
  const FV_NAME_SLOT *Slot = &Index->Slots[SlotOf(Index, Name)];
  if (Slot->Offset == 0) return Index->EndStatus;
  if (File != nullptr)
    *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(const_cast<UINT8 *>(Index->Image) + Slot->Offset);
  return EFI_SUCCESS;
}

const UINT8 *FvNameIndexImage(const FV_NAME_INDEX *Index) { return Index->Image; }

VOID FvNameIndexFree(FV_NAME_INDEX *Index) { PoolFree(Index); }
