#include "features/FeatureLifetime.h"

// The feature objects do not yet record what to withdraw; nothing is released
// here until they do.
VOID FeatureStop(FW_CONFIG_PRIVATE *Private) {}
