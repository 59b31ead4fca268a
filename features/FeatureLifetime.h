// Tear-down of the feature objects of one driver instance.
#pragma once

#include "core/ConfigService.h"

// Withdraws and releases every feature (and badge) object whose owner is
// Private.
VOID FeatureStop(FW_CONFIG_PRIVATE *Private);
