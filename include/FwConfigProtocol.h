// FW_CONFIG_PROTOCOL: the configuration service that configuration tools and
// other drivers call. Eleven operations in slot order.
#pragma once

#include "EfiTypes.h"

// Declares the call table through which other drivers query the configuration, change it and have
// a capsule built from it. Each operation receives the table's own address as This and reports its
// outcome as an EFI_STATUS, with results returned through pointer parameters. Callers reach an
// operation by its position, so slots must not be moved or removed.
struct FW_CONFIG_PROTOCOL;

typedef EFI_STATUS(EFIAPI *FW_CONFIG_GET_BUILD_ID)(FW_CONFIG_PROTOCOL *This, CHAR16 **BuildId);
// The count is signed, so it can also express a value below zero.
typedef EFI_STATUS(EFIAPI *FW_CONFIG_GET_FREE_SPACE)(FW_CONFIG_PROTOCOL *This, INT32 *FreeBytes);
typedef EFI_STATUS(EFIAPI *FW_CONFIG_BUILD_CAPSULE)(FW_CONFIG_PROTOCOL *This, VOID **Capsule, UINT32 *CapsuleSize);
typedef EFI_STATUS(EFIAPI *FW_CONFIG_GET_CHANGE_COUNT)(FW_CONFIG_PROTOCOL *This, UINT64 *Count);
typedef EFI_STATUS(EFIAPI *FW_CONFIG_SET_CAPSULE_HEADER)(FW_CONFIG_PROTOCOL *This, VOID *Header, UINT32 HeaderSize);
typedef EFI_STATUS(EFIAPI *FW_CONFIG_RESET_FEATURE_STATES)(FW_CONFIG_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *FW_CONFIG_RESERVED)(FW_CONFIG_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *FW_CONFIG_ADD_VARIABLE_PATCH)(FW_CONFIG_PROTOCOL *This, EFI_GUID *VendorGuid,
                                                         CHAR16 *VariableName, UINT32 MaxSize, UINT32 Length,
                                                         UINT8 *Value, UINT8 *Mask);
typedef EFI_STATUS(EFIAPI *FW_CONFIG_RESET_CONFIGURATION)(FW_CONFIG_PROTOCOL *This);

struct FW_CONFIG_PROTOCOL {
  FW_CONFIG_GET_BUILD_ID GetBuildId;                  // slot 0
  FW_CONFIG_GET_FREE_SPACE GetFreeSpace;              // slot 1
  FW_CONFIG_BUILD_CAPSULE BuildCapsule;               // slot 2
  FW_CONFIG_GET_CHANGE_COUNT GetChangeCount;          // slot 3
  FW_CONFIG_SET_CAPSULE_HEADER SetCapsuleHeader;      // slot 4
  FW_CONFIG_RESET_FEATURE_STATES ResetFeatureStates;  // slot 5
  // Holds its place so that AddVariablePatch stays at slot 7.
  FW_CONFIG_RESERVED Reserved1;                       // slot 6
  FW_CONFIG_ADD_VARIABLE_PATCH AddVariablePatch;      // slot 7
  FW_CONFIG_RESERVED Reserved2;                       // slot 8
  FW_CONFIG_RESERVED Reserved3;                       // slot 9
  FW_CONFIG_RESET_CONFIGURATION ResetConfiguration;   // slot 10
};
// Catches an added or dropped slot, but not two exchanged ones, since the size stays the same.
static_assert(sizeof(FW_CONFIG_PROTOCOL) == 11 * sizeof(VOID *), "eleven slots");

// Capsule header fields that BuildCapsule fills in (Framework capsule header).
constexpr UINT32 CAPSULE_OFFSET_IMAGE_SIZE = 24;
constexpr UINT32 CAPSULE_OFFSET_BODY = 52;
// Smallest length that holds the whole 4-byte field at CAPSULE_OFFSET_BODY: 52 + 4 = 56.
constexpr UINT32 CAPSULE_MIN_HEADER_SIZE = 56;
