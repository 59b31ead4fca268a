#include "regions/RegionFlash.h"

// Flash access is not carried by this build yet.
EFI_STATUS InstallRegionFlashProtocols() { return EFI_SUCCESS; }

BOOLEAN RegionFlashStop() { return TRUE; }
