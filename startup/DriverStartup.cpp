#include "startup/DriverStartup.h"

#include "Guids.h"
#include "badge/BadgeProtocol.h"
#include "base/Globals.h"
#include "features/FeatureLifetime.h"
#include "features/FeatureProtocol.h"
#include "fvimage/UnpackCache.h"
#include "regions/RegionFlash.h"
#include "regions/RegionProtocol.h"
#include "varpatch/VariablePatch.h"

namespace {

// The subsystems above the configuration service, in start-up order.
EFI_STATUS StartSubsystems(FW_CONFIG_PRIVATE *Private) {
  EFI_STATUS Status = FeatureStartup(Private, BadgeCreate);
  if (EFI_ERROR(Status)) return Status;
  Status = VariablePatchStart(Private);
  if (EFI_ERROR(Status)) return Status;
  return RegionStartup(Private);
}

// Keeps the unpackings of this instance from now on: the start-up merges,
// every build and the badge check unpack the same template sections again
// and again. Without pool for it the driver runs without one.
VOID StartUnpackCache(FW_CONFIG_PRIVATE *Private) {
  Private->UnpackCache = UnpackCacheCreate();
  if (Private->UnpackCache != nullptr) UnpackCacheInstall(Private->UnpackCache);
}

// Uninstalls (when this instance's is the one installed) and releases it.
VOID StopUnpackCache(FW_CONFIG_PRIVATE *Private) {
  UnpackCacheFree(Private->UnpackCache);
  Private->UnpackCache = nullptr;
}

// Whether another instance of the driver (the image loaded and started a
// second time) already published its configuration service. Two instances
// would publish every feature, badge and region twice, and each would
// rebuild and write the flash regions against its own view.
BOOLEAN AnotherInstanceRuns() {
  VOID *Interface = nullptr;
  return gBS->LocateProtocol(&gFwConfigProtocolGuid, nullptr, &Interface) == EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ConfigServiceStart(EFI_HANDLE ImageHandle) {
  // One instance per platform: a later start installs nothing.
  if (AnotherInstanceRuns()) return EFI_ALREADY_STARTED;
  FW_CONFIG_PRIVATE *Private = nullptr;
  EFI_STATUS Status = ConfigServiceCreate(ImageHandle, &Private);
  if (EFI_ERROR(Status)) return Status;
  StartUnpackCache(Private);
  Status = StartSubsystems(Private);
  if (EFI_ERROR(Status)) ConfigServiceStop(Private);
  // On success the private structure lives as long as the driver.
  return Status;
}

BOOLEAN ConfigServiceStop(FW_CONFIG_PRIVATE *Private) {
  // The kept unpackings go first and in any case: an object that cannot be
  // withdrawn only unpacks without them.
  StopUnpackCache(Private);
  // Every object of the subsystems names the private structure as its owner:
  // it may go only once all of them are gone.
  // The flash access objects reach the region objects: those stay while
  // any of the former may still be called.
  BOOLEAN Withdrawn = RegionFlashStop();
  Withdrawn = Withdrawn && RegionStop(Private);
  Withdrawn = VariablePatchStop(Private) && Withdrawn;
  Withdrawn = FeatureStop(Private, BadgeWithdraw) && Withdrawn;
  if (!ConfigServiceWithdraw(Private) || !Withdrawn) return FALSE;
  ConfigServiceFree(Private);
  return TRUE;
}
