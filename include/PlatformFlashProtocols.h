// The platform's flash protocols, as far as the driver uses them (Guids.h
// has the GUIDs):
// - FLASH_READ_PROTOCOL reads bytes of flash by physical address; any number
//   of instances, tried in handle order.
// - FLASH_DEVICE_PROTOCOL, one per flash device: its address range, erase and
//   program. Slots 1 and 2 belong to the platform and are never called.
// - BOOT_BLOCK_SWAP_PROTOCOL: the size of the top block of the 4 GiB space
//   and the swap state that makes the reset vector run from the backup block
//   below it.
#pragma once

#include "EfiTypes.h"

struct FLASH_READ_PROTOCOL;
typedef EFI_STATUS(EFIAPI *FLASH_READ)(FLASH_READ_PROTOCOL *This, UINT32 Address, UINT32 Length, VOID *Buffer);
struct FLASH_READ_PROTOCOL {
  FLASH_READ Read;  // slot 0
};

struct FLASH_DEVICE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_GET_RANGE)(FLASH_DEVICE_PROTOCOL *This, UINT64 *Base, UINT32 *Size);
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_PLATFORM)(FLASH_DEVICE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_ERASE)(FLASH_DEVICE_PROTOCOL *This, UINT64 Address, UINT32 Length);
typedef EFI_STATUS(EFIAPI *FLASH_DEVICE_WRITE)(FLASH_DEVICE_PROTOCOL *This, UINT64 Address, UINT32 Length,
                                               VOID *Buffer);
struct FLASH_DEVICE_PROTOCOL {
  FLASH_DEVICE_GET_RANGE GetRange;  // slot 0
  FLASH_DEVICE_PLATFORM Platform1;  // slot 1, not called by the driver
  FLASH_DEVICE_PLATFORM Platform2;  // slot 2, not called by the driver
  FLASH_DEVICE_ERASE Erase;         // slot 3
  FLASH_DEVICE_WRITE Write;         // slot 4
};
static_assert(sizeof(FLASH_DEVICE_PROTOCOL) == 5 * sizeof(VOID *), "five slots");

struct BOOT_BLOCK_SWAP_PROTOCOL;
typedef EFI_STATUS(EFIAPI *BOOT_BLOCK_GET_SIZE)(BOOT_BLOCK_SWAP_PROTOCOL *This, UINT32 *Size);
typedef EFI_STATUS(EFIAPI *BOOT_BLOCK_GET_SWAP_STATE)(BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN *Swapped);
typedef EFI_STATUS(EFIAPI *BOOT_BLOCK_SET_SWAP_STATE)(BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN Swapped);
struct BOOT_BLOCK_SWAP_PROTOCOL {
  BOOT_BLOCK_GET_SIZE GetBlockSize;         // slot 0
  BOOT_BLOCK_GET_SWAP_STATE GetSwapState;   // slot 1
  BOOT_BLOCK_SET_SWAP_STATE SetSwapState;   // slot 2
};
static_assert(sizeof(BOOT_BLOCK_SWAP_PROTOCOL) == 3 * sizeof(VOID *), "three slots");

// The platform flash this driver knows: 0x260000 bytes up to 4 GiB.
constexpr UINT64 PLATFORM_FLASH_BASE = 0xFFDA0000ull;
constexpr UINT32 PLATFORM_FLASH_SIZE = 0x260000;
