// Tear-down of the feature objects of one driver instance.
#pragma once

#include "features/FeatureProtocol.h"

// Withdraws and releases every feature object whose owner is Private, each
// kind-0 feature's facet first (through WithdrawFacet, when given); FALSE when
// some may still be installed (they are then kept).
BOOLEAN FeatureStop(FW_CONFIG_PRIVATE *Private, FEATURE_FACET_WITHDRAW WithdrawFacet);
