// FEATURE_PROTOCOL: one optional firmware feature of the manifest, installed
// on a handle of its own under gFeatureProtocolGuid (Guids.h). Fourteen
// operations in slot order.
#pragma once

#include "EfiTypes.h"

struct FEATURE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *FEATURE_GET_GUID)(FEATURE_PROTOCOL *This, EFI_GUID *Guid);
typedef EFI_STATUS(EFIAPI *FEATURE_GET_KIND)(FEATURE_PROTOCOL *This, UINT32 *Kind);
typedef EFI_STATUS(EFIAPI *FEATURE_GET_BOOLEAN)(FEATURE_PROTOCOL *This, BOOLEAN *Value);
typedef EFI_STATUS(EFIAPI *FEATURE_RESERVED)(FEATURE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *FEATURE_GET_STRING)(FEATURE_PROTOCOL *This, CHAR16 **String);
typedef EFI_STATUS(EFIAPI *FEATURE_SET_ENABLED)(FEATURE_PROTOCOL *This, BOOLEAN Enable);
typedef EFI_STATUS(EFIAPI *FEATURE_SET_CONTENT)(FEATURE_PROTOCOL *This, VOID *Data, UINTN Size);
typedef EFI_STATUS(EFIAPI *FEATURE_RESTORE_CONTENT)(FEATURE_PROTOCOL *This);

struct FEATURE_PROTOCOL {
  FEATURE_GET_GUID GetGuid;                  // slot 0
  FEATURE_GET_KIND GetKind;                  // slot 1
  FEATURE_GET_BOOLEAN GetLocked;             // slot 2
  FEATURE_GET_BOOLEAN GetDefaultEnabled;     // slot 3
  FEATURE_RESERVED Reserved1;                // slot 4
  FEATURE_GET_STRING GetName;                // slot 5
  FEATURE_GET_STRING GetDescription;         // slot 6
  FEATURE_GET_BOOLEAN GetEnabled;            // slot 7
  FEATURE_SET_ENABLED SetEnabled;            // slot 8
  FEATURE_GET_BOOLEAN GetReplaceable;        // slot 9
  FEATURE_GET_BOOLEAN GetCustomized;         // slot 10
  FEATURE_RESERVED Reserved2;                // slot 11
  FEATURE_SET_CONTENT SetContent;            // slot 12
  FEATURE_RESTORE_CONTENT RestoreContent;    // slot 13
};
static_assert(sizeof(FEATURE_PROTOCOL) == 14 * sizeof(VOID *), "fourteen slots");

// Feature kinds of the manifest.
constexpr UINT32 FEATURE_KIND_BADGE = 0;
constexpr UINT32 FEATURE_KIND_LANGUAGE = 1;
constexpr UINT32 FEATURE_KIND_RESOLUTION_CHECKED = 2;
