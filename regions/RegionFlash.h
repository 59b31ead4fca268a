// Flash access: REGION_FLASH_PROTOCOL on every handle that carries a
// REGION_PROTOCOL, which writes a prepared region image into flash under the
// boot block swap rules.
#pragma once

#include "regions/RegionTable.h"

// Installs the flash access on every REGION_PROTOCOL handle.
EFI_STATUS InstallRegionFlashProtocols();

// Withdraws and releases the flash access objects this driver installed;
// FALSE when some may still be installed (they are then kept).
BOOLEAN RegionFlashStop();
