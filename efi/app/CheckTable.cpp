// The checks of the test application, in the order they run. A check for a
// newly built part of the driver is a function (in the file of its subject)
// and one line here; the host test requires every listed check to pass.
// Names beginning with "first-boot." or "later-boot." run only in the first
// boot of a variable store or only in the boots after it (AppChecks.h).
#include "AppChecks.h"

const APP_CHECK kAppChecks[] = {
    // Start-up in firmware.
    {"runtime.helpers", CheckRuntimeHelpers},
    {"shim.start", CheckShimStart},
    {"shim.hob-list", CheckShimHobList},
    {"driver.load", CheckDriverLoad},
    {"driver.start", CheckDriverStart},
    {"driver.home-volume", CheckHomeVolumeLocated},
    {"var.takeover", CheckVariableTakeover},
    {"var.wrapped-calls", CheckWrappedVariableCalls},
    {"var.non-volatile", CheckNonVolatileVariable},
    // FW_CONFIG_PROTOCOL.
    {"config.protocol", CheckConfigProtocol},
    {"config.build-id", CheckBuildId},
    {"config.change-count", CheckInitialChangeCount},
    {"config.reserved", CheckReservedOperations},
    {"capsule.needs-header", CheckCapsuleNeedsHeader},
    {"capsule.short-header", CheckShortCapsuleHeader},
    {"capsule.set-header", CheckSetCapsuleHeader},
    {"capsule.build", CheckBuildCapsule},
    {"capsule.volume", CheckCapsuleVolume},
    {"capsule.repeatable", CheckCapsuleRepeatable},
    // Features (after the capsule checks, which expect the working volume
    // to be the home volume's copy).
    {"feature.list", CheckFeatureList},
    {"feature.background-colour", CheckBadgeBackgroundColor},
    {"feature.requirement", CheckFeatureRequirement},
    {"feature.fixed", CheckFixedFeature},
    // The badge of the badge feature.
    {"badge.protocol", CheckBadgeProtocol},
    {"badge.replace-bmp", CheckBadgeReplaceBmp},
    {"badge.replace-jpeg", CheckBadgeReplaceJpeg},
    {"badge.set-words", CheckBadgeSetWords},
    // The regions: published, read from flash at start-up, the rebuild
    // reached, and the badge answers the resolution check reads.
    {"region.protocols", CheckRegionProtocols},
    {"region.flash-read", CheckRegionsRead},
    {"region.build", CheckRegionBuild},
    {"badge.resolution-inputs", CheckBadgeResolutionInputs},
    // Flash access: the backup block, the shim's NOR rules, every region
    // prepared and written in the bootable order into the shim's flash copy
    // (which every start rebuilds, so this runs in every boot), and a write
    // without a prepared image refused.
    {"flash.backup-range", CheckRegionBackupRange},
    {"shim.flash-device", CheckShimFlashDevice},
    {"flash.write-all", CheckRegionWriteAll},
    {"flash.write-needs-prepare", CheckRegionWriteNeedsPrepare},
    // Variable patches, DMI field and UUID in the non-volatile store.
    {"first-boot.patch.write", CheckPatchFirstWrite},
    {"later-boot.patch.locked", CheckPatchLockedFields},
    {"later-boot.patch.unlocked", CheckPatchUnlockedFields},
    // Start-up failure of a second instance (last: it takes over the
    // variable entry points again).
    {"driver.no-home-volume", CheckDriverWithoutHomeVolume},
};

const UINTN kAppCheckCount = sizeof(kAppChecks) / sizeof(kAppChecks[0]);
