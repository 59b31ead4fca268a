// Sections inside FFS files: walk, lookup, raw data, construction of complete
// files, and packing and unpacking of compression sections through the
// platform's compress and decompress protocols.
#pragma once

#include "CompressProtocols.h"
#include "FvLayout.h"
#include "base/PoolBuffer.h"
#include "fvimage/UnpackCache.h"

EFI_STATUS FfsNextSection(const UINT8 *Base, UINT32 Length, UINT32 *Offset, EFI_COMMON_SECTION_HEADER **Section);
EFI_STATUS FfsFindSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, EFI_COMMON_SECTION_HEADER **Section);
EFI_STATUS FfsSectionCount(const EFI_FFS_FILE_HEADER *File, UINT32 *Count);
// Writes a section header: 24-bit Size (header included) and Type.
VOID FfsSetSectionHeader(UINT8 *Section, UINT32 Size, UINT8 Type);

// Where a file keeps a section: among its own sections, or as the first
// section of the data its compression section unpacks to.
enum FFS_SECTION_PLACE : UINT8 { FfsSectionInFile, FfsSectionPacked };

// A bounded view of one section of a file. Data and Length are the section's
// body, inside the file or inside the unpacked data (exactly as long as the
// compression section says), which the view either holds in Unpacked or has
// on Loan from the installed unpack cache; Packed and CompressionType tell
// how the file held it, so that it can be packed again. The data is only
// read. Release gives the unpacked data up before the view goes.
struct FFS_SECTION_VIEW {
  const UINT8 *Data = nullptr;
  UINT32 Length = 0;
  BOOLEAN Packed = FALSE;
  UINT8 CompressionType = 0;
  PoolPtr<UINT8> Unpacked;
  UnpackLoan Loan;

  VOID Release() {
    Unpacked.Reset();
    Loan.Return();
  }
};

// The first section of Type that File holds at Place. EFI_NOT_FOUND when the
// file has no such section (in the file) or no compression section (packed);
// EFI_UNSUPPORTED when its compression section cannot be unpacked (cut short,
// an unknown compression type, a stream that does not decode);
// EFI_VOLUME_CORRUPTED when the unpacked data does not begin with a section
// of Type; EFI_OUT_OF_RESOURCES only when pool runs out while unpacking.
// Nothing outside the file and the unpacked data is read.
EFI_STATUS FfsOpenSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, FFS_SECTION_PLACE Place,
                          FFS_SECTION_VIEW *View);

EFI_STATUS FfsRawData(const EFI_FFS_FILE_HEADER *File, VOID **Data, UINT32 *Size);
UINT8 Checksum8(const UINT8 *Buffer, UINT32 Length);
// After a change to the body of a complete file: a file that carries a file
// checksum (FFS_ATTRIB_CHECKSUM) gets it recomputed over its body, and its
// tail when it has one; the header checksum and State do not cover it and
// stay. A file without the attribute keeps its fixed checksum.
VOID FfsUpdateFileChecksum(EFI_FFS_FILE_HEADER *File);
EFI_STATUS FfsBuildRawFile(const EFI_GUID *Name, const VOID *Data, UINT32 Length, EFI_FFS_FILE_HEADER **File);
EFI_STATUS FfsBuildFile(const EFI_GUID *Name, UINT8 Type, const VOID *Sections, UINT32 Length,
                        EFI_FFS_FILE_HEADER **File);
EFI_STATUS SectionCompress(const VOID *Data, UINT32 Length, UINT8 CompressionType, EFI_COMPRESSION_SECTION **Section);
// A file of Type named Name whose only section is Data packed with
// CompressionType: the file SectionCompress and then FfsBuildFile give,
// with the packed bytes copied once. Their statuses.
EFI_STATUS FfsBuildPackedFile(const EFI_GUID *Name, UINT8 Type, const VOID *Data, UINT32 Length,
                              UINT8 CompressionType, EFI_FFS_FILE_HEADER **File);
EFI_STATUS SectionDecompress(const EFI_COMPRESSION_SECTION *Section, VOID **Data);
EFI_STATUS LocateDecompressor(UINT8 CompressionType, EFI_DECOMPRESS_PROTOCOL **Protocol);
