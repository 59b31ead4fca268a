// The flash regions in real firmware: one REGION_PROTOCOL per region with its
// name and range, every region read through the shim's flash read protocol
// at start-up, the rebuild slot reached, and the badge answers that the
// resolution check of the rebuild reads.
#include "AppChecks.h"
#include "Guids.h"
#include "RegionProtocol.h"

namespace {

struct REGION_ROW {
  const CHAR16 *Name;
  UINT64 Base;
  UINT32 Size;
};

// The platform's regions, as a configuration tool knows them.
constexpr REGION_ROW kRegions[] = {
    {u"backup recovery firmware", 0xFFE20000ull, 0x40000},
    {u"memory initialization firmware", 0xFFFC0000ull, 0x40000},
    {u"recovery firmware", 0xFFDA0000ull, 0x40000},
    {u"main firmware", 0xFFDE0000ull, 0x1E0000},
};
constexpr UINT32 kRegionCount = sizeof(kRegions) / sizeof(kRegions[0]);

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
    while (Row < kRegionCount && !SameName(Name, kRegions[Row].Name)) Row++;
    Context->BootServices->FreePool(Name);
    if (Row == kRegionCount || (Seen & (1u << Row)) != 0)
      Problem = "unknown or repeated name";
    else if (EFI_ERROR(Status) || Base != kRegions[Row].Base || Size != kRegions[Row].Size)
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
  for (const REGION_ROW &Row : kRegions) Expected += Row.Size;
  // Each region is read once, whole, at start-up; nothing reads it again.
  if (Context->Shim->FlashReadCalls != kRegionCount || Context->Shim->FlashReadBytes != Expected)
    return Fail(Result, "%u reads, 0x%x bytes", Context->Shim->FlashReadCalls, Context->Shim->FlashReadBytes);
  Pass(Result, "%u reads, 0x%x bytes", Context->Shim->FlashReadCalls, Context->Shim->FlashReadBytes);
}

VOID CheckRegionBuildReached(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = LocateRegions(Context, &Handles);
  if (Count == 0) return Fail(Result, "no region protocol");
  REGION_PROTOCOL *Region = RegionOn(Context, Handles[Count - 1]);
  Context->BootServices->FreePool(Handles);
  if (Region == nullptr || Region->BuildImage == nullptr) return Fail(Result, "no rebuild slot");
  VOID *Image = nullptr;
  UINT32 ImageSize = 0;
  INT32 FreeSpace = 0;
  EFI_STATUS Status = Region->BuildImage(Region, &Image, &ImageSize, &FreeSpace);
  if (!EFI_ERROR(Status) && Image != nullptr) Context->BootServices->FreePool(Image);
  // A build answers with an image, or says it cannot build one here.
  if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) return Fail(Result, "status 0x%x", (UINT32)Status);
  Pass(Result, "status 0x%x", (UINT32)Status);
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
