// Tear-down of the feature objects of one driver instance.
#pragma once

#include "core/ConfigService.h"

// Withdraws and releases every feature (and badge) object whose owner is
// Private; FALSE when some may still be installed (they are then kept).
BOOLEAN FeatureStop(FW_CONFIG_PRIVATE *Private);
