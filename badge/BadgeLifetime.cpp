#include "badge/BadgeProtocol.h"

#include "Guids.h"
#include "base/Globals.h"

// The badge of a kind-0 feature sits on the feature's own handle, which this
// driver created; the interface found there under the badge GUIDs is the one
// BadgeCreate installed. It is withdrawn under both GUIDs and then released
// once. FALSE when it is still installed under either GUID (it is then kept).
BOOLEAN BadgeWithdraw(FEATURE_PRIVATE *Feature) {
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
