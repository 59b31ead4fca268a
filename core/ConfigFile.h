// CONFIG_FILE: the record stream in the working volume that carries feature
// states, variable patches and defaults markers.
#pragma once

#include "core/ConfigService.h"

EFI_STATUS ResetFeatureStates(FW_CONFIG_PRIVATE *Private);
EFI_STATUS AddVariablePatch(FW_CONFIG_PRIVATE *Private, const EFI_GUID *VendorGuid, const CHAR16 *VariableName,
                            UINT32 MaxSize, UINT32 Length, const UINT8 *Value, const UINT8 *Mask);
EFI_STATUS DeleteConfigFile(FW_CONFIG_PRIVATE *Private);
