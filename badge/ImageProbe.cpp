#include "badge/ImageProbe.h"

#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"

namespace {

// The fields that the BMP tests read end at offset 33 (the compression
// field); a shorter "BM" buffer cannot be judged.
constexpr UINTN BMP_MIN_LENGTH = 34;
constexpr UINTN BMP_MIN_SIZE_FIELD_LENGTH = 15;
constexpr UINTN BMP_OFFSET_FILE_SIZE = 2;
constexpr UINTN BMP_OFFSET_DIB_HEADER_SIZE = 14;
constexpr UINTN BMP_OFFSET_WIDTH = 18;
constexpr UINTN BMP_OFFSET_CORE_HEIGHT = 20;
constexpr UINTN BMP_OFFSET_HEIGHT = 22;
constexpr UINTN BMP_OFFSET_COMPRESSION = 30;
// BITMAPCOREHEADER: 16-bit width and height, no compression field.
constexpr UINT32 BMP_CORE_HEADER_SIZE = 12;

constexpr UINT8 kJfifIdentifier[5] = {'J', 'F', 'I', 'F', 0};
constexpr UINT8 kColorTag[4] = {'C', 'O', 'L', '$'};
// Segment length of the colour marker: two length bytes, tag and two words.
constexpr UINT16 COLOR_MARKER_SEGMENT_LENGTH = 10;
// Behind the segment length of SOF0: precision (1), height (2), width (2).
constexpr UINTN SOF0_FIELDS_LENGTH = 7;

UINT16 ReadBe16(const UINT8 *P) { return (UINT16)((P[0] << 8) | P[1]); }

BOOLEAN IsStandaloneMarker(UINT8 Code) { return Code == 0x01 || (Code >= 0xD0 && Code <= 0xD9); }

// TRUE when the segment whose length field is at Segment holds at least Need
// bytes (length field included) both by its own length and inside
// Data[0..Length).
BOOLEAN SegmentHolds(const UINT8 *Data, UINTN Length, const UINT8 *Segment, UINTN Need) {
  UINTN Offset = (UINTN)(Segment - Data);
  if (Offset > Length || Length - Offset < Need || Need < 2) return FALSE;
  return ReadBe16(Segment) >= Need;
}

// Width and height of a BMP of at least BMP_MIN_LENGTH bytes, and whether
// its pixels are stored uncompressed.
VOID BmpFields(const UINT8 *Data, UINT32 *Width, UINT32 *Height, BOOLEAN *Uncompressed) {
  if (ReadLe32(Data + BMP_OFFSET_DIB_HEADER_SIZE) == BMP_CORE_HEADER_SIZE) {
    *Width = ReadLe16(Data + BMP_OFFSET_WIDTH);
    *Height = ReadLe16(Data + BMP_OFFSET_CORE_HEIGHT);
    *Uncompressed = TRUE;
    return;
  }
  *Width = ReadLe32(Data + BMP_OFFSET_WIDTH);
  *Height = ReadLe32(Data + BMP_OFFSET_HEIGHT);
  *Uncompressed = ReadLe32(Data + BMP_OFFSET_COMPRESSION) == 0;
}

BOOLEAN LooksLikeBmp(const UINT8 *Data, UINTN Length) {
  return Length >= BMP_MIN_SIZE_FIELD_LENGTH && (UINT64)ReadLe32(Data + BMP_OFFSET_FILE_SIZE) == (UINT64)Length &&
         Data[0] == 'B' && Data[1] == 'M';
}

}  // namespace

EFI_STATUS JpegFindMarker(const UINT8 *Data, UINTN Length, const UINT8 **Cursor, UINT8 Code, UINTN Mode) {
  if (Data == nullptr || Length == 0 || Cursor == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Pos = 0;
  if (*Cursor != nullptr) {
    UINTN Start = (UINTN)*Cursor;
    if (Start < (UINTN)Data || Start - (UINTN)Data >= Length) return EFI_INVALID_PARAMETER;
    Pos = Start - (UINTN)Data;
  }

  BOOLEAN Skip = Pos + 1 < Length && Data[Pos] == 0xFF && Data[Pos + 1] == Code;
  while (Pos < Length) {
    if (Data[Pos] != 0xFF) {
      Pos++;
      continue;
    }
    // A 0xFF as the very last byte starts no marker.
    if (Length - Pos < 2) break;
    UINT8 Found = Data[Pos + 1];
    if (Found == 0) {  // stuffed byte in entropy-coded data
      Pos++;
      continue;
    }
    if (Found == Code && !Skip) {
      *Cursor = Data + Pos + (Mode == JPEG_FIND_AT_LENGTH ? 2 : 0);
      return EFI_SUCCESS;
    }
    Skip = FALSE;
    if (IsStandaloneMarker(Found)) {
      Pos += 2;
      continue;
    }
    // A segment whose length field or body runs past the end ends the scan.
    if (Length - Pos < 4) break;
    UINTN Step = 2 + (UINTN)ReadBe16(Data + Pos + 2);
    if (Step >= Length - Pos) break;
    Pos += Step;
  }
  *Cursor = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS ImageProbe(const UINT8 *Data, UINTN Length, UINT32 *Type) {
  if (Type == nullptr) return EFI_INVALID_PARAMETER;
  *Type = 0;
  if (Data == nullptr || Length == 0) return EFI_UNSUPPORTED;

  if (LooksLikeBmp(Data, Length)) {
    if (Length < BMP_MIN_LENGTH) return EFI_UNSUPPORTED;
    UINT32 Width = 0, Height = 0;
    BOOLEAN Uncompressed = FALSE;
    BmpFields(Data, &Width, &Height, &Uncompressed);
    // Unsigned comparisons: a negative (top-down) height is refused too.
    if (!Uncompressed || Width > BADGE_MAX_WIDTH || Height > BADGE_MAX_HEIGHT) return EFI_UNSUPPORTED;
    *Type = IMAGE_TYPE_BMP;
    return EFI_SUCCESS;
  }

  // Anything else must be a JFIF stream (judged by its first APP0 segment)
  // with a baseline frame.
  const UINT8 *Segment = nullptr;
  if (EFI_ERROR(JpegFindMarker(Data, Length, &Segment, JPEG_MARKER_APP0, JPEG_FIND_AT_LENGTH)))
    return EFI_UNSUPPORTED;
  if (!SegmentHolds(Data, Length, Segment, 2 + sizeof(kJfifIdentifier)) ||
      BytesCompare(Segment + 2, kJfifIdentifier, sizeof(kJfifIdentifier)) != 0)
    return EFI_UNSUPPORTED;
  Segment = nullptr;
  if (EFI_ERROR(JpegFindMarker(Data, Length, &Segment, JPEG_MARKER_SOF0, JPEG_FIND_AT_LENGTH)))
    return EFI_UNSUPPORTED;
  *Type = IMAGE_TYPE_JPEG;
  return EFI_SUCCESS;
}

EFI_STATUS JpegFindColorMarker(const UINT8 **Marker, const UINT8 *Data, UINTN Length) {
  if (Data == nullptr || Length == 0 || Marker == nullptr) return EFI_INVALID_PARAMETER;
  *Marker = nullptr;
  const UINT8 *Cursor = nullptr;
  // Each call continues strictly behind the previous COM marker, so the walk
  // ends.
  while (!EFI_ERROR(JpegFindMarker(Data, Length, &Cursor, JPEG_MARKER_COM, JPEG_FIND_AT_MARKER))) {
    // Only a segment long enough for the tag and both words counts.
    if (SegmentHolds(Data, Length, Cursor + 2, COLOR_MARKER_SEGMENT_LENGTH) &&
        BytesCompare(Cursor + 4, kColorTag, sizeof(kColorTag)) == 0) {
      *Marker = Cursor;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ImageDimensions(const UINT8 *Data, UINTN Length, UINT32 *Width, UINT32 *Height) {
  if (Data == nullptr || Width == nullptr || Height == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  UINT32 Type = 0;
  EFI_STATUS Status = ImageProbe(Data, Length, &Type);
  if (EFI_ERROR(Status)) return Status;

  if (Type == IMAGE_TYPE_JPEG) {
    const UINT8 *Segment = nullptr;
    if (EFI_ERROR(JpegFindMarker(Data, Length, &Segment, JPEG_MARKER_SOF0, JPEG_FIND_AT_LENGTH)) ||
        !SegmentHolds(Data, Length, Segment, SOF0_FIELDS_LENGTH))
      return EFI_UNSUPPORTED;
    *Height = ReadBe16(Segment + 3);
    *Width = ReadBe16(Segment + 5);
    return EFI_SUCCESS;
  }

  BOOLEAN Uncompressed = FALSE;
  BmpFields(Data, Width, Height, &Uncompressed);
  return EFI_SUCCESS;
}

EFI_STATUS JpegAddColorMarker(const UINT8 *Data, UINTN Length, UINT8 **NewData, UINTN *NewLength) {
  if (Data == nullptr || Length == 0 || NewData == nullptr || NewLength == nullptr || *NewData != nullptr ||
      *NewLength != 0)
    return EFI_INVALID_PARAMETER;
  if (Length < 2 || Data[Length - 2] != 0xFF || Data[Length - 1] != JPEG_MARKER_EOI) return EFI_UNSUPPORTED;

  const UINT8 *Existing = nullptr;
  BOOLEAN HasMarker = !EFI_ERROR(JpegFindColorMarker(&Existing, Data, Length));
  if (!HasMarker && Length > (UINTN)-1 - COLOR_MARKER_SIZE) return EFI_OUT_OF_RESOURCES;
  UINTN Total = HasMarker ? Length : Length + COLOR_MARKER_SIZE;

  PoolPtr<UINT8> Buffer(PoolAllocZeroed(Total));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  BytesCopy(Buffer.Get(), Data, Length);
  if (!HasMarker) {
    // The marker takes the place of the old end-of-image marker, which moves
    // behind it; both badge words start as 0 (colour 0, value 0, flag TRUE).
    UINT8 *Marker = Buffer.Get() + Length - 2;
    Marker[0] = 0xFF;
    Marker[1] = JPEG_MARKER_COM;
    Marker[2] = 0;
    Marker[3] = (UINT8)COLOR_MARKER_SEGMENT_LENGTH;
    BytesCopy(Marker + 4, kColorTag, sizeof(kColorTag));
    WriteLe16(Marker + COLOR_MARKER_OFFSET_COLOR, 0);
    WriteLe16(Marker + COLOR_MARKER_OFFSET_ATTRIBUTE, 0);
    Buffer.Get()[Total - 2] = 0xFF;
    Buffer.Get()[Total - 1] = JPEG_MARKER_EOI;
  }
  *NewData = Buffer.Release();
  *NewLength = Total;
  return EFI_SUCCESS;
}
