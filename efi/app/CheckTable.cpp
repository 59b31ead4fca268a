// The checks of the test application, in the order they run. A check for a
// newly built part of the driver is a function (in the file of its subject)
// and one line here; the host test requires every listed check to pass.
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
    // Features, badges and variable patches: their checks go here.
    // Start-up failure of a second instance (last: it takes over the
    // variable entry points again).
    {"driver.no-home-volume", CheckDriverWithoutHomeVolume},
};

const UINTN kAppCheckCount = sizeof(kAppChecks) / sizeof(kAppChecks[0]);
