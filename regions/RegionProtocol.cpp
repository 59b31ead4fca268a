#include "regions/RegionProtocol.h"

// Start-up of the regions; nothing to publish yet.
EFI_STATUS RegionStartup(FW_CONFIG_PRIVATE *Private) { return EFI_SUCCESS; }
