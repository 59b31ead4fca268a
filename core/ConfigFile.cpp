#include "core/ConfigFile.h"

// The record operations are not built yet; these answer that they are
// unsupported.

EFI_STATUS ResetFeatureStates(FW_CONFIG_PRIVATE *Private) { return EFI_UNSUPPORTED; }

EFI_STATUS AddVariablePatch(FW_CONFIG_PRIVATE *Private, const EFI_GUID *VendorGuid, const CHAR16 *VariableName,
                            UINT32 MaxSize, UINT32 Length, const UINT8 *Value, const UINT8 *Mask) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS DeleteConfigFile(FW_CONFIG_PRIVATE *Private) { return EFI_UNSUPPORTED; }
