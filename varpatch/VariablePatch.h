// VARIABLE_PATCH_PROTOCOL: applies the variable patch records of CONFIG_FILE.
#pragma once

#include "core/ConfigService.h"

EFI_STATUS VariablePatchStart(FW_CONFIG_PRIVATE *Private);
