#include "features/FeatureLifetime.h"

#include "Guids.h"
#include "base/Globals.h"
#include "base/ProtocolWalk.h"

BOOLEAN FeatureStop(FW_CONFIG_PRIVATE *Private, FEATURE_FACET_WITHDRAW WithdrawFacet) {
  BOOLEAN All = TRUE;
  FEATURE_PRIVATE *Feature = FeatureFirst();
  while (Feature != nullptr) {
    FEATURE_PRIVATE *Next = Feature->NextFeature;
    if (Feature->Owner == Private) {
      BOOLEAN Withdrawn = TRUE;
      if (Feature->Handle != nullptr && Feature->Kind == FEATURE_KIND_BADGE && WithdrawFacet != nullptr)
        Withdrawn = WithdrawFacet(Feature);
      Withdrawn = Withdrawn && WithdrawInstalled(Feature->Handle, &gFeatureProtocolGuid, &Feature->Protocol);
      // An object that may still be reached through the handle database is
      // kept.
      if (Withdrawn)
        FeatureRelease(Feature);
      else
        All = FALSE;
    }
    Feature = Next;
  }
  return All;
}
