#include "varpatch/VariablePatch.h"

// Start-up of the variable patch protocol; nothing to publish yet.
EFI_STATUS VariablePatchStart(FW_CONFIG_PRIVATE *Private) { return EFI_SUCCESS; }
