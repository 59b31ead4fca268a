// A plain walk over the valid files of a firmware volume image, for the
// shim's volume protocol and the test application's capsule checks. It is
// written apart from the driver's volume library on purpose: the checks
// read what the driver wrote with code of their own.
#pragma once

#include "FvLayout.h"

// The next valid file (header and data valid, neither deleted nor marked
// for update) at or behind *Offset; 0 starts at the first file. Files lie at
// 8-byte boundaries; a header that is not valid is stepped over 8 bytes at a
// time. *Offset moves behind the file returned. NULL at the end or when a
// file's size does not fit the image.
inline const UINT8 *FfsNextValidFile(const UINT8 *Volume, UINT32 Length, UINT32 *Offset, UINT32 *FileSize) {
  const bool Polarity = (ReadLe32(Volume + FV_OFFSET_ATTRIBUTES) & EFI_FVB_ERASE_POLARITY) != 0;
  UINT32 At = *Offset == 0 ? ReadLe16(Volume + FV_OFFSET_HEADER_LENGTH) : *Offset;
  for (At = (At + 7u) & ~7u; At < Length && Length - At > FFS_HEADER_SIZE; At = (At + 7u) & ~7u) {
    const UINT8 *File = Volume + At;
    const UINT8 State = Polarity ? (UINT8)~File[FFS_OFFSET_STATE] : File[FFS_OFFSET_STATE];
    const UINT32 Size = ReadLe24(File + FFS_OFFSET_SIZE);
    if ((State & EFI_FILE_HEADER_VALID) == 0 || (State & EFI_FILE_HEADER_INVALID) != 0) {
      At += 8;
      continue;
    }
    if (Size < FFS_HEADER_SIZE || Size > Length - At) return nullptr;
    At += Size;
    if ((State & EFI_FILE_DATA_VALID) != 0 && (State & (EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE)) == 0) {
      *Offset = At;
      *FileSize = Size;
      return File;
    }
  }
  *Offset = Length;
  return nullptr;
}
