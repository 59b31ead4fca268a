// The resolution check of a resolution-checked feature's image: the class of
// the largest badge width and height, and the two reserved words of the
// image's BMP file header (class width; class height plus the badge
// background colour).
#include "badge/BadgeResolution.h"

#include "BadgeProtocol.h"
#include "Guids.h"
#include "LittleEndian.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"

namespace {

struct RESOLUTION_CLASS {
  UINT32 MaxWidth;   // largest badge width at most (inclusive)
  UINT32 MaxHeight;  // largest badge height at most (inclusive)
  UINT32 Width;
  UINT32 Height;
};

// Tried in order; the first row whose two bounds both hold applies. The last
// row takes every size.
constexpr RESOLUTION_CLASS kResolutionClasses[] = {
    {640, 480, 640, 480},
    {800, 600, 800, 600},
    {1024, 768, 1024, 768},
    {0xFFFFFFFF, 0xFFFFFFFF, 1280, 800},
};

// Offsets in the image data; the check reads up to the end of the second
// word, so shorter data is no image to judge.
constexpr UINT32 kClassWidthOffset = 6;
constexpr UINT32 kClassHeightOffset = 8;
constexpr UINT32 kWordsEnd = 10;

inline constexpr CHAR16 kBackgroundColorName[] = u"BadgeBackgroundColor";

struct BADGE_SUMMARY {
  UINT32 MaxWidth = 0;
  UINT32 MaxHeight = 0;
  BOOLEAN AnyFlag = FALSE;
};

// Every installed badge counts for the maxima, whatever its flag.
EFI_STATUS SummariseBadges(const PoolPtr<EFI_HANDLE> &Handles, UINTN Count, BADGE_SUMMARY *Summary) {
  for (UINTN Index = 0; Index < Count; Index++) {
    BADGE_PROTOCOL *Badge = nullptr;
    EFI_STATUS Status =
        gBS->HandleProtocol(Handles.Get()[Index], &gBadgeProtocolGuid, reinterpret_cast<VOID **>(&Badge));
    if (EFI_ERROR(Status)) return Status;
    BOOLEAN Flag = FALSE;
    Status = Badge->GetFlag(Badge, &Flag);
    if (EFI_ERROR(Status)) return Status;
    UINT32 Width = 0;
    UINT32 Height = 0;
    Status = Badge->GetDimensions(Badge, &Width, &Height);
    if (EFI_ERROR(Status)) return Status;
    if (Flag) Summary->AnyFlag = TRUE;
    if (Width > Summary->MaxWidth) Summary->MaxWidth = Width;
    if (Height > Summary->MaxHeight) Summary->MaxHeight = Height;
  }
  return EFI_SUCCESS;
}

const RESOLUTION_CLASS &ClassOf(UINT32 Width, UINT32 Height) {
  const RESOLUTION_CLASS *Class = kResolutionClasses;
  while (Width > Class->MaxWidth || Height > Class->MaxHeight) Class++;
  return *Class;
}

// The image data of the file: the raw section that begins the unpacked data
// of its compression section, else its first raw section. Every read stays
// inside the file or the unpacked buffer the view keeps. EFI_NOT_FOUND when
// there is none; running out of pool while unpacking is no answer and is
// returned (EFI_OUT_OF_RESOURCES).
EFI_STATUS FindImageData(const EFI_FFS_FILE_HEADER *File, FFS_SECTION_VIEW *Image) {
  EFI_STATUS Status = FfsOpenSection(File, EFI_SECTION_RAW, FfsSectionPacked, Image);
  if (Status == EFI_OUT_OF_RESOURCES || !EFI_ERROR(Status)) return Status;
  return FfsOpenSection(File, EFI_SECTION_RAW, FfsSectionInFile, Image);
}

UINT8 BackgroundColor() {
  // A failed read counts as the value 1.
  UINT8 Color = 1;
  UINTN Size = sizeof(Color);
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(kBackgroundColorName),
                                 const_cast<EFI_GUID *>(&gBadgeBackgroundColorGuid), nullptr, &Size, &Color)))
    Color = 1;
  return Color;
}

}  // namespace

EFI_STATUS CheckBadgeResolution(const EFI_FFS_FILE_HEADER *File, BOOLEAN *Valid) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gBadgeProtocolGuid, nullptr, &Count, Handles.Out());
  // The handle database answers EFI_NOT_FOUND when no badge is installed:
  // then no badge has its flag set.
  if (Status == EFI_NOT_FOUND) {
    *Valid = FALSE;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;

  *Valid = FALSE;
  BADGE_SUMMARY Summary;
  Status = SummariseBadges(Handles, Count, &Summary);
  if (EFI_ERROR(Status)) return Status;
  if (!Summary.AnyFlag) return EFI_SUCCESS;
  if (reinterpret_cast<const UINT8 *>(File)[FFS_OFFSET_TYPE] == EFI_FV_FILETYPE_RAW) return EFI_SUCCESS;

  FFS_SECTION_VIEW Image;
  Status = FindImageData(File, &Image);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  const UINT8 *Data = Image.Data;
  if (Image.Length < kWordsEnd || Data[0] != 'B' || Data[1] != 'M') return EFI_SUCCESS;
  const UINT32 ImageWidth = ReadLe16(Data + kClassWidthOffset);
  UINT32 ImageHeight = ReadLe16(Data + kClassHeightOffset);
  Image.Release();

  const RESOLUTION_CLASS &Class = ClassOf(Summary.MaxWidth, Summary.MaxHeight);
  // The height word carries the background colour on top of the class
  // height; only 0 and 1 can match.
  const UINT32 Color = ImageHeight - Class.Height;
  if (Color == 1) ImageHeight -= 1;
  if (ImageWidth == Class.Width && ImageHeight == Class.Height) *Valid = Color == BackgroundColor() ? TRUE : FALSE;
  return EFI_SUCCESS;
}
