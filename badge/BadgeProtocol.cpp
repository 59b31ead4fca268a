#include "badge/BadgeProtocol.h"

#include "Guids.h"
#include "LittleEndian.h"
#include "badge/ImageProbe.h"
#include "service/ConfigService.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "fvimage/FvImage.h"

namespace {

// Where a badge word sits: in a BMP at a fixed offset of the file header, in
// a JPEG at an offset inside its colour marker.
struct WORD_PLACE {
  UINTN BmpOffset;
  UINTN MarkerOffset;
};
constexpr WORD_PLACE kColorWord = {BMP_OFFSET_COLOR, COLOR_MARKER_OFFSET_COLOR};
constexpr WORD_PLACE kAttributeWord = {BMP_OFFSET_ATTRIBUTE, COLOR_MARKER_OFFSET_ATTRIBUTE};

// A pool copy of the badge image's bytes.
struct BADGE_IMAGE {
  PoolPtr<UINT8> Data;
  UINT32 Size = 0;
};

FEATURE_PRIVATE *FeatureOf(BADGE_PROTOCOL *This) { return BADGE_PRIVATE_FROM_PROTOCOL(This)->Feature; }

EFI_STATUS AskCustomized(FEATURE_PRIVATE *Feature, BOOLEAN *Customized) {
  *Customized = FALSE;
  return Feature->Protocol.GetCustomized(&Feature->Protocol, Customized);
}

// The image from the working volume (customised) or the default volume.
EFI_STATUS ReadImage(FEATURE_PRIVATE *Feature, BOOLEAN Customized, BADGE_IMAGE *Image) {
  FW_CONFIG_PRIVATE *Owner = Feature->Owner;
  VOID **Data = reinterpret_cast<VOID **>(Image->Data.Out());
  return Customized ? Owner->ReadFileData(Owner, &Feature->Guid, Data, &Image->Size)
                    : Owner->ReadDefaultFileData(Owner, &Feature->Guid, Data, &Image->Size);
}

// Offset of a badge word in the image: EFI_UNSUPPORTED when the data is no
// badge image, EFI_NOT_FOUND for a JPEG without colour marker. The word lies
// inside the data: a BMP is at least 34 bytes long, a colour marker is only
// found whole.
EFI_STATUS LocateWord(const BADGE_IMAGE &Image, const WORD_PLACE &Place, UINTN *Offset) {
  UINT32 Type = 0;
  if (EFI_ERROR(ImageProbe(Image.Data.Get(), Image.Size, &Type))) return EFI_UNSUPPORTED;
  if (Type == IMAGE_TYPE_BMP) {
    *Offset = Place.BmpOffset;
    return EFI_SUCCESS;
  }
  const UINT8 *Marker = nullptr;
  if (EFI_ERROR(JpegFindColorMarker(&Marker, Image.Data.Get(), Image.Size))) return EFI_NOT_FOUND;
  *Offset = (UINTN)(Marker - Image.Data.Get()) + Place.MarkerOffset;
  return EFI_SUCCESS;
}

// Sets the bits of Mask in the word to those of Bits and writes the whole
// image back as the feature's file.
EFI_STATUS ChangeWord(FEATURE_PRIVATE *Feature, BADGE_IMAGE &Image, UINTN Offset, UINT16 Mask, UINT16 Bits) {
  UINT8 *Word = Image.Data.Get() + Offset;
  WriteLe16(Word, (UINT16)((ReadLe16(Word) & ~Mask) | (Bits & Mask)));
  FW_CONFIG_PRIVATE *Owner = Feature->Owner;
  return Owner->WriteFileData(Owner, &Feature->Guid, Image.Data.Get(), Image.Size);
}

// Colour and value access: only a customised badge has words to read or
// change, and these slots never look at the default volume.
EFI_STATUS WordAccess(BADGE_PROTOCOL *This, const WORD_PLACE &Place, UINT16 Mask, UINT32 *Result, UINT16 Bits) {
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  BOOLEAN Customized = FALSE;
  if (EFI_ERROR(AskCustomized(Feature, &Customized)) || !Customized) return EFI_OEM_ERROR;
  BADGE_IMAGE Image;
  if (EFI_ERROR(ReadImage(Feature, TRUE, &Image))) return EFI_NOT_FOUND;
  UINTN Offset = 0;
  if (EFI_ERROR(LocateWord(Image, Place, &Offset))) return EFI_UNSUPPORTED;
  if (Result != nullptr) {
    *Result = ReadLe16(Image.Data.Get() + Offset) & Mask;
    return EFI_SUCCESS;
  }
  return ChangeWord(Feature, Image, Offset, Mask, Bits);
}

EFI_STATUS EFIAPI GetColor(BADGE_PROTOCOL *This, UINT32 *Color) {
  if (This == nullptr || Color == nullptr) return EFI_INVALID_PARAMETER;
  return WordAccess(This, kColorWord, 0xFFFF, Color, 0);
}

EFI_STATUS EFIAPI SetColor(BADGE_PROTOCOL *This, UINT16 Color) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ProtocolStatus(WordAccess(This, kColorWord, 0xFFFF, nullptr, Color));
}

EFI_STATUS EFIAPI GetValue(BADGE_PROTOCOL *This, UINT32 *Value) {
  if (This == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  return WordAccess(This, kAttributeWord, BADGE_VALUE_MASK, Value, 0);
}

EFI_STATUS EFIAPI SetValue(BADGE_PROTOCOL *This, UINT16 Value) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ProtocolStatus(WordAccess(This, kAttributeWord, BADGE_VALUE_MASK, nullptr, Value));
}

// The flag can be read from a badge that is not customised (from the default
// volume); a JPEG without colour marker reads as flag TRUE.
EFI_STATUS EFIAPI GetFlag(BADGE_PROTOCOL *This, BOOLEAN *Flag) {
  if (This == nullptr || Flag == nullptr) return EFI_INVALID_PARAMETER;
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  // Running out of pool is reported as such: the region rebuild must not
  // take it for a badge without its flag.
  BOOLEAN Customized = FALSE;
  EFI_STATUS Status = AskCustomized(Feature, &Customized);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  BADGE_IMAGE Image;
  Status = ReadImage(Feature, Customized, &Image);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_OEM_ERROR;
  UINTN Offset = 0;
  Status = LocateWord(Image, kAttributeWord, &Offset);
  if (Status == EFI_NOT_FOUND) {
    *Flag = TRUE;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  *Flag = (ReadLe16(Image.Data.Get() + Offset) & BADGE_FLAG_CLEAR_BIT) == 0 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetFlag(BADGE_PROTOCOL *This, BOOLEAN Flag) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  BOOLEAN Customized = FALSE;
  if (EFI_ERROR(AskCustomized(Feature, &Customized))) return EFI_UNSUPPORTED;
  if (!Customized) return EFI_OEM_ERROR;
  BADGE_IMAGE Image;
  if (EFI_ERROR(ReadImage(Feature, TRUE, &Image))) return EFI_OEM_ERROR;
  UINTN Offset = 0;
  if (EFI_ERROR(LocateWord(Image, kAttributeWord, &Offset))) return EFI_UNSUPPORTED;
  return ProtocolStatus(ChangeWord(Feature, Image, Offset, BADGE_FLAG_CLEAR_BIT, Flag ? 0 : BADGE_FLAG_CLEAR_BIT));
}

EFI_STATUS EFIAPI GetDimensions(BADGE_PROTOCOL *This, UINT32 *Width, UINT32 *Height) {
  if (This == nullptr || Width == nullptr || Height == nullptr) return EFI_INVALID_PARAMETER;
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  // A customised state that cannot be read counts as not customised, but
  // running out of pool is no answer about the state: the default image's
  // dimensions would be reported for a customised badge.
  BOOLEAN Customized = FALSE;
  EFI_STATUS Status = AskCustomized(Feature, &Customized);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) Customized = FALSE;
  BADGE_IMAGE Image;
  Status = ReadImage(Feature, Customized, &Image);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  return ImageDimensions(Image.Data.Get(), Image.Size, Width, Height);
}

EFI_STATUS EFIAPI GetMaxWidth(BADGE_PROTOCOL *This, UINT32 *Width) {
  *Width = BADGE_MAX_WIDTH;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMaxHeight(BADGE_PROTOCOL *This, UINT32 *Height) {
  *Height = BADGE_MAX_HEIGHT;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS BadgeCreate(FEATURE_PRIVATE *Feature) {
  PoolPtr<BADGE_PRIVATE> Badge(PoolAllocZeroed(sizeof(BADGE_PRIVATE)));
  if (!Badge) return EFI_OUT_OF_RESOURCES;
  Badge->Signature = BADGE_PRIVATE_SIGNATURE;
  Badge->Feature = Feature;
  Badge->Protocol.GetColor = GetColor;
  Badge->Protocol.SetColor = SetColor;
  Badge->Protocol.GetValue = GetValue;
  Badge->Protocol.SetValue = SetValue;
  Badge->Protocol.GetFlag = GetFlag;
  Badge->Protocol.SetFlag = SetFlag;
  Badge->Protocol.GetDimensions = GetDimensions;
  Badge->Protocol.GetMaxWidth = GetMaxWidth;
  Badge->Protocol.GetMaxHeight = GetMaxHeight;
  Feature->Protocol.SetContent = ReplaceImage;

  // The driver looks badges up under the first GUID; the second publishes
  // the same interface for consumers outside it. A badge missing under the
  // first GUID would be invisible to the resolution check, so that failure
  // ends the creation (and with it the start-up) instead of being passed
  // over.
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Feature->Handle, &gBadgeProtocolGuid, EFI_NATIVE_INTERFACE, &Badge->Protocol);
  if (EFI_ERROR(Status)) return Status;
  // Installed: the badge lives as long as the driver (the tear-down of a
  // failed start-up withdraws it under both GUIDs).
  BADGE_PRIVATE *Installed = Badge.Release();
  return gBS->InstallProtocolInterface(&Feature->Handle, &gBadgeProtocol2Guid, EFI_NATIVE_INTERFACE,
                                       &Installed->Protocol);
}

EFI_STATUS EFIAPI ReplaceImage(FEATURE_PROTOCOL *This, VOID *Image, UINTN Size) {
  if (This == nullptr || Image == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  FEATURE_PRIVATE *Feature = FEATURE_PRIVATE_FROM_PROTOCOL(This);
  FW_CONFIG_PRIVATE *Owner = Feature->Owner;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Image);
  // A feature whose content cannot be replaced never becomes customised, so
  // an image stored for it would be used by nothing: refuse it unwritten.
  if (!Feature->Replaceable) return EFI_UNSUPPORTED;

  UINT32 Type = 0;
  EFI_STATUS Status = ImageProbe(Bytes, Size, &Type);
  if (EFI_ERROR(Status)) return Status;

  // A JPEG is stored with a colour marker: its own, or a new one with both
  // words 0 (colour 0, value 0, flag TRUE).
  PoolPtr<UINT8> Marked;
  if (Type == IMAGE_TYPE_JPEG) {
    UINTN MarkedSize = 0;
    Status = JpegAddColorMarker(Bytes, Size, Marked.Out(), &MarkedSize);
    if (EFI_ERROR(Status)) return Status;
    Bytes = Marked.Get();
    Size = MarkedSize;
  }
  // File data lengths are 32-bit (and far smaller in an FFS file); a 32-bit
  // UINTN always fits.
  if (((UINT64)Size >> 32) != 0) return EFI_BAD_BUFFER_SIZE;

  // The feature's file as it is now, so that a failure to mark the feature
  // customised can put it back rather than leave a new image in the working
  // volume that nothing treats as the badge.
  PoolPtr<EFI_FFS_FILE_HEADER> Previous;
  Status = Owner->FindFileCopy(Owner, &Feature->Guid, reinterpret_cast<VOID **>(Previous.Out()));
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;

  Status = Owner->WriteFileData(Owner, &Feature->Guid, Bytes, (UINT32)Size);
  if (EFI_ERROR(Status)) return ProtocolStatus(Status);

  Status = Feature->SetCustomized(This, TRUE);
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  if (Previous)
    (VOID) Owner->ReplaceFile(Owner, Previous.Get());
  else
    (VOID) DeleteWorkingFile(Owner, &Feature->Guid);
  return ProtocolStatus(Status);
}
