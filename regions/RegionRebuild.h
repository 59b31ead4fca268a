// The region image rebuild: a new image of one region from its template, the
// feature states, the customised and installed content and the variable
// patches.
#pragma once

#include "regions/RegionTable.h"

// Slot 2 of REGION_PROTOCOL.
EFI_STATUS EFIAPI RegionBuildImage(REGION_PROTOCOL *This, VOID **Image, UINT32 *ImageSize, INT32 *FreeSpace);
