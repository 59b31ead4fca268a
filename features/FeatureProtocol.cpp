#include "features/FeatureProtocol.h"

// Start-up of the feature objects; nothing to publish yet.
EFI_STATUS FeatureStartup(FW_CONFIG_PRIVATE *Private) { return EFI_SUCCESS; }
