// Badge images: the JPEG marker scan, recognition of a buffer as a BMP or
// baseline JFIF JPEG badge, the "COL$" colour marker of a JPEG, the image's
// width and height, and a JPEG copy that carries a colour marker.
//
// Pure functions on bytes: none touches a volume or a variable. Every read is
// bounded by Data[0..Length); malformed images of any length get a status,
// never a read past the buffer.
#pragma once

#include "EfiTypes.h"

// Image type codes as ImageProbe reports them; 0 means not recognised.
constexpr UINT32 IMAGE_TYPE_JPEG = 1;
constexpr UINT32 IMAGE_TYPE_BMP = 2;

// Badge limits (enforced by ImageProbe for BMP images only).
constexpr UINT32 BADGE_MAX_WIDTH = 1024;
constexpr UINT32 BADGE_MAX_HEIGHT = 768;

// JPEG marker codes used here.
constexpr UINT8 JPEG_MARKER_SOF0 = 0xC0;
constexpr UINT8 JPEG_MARKER_EOI = 0xD9;
constexpr UINT8 JPEG_MARKER_APP0 = 0xE0;
constexpr UINT8 JPEG_MARKER_COM = 0xFE;

// Modes of JpegFindMarker: where the cursor lands on success.
constexpr UINTN JPEG_FIND_AT_MARKER = 0;  // at the 0xFF of the marker
constexpr UINTN JPEG_FIND_AT_LENGTH = 1;  // behind the two marker bytes

// The colour marker: a 12-byte COM segment tagged "COL$" holding the colour
// word at offset 8 and the attribute word at offset 10, both little-endian.
constexpr UINTN COLOR_MARKER_SIZE = 12;
constexpr UINTN COLOR_MARKER_OFFSET_COLOR = 8;
constexpr UINTN COLOR_MARKER_OFFSET_ATTRIBUTE = 10;

// The badge words of a BMP: the two reserved words of the file header.
constexpr UINTN BMP_OFFSET_COLOR = 6;
constexpr UINTN BMP_OFFSET_ATTRIBUTE = 8;

// Attribute word: bit 15 holds the badge flag inverted (clear = TRUE), bits 0
// to 14 the badge value.
constexpr UINT16 BADGE_FLAG_CLEAR_BIT = 0x8000;
constexpr UINT16 BADGE_VALUE_MASK = 0x7FFF;

// Scans Data[0..Length) for the marker 0xFF Code. *Cursor is NULL for a fresh
// scan or an earlier result to continue from; a marker of the wanted code
// right at the starting position is passed over, so that a repeated call
// finds the next one. On success *Cursor points at the marker (Mode 0) or at
// its segment length (Mode 1); on EFI_NOT_FOUND it is NULL.
EFI_STATUS JpegFindMarker(const UINT8 *Data, UINTN Length, const UINT8 **Cursor, UINT8 Code, UINTN Mode);

// Recognises a badge image: *Type = IMAGE_TYPE_BMP, IMAGE_TYPE_JPEG, or 0
// with EFI_UNSUPPORTED.
EFI_STATUS ImageProbe(const UINT8 *Data, UINTN Length, UINT32 *Type);

// Finds the first COM segment tagged "COL$" that holds both badge words;
// *Marker points at its 0xFF, NULL when there is none.
EFI_STATUS JpegFindColorMarker(const UINT8 **Marker, const UINT8 *Data, UINTN Length);

// Width and height in pixels of a badge image.
EFI_STATUS ImageDimensions(const UINT8 *Data, UINTN Length, UINT32 *Width, UINT32 *Height);

// A new pool buffer holding the JPEG with a colour marker (both words 0)
// inserted before its end-of-image marker, or an unchanged copy when it has
// one already. *NewData must be NULL and *NewLength 0 on entry; the caller
// releases the buffer with PoolFree.
EFI_STATUS JpegAddColorMarker(const UINT8 *Data, UINTN Length, UINT8 **NewData, UINTN *NewLength);
