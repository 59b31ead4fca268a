// The Framework firmware volume protocol and the firmware volume block
// protocol, members in the Framework order.
#pragma once

#include "EfiSystemTable.h"

// Gives callers two tables of function pointers for firmware volumes: one works on files and
// sections named by GUID, the other on the blocks that hold them. A caller obtains a table's
// address and passes it back as This on each call, so an implementation can find its own state
// from it. Nothing is implemented here. The member order is the binary contract, and the
// assertions at the end pin parts of it for 32-bit builds.
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_SECTION_TYPE;

// Declared ahead because the function types below take a pointer to the structure whose members
// are of those same types.
struct EFI_FIRMWARE_VOLUME_PROTOCOL;

typedef EFI_STATUS(EFIAPI *FRAMEWORK_EFI_FV_GET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_PROTOCOL *This,
                                                           EFI_FV_ATTRIBUTES *Attributes);
typedef EFI_STATUS(EFIAPI *FRAMEWORK_EFI_FV_SET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_PROTOCOL *This,
                                                           EFI_FV_ATTRIBUTES *Attributes);
typedef EFI_STATUS(EFIAPI *FRAMEWORK_EFI_FV_READ_FILE)(EFI_FIRMWARE_VOLUME_PROTOCOL *This, const EFI_GUID *NameGuid,
                                                      VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                                      EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                                      UINT32 *AuthenticationStatus);
// Reads instance SectionInstance of the sections of type SectionType in the
// named file. With *Buffer NULL the protocol allocates the buffer from pool.
typedef EFI_STATUS(EFIAPI *FRAMEWORK_EFI_FV_READ_SECTION)(EFI_FIRMWARE_VOLUME_PROTOCOL *This,
                                                         const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                                         UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                                         UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *FRAMEWORK_EFI_FV_WRITE_FILE)(EFI_FIRMWARE_VOLUME_PROTOCOL *This, UINT32 NumberOfFiles,
                                                       UINT32 WritePolicy, VOID *FileData);
typedef EFI_STATUS(EFIAPI *FRAMEWORK_EFI_FV_GET_NEXT_FILE)(EFI_FIRMWARE_VOLUME_PROTOCOL *This, VOID *Key,
                                                          EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                                          EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);

struct EFI_FIRMWARE_VOLUME_PROTOCOL {
  FRAMEWORK_EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  FRAMEWORK_EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  FRAMEWORK_EFI_FV_READ_FILE ReadFile;
  FRAMEWORK_EFI_FV_READ_SECTION ReadSection;
  FRAMEWORK_EFI_FV_WRITE_FILE WriteFile;
  FRAMEWORK_EFI_FV_GET_NEXT_FILE GetNextFile;
  // Number of bytes the caller must provide for the opaque Key of GetNextFile. The search starts
  // with a zeroed key, and the same buffer goes back in on each later call.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
};

struct EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL;

// Attributes are 32 bits wide here but 64 bits in the file-level protocol, so one variable cannot
// serve both calls.
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT32 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_SET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT32 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_PHYSICAL_ADDRESS)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                        EFI_PHYSICAL_ADDRESS *Address);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_BLOCK_SIZE)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT64 Lba,
                                                  UINTN *BlockSize, UINTN *NumberOfBlocks);
// Offset counts from the start of block Lba, not of the volume: with uniform blocks of 0x1000
// bytes, Lba 2 and Offset 0x10 address volume byte 0x2010.
typedef EFI_STATUS(EFIAPI *EFI_FVB_READ)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT64 Lba, UINTN Offset,
                                        UINTN *NumBytes, UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FVB_WRITE)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT64 Lba, UINTN Offset,
                                         UINTN *NumBytes, UINT8 *Buffer);
// The compiler neither checks nor converts to a declared type what follows This, so block numbers
// must be passed explicitly as 64-bit values.
typedef EFI_STATUS(EFIAPI *EFI_FVB_ERASE_BLOCKS)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, ...);

struct EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ReadSection) == 12, "ReadSection slot");
// Six 4-byte pointers precede KeySize, giving 6 * 4 = 24. With 8-byte pointers the offsets differ,
// hence the 32-bit condition.
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, KeySize) == 24, "KeySize slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ParentHandle) == 28, "ParentHandle slot");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, GetPhysicalAddress) == 8, "GetPhysicalAddress slot");
#endif
