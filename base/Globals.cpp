#include "base/Globals.h"

// Zero-initialised: no constructor runs for them.
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
