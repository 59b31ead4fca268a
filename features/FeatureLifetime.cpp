#include "features/FeatureLifetime.h"

#include "Guids.h"
#include "badge/BadgeProtocol.h"
#include "core/Globals.h"
#include "features/FeatureProtocol.h"

namespace {

// The badge of a kind-0 feature sits on the feature's own handle, which this
// driver created; the interface found there under the badge GUIDs is the one
// BadgeCreate installed. It is withdrawn under both GUIDs and then released
// once. FALSE when it is still installed under either GUID (it is then kept).
BOOLEAN WithdrawBadge(FEATURE_PRIVATE *Feature) {
  const EFI_GUID *const Guids[] = {&gBadgeProtocolGuid, &gBadgeProtocol2Guid};
  VOID *Found[2] = {nullptr, nullptr};
  BOOLEAN Withdrawn = TRUE;
  for (UINTN I = 0; I < 2; I++) {
    if (EFI_ERROR(gBS->HandleProtocol(Feature->Handle, Guids[I], &Found[I]))) {
      Found[I] = nullptr;
      continue;
    }
    if (EFI_ERROR(gBS->UninstallProtocolInterface(Feature->Handle, Guids[I], Found[I]))) Withdrawn = FALSE;
  }
  if (!Withdrawn) return FALSE;
  for (UINTN I = 0; I < 2; I++) {
    if (Found[I] == nullptr || (I == 1 && Found[1] == Found[0])) continue;
    PoolFree(BADGE_PRIVATE_FROM_PROTOCOL(static_cast<BADGE_PROTOCOL *>(Found[I])));
  }
  return TRUE;
}

}  // namespace

BOOLEAN FeatureStop(FW_CONFIG_PRIVATE *Private) {
  BOOLEAN All = TRUE;
  FEATURE_PRIVATE *Feature = FeatureFirst();
  while (Feature != nullptr) {
    FEATURE_PRIVATE *Next = Feature->NextFeature;
    if (Feature->Owner == Private) {
      BOOLEAN Withdrawn = TRUE;
      if (Feature->Handle != nullptr) {
        if (Feature->Kind == FEATURE_KIND_BADGE) Withdrawn = WithdrawBadge(Feature);
        if (Withdrawn &&
            EFI_ERROR(gBS->UninstallProtocolInterface(Feature->Handle, &gFeatureProtocolGuid, &Feature->Protocol)))
          Withdrawn = FALSE;
      }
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
