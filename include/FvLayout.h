// Byte layouts of Framework firmware volumes, FFS files and sections.
//
// The structures give names to the layouts; code reads and writes their
// multi-byte fields through the little-endian helpers at the offsets below,
// because images are byte buffers in which a nested volume or a section may
// start at any 4-byte boundary.
#pragma once

#include "EfiTypes.h"
#include "LittleEndian.h"

// ---- Firmware volume header ------------------------------------------------

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 BlockLength;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT8 Reserved[3];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY FvBlockMap[1];
};

constexpr UINT32 FV_OFFSET_FILE_SYSTEM_GUID = 16;
constexpr UINT32 FV_OFFSET_FV_LENGTH = 32;
constexpr UINT32 FV_OFFSET_SIGNATURE = 40;
constexpr UINT32 FV_OFFSET_ATTRIBUTES = 44;
constexpr UINT32 FV_OFFSET_HEADER_LENGTH = 48;
constexpr UINT32 FV_OFFSET_CHECKSUM = 50;
constexpr UINT32 FV_OFFSET_REVISION = 55;
constexpr UINT32 FV_OFFSET_BLOCK_MAP = 56;
constexpr UINT32 FV_BLOCK_MAP_ENTRY_SIZE = 8;
constexpr UINT32 FV_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr UINT32 EFI_FVB_ERASE_POLARITY = 0x00000800;
// Images are bounded below 1 GiB; a block map that reaches it is corrupt.
constexpr UINT32 FV_MAX_IMAGE_LENGTH = 0x40000000;

static_assert(FV_OFFSET_FV_LENGTH == offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), "FvLength");
static_assert(FV_OFFSET_HEADER_LENGTH == offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), "HeaderLength");
static_assert(FV_OFFSET_BLOCK_MAP == offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvBlockMap), "FvBlockMap");

// ---- FFS file header -------------------------------------------------------

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 IntegrityCheckHeader;
  UINT8 IntegrityCheckFile;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "FFS file header is 24 bytes");

constexpr UINT32 FFS_HEADER_SIZE = 24;
constexpr UINT32 FFS_OFFSET_NAME = 0;
constexpr UINT32 FFS_OFFSET_INTEGRITY_HEADER = 16;
constexpr UINT32 FFS_OFFSET_INTEGRITY_FILE = 17;
constexpr UINT32 FFS_OFFSET_TYPE = 18;
constexpr UINT32 FFS_OFFSET_ATTRIBUTES = 19;
constexpr UINT32 FFS_OFFSET_SIZE = 20;
constexpr UINT32 FFS_OFFSET_STATE = 23;
constexpr UINT32 FFS_TAIL_SIZE = 2;

constexpr UINT8 FFS_ATTRIB_TAIL_PRESENT = 0x01;
constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
constexpr UINT8 FFS_FIXED_CHECKSUM = 0x5A;
// State of every file the library builds: header and data valid on a volume
// of erase polarity 1.
constexpr UINT8 FFS_BUILT_FILE_STATE = 0xF8;

// File state bits, in their normalised (erase polarity 0) form.
constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;
constexpr UINT8 EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr UINT8 EFI_FILE_DELETED = 0x10;
constexpr UINT8 EFI_FILE_HEADER_INVALID = 0x20;

// File types.
constexpr UINT8 EFI_FV_FILETYPE_RAW = 0x01;
constexpr UINT8 EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr UINT8 EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
constexpr UINT8 EFI_FV_FILETYPE_PEI_CORE = 0x04;
constexpr UINT8 EFI_FV_FILETYPE_DXE_CORE = 0x05;
constexpr UINT8 EFI_FV_FILETYPE_PEIM = 0x06;
constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr UINT8 EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr UINT8 EFI_FV_FILETYPE_APPLICATION = 0x09;
constexpr UINT8 EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// ---- Sections --------------------------------------------------------------

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "common section header is 4 bytes");

struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT8 UncompressedLength[4];
  UINT8 CompressionType;
};
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9, "compression section header is 9 bytes");

constexpr UINT32 SECTION_HEADER_SIZE = 4;
constexpr UINT32 COMPRESSION_SECTION_HEADER_SIZE = 9;
constexpr UINT32 COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH = 4;
constexpr UINT32 COMPRESSION_OFFSET_TYPE = 8;

constexpr UINT8 EFI_SECTION_COMPRESSION = 0x01;
constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
constexpr UINT8 EFI_SECTION_PE32 = 0x10;
constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr UINT8 EFI_SECTION_RAW = 0x19;
constexpr UINT8 EFI_SECTION_PEI_DEPEX = 0x1B;

constexpr UINT8 EFI_NOT_COMPRESSED = 0;
constexpr UINT8 EFI_STANDARD_COMPRESSION = 1;
constexpr UINT8 EFI_CUSTOMIZED_COMPRESSION = 2;
