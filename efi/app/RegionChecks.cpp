// The flash regions in real firmware: one REGION_PROTOCOL per region with its
// name and range, every region read through the shim's flash read protocol
// at start-up, the rebuild slot reached, the badge answers that the
// resolution check of the rebuild reads, and every region prepared and
// written through REGION_FLASH_PROTOCOL into the shim's flash copy.
#include "AppChecks.h"
#include "Guids.h"
#include "RegionProtocol.h"
#include "regions/RegionRoles.h"
#include "regions/RegionTable.h"

namespace {

// The platform's regions, as the driver's region table has them.
constexpr UINT32 kRegionCount = REGION_TABLE_MAX_ROWS;

bool SameName(const CHAR16 *A, const CHAR16 *B) {
  for (; *A != 0 || *B != 0; A++, B++)
    if (*A != *B) return false;
  return true;
}

// The REGION_PROTOCOL instances in handle order; the caller frees *Handles.
UINTN LocateRegions(APP_CONTEXT *Context, EFI_HANDLE **Handles) {
  UINTN Count = 0;
  *Handles = nullptr;
  if (EFI_ERROR(Context->BootServices->LocateHandleBuffer(ByProtocol, &gRegionProtocolGuid, nullptr, &Count,
                                                           Handles)))
    return 0;
  return Count;
}

REGION_PROTOCOL *RegionOn(APP_CONTEXT *Context, EFI_HANDLE Handle) {
  REGION_PROTOCOL *Region = nullptr;
  if (EFI_ERROR(Context->BootServices->HandleProtocol(Handle, &gRegionProtocolGuid, reinterpret_cast<VOID **>(&Region))))
    return nullptr;
  return Region;
}

// The region and flash access protocols by row of the region table; false when a
// row is missing or found twice.
bool RegionsByRow(APP_CONTEXT *Context, REGION_PROTOCOL *Regions[kRegionCount],
                  REGION_FLASH_PROTOCOL *Flash[kRegionCount]) {
  for (UINT32 Row = 0; Row < kRegionCount; Row++) Regions[Row] = nullptr, Flash[Row] = nullptr;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = LocateRegions(Context, &Handles);
  bool Good = Count == kRegionCount;
  for (UINTN I = 0; I < Count && Good; I++) {
    REGION_PROTOCOL *Region = RegionOn(Context, Handles[I]);
    CHAR16 *Name = nullptr;
    if (Region == nullptr || EFI_ERROR(Region->GetName(Region, &Name))) {
      Good = false;
      break;
    }
    UINT32 Row = 0;
    while (Row < kRegionCount && !SameName(Name, gRegionTable[Row].Name)) Row++;
    Context->BootServices->FreePool(Name);
    VOID *Interface = nullptr;
    if (Row == kRegionCount || Regions[Row] != nullptr ||
        EFI_ERROR(Context->BootServices->HandleProtocol(Handles[I], &gRegionFlashProtocolGuid, &Interface))) {
      Good = false;
      break;
    }
    Regions[Row] = Region;
    Flash[Row] = static_cast<REGION_FLASH_PROTOCOL *>(Interface);
  }
  if (Handles != nullptr) Context->BootServices->FreePool(Handles);
  return Good;
}

// The shim's counters of flash changes, to compare before and after a call.
struct FLASH_COUNTS {
  UINT32 Erases, ErasedBytes, Writes, WrittenBytes, Refused, SwapSets;
};

FLASH_COUNTS FlashCountsNow(const PLATFORM_SHIM_PROTOCOL *Shim) {
  return {Shim->FlashEraseCalls, Shim->FlashErasedBytes, Shim->FlashWriteCalls,
          Shim->FlashWrittenBytes, Shim->FlashRefusedCalls, Shim->SwapStateSets};
}

bool SameCounts(const FLASH_COUNTS &A, const FLASH_COUNTS &B) {
  return A.Erases == B.Erases && A.ErasedBytes == B.ErasedBytes && A.Writes == B.Writes &&
         A.WrittenBytes == B.WrittenBytes && A.Refused == B.Refused && A.SwapSets == B.SwapSets;
}

constexpr UINT64 kFourGiB = 0x100000000ull;

// Whether Length bytes of flash at Address, read through the shim's flash
// read protocol, hold Image followed by erased bytes.
bool FlashHolds(APP_CONTEXT *Context, UINT64 Address, UINT32 Length, const UINT8 *Image, UINT32 ImageSize) {
  FLASH_READ_PROTOCOL *Reader = nullptr;
  if (EFI_ERROR(Context->BootServices->LocateProtocol(&gFlashReadProtocolGuid, nullptr,
                                                      reinterpret_cast<VOID **>(&Reader))))
    return false;
  UINT8 *Bytes = nullptr;
  if (EFI_ERROR(Context->BootServices->AllocatePool(EfiBootServicesData, Length, reinterpret_cast<VOID **>(&Bytes))))
    return false;
  bool Holds = !EFI_ERROR(Reader->Read(Reader, (UINT32)Address, Length, Bytes)) && ImageSize <= Length &&
               SameBytes(Bytes, Image, ImageSize);
  for (UINT32 I = ImageSize; I < Length && Holds; I++) Holds = Bytes[I] == 0xFF;
  Context->BootServices->FreePool(Bytes);
  return Holds;
}

// Stands in for old flash content that differs from every image: programs
// every bit of [Address, Address + Length) of the shim's flash copy to 0, so
// that only an erase of the whole range lets a new image in and leaves the
// rest of the range erased.
VOID ClearFlash(APP_CONTEXT *Context, UINT64 Address, UINT32 Length) {
  Context->BootServices->SetMem(Context->Shim->Flash + (Address - PLATFORM_FLASH_BASE), Length, 0);
}

bool FlashCleared(APP_CONTEXT *Context, UINT64 Address, UINT32 Length) {
  const UINT8 *Bytes = Context->Shim->Flash + (Address - PLATFORM_FLASH_BASE);
  for (UINT32 I = 0; I < Length; I++)
    if (Bytes[I] != 0) return false;
  return true;
}

BOOT_BLOCK_SWAP_PROTOCOL *LocateSwap(APP_CONTEXT *Context) {
  BOOT_BLOCK_SWAP_PROTOCOL *Swap = nullptr;
  if (EFI_ERROR(Context->BootServices->LocateProtocol(&gBootBlockSwapProtocolGuid, nullptr,
                                                      reinterpret_cast<VOID **>(&Swap))))
    return nullptr;
  return Swap;
}

// The swap state the swap protocol reports; 2 when it cannot be read.
BOOLEAN SwapStateNow(BOOT_BLOCK_SWAP_PROTOCOL *Swap) {
  BOOLEAN Swapped = 2;
  if (Swap == nullptr || EFI_ERROR(Swap->GetSwapState(Swap, &Swapped))) return 2;
  return Swapped;
}

// The windows of the rows lying inside Row that an image of ImageSize bytes
// does not reach: the driver's write of Row neither erases nor programs
// them. Their rows into Kept, their number returned.
UINT32 KeptWindows(UINT32 Row, UINT32 ImageSize, UINT32 (&Kept)[REGION_TABLE_MAX_ROWS]) {
  UINT32 Inner[REGION_TABLE_MAX_ROWS];
  const UINT32 Count = RegionWindowRows(Row, Inner);
  UINT32 N = 0;
  for (UINT32 I = 0; I < Count; I++)
    if (gRegionTable[Inner[I]].Base - gRegionTable[Row].Base >= ImageSize) Kept[N++] = Inner[I];
  return N;
}

// Whether a region holds Image at its base and erased bytes behind it, the
// kept windows left as ClearFlash left them.
bool RegionHolds(APP_CONTEXT *Context, UINT32 Row, const UINT8 *Image, UINT32 ImageSize) {
  const REGION_TABLE_ROW &Range = gRegionTable[Row];
  UINT32 Kept[REGION_TABLE_MAX_ROWS];
  const UINT32 Count = KeptWindows(Row, ImageSize, Kept);
  UINT64 From = Range.Base;
  for (UINT32 I = 0; I <= Count; I++) {
    const UINT64 To = I < Count ? gRegionTable[Kept[I]].Base : Range.Base + Range.Size;
    const UINT32 InPiece = From == Range.Base ? ImageSize : 0;
    if (To > From && !FlashHolds(Context, From, (UINT32)(To - From), Image, InPiece)) return false;
    if (I == Count) break;
    if (!FlashCleared(Context, gRegionTable[Kept[I]].Base, gRegionTable[Kept[I]].Size)) return false;
    From = gRegionTable[Kept[I]].Base + gRegionTable[Kept[I]].Size;
  }
  return true;
}

// Prepares and writes one region and checks what reached the flash: the
// image a BuildImage of the same region gives, the rest of the region erased
// (the windows of regions inside it that the image does not reach left alone),
// the backup block written first when the region holds the reset vector and
// the swap was off, the swap state afterwards, and exactly the erases,
// programs and swap changes that this takes. NULL when all holds, else what
// went wrong.
const CHAR8 *WriteRegionAndCompare(APP_CONTEXT *Context, REGION_PROTOCOL *Region, REGION_FLASH_PROTOCOL *Flash,
                                   UINT32 Row, BOOT_BLOCK_SWAP_PROTOCOL *Swap, UINT32 *ImageSize) {
  const REGION_TABLE_ROW &Range = gRegionTable[Row];
  const BOOLEAN SwappedBefore = SwapStateNow(Swap);
  if (SwappedBefore > 1) return "GetSwapState";
  INT32 FreeSpace = -1;
  if (EFI_ERROR(Flash->PrepareImage(Flash, &FreeSpace)) || FreeSpace < 0) return "PrepareImage";
  VOID *Built = nullptr;
  UINT32 BuiltSize = 0;
  INT32 BuiltFreeSpace = -1;
  if (EFI_ERROR(Region->BuildImage(Region, &Built, &BuiltSize, &BuiltFreeSpace)) || Built == nullptr) return "BuildImage";
  *ImageSize = BuiltSize;
  const CHAR8 *Problem = nullptr;
  const bool Top = Row == 1;
  const bool ViaBackup = Top && !SwappedBefore;
  const bool Skipped = Range.Base == 0xFFE20000ull && SwappedBefore;
  const UINT32 Passes = Skipped ? 0 : ViaBackup ? 2 : 1;
  const UINT64 Backup = kFourGiB - 2ull * PLATFORM_SHIM_BOOT_BLOCK;
  ClearFlash(Context, Range.Base, Range.Size);
  if (ViaBackup) ClearFlash(Context, Backup, Range.Size);
  const FLASH_COUNTS Before = FlashCountsNow(Context->Shim);
  EFI_STATUS Status = Flash->WriteImage(Flash);
  FLASH_COUNTS After = FlashCountsNow(Context->Shim);
  FLASH_COUNTS Expected = Before;
  Expected.Erases += Passes;
  Expected.ErasedBytes += Passes * Range.Size;
  if (!Skipped) {
    // The region's own erase goes around every kept window.
    UINT32 Kept[REGION_TABLE_MAX_ROWS];
    const UINT32 KeptCount = KeptWindows(Row, BuiltSize, Kept);
    UINT64 From = Range.Base;
    UINT32 Pieces = 0;
    for (UINT32 I = 0; I < KeptCount; I++) {
      if (gRegionTable[Kept[I]].Base > From) Pieces++;
      Expected.ErasedBytes -= gRegionTable[Kept[I]].Size;
      From = gRegionTable[Kept[I]].Base + gRegionTable[Kept[I]].Size;
    }
    if (From < Range.Base + Range.Size) Pieces++;
    Expected.Erases += Pieces - 1;
  }
  Expected.Writes += Passes;
  Expected.WrittenBytes += Passes * BuiltSize;
  Expected.SwapSets += (ViaBackup ? 1 : 0) + (Range.Base == 0xFFDA0000ull ? 1 : 0);
  const BOOLEAN SwappedAfter = Top ? TRUE : Range.Base == 0xFFDA0000ull ? FALSE : SwappedBefore;
  if (BuiltFreeSpace != FreeSpace || BuiltSize > Range.Size)
    Problem = "build differs from PrepareImage";
  else if (EFI_ERROR(Status))
    Problem = "WriteImage";
  else if (!SameCounts(After, Expected))
    Problem = "erase/program/swap calls";
  else if (Skipped ? !FlashCleared(Context, Range.Base, Range.Size)
                   : !RegionHolds(Context, Row, static_cast<UINT8 *>(Built), BuiltSize))
    Problem = "region bytes";
  else if (ViaBackup && !FlashHolds(Context, Backup, Range.Size, static_cast<UINT8 *>(Built), BuiltSize))
    Problem = "backup block bytes";
  else if (SwapStateNow(Swap) != SwappedAfter)
    Problem = "swap state after";
  Context->BootServices->FreePool(Built);
  return Problem;
}

}  // namespace

VOID CheckRegionProtocols(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = LocateRegions(Context, &Handles);
  if (Count != kRegionCount) {
    if (Handles != nullptr) Context->BootServices->FreePool(Handles);
    return Fail(Result, "%u region protocols", (UINT32)Count);
  }
  UINT32 Seen = 0;
  const CHAR8 *Problem = nullptr;
  for (UINTN I = 0; I < Count && Problem == nullptr; I++) {
    REGION_PROTOCOL *Region = RegionOn(Context, Handles[I]);
    CHAR16 *Name = nullptr;
    if (Region == nullptr || EFI_ERROR(Region->GetName(Region, &Name))) {
      Problem = "GetName";
      break;
    }
    UINT64 Base = 0;
    UINT32 Size = 0;
    EFI_STATUS Status = Region->GetRange(Region, &Base, &Size);
    UINT32 Row = 0;
    while (Row < kRegionCount && !SameName(Name, gRegionTable[Row].Name)) Row++;
    Context->BootServices->FreePool(Name);
    if (Row == kRegionCount || (Seen & (1u << Row)) != 0)
      Problem = "unknown or repeated name";
    else if (EFI_ERROR(Status) || Base != gRegionTable[Row].Base || Size != gRegionTable[Row].Size)
      Problem = "range";
    else if (EFI_ERROR(Region->GetRange(Region, nullptr, nullptr)))
      Problem = "GetRange without outputs";
    Seen |= 1u << Row;
  }
  Context->BootServices->FreePool(Handles);
  if (Problem != nullptr) return Fail(Result, "%a", Problem);
  Pass(Result, "%u regions, names and ranges", kRegionCount);
}

VOID CheckRegionsRead(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr) return Fail(Result, "no shim");
  UINT32 Expected = 0;
  for (UINT32 Row = 0; Row < gRegionTableCount; Row++) Expected += gRegionTable[Row].Size;
  // Each region is read once, whole, at start-up; nothing reads it again.
  if (Context->Shim->FlashReadCalls != kRegionCount || Context->Shim->FlashReadBytes != Expected)
    return Fail(Result, "%u reads, 0x%x bytes", Context->Shim->FlashReadCalls, Context->Shim->FlashReadBytes);
  Pass(Result, "%u reads, 0x%x bytes", Context->Shim->FlashReadCalls, Context->Shim->FlashReadBytes);
}

VOID CheckRegionBuild(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = LocateRegions(Context, &Handles);
  if (Count == 0) return Fail(Result, "no region protocol");
  REGION_PROTOCOL *Region = RegionOn(Context, Handles[Count - 1]);
  Context->BootServices->FreePool(Handles);
  if (Region == nullptr || Region->BuildImage == nullptr) return Fail(Result, "no rebuild slot");
  UINT64 Base = 0;
  UINT32 Size = 0;
  if (EFI_ERROR(Region->GetRange(Region, &Base, &Size))) return Fail(Result, "no range");
  VOID *Image = nullptr;
  UINT32 ImageSize = 0;
  INT32 FreeSpace = 0;
  EFI_STATUS Status = Region->BuildImage(Region, &Image, &ImageSize, &FreeSpace);
  if (EFI_ERROR(Status)) return Fail(Result, "status 0x%x", (UINT32)Status);
  if (Image != nullptr) Context->BootServices->FreePool(Image);
  // The image fits its region and the free space is what is left of it.
  if (Image == nullptr || ImageSize == 0 || ImageSize > Size || (INT64)FreeSpace != (INT64)Size - (INT64)ImageSize)
    return Fail(Result, "image 0x%x bytes, free space %d of 0x%x", ImageSize, FreeSpace, Size);
  Pass(Result, "image 0x%x bytes, free space 0x%x", ImageSize, (UINT32)FreeSpace);
}

VOID CheckBadgeResolutionInputs(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(Context->BootServices->LocateHandleBuffer(ByProtocol, &gBadgeProtocolGuid, nullptr, &Count, &Handles)))
    return Fail(Result, "no badge protocol");
  UINT32 MaxWidth = 0, MaxHeight = 0;
  const CHAR8 *Problem = nullptr;
  for (UINTN I = 0; I < Count && Problem == nullptr; I++) {
    BADGE_PROTOCOL *Badge = nullptr;
    BOOLEAN Flag = 2;
    UINT32 Width = 0, Height = 0;
    if (EFI_ERROR(Context->BootServices->HandleProtocol(Handles[I], &gBadgeProtocolGuid,
                                                        reinterpret_cast<VOID **>(&Badge))) ||
        EFI_ERROR(Badge->GetFlag(Badge, &Flag)) || (Flag != TRUE && Flag != FALSE))
      Problem = "GetFlag";
    else if (EFI_ERROR(Badge->GetDimensions(Badge, &Width, &Height)) || Width == 0 || Height == 0)
      Problem = "GetDimensions";
    if (Width > MaxWidth) MaxWidth = Width;
    if (Height > MaxHeight) MaxHeight = Height;
  }
  Context->BootServices->FreePool(Handles);
  if (Problem != nullptr) return Fail(Result, "%a", Problem);
  // The stored JPEG is the largest badge: the smallest resolution class.
  if (MaxWidth != 320 || MaxHeight != 240) return Fail(Result, "largest %ux%u", MaxWidth, MaxHeight);
  Pass(Result, "%u badges, largest %ux%u", (UINT32)Count, MaxWidth, MaxHeight);
}

VOID CheckRegionBackupRange(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  REGION_PROTOCOL *Regions[kRegionCount];
  REGION_FLASH_PROTOCOL *Flash[kRegionCount];
  if (!RegionsByRow(Context, Regions, Flash)) return Fail(Result, "region flash protocols");
  for (UINT32 Row = 0; Row < kRegionCount; Row++) {
    UINT64 Base = 1, RangeBase = 0;
    UINT32 Size = 1, RangeSize = 0;
    EFI_STATUS Status = Flash[Row]->GetBackupRange(Flash[Row], &Base, &Size);
    // Only the region that holds the reset vector has a backup block: the
    // top block's size, right below the top block.
    const UINT64 ExpectedBase = Row == 1 ? kFourGiB - 2ull * PLATFORM_SHIM_BOOT_BLOCK : 0;
    const UINT32 ExpectedSize = Row == 1 ? PLATFORM_SHIM_BOOT_BLOCK : 0;
    if (EFI_ERROR(Status) || Base != ExpectedBase || Size != ExpectedSize)
      return Fail(Result, "row %u: %r 0x%lx+0x%x", Row, Status, Base, Size);
    if (EFI_ERROR(Flash[Row]->GetRange(Flash[Row], &RangeBase, &RangeSize)) || RangeBase != gRegionTable[Row].Base ||
        RangeSize != gRegionTable[Row].Size)
      return Fail(Result, "row %u: GetRange", Row);
  }
  Pass(Result, "row 1 backup 0x%lx+0x%x, others none", kFourGiB - 2ull * PLATFORM_SHIM_BOOT_BLOCK,
       PLATFORM_SHIM_BOOT_BLOCK);
}

VOID CheckShimFlashDevice(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  PLATFORM_SHIM_PROTOCOL *Shim = Context->Shim;
  if (Shim == nullptr || Shim->Revision < 2 || Shim->Flash == nullptr) return Fail(Result, "no shim flash");
  FLASH_DEVICE_PROTOCOL *Device = nullptr;
  if (EFI_ERROR(Context->BootServices->LocateProtocol(&gFlashDeviceProtocolGuid, nullptr,
                                                      reinterpret_cast<VOID **>(&Device))))
    return Fail(Result, "no flash device");
  UINT64 Base = 0;
  UINT32 Size = 0;
  if (EFI_ERROR(Device->GetRange(Device, &Base, &Size)) || Base != PLATFORM_FLASH_BASE || Size != PLATFORM_FLASH_SIZE ||
      Shim->FlashSize != PLATFORM_FLASH_SIZE)
    return Fail(Result, "range 0x%lx+0x%x", Base, Size);
  // A cleared byte (the first volume's zero vector has some) that a program
  // of 0xFF would have to set.
  UINT32 Cleared = 0;
  while (Cleared < Size && Shim->Flash[Cleared] != 0) Cleared++;
  if (Cleared == Size) return Fail(Result, "no cleared byte");
  const UINT64 Block = PLATFORM_SHIM_ERASE_BLOCK;
  struct ERASE_CASE {
    UINT64 Address;
    UINT32 Length;
  };
  const ERASE_CASE Refused[] = {
      {Base + 0x1000, (UINT32)Block},         // unaligned start
      {Base, (UINT32)Block / 2},              // part of a block
      {Base, 0},                              // nothing
      {Base - Block, (UINT32)Block},          // below the device
      {kFourGiB - Block, 2 * (UINT32)Block},  // past 4 GiB
  };
  const FLASH_COUNTS Before = FlashCountsNow(Shim);
  for (const ERASE_CASE &Case : Refused) {
    EFI_STATUS Status = Device->Erase(Device, Case.Address, Case.Length);
    if (Status != EFI_INVALID_PARAMETER) return Fail(Result, "erase 0x%lx+0x%x: %r", Case.Address, Case.Length, Status);
  }
  UINT8 Ones[2] = {0xFF, 0xFF};
  EFI_STATUS Status = Device->Write(Device, Base + Cleared, 1, Ones);
  if (Status != EFI_DEVICE_ERROR || Shim->Flash[Cleared] != 0) return Fail(Result, "program 0 to 1: %r", Status);
  Status = Device->Write(Device, kFourGiB - 1, 2, Ones);
  if (Status != EFI_INVALID_PARAMETER) return Fail(Result, "program past 4 GiB: %r", Status);
  FLASH_COUNTS Expected = Before;
  Expected.Refused += sizeof(Refused) / sizeof(Refused[0]) + 2;
  if (!SameCounts(FlashCountsNow(Shim), Expected)) return Fail(Result, "counters");
  Pass(Result, "%u erases and 2 programs refused", (UINT32)(sizeof(Refused) / sizeof(Refused[0])));
}

VOID CheckRegionWriteAll(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr || Context->Shim->Revision < 2) return Fail(Result, "no shim flash");
  REGION_PROTOCOL *Regions[kRegionCount];
  REGION_FLASH_PROTOCOL *Flash[kRegionCount];
  if (!RegionsByRow(Context, Regions, Flash)) return Fail(Result, "region flash protocols");
  BOOT_BLOCK_SWAP_PROTOCOL *Swap = LocateSwap(Context);
  if (SwapStateNow(Swap) != FALSE) return Fail(Result, "swap not off at start");
  // The bootable order: the top region (through the backup block, which
  // turns the swap on), the recovery region (which turns it off), the main
  // region, and the backup recovery region last, which lies inside the main
  // one: each is compared right after its own write. Row 0 is also tried
  // while the swap is on, when it must be left alone.
  const UINT32 Order[] = {1, 0, 2, 3, 0};
  UINT32 ImageSizes[kRegionCount] = {};
  for (UINT32 Step = 0; Step < sizeof(Order) / sizeof(Order[0]); Step++) {
    const UINT32 Row = Order[Step];
    if (const CHAR8 *Problem = WriteRegionAndCompare(Context, Regions[Row], Flash[Row], Row, Swap, &ImageSizes[Row]))
      return Fail(Result, "step %u row %u: %a", Step, Row, Problem);
  }
  Pass(Result, "row images 0x%x 0x%x 0x%x 0x%x, %u erases", ImageSizes[0], ImageSizes[1], ImageSizes[2],
       ImageSizes[3], Context->Shim->FlashEraseCalls);
}

VOID CheckRegionWriteNeedsPrepare(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr || Context->Shim->Revision < 2) return Fail(Result, "no shim flash");
  REGION_PROTOCOL *Regions[kRegionCount];
  REGION_FLASH_PROTOCOL *Flash[kRegionCount];
  if (!RegionsByRow(Context, Regions, Flash)) return Fail(Result, "region flash protocols");
  // Every write above dropped its image: a second one has nothing to write
  // and must not erase the region.
  const FLASH_COUNTS Before = FlashCountsNow(Context->Shim);
  for (UINT32 Row = 0; Row < kRegionCount; Row++) {
    EFI_STATUS Status = Flash[Row]->WriteImage(Flash[Row]);
    if (Status != EFI_NOT_READY) return Fail(Result, "row %u: %r", Row, Status);
  }
  if (!SameCounts(FlashCountsNow(Context->Shim), Before)) return Fail(Result, "flash changed");
  Pass(Result, "EFI_NOT_READY on %u rows, flash untouched", kRegionCount);
}
