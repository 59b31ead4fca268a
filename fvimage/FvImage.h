// Firmware volume images in memory: length, file walk, lookup, header
// upkeep, and the editing operations (insert, grow, top file, delete).
//
// An image is a pool buffer holding a complete volume; every bound is taken
// against the length its block map gives. Operations that may move an image
// to a larger buffer take the address of the caller's image pointer and
// release the old buffer.
#pragma once

#include "FvLayout.h"

EFI_STATUS FvImageLength(const UINT8 *Image, UINT32 *Length);
// The length of an image that lies in a buffer of Available bytes (a nested
// volume inside its section, say): EFI_VOLUME_CORRUPTED when the header or
// the volume its block map describes would reach past the buffer. Nothing
// past Available bytes is read.
EFI_STATUS FvImageLengthWithin(const UINT8 *Image, UINT32 Available, UINT32 *Length);
EFI_STATUS FvNextFile(const UINT8 *Image, UINT32 *Key, EFI_FFS_FILE_HEADER **File);
EFI_STATUS FvFindFile(const UINT8 *Image, const EFI_GUID *Name, EFI_FFS_FILE_HEADER **File);
EFI_STATUS FvDuplicate(const UINT8 *Image, UINT8 **Copy);
EFI_STATUS FvEraseFiles(UINT8 *Image);
// FvDuplicate and FvEraseFiles in one pass: the copy has Image's header and
// length, and every byte behind the header erased; the files are never read.
EFI_STATUS FvDuplicateEmpty(const UINT8 *Image, UINT8 **Copy);
EFI_STATUS FvHeaderChecksum(UINT8 *Image);
EFI_STATUS FvSetBlockSize(UINT8 *Image, UINT32 BlockSize);
EFI_STATUS FvTrim(UINT8 *Image);

// The erase byte of an image: 0xFF under erase polarity 1, else 0x00.
UINT8 FvEraseByte(const UINT8 *Image);

UINT32 FfsFileSize(const UINT8 *Size);
VOID FfsSetFileSize(UINT8 *Size, UINT32 Value);
UINT16 Checksum16(const UINT8 *Words, UINT32 Count);

EFI_STATUS FvInsertFile(UINT8 *Image, const EFI_FFS_FILE_HEADER *File);
EFI_STATUS FvInsertFileGrowing(UINT8 **Image, const EFI_FFS_FILE_HEADER *File);
// The same first-fit insertions for a caller that places many files into
// one image: *Resume (0 before the first) carries, from one search to the
// next, the first place that does not hold a file, so that a search need not
// step again over the files before it. The result is the search from the
// start's. Only this image's insertions and growth may change it between two
// calls; after any other edit (a deletion, a write of the caller's own) the
// caller sets *Resume back to 0.
EFI_STATUS FvInsertFileResuming(UINT8 *Image, const EFI_FFS_FILE_HEADER *File, UINT32 *Resume);
EFI_STATUS FvInsertFileGrowingResuming(UINT8 **Image, const EFI_FFS_FILE_HEADER *File, UINT32 *Resume);
EFI_STATUS FvGrow(UINT8 **Image, UINT32 Extra);
EFI_STATUS FvInsertTopFile(UINT8 *Image, const EFI_FFS_FILE_HEADER *File);

// Room of an image that no insertion may use: the Length bytes from Offset
// (which may reach past the image's end). The room holds no file; the caller
// fills it itself once every file is placed (a window that another flash
// region's image stands in, say).
struct FV_RESERVED_RANGE {
  UINT32 Offset;
  UINT32 Length;
};
// First-fit insertion around reserved room, for a caller that lays files
// out in order: the search begins at *At (the start of the file area when
// that lies before it; FW_NO_ROOM when it lies past the image) and goes as
// FvInsertFile's does, except that no byte of the file may land in any of
// the Count ranges of Reserved (the search steps over each range as over a
// file). *At receives the offset of the placed file; a caller that passes
// the end of the file before it next keeps the files in its order and never
// steps over them again. The image is unchanged by every failure.
EFI_STATUS FvInsertFileAround(UINT8 *Image, const EFI_FFS_FILE_HEADER *File, const FV_RESERVED_RANGE *Reserved,
                              UINT32 Count, UINT32 *At);
// The same after at most one growth, which adds the file's Size, measured
// from the end of any reserved room that reaches past the image's end.
EFI_STATUS FvInsertFileGrowingAround(UINT8 **Image, const EFI_FFS_FILE_HEADER *File, const FV_RESERVED_RANGE *Reserved,
                                     UINT32 Count, UINT32 *At);
// FvInsertTopFile refused (FW_NO_ROOM) also when the file's place at the end
// of the image would overlap reserved room; the growing form then grows the
// image once as FvInsertFileGrowingAround does and places the file at the
// new end.
EFI_STATUS FvInsertTopFileAround(UINT8 *Image, const EFI_FFS_FILE_HEADER *File, const FV_RESERVED_RANGE *Reserved,
                                 UINT32 Count);
EFI_STATUS FvInsertTopFileGrowingAround(UINT8 **Image, const EFI_FFS_FILE_HEADER *File,
                                        const FV_RESERVED_RANGE *Reserved, UINT32 Count);
EFI_STATUS FvDeleteFile(UINT8 *Image, const EFI_GUID *Name);
