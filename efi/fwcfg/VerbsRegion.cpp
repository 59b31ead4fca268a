// Verbs over the flash regions: free-space, build, flash. The regions are
// reached through the driver's REGION_PROTOCOL and REGION_FLASH_PROTOCOL
// instances; flash is read back through the platform's FLASH_READ_PROTOCOL.
#include "Console.h"
#include "FwCfg.h"
#include "Guids.h"
#include "PlatformFlashProtocols.h"
#include "RegionRoles.h"
#include "base/Globals.h"

namespace {

constexpr INT32 kBarWidth = 24;

struct BUILT {
  EFI_STATUS Status;  // EFI_SUCCESS or EFI_VOLUME_FULL; other failures end the verb
  PoolPtr<UINT8> Image;
  UINT32 Size;
  INT32 Free;
};

EFI_STATUS Build(TOOL_REGION *R, BUILT *B) {
  VOID *Image = nullptr;
  B->Size = 0;
  B->Free = 0;
  B->Status = R->Protocol->BuildImage(R->Protocol, &Image, &B->Size, &B->Free);
  B->Image.Reset(static_cast<UINT8 *>(Image));
  if (B->Status == EFI_VOLUME_FULL) return EFI_SUCCESS;
  if (EFI_ERROR(B->Status)) {
    CHAR8 What[kNameSize * 2];
    Format(What, sizeof(What), "cannot build the image of %a", R->Name);
    return DriverFailure(B->Status, What, nullptr);
  }
  return EFI_SUCCESS;
}

INT64 Used(const TOOL_REGION &R, const BUILT &B) { return B.Status == EFI_VOLUME_FULL ? (INT64)R.Size - B.Free : B.Size; }

VOID FreeText(INT32 Free, CHAR8 (&Out)[48]) {
  CHAR8 Size[kSizeTextSize];
  SizeText(Free, Size);
  if (Free < 0) Format(Out, sizeof(Out), "overflows by %d bytes", -Free);
  else Format(Out, sizeof(Out), "%a free", Size);
}

VOID RangeText(UINT64 Base, UINT64 Size, CHAR8 (&Out)[2 * kHexTextSize]) {
  CHAR8 A[kHexTextSize], B[kHexTextSize];
  HexText(Base, A);
  HexText(Base + Size - 1, B);
  Format(Out, sizeof(Out), "%a-%a", A, B);
}

// "[#########-----]": the used share of the region; an overflowing region
// is full and marked with '!'.
VOID Bar(INT64 Used, INT64 Size, CHAR8 (&Out)[kBarWidth + 4]) {
  INT64 Full = Size <= 0 ? kBarWidth : (Used * kBarWidth + Size / 2) / Size;
  if (Used > 0 && Full == 0) Full = 1;
  if (Used < Size && Full == kBarWidth) Full = kBarWidth - 1;
  if (Full < 0) Full = 0;
  if (Full > kBarWidth) Full = kBarWidth;
  UINTN At = 0;
  Out[At++] = '[';
  for (INT32 I = 0; I < kBarWidth; I++) Out[At++] = I < Full ? '#' : '-';
  Out[At++] = ']';
  Out[At++] = Used > Size ? '!' : ' ';
  Out[At] = 0;
}

EFI_STATUS NeedRegions(TOOL *Tool) {
  if (Tool->RegionCount == 0) return Refuse(EFI_NOT_FOUND, "the driver published no flash regions on this board");
  return EFI_SUCCESS;
}

bool Overlap(UINT64 A, UINT64 ASize, UINT64 B, UINT64 BSize) { return A < B + BSize && B < A + ASize; }

// What a write of R erases: the region, and for the reset-vector region the
// backup block below the top block.
UINTN ErasedBy(const TOOL_REGION &R, UINT64 (&Base)[2], UINT64 (&Size)[2]) {
  Base[0] = R.Base;
  Size[0] = R.Size;
  UINT64 BackupBase = 0;
  UINT32 BackupSize = 0;
  if (R.Flash != nullptr && !EFI_ERROR(R.Flash->GetBackupRange(R.Flash, &BackupBase, &BackupSize)) && BackupSize != 0) {
    Base[1] = BackupBase;
    Size[1] = R.Size;
    return 2;
  }
  return 1;
}

bool Chosen(TOOL_REGION *const *List, UINTN Count, const TOOL_REGION *R) {
  for (UINTN I = 0; I < Count; I++)
    if (List[I] == R) return true;
  return false;
}

// Adds every region that the write of a chosen one would damage, with a note
// for each, and puts the list into the write order.
VOID CloseOver(TOOL *Tool, TOOL_REGION **List, UINTN *Count, bool SwappedAtStart) {
  for (bool Grew = true; Grew;) {
    Grew = false;
    for (UINTN Q = 0; Q < Tool->RegionCount; Q++) {
      TOOL_REGION *Other = &Tool->Regions[Q];
      if (Chosen(List, *Count, Other)) continue;
      for (UINTN I = 0; I < *Count; I++) {
        UINT64 Base[2], Size[2];
        const UINTN Ranges = ErasedBy(*List[I], Base, Size);
        bool Erases = false;
        for (UINTN E = 0; E < Ranges && !Erases; E++) Erases = Overlap(Base[E], Size[E], Other->Base, Other->Size);
        if (Erases) {
          Note("%a is written too: writing %a erases part of it", Other->Name, List[I]->Name);
        } else if (Other->Row == kRowRecovery && RegionWriteNeedsRecovery(List[I]->Row, SwappedAtStart)) {
          Note("%a is written too: its write turns the boot block swap off again, so that %a ends in a bootable state",
               Other->Name, List[I]->Name);
        } else {
          continue;
        }
        List[(*Count)++] = Other;
        Grew = true;
        break;
      }
    }
  }
  // Insertion sort by write rank, stable.
  for (UINTN I = 1; I < *Count; I++) {
    TOOL_REGION *R = List[I];
    UINTN J = I;
    for (; J > 0 && WriteRankOf(List[J - 1]->Row) > WriteRankOf(R->Row); J--) List[J] = List[J - 1];
    List[J] = R;
  }
}

// Whether offset I of region R lies in the window of a region inside it
// that an image of ImageSize bytes does not reach: the driver's write leaves
// such a window as it was.
bool InKeptWindow(TOOL *Tool, const TOOL_REGION &R, UINT32 ImageSize, UINT32 I) {
  if (Tool == nullptr || R.Row < 0) return false;
  for (UINTN K = 0; K < Tool->RegionCount; K++) {
    const TOOL_REGION &In = Tool->Regions[K];
    if (In.Row < 0 || !RegionRowInside((UINT32)In.Row, (UINT32)R.Row)) continue;
    const UINT64 Offset = In.Base - R.Base;
    if (Offset >= ImageSize && I >= Offset && I - Offset < In.Size) return true;
  }
  return false;
}

// The first offset at which Data differs from Image, or (Rest) from erased
// bytes behind it, apart from the kept windows of regions inside R, which
// must read as Before did; -1 when none.
INT64 FirstMismatch(const UINT8 *Data, UINT32 Size, const UINT8 *Image, UINT32 ImageSize, bool Rest,
                    TOOL *Tool = nullptr, const TOOL_REGION *R = nullptr, const UINT8 *Before = nullptr) {
  for (UINT32 I = 0; I < ImageSize && I < Size; I++)
    if (Data[I] != Image[I]) return I;
  if (Rest)
    for (UINT32 I = ImageSize; I < Size; I++) {
      const bool Kept = R != nullptr && Before != nullptr && InKeptWindow(Tool, *R, ImageSize, I);
      if (Kept ? Data[I] != Before[I] : Data[I] != 0xFF) return I;
    }
  return -1;
}

EFI_STATUS ReadBack(FLASH_READ_PROTOCOL *Reader, const TOOL_REGION &R, UINT8 *Buffer) {
  const EFI_STATUS Status = Reader->Read(Reader, (UINT32)R.Base, R.Size, Buffer);
  if (EFI_ERROR(Status)) {
    CHAR8 What[kNameSize * 2];
    Format(What, sizeof(What), "cannot read back %a", R.Name);
    return DriverFailure(Status, What, nullptr);
  }
  return EFI_SUCCESS;
}

struct WRITTEN {
  TOOL_REGION *Region;
  BUILT Built;
  bool Skipped;
};

// The largest region the flash verb reads back (the main firmware has
// 0x1E0000 bytes).
constexpr UINT32 kReadBackLimit = 0x200000;

// PrepareImage and WriteImage of one region whose image was built into
// W->Built, then the region read back: the image and erased bytes behind it
// (the windows of regions inside it that the image does not reach as they
// were).
// A region left unchanged while the boot block swap is on was skipped by the
// driver (it does not write the backup recovery firmware then).
EFI_STATUS WriteAndVerify(TOOL *Tool, FLASH_READ_PROTOCOL *Reader, BOOT_BLOCK_SWAP_PROTOCOL *Swap, WRITTEN *W,
                          UINT8 *Before, UINT8 *After) {
  TOOL_REGION &R = *W->Region;
  CHAR8 What[kNameSize * 2];
  INT32 Free = 0;
  EFI_STATUS Status = R.Flash->PrepareImage(R.Flash, &Free);
  if (Status == EFI_VOLUME_FULL) return Refuse(EFI_VOLUME_FULL, "%a overflows by %d bytes", R.Name, -Free);
  Format(What, sizeof(What), "cannot prepare the image of %a", R.Name);
  if (EFI_ERROR(Status)) return DriverFailure(Status, What, nullptr);
  if ((INT64)Free != (INT64)R.Size - (INT64)W->Built.Size)
    return Refuse(EFI_DEVICE_ERROR, "the prepared image of %a differs in size from the built one", R.Name);
  Status = ReadBack(Reader, R, Before);
  if (EFI_ERROR(Status)) return Status;
  Status = R.Flash->WriteImage(R.Flash);
  Format(What, sizeof(What), "writing %a failed", R.Name);
  if (EFI_ERROR(Status)) return DriverFailure(Status, What, nullptr);
  Status = ReadBack(Reader, R, After);
  if (EFI_ERROR(Status)) return Status;
  const INT64 Bad = FirstMismatch(After, R.Size, W->Built.Image.Get(), W->Built.Size, true, Tool, &R, Before);
  if (Bad < 0) return EFI_SUCCESS;
  BOOLEAN Swapped = FALSE;
  if (Swap != nullptr && !EFI_ERROR(Swap->GetSwapState(Swap, &Swapped)) && Swapped &&
      BytesCompare(Before, After, R.Size) == 0) {
    W->Skipped = true;
    return EFI_SUCCESS;
  }
  CHAR8 At[kHexTextSize];
  HexText(R.Base + (UINT64)Bad, At);
  return Refuse(EFI_DEVICE_ERROR, "verify: %a differs from its image at %a", R.Name, At);
}

EFI_STATUS Flash(TOOL *Tool) {
  EFI_STATUS Status = NeedRegions(Tool);
  if (EFI_ERROR(Status)) return Status;
  FLASH_READ_PROTOCOL *Reader = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gFlashReadProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Reader))) || Reader == nullptr)
    return Refuse(EFI_NOT_FOUND, "the platform has no flash read protocol to verify with; nothing was written");
  BOOT_BLOCK_SWAP_PROTOCOL *Swap = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gBootBlockSwapProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Swap)))) Swap = nullptr;
  BOOLEAN SwappedAtStart = FALSE;
  if (Swap != nullptr) Swap->GetSwapState(Swap, &SwappedAtStart);

  TOOL_REGION *List[kMaxRegions];
  UINTN Count = 0;
  if (Tool->Count == 0)
    for (UINTN I = 0; I < Tool->RegionCount; I++) List[Count++] = &Tool->Regions[I];
  for (UINTN A = 0; A < Tool->Count; A++) {
    TOOL_REGION *R = FindRegion(Tool, Tool->Args[A]);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    if (!Chosen(List, Count, R)) List[Count++] = R;
  }
  for (UINTN I = 0; I < Count; I++)
    if (List[I]->Flash == nullptr) return Refuse(EFI_UNSUPPORTED, "the driver published no flash access for %a", List[I]->Name);
  CloseOver(Tool, List, &Count, SwappedAtStart != FALSE);

  // Every image is built before the first erase, so that a region that does
  // not fit stops the run with the flash untouched.
  WRITTEN Done[kMaxRegions] = {};
  for (UINTN I = 0; I < Count; I++) {
    WRITTEN &W = Done[I];
    W.Region = List[I];
    Status = Build(List[I], &W.Built);
    if (EFI_ERROR(Status)) return Status;
    if (W.Built.Status == EFI_VOLUME_FULL)
      return Refuse(EFI_VOLUME_FULL, "%a overflows by %d bytes; nothing was written", List[I]->Name, -W.Built.Free);
    if (List[I]->Size > kReadBackLimit)
      return Refuse(EFI_UNSUPPORTED, "%a is larger than the tool reads back; nothing was written", List[I]->Name);
  }
  // A region written later must not erase or overwrite an earlier one's
  // image (the backup recovery firmware lies inside the main firmware).
  for (UINTN I = 0; I < Count; I++)
    for (UINTN J = I + 1; J < Count; J++) {
      UINT64 Base[2], Size[2];
      const UINTN Ranges = ErasedBy(*List[J], Base, Size);
      for (UINTN E = 0; E < Ranges; E++) {
        const TOOL_REGION &A = *List[I];
        const UINT32 ImageSize = Done[I].Built.Size;
        if (!Overlap(A.Base, ImageSize, Base[E], Size[E])) continue;
        const UINT64 Room = Base[E] > A.Base ? Base[E] - A.Base : 0;
        CHAR8 At[kHexTextSize];
        HexText(Base[E], At);
        return Refuse(EFI_VOLUME_FULL,
                      "the image of %a (%u bytes) reaches into %a at %a, which is written after it; %a has %lu bytes "
                      "before it, so its image is %lu bytes too long; nothing was written",
                      A.Name, ImageSize, List[J]->Name, At, A.Name, Room, (UINT64)ImageSize - Room);
      }
    }

  PoolPtr<UINT8> Before(static_cast<UINT8 *>(PoolAlloc(kReadBackLimit)));
  PoolPtr<UINT8> After(static_cast<UINT8 *>(PoolAlloc(kReadBackLimit)));
  if (!Before || !After) return Refuse(EFI_OUT_OF_RESOURCES, "no memory for the read-back; nothing was written");
  for (UINTN I = 0; I < Count; I++) {
    Status = WriteAndVerify(Tool, Reader, Swap, &Done[I], Before.Get(), After.Get());
    if (EFI_ERROR(Status)) {
      if (I == 0) {
        Note("flash: nothing was written before this failure");
      } else {
        CHAR8 Names[kPrintLimit / 2];
        UINTN At = 0;
        for (UINTN K = 0; K < I; K++)
          At += Format(Names + At, sizeof(Names) - At, "%a%a", K == 0 ? "" : ", ", Done[K].Region->Name);
        Note("flash: written and verified before this failure: %a", Names);
      }
      return Status;
    }
  }
  // A later write must not have reached into an earlier region's image.
  for (UINTN I = 0; I < Count; I++) {
    WRITTEN &W = Done[I];
    if (W.Skipped) continue;
    Status = ReadBack(Reader, *W.Region, After.Get());
    if (EFI_ERROR(Status)) return Status;
    const INT64 Bad = FirstMismatch(After.Get(), W.Region->Size, W.Built.Image.Get(), W.Built.Size, false);
    if (Bad >= 0) {
      CHAR8 At[kHexTextSize];
      HexText(W.Region->Base + (UINT64)Bad, At);
      return Refuse(EFI_DEVICE_ERROR, "verify: the image of %a was changed at %a by a region written after it", W.Region->Name, At);
    }
  }
  for (UINTN I = 0; I < Count; I++) {
    const WRITTEN &W = Done[I];
    CHAR8 Range[2 * kHexTextSize], Size[kSizeTextSize];
    RangeText(W.Region->Base, W.Region->Size, Range);
    SizeText(W.Built.Size, Size);
    Print("%a  %a  image %a\n%a", W.Region->Name, Range, Size,
          W.Skipped ? "  skipped: the boot block swap is on\n" : "  verified: image and erased rest read back\n");
  }
  if (Swap != nullptr) {
    BOOLEAN Swapped = FALSE;
    Swap->GetSwapState(Swap, &Swapped);
    Print("swap state: %a\n", Swapped ? "on" : "off");
  }
  Note("flash written (%u %a)", (UINT32)Count, Count == 1 ? "region" : "regions");
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PrintRegionsSummary(TOOL *Tool) {
  Print("regions:%a\n", Tool->RegionCount == 0 ? " none" : "");
  for (UINTN I = 0; I < Tool->RegionCount; I++) {
    TOOL_REGION &R = Tool->Regions[I];
    CHAR8 Range[2 * kHexTextSize], Size[kSizeTextSize];
    RangeText(R.Base, R.Size, Range);
    SizeText(R.Size, Size);
    BUILT B = {};
    VOID *Image = nullptr;
    B.Status = R.Protocol->BuildImage(R.Protocol, &Image, &B.Size, &B.Free);
    B.Image.Reset(static_cast<UINT8 *>(Image));
    if (EFI_ERROR(B.Status) && B.Status != EFI_VOLUME_FULL) {
      Print("  %a: %a (%a), image unavailable: %a (%a)\n", R.Name, Range, Size, StatusName(B.Status), StatusMeaning(B.Status));
      continue;
    }
    CHAR8 UsedText[kSizeTextSize], Free[48];
    SizeText(Used(R, B), UsedText);
    FreeText(B.Free, Free);
    Print("  %a: %a (%a), image %a, %a\n", R.Name, Range, Size, UsedText, Free);
  }
  return EFI_SUCCESS;
}

EFI_STATUS VerbFreeSpace(TOOL *Tool) {
  if (Tool->Count != 0) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi free-space");
  EFI_STATUS Status = NeedRegions(Tool);
  if (EFI_ERROR(Status)) return Status;
  UINTN Width = 0;
  for (UINTN I = 0; I < Tool->RegionCount; I++)
    if (TextLength(Tool->Regions[I].Name) > Width) Width = TextLength(Tool->Regions[I].Name);
  bool Overflow = false;
  for (UINTN I = 0; I < Tool->RegionCount; I++) {
    TOOL_REGION &R = Tool->Regions[I];
    BUILT B = {};
    Status = Build(&R, &B);
    if (EFI_ERROR(Status)) return Status;
    Overflow = Overflow || B.Status == EFI_VOLUME_FULL;
    CHAR8 Pad[kNameSize];
    UINTN N = 0;
    for (; N < Width - TextLength(R.Name) + 2; N++) Pad[N] = ' ';
    Pad[N] = 0;
    CHAR8 Graph[kBarWidth + 4], UsedText[kSizeTextSize], Size[kSizeTextSize], Free[48];
    Bar(Used(R, B), R.Size, Graph);
    SizeText(Used(R, B), UsedText);
    SizeText(R.Size, Size);
    FreeText(B.Free, Free);
    Print("%a%a%a %a used of %a, %a\n", R.Name, Pad, Graph, UsedText, Size, Free);
  }
  INT32 Total = 0;
  Status = Tool->Config->GetFreeSpace(Tool->Config, &Total);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "the free-space query failed", nullptr);
  CHAR8 TotalText[kSizeTextSize];
  SizeText(Total, TotalText);
  if (Total < 0) Print("largest shortfall: %d bytes\n", -Total);
  else Print("room left in main firmware: %a\n", TotalText);
  if (Overflow) return Refuse(EFI_VOLUME_FULL, "a region overflows (see above)");
  return EFI_SUCCESS;
}

EFI_STATUS VerbBuild(TOOL *Tool) {
  if (Tool->Count != 2) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi build REGION FILE");
  EFI_STATUS Status = NeedRegions(Tool);
  if (EFI_ERROR(Status)) return Status;
  TOOL_REGION *R = FindRegion(Tool, Tool->Args[0]);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  BUILT B = {};
  Status = Build(R, &B);
  if (EFI_ERROR(Status)) return Status;
  if (B.Status == EFI_VOLUME_FULL) return Refuse(EFI_VOLUME_FULL, "%a overflows by %d bytes", R->Name, -B.Free);
  Status = WriteOutput(Tool, 1, B.Image.Get(), B.Size);
  if (EFI_ERROR(Status)) return Status;
  CHAR8 Free[kSizeTextSize];
  SizeText(B.Free, Free);
  Print("%a: %a (%u bytes, %a free)\n", R->Name, Tool->Args[1], B.Size, Free);
  return EFI_SUCCESS;
}

EFI_STATUS VerbFlash(TOOL *Tool) { return Flash(Tool); }
