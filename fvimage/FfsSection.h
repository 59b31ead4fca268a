// Sections inside FFS files: walk, lookup, raw data, construction of complete
// files, and packing and unpacking of compression sections through the
// platform's compress and decompress protocols.
#pragma once

#include "CompressProtocols.h"
#include "FvLayout.h"

EFI_STATUS FfsNextSection(const UINT8 *Base, UINT32 Length, UINT32 *Offset, EFI_COMMON_SECTION_HEADER **Section);
EFI_STATUS FfsFindSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, EFI_COMMON_SECTION_HEADER **Section);
EFI_STATUS FfsSectionCount(const EFI_FFS_FILE_HEADER *File, UINT32 *Count);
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
EFI_STATUS SectionDecompress(const EFI_COMPRESSION_SECTION *Section, VOID **Data);
EFI_STATUS LocateDecompressor(UINT8 CompressionType, EFI_DECOMPRESS_PROTOCOL **Protocol);
