// Feature objects: one FEATURE_PROTOCOL per manifest entry.
#pragma once

#include "core/ConfigService.h"

EFI_STATUS FeatureStartup(FW_CONFIG_PRIVATE *Private);
