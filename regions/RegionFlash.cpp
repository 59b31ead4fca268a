#include "regions/RegionFlash.h"

#include "Guids.h"
#include "base/Globals.h"
#include "base/ProtocolWalk.h"
#include "base/PoolBuffer.h"

namespace {

// Every flash access object the driver installed, in the order made.
REGION_FLASH_PRIVATE *gFlashObjects = nullptr;

VOID FlashChainAdd(REGION_FLASH_PRIVATE *Object) {
  REGION_FLASH_PRIVATE **Link = &gFlashObjects;
  while (*Link != nullptr) Link = &(*Link)->NextFlash;
  Object->NextFlash = nullptr;
  *Link = Object;
}

REGION_FLASH_PRIVATE *ObjectOf(REGION_FLASH_PROTOCOL *This) { return REGION_FLASH_PRIVATE_FROM_PROTOCOL(This); }

// ---- Flash devices ----------------------------------------------------------

// The first flash device whose range holds [Base, Base + Size), in handle
// order. A failed handle buffer lookup counts as no device; a device whose
// lookup or range query fails ends the search with that failure.
EFI_STATUS FindDeviceCovering(UINT64 Base, UINT32 Size, FLASH_DEVICE_PROTOCOL **Device) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gFlashDeviceProtocolGuid, nullptr, &Count, Handles.Out())))
    Count = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handles.Get()[Index], &gFlashDeviceProtocolGuid, &Interface);
    if (EFI_ERROR(Status)) return Status;
    auto *Candidate = static_cast<FLASH_DEVICE_PROTOCOL *>(Interface);
    UINT64 DeviceBase = 0;
    UINT32 DeviceSize = 0;
    Status = Candidate->GetRange(Candidate, &DeviceBase, &DeviceSize);
    if (EFI_ERROR(Status)) return Status;
    if (DeviceBase <= Base && DeviceBase + DeviceSize >= Base + Size) {
      if (Device != nullptr) *Device = Candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- Boot block swap ----------------------------------------------------------

// The swap protocol, the top block size n and the backup block's first
// address, 2^32 - 2n. A block size of 0, or one whose backup block would
// start below address 0, is refused.
EFI_STATUS LocateBackupBlock(BOOT_BLOCK_SWAP_PROTOCOL **Swap, UINT32 *BlockSize, UINT64 *Backup) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gBootBlockSwapProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *Found = static_cast<BOOT_BLOCK_SWAP_PROTOCOL *>(Interface);
  UINT32 Size = 0;
  Status = Found->GetBlockSize(Found, &Size);
  if (EFI_ERROR(Status)) return Status;
  if (Size == 0 || 2ull * Size > FOUR_GIB) return EFI_BAD_BUFFER_SIZE;
  *Swap = Found;
  *BlockSize = Size;
  *Backup = FOUR_GIB - 2ull * Size;
  return EFI_SUCCESS;
}

// Erases the whole range and programs Image at its start; the rest of the
// range stays erased.
EFI_STATUS EraseAndProgram(FLASH_DEVICE_PROTOCOL *Device, UINT64 Address, UINT32 Length, VOID *Image,
                           UINT32 ImageSize) {
  EFI_STATUS Status = Device->Erase(Device, Address, Length);
  if (EFI_ERROR(Status)) return Status;
  return Device->Write(Device, Address, ImageSize, Image);
}

// Writes a region's image: erases the region, except the windows of the
// regions lying inside it that the image does not reach (their flash holds
// those regions' own images, which this write does not own), and programs
// the image at its start. An image that reaches a window, as one that
// carries it does, has the whole window erased and written with it.
EFI_STATUS EraseAndProgramRegion(FLASH_DEVICE_PROTOCOL *Device, UINT64 Base, UINT32 Size, VOID *Image,
                                 UINT32 ImageSize) {
  const INT32 Row = RegionRowOf(Base, Size);
  UINT32 Windows[REGION_TABLE_MAX_ROWS];
  const UINT32 Count = Row < 0 ? 0 : RegionWindowRows((UINT32)Row, Windows);
  UINT64 From = Base;
  for (UINT32 I = 0; I < Count; I++) {
    const REGION_TABLE_ROW &Inner = gRegionTable[Windows[I]];
    if (Inner.Base - Base < ImageSize) continue;
    if (Inner.Base > From) {
      EFI_STATUS Status = Device->Erase(Device, From, (UINT32)(Inner.Base - From));
      if (EFI_ERROR(Status)) return Status;
    }
    From = Inner.Base + Inner.Size;
  }
  if (From < Base + Size) {
    EFI_STATUS Status = Device->Erase(Device, From, (UINT32)(Base + Size - From));
    if (EFI_ERROR(Status)) return Status;
  }
  return Device->Write(Device, Base, ImageSize, Image);
}

// The write of a taken image; the caller releases it whatever the outcome.
EFI_STATUS WriteTakenImage(REGION_FLASH_PRIVATE *Object, VOID *Image, UINT32 ImageSize) {
  FLASH_DEVICE_PROTOCOL *Device = nullptr;
  if (EFI_ERROR(FindFlashDevice(Object, &Device))) {
    REGION_PRIVATE *Own = RegionFromOwnProtocol(Object->Region);
    return Own != nullptr && Own->Optional ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  BOOLEAN Top = FALSE;
  EFI_STATUS Status = CoversResetVector(Object, &Top);
  if (EFI_ERROR(Status)) return Status;
  BOOT_BLOCK_SWAP_PROTOCOL *Swap = nullptr;
  UINT32 BlockSize = 0;
  UINT64 Backup = 0;
  Status = LocateBackupBlock(&Swap, &BlockSize, &Backup);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Swapped = FALSE;
  Status = Swap->GetSwapState(Swap, &Swapped);
  if (EFI_ERROR(Status)) return Status;

  // While the swap is on the backup recovery region may share flash with
  // the block the machine starts from: it is left as it is.
  const UINT32 Roles = RegionRolesOf(Object->Base, Object->Size);
  if ((Roles & REGION_ROLE_SKIPPED_WHILE_SWAPPED) && Swapped) return EFI_SUCCESS;

  if (Top && !Swapped) {
    // The backup block stands in for the top block once swapped, byte for
    // byte: it must be exactly the region's size. A smaller block would have
    // the erase below reach into the top block the machine starts from; a
    // larger one would leave the bytes the reset vector reaches unwritten.
    if (BlockSize != Object->Size || ImageSize > BlockSize) return EFI_BAD_BUFFER_SIZE;
    // The backup block lies outside the region: it is written through the
    // device that holds it, which need not be the region's.
    FLASH_DEVICE_PROTOCOL *BackupDevice = nullptr;
    Status = FindDeviceCovering(Backup, Object->Size, &BackupDevice);
    if (EFI_ERROR(Status)) return Status;
    Status = EraseAndProgram(BackupDevice, Backup, Object->Size, Image, ImageSize);
    if (EFI_ERROR(Status)) return Status;
    Status = Swap->SetSwapState(Swap, TRUE);
    if (EFI_ERROR(Status)) return Status;
  }

  Status = EraseAndProgramRegion(Device, Object->Base, Object->Size, Image, ImageSize);
  if (EFI_ERROR(Status)) return Status;
  if (Roles & REGION_ROLE_CLEARS_SWAP) return Swap->SetSwapState(Swap, FALSE);
  return EFI_SUCCESS;
}

}  // namespace

REGION_FLASH_PRIVATE *RegionFlashFirst() { return gFlashObjects; }

EFI_STATUS RegionFlashKeptImage(const REGION_FLASH_PROTOCOL *This, const VOID **Image, UINT32 *ImageSize) {
  if (Image == nullptr || ImageSize == nullptr) return EFI_INVALID_PARAMETER;
  for (const REGION_FLASH_PRIVATE *Object = gFlashObjects; Object != nullptr; Object = Object->NextFlash) {
    if (&Object->Protocol != This) continue;
    if (Object->Image == nullptr) return EFI_NOT_FOUND;
    *Image = Object->Image;
    *ImageSize = Object->ImageSize;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ReleaseImage(REGION_FLASH_PRIVATE *Object) {
  PoolFree(Object->Image);
  Object->Image = nullptr;
  Object->ImageSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS FindFlashDevice(REGION_FLASH_PRIVATE *Object, FLASH_DEVICE_PROTOCOL **Device) {
  return FindDeviceCovering(Object->Base, Object->Size, Device);
}

EFI_STATUS CoversResetVector(REGION_FLASH_PRIVATE *Object, BOOLEAN *Covers) {
  UINT64 Base = 0;
  UINT32 Size = 0;
  EFI_STATUS Status = Object->Region->GetRange(Object->Region, &Base, &Size);
  if (EFI_ERROR(Status)) return Status;
  *Covers = RegionReachesResetVector(Base, Size);
  return EFI_SUCCESS;
}

// ---- The protocol ----------------------------------------------------------------

EFI_STATUS EFIAPI RegionFlashGetName(REGION_FLASH_PROTOCOL *This, CHAR16 **Name) {
  REGION_PROTOCOL *Region = ObjectOf(This)->Region;
  return Region->GetName(Region, Name);
}

EFI_STATUS EFIAPI RegionFlashGetRange(REGION_FLASH_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
  REGION_PROTOCOL *Region = ObjectOf(This)->Region;
  return Region->GetRange(Region, Base, Size);
}

EFI_STATUS EFIAPI RegionFlashGetBackupRange(REGION_FLASH_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
  BOOLEAN Top = FALSE;
  EFI_STATUS Status = CoversResetVector(ObjectOf(This), &Top);
  if (EFI_ERROR(Status)) return Status;
  if (!Top) {
    *Base = 0;
    *Size = 0;
    return EFI_SUCCESS;
  }
  BOOT_BLOCK_SWAP_PROTOCOL *Swap = nullptr;
  UINT32 BlockSize = 0;
  UINT64 Backup = 0;
  Status = LocateBackupBlock(&Swap, &BlockSize, &Backup);
  if (EFI_ERROR(Status)) return Status;
  *Base = Backup;
  *Size = BlockSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegionFlashPrepareImage(REGION_FLASH_PROTOCOL *This, INT32 *FreeSpace) {
  REGION_FLASH_PRIVATE *Object = ObjectOf(This);
  ReleaseImage(Object);
  VOID *Built = nullptr;
  UINT32 BuiltSize = 0;
  EFI_STATUS Status = Object->Region->BuildImage(Object->Region, &Built, &BuiltSize, FreeSpace);
  // A failed build hands nothing out.
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<> Image(Built);
  // Only an image that fits the region can be written into it (a region
  // protocol of another driver may answer anything).
  if (!Image || BuiltSize == 0 || BuiltSize > Object->Size) return EFI_BAD_BUFFER_SIZE;
  Object->Image = Image.Release();
  Object->ImageSize = BuiltSize;
  return Status;
}

EFI_STATUS EFIAPI RegionFlashWriteImage(REGION_FLASH_PROTOCOL *This) {
  REGION_FLASH_PRIVATE *Object = ObjectOf(This);
  // Every write ends with no image kept, whatever its outcome.
  UINT32 ImageSize = Object->ImageSize;
  PoolPtr<> Image(Object->Image);
  Object->Image = nullptr;
  Object->ImageSize = 0;
  // Without an image the erase would leave the region empty: refused before
  // flash is touched.
  if (!Image) return EFI_NOT_READY;
  return WriteTakenImage(Object, Image.Get(), ImageSize);
}

// ---- Installation and tear-down ------------------------------------------------------

EFI_STATUS InstallRegionFlashProtocols() {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gRegionProtocolGuid, nullptr, &Count, Handles.Out());
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_HANDLE Handle = Handles.Get()[Index];
    VOID *Interface = nullptr;
    Status = gBS->HandleProtocol(Handle, &gRegionProtocolGuid, &Interface);
    if (EFI_ERROR(Status)) return Status;
    PoolPtr<REGION_FLASH_PRIVATE> Object(PoolAllocZeroed(sizeof(REGION_FLASH_PRIVATE)));
    if (!Object) return EFI_OUT_OF_RESOURCES;
    Object->Region = static_cast<REGION_PROTOCOL *>(Interface);
    Status = Object->Region->GetRange(Object->Region, &Object->Base, &Object->Size);
    if (EFI_ERROR(Status)) return Status;
    Object->Signature = REGION_FLASH_PRIVATE_SIGNATURE;
    Object->Protocol.GetName = RegionFlashGetName;
    Object->Protocol.GetRange = RegionFlashGetRange;
    Object->Protocol.GetBackupRange = RegionFlashGetBackupRange;
    Object->Protocol.PrepareImage = RegionFlashPrepareImage;
    Object->Protocol.WriteImage = RegionFlashWriteImage;
    Object->Handle = Handle;
    // A handle that refuses the protocol (one already there, say) is not
    // reported; the object nobody can reach is given back.
    EFI_HANDLE Target = Handle;
    if (EFI_ERROR(gBS->InstallProtocolInterface(&Target, &gRegionFlashProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &Object->Protocol)))
      continue;
    FlashChainAdd(Object.Release());
  }
  return EFI_SUCCESS;
}

BOOLEAN RegionFlashStop() {
  BOOLEAN All = TRUE;
  REGION_FLASH_PRIVATE **Link = &gFlashObjects;
  while (*Link != nullptr) {
    REGION_FLASH_PRIVATE *Object = *Link;
    // An object that may still be reached through the handle database is
    // kept.
    if (!WithdrawInstalled(Object->Handle, &gRegionFlashProtocolGuid, &Object->Protocol)) {
      All = FALSE;
      Link = &Object->NextFlash;
      continue;
    }
    *Link = Object->NextFlash;
    ReleaseImage(Object);
    PoolFree(Object);
  }
  return All;
}
