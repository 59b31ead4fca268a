// Device path nodes and the few UEFI declarations beyond include/ that the
// platform shim and the test application need.
#pragma once

#include "EfiSystemTable.h"

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 HW_VENDOR_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node is 20 bytes");

// A vendor node and the end node: the whole path of a handle that no bus
// enumerates.
struct VENDOR_ONLY_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(VENDOR_ONLY_DEVICE_PATH) == 24, "vendor path is 24 bytes");

constexpr VENDOR_ONLY_DEVICE_PATH VendorOnlyDevicePath(const EFI_GUID &Guid) {
  return {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, Guid},
          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
}

