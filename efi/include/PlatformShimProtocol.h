// PLATFORM_SHIM_PROTOCOL: what the platform shim tells the test application
// about the platform pieces it provides, and the counters that show the
// driver used them. Plain data; the shim updates the counters in place.
#pragma once

#include "EfiSystemTable.h"
#include "FirmwareVolumeProtocols.h"
#include "PlatformFlashProtocols.h"

inline constexpr EFI_GUID gPlatformShimProtocolGuid = {0x6F0B3C2E, 0x94A1, 0x4D57, {0xB8, 0xE2, 0x1C, 0x7A, 0x9F, 0x3D, 0x5B, 0x60}};
// Vendor GUID of the home volume's device path.
inline constexpr EFI_GUID gPlatformShimVolumeGuid = {0xD4A1B7C9, 0x3E52, 0x4F08, {0x9C, 0x6B, 0x7A, 0x2E, 0x5D, 0x18, 0xF3, 0xA4}};

constexpr UINT32 PLATFORM_SHIM_REVISION = 2;

// The erase block of the shim's flash device and the top block size that its
// boot block swap protocol reports.
constexpr UINT32 PLATFORM_SHIM_ERASE_BLOCK = 0x10000;
constexpr UINT32 PLATFORM_SHIM_BOOT_BLOCK = 0x40000;

struct PLATFORM_SHIM_PROTOCOL {
  UINT32 Revision;
  // Handle with the home volume's device path and the Framework firmware
  // volume protocol; an image loaded with that path gets it as DeviceHandle.
  EFI_HANDLE VolumeHandle;
  EFI_DEVICE_PATH_PROTOCOL *VolumeDevicePath;
  // The firmware volume protocol's ParentHandle, with the block protocol.
  EFI_HANDLE BlockHandle;
  const UINT8 *HomeVolume;
  UINT32 HomeVolumeSize;
  // The HOB list copy installed under EFI_HOB_LIST_GUID, and the table that
  // its VARIABLE_SERVICES_HOB names.
  VOID *HobList;
  EFI_RUNTIME_SERVICES *VariableServices;
  // The firmware's own entry points that the table's wrappers call.
  EFI_GET_VARIABLE FirmwareGetVariable;
  EFI_SET_VARIABLE FirmwareSetVariable;
  // Calls that reached the wrappers and the volume protocols.
  UINT32 GetVariableCalls;
  UINT32 SetVariableCalls;
  UINT32 ReadSectionCalls;
  UINT32 GetPhysicalAddressCalls;
  // FLASH_READ_PROTOCOL over the platform flash image: the reads that
  // succeeded and the bytes they gave.
  UINT32 FlashReadCalls;
  UINT32 FlashReadBytes;

  // Revision 2. The platform flash as the shim keeps it: a pool copy of the
  // built image, Flash[0] at PLATFORM_FLASH_BASE, FlashSize bytes up to
  // 4 GiB. The read protocol reads it and the one FLASH_DEVICE_PROTOCOL
  // erases and programs it; nothing reaches the machine's own flash.
  UINT8 *Flash;
  UINT32 FlashSize;
  // FLASH_DEVICE_PROTOCOL calls: the erases and programs that succeeded with
  // their bytes, and the calls refused (unaligned or outside the device,
  // or a program that needed a 1 over a 0); a refused call changes nothing.
  UINT32 FlashEraseCalls;
  UINT32 FlashErasedBytes;
  UINT32 FlashWriteCalls;
  UINT32 FlashWrittenBytes;
  UINT32 FlashRefusedCalls;
  // BOOT_BLOCK_SWAP_PROTOCOL: the swap state (off at every start: the flash
  // copy it describes is rebuilt from the image at every start too) and the
  // SetSwapState calls.
  BOOLEAN Swapped;
  UINT32 SwapStateSets;
};
