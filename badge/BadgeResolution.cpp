#include "badge/BadgeResolution.h"

#include "BadgeProtocol.h"
#include "Guids.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"

namespace {

struct RESOLUTION_CLASS {
  UINT32 MaxWidth;
  UINT32 MaxHeight;
  UINT32 Width;
  UINT32 Height;
};

// Tried in order; the first row whose bounds both hold applies.
constexpr RESOLUTION_CLASS kClasses[] = {
    {640, 480, 640, 480},
    {800, 600, 800, 600},
    {1024, 768, 1024, 768},
    {0xFFFFFFFF, 0xFFFFFFFF, 1280, 800},
};

// The words of a BMP header the check reads: "BM" at 0, the class width at
// 6, the class height plus the colour at 8.
constexpr UINT32 kBmpWordsEnd = 10;

struct BADGE_MAXIMA {
  UINT32 Width;
  UINT32 Height;
  BOOLEAN AnyFlag;
};

// The image data of the file: the raw section that begins the unpacked data
// of its compression section, else its first raw section. Unpacked holds the
// unpacked buffer when one was made.
BOOLEAN FindImageData(const EFI_FFS_FILE_HEADER *File, PoolPtr<UINT8> *Unpacked, const UINT8 **Data, UINT32 *Length) {
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  if (!EFI_ERROR(FfsFindSection(File, EFI_SECTION_COMPRESSION, &Section))) {
    const UINT8 *Header = reinterpret_cast<const UINT8 *>(Section);
    if (FfsFileSize(Header) >= COMPRESSION_SECTION_HEADER_SIZE &&
        !EFI_ERROR(SectionDecompress(reinterpret_cast<const EFI_COMPRESSION_SECTION *>(Section),
                                     reinterpret_cast<VOID **>(Unpacked->Out())))) {
      const UINT32 UnpackedLength = ReadLe32(Header + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
      UINT32 Offset = 0;
      EFI_COMMON_SECTION_HEADER *First = nullptr;
      if (!EFI_ERROR(FfsNextSection(Unpacked->Get(), UnpackedLength, &Offset, &First)) &&
          reinterpret_cast<const UINT8 *>(First)[3] == EFI_SECTION_RAW) {
        *Data = reinterpret_cast<const UINT8 *>(First) + SECTION_HEADER_SIZE;
        *Length = FfsFileSize(reinterpret_cast<const UINT8 *>(First)) - SECTION_HEADER_SIZE;
        return TRUE;
      }
    }
  }
  if (EFI_ERROR(FfsFindSection(File, EFI_SECTION_RAW, &Section))) return FALSE;
  *Data = reinterpret_cast<const UINT8 *>(Section) + SECTION_HEADER_SIZE;
  *Length = FfsFileSize(reinterpret_cast<const UINT8 *>(Section)) - SECTION_HEADER_SIZE;
  return TRUE;
}

}  // namespace

EFI_STATUS CheckBadgeResolution(const EFI_FFS_FILE_HEADER *File, BOOLEAN *Valid) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gBadgeProtocolGuid, nullptr, &Count, Handles.Out());
  if (EFI_ERROR(Status)) return Status;

  BADGE_MAXIMA Maxima = {0, 0, FALSE};
  for (UINTN Index = 0; Index < Count; Index++) {
    BADGE_PROTOCOL *Badge = nullptr;
    BOOLEAN Flag = FALSE;
    UINT32 Width = 0;
    UINT32 Height = 0;
    Status = gBS->HandleProtocol(Handles.Get()[Index], &gBadgeProtocolGuid, reinterpret_cast<VOID **>(&Badge));
    if (!EFI_ERROR(Status)) Status = Badge->GetFlag(Badge, &Flag);
    if (!EFI_ERROR(Status)) Status = Badge->GetDimensions(Badge, &Width, &Height);
    if (EFI_ERROR(Status)) {
      *Valid = FALSE;
      return Status;
    }
    if (Flag) Maxima.AnyFlag = TRUE;
    if (Width > Maxima.Width) Maxima.Width = Width;
    if (Height > Maxima.Height) Maxima.Height = Height;
  }

  *Valid = FALSE;
  if (!Maxima.AnyFlag || reinterpret_cast<const UINT8 *>(File)[FFS_OFFSET_TYPE] == EFI_FV_FILETYPE_RAW)
    return EFI_SUCCESS;
  PoolPtr<UINT8> Unpacked;
  const UINT8 *Data = nullptr;
  UINT32 Length = 0;
  // Data too short for the words read is no BMP.
  if (!FindImageData(File, &Unpacked, &Data, &Length) || Length < kBmpWordsEnd) return EFI_SUCCESS;
  if (Data[0] != 'B' || Data[1] != 'M') return EFI_SUCCESS;
  const UINT32 ImageWidth = ReadLe16(Data + 6);
  UINT32 ImageHeight = ReadLe16(Data + 8);
  Unpacked.Reset();

  const RESOLUTION_CLASS *Class = kClasses;
  while (Maxima.Width > Class->MaxWidth || Maxima.Height > Class->MaxHeight) Class++;
  const UINT32 Difference = ImageHeight - Class->Height;
  if (Difference == 1) ImageHeight -= 1;
  if (ImageWidth != Class->Width || ImageHeight != Class->Height) return EFI_SUCCESS;

  UINT8 Colour = 1;
  UINTN Size = sizeof(Colour);
  if (EFI_ERROR(gRT->GetVariable(u"BadgeBackgroundColor", &gBadgeBackgroundColorGuid, nullptr, &Size, &Colour)))
    Colour = 1;
  *Valid = Difference == Colour ? TRUE : FALSE;
  return EFI_SUCCESS;
}
