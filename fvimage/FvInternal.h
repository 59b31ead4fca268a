// Helpers shared by the firmware volume image sources; not part of the
// library's interface.
#pragma once

#include "FvLayout.h"
#include "base/CommonHelpers.h"

// The bytes of a file or section header; fields are read at their offsets.
inline const UINT8 *FfsBytes(const EFI_FFS_FILE_HEADER *File) { return reinterpret_cast<const UINT8 *>(File); }
inline const UINT8 *SectionBytes(const EFI_COMMON_SECTION_HEADER *Section) {
  return reinterpret_cast<const UINT8 *>(Section);
}

// Largest value of a 24-bit Size field.
constexpr UINT32 FFS_MAX_SIZE = 0x00FFFFFF;

// Files start at multiples of 8 from the image start. Callers keep Value
// below 1 GiB, so the sum does not wrap.
constexpr UINT32 AlignUp8(UINT32 Value) { return (Value + 7) & ~(UINT32)7; }

// The 24-bit Size of a file.
inline UINT32 FfsSizeOf(const EFI_FFS_FILE_HEADER *File) { return ReadLe24(FfsBytes(File) + FFS_OFFSET_SIZE); }

// Whether a file carries the given name.
inline BOOLEAN FfsNameIs(const EFI_FFS_FILE_HEADER *File, const EFI_GUID *Name) {
  EFI_GUID FileName;
  ReadGuid(FfsBytes(File) + FFS_OFFSET_NAME, &FileName);
  return GuidEqual(&FileName, Name);
}

// The index of the first of the Count bytes at Bytes that is not the erase
// byte Erase; Count when they all are.
UINT32 FvFirstUnerased(const UINT8 *Bytes, UINT32 Count, UINT8 Erase);

// Whether the byte at Offset + 23, read as a file State, has HEADER_VALID set
// in its normalised form. The caller ensures Offset + 24 lies in the image.
BOOLEAN FvHeaderValidAt(const UINT8 *Image, UINT32 Offset);
