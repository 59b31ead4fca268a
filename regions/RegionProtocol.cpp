#include "regions/RegionProtocol.h"

// Start-up of the regions; nothing to publish yet.
EFI_STATUS RegionStartup(FW_CONFIG_PRIVATE *Owner) { return EFI_SUCCESS; }

// Nothing is published yet, so nothing to withdraw.
BOOLEAN RegionStop(FW_CONFIG_PRIVATE *Owner) { return TRUE; }
