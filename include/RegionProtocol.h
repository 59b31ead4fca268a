// REGION_PROTOCOL: one flash region of the platform (name, address range, a
// new image built from its template), installed once per region on a handle
// of its own under gRegionProtocolGuid. REGION_FLASH_PROTOCOL, on every handle
// that carries a REGION_PROTOCOL, writes a prepared image into the region
// (gRegionFlashProtocolGuid). Both in slot order (Guids.h has the GUIDs).
#pragma once

#include "EfiTypes.h"

struct REGION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *REGION_GET_NAME)(REGION_PROTOCOL *This, CHAR16 **Name);
typedef EFI_STATUS(EFIAPI *REGION_GET_RANGE)(REGION_PROTOCOL *This, UINT64 *Base, UINT32 *Size);
typedef EFI_STATUS(EFIAPI *REGION_BUILD_IMAGE)(REGION_PROTOCOL *This, VOID **Image, UINT32 *ImageSize,
                                               INT32 *FreeSpace);

struct REGION_PROTOCOL {
  REGION_GET_NAME GetName;         // slot 0
  REGION_GET_RANGE GetRange;       // slot 1
  REGION_BUILD_IMAGE BuildImage;   // slot 2
};
static_assert(sizeof(REGION_PROTOCOL) == 3 * sizeof(VOID *), "three slots");

struct REGION_FLASH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *REGION_FLASH_GET_NAME)(REGION_FLASH_PROTOCOL *This, CHAR16 **Name);
typedef EFI_STATUS(EFIAPI *REGION_FLASH_GET_RANGE)(REGION_FLASH_PROTOCOL *This, UINT64 *Base, UINT32 *Size);
typedef EFI_STATUS(EFIAPI *REGION_FLASH_PREPARE_IMAGE)(REGION_FLASH_PROTOCOL *This, INT32 *FreeSpace);
typedef EFI_STATUS(EFIAPI *REGION_FLASH_WRITE_IMAGE)(REGION_FLASH_PROTOCOL *This);

struct REGION_FLASH_PROTOCOL {
  REGION_FLASH_GET_NAME GetName;             // slot 0
  REGION_FLASH_GET_RANGE GetRange;           // slot 1
  REGION_FLASH_GET_RANGE GetBackupRange;     // slot 2
  REGION_FLASH_PREPARE_IMAGE PrepareImage;   // slot 3
  REGION_FLASH_WRITE_IMAGE WriteImage;       // slot 4
};
static_assert(sizeof(REGION_FLASH_PROTOCOL) == 5 * sizeof(VOID *), "five slots");
