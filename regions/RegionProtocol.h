// The flash regions: one REGION_PROTOCOL per entry of the region table.
#pragma once

#include "service/ConfigService.h"

EFI_STATUS RegionStartup(FW_CONFIG_PRIVATE *Private);

// Withdraws and releases the region objects of Private; FALSE when some may
// still be installed.
BOOLEAN RegionStop(FW_CONFIG_PRIVATE *Private);
