// The checks that the test application makes in real firmware.
//
// Each check is one entry of kAppChecks (CheckTable.cpp) and prints exactly
// one line, "CHECK <name> PASS|FAIL <detail>", whatever happens. The checks
// run in table order over one APP_CONTEXT: the first ones start the shim and
// the driver and fill the context, later ones use what it holds and fail
// (rather than crash) when a piece is missing.
//
// A check whose name begins with "first-boot." runs only in the first boot
// of a variable store, one beginning with "later-boot." only in the boots
// after it; every other check runs in every boot. The host test applies the
// same rule to the names it expects.
#pragma once

#include "BadgeProtocol.h"
#include "EfiSystemTable.h"
#include "FeatureProtocol.h"
#include "FwConfigProtocol.h"
#include "PlatformShimProtocol.h"

struct APP_CONTEXT {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *Runtime;
  // Which boot of this variable store this is (1 for a fresh store).
  UINT32 BootNumber;

  EFI_HANDLE ShimImage;
  PLATFORM_SHIM_PROTOCOL *Shim;

  EFI_HANDLE DriverImage;
  EFI_STATUS DriverStartStatus;
  BOOLEAN DriverStarted;
  // The runtime services table as it was just before the driver started.
  EFI_RUNTIME_SERVICES RuntimeBeforeDriver;
  // The wrappers' counters just before and just after the driver's start.
  UINT32 GetVariableCallsBefore, SetVariableCallsBefore;
  UINT32 GetVariableCallsAfter, SetVariableCallsAfter;

  FW_CONFIG_PROTOCOL *Config;
  // Header passed to SetCapsuleHeader by the capsule checks.
  UINT8 CapsuleHeader[80];

  // The sample features (SampleFeatures.h) by APP_FEATURE index, and the
  // badge of the badge feature.
  FEATURE_PROTOCOL *Features[4];
  EFI_HANDLE FeatureHandles[4];
  BADGE_PROTOCOL *Badge;
};

// Indexes of the sample features in APP_CONTEXT::Features.
enum APP_FEATURE : UINT32 { kFeatureNetwork, kFeatureShell, kFeatureLogo, kFeatureRecovery, kFeatureCount };

struct CHECK_RESULT {
  BOOLEAN Passed;
  CHAR8 Detail[64];
};

typedef VOID (*APP_CHECK_FUNCTION)(APP_CONTEXT *Context, CHECK_RESULT *Result);

struct APP_CHECK {
  const CHAR8 *Name;
  APP_CHECK_FUNCTION Run;
};

extern const APP_CHECK kAppChecks[];
extern const UINTN kAppCheckCount;

// Verdicts with a short formatted detail (Console.h conversions).
VOID Pass(CHECK_RESULT *Result, const CHAR8 *Format, ...);
VOID Fail(CHECK_RESULT *Result, const CHAR8 *Format, ...);

// Helpers shared by the checks.
bool SameBytes(const VOID *A, const VOID *B, UINTN Length);
bool SameGuid(const EFI_GUID *A, const EFI_GUID *B);
VOID *FindConfigurationTable(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid);
// Whether the check of that name runs in the given boot (see above).
bool CheckRunsInBoot(const CHAR8 *Name, UINT32 BootNumber);
// The change count now (0 when it cannot be read).
UINT64 ChangeCountNow(APP_CONTEXT *Context);
// A capsule of the working volume; on success *Volume and *Length give the
// volume behind the capsule header and the caller releases *Capsule.
EFI_STATUS TakeWorkingVolume(APP_CONTEXT *Context, UINT8 **Capsule, const UINT8 **Volume, UINT32 *Length);
// The raw section data of the freeform file Name in a volume image, and the
// number of valid files of that name; NULL when there is none.
const UINT8 *VolumeFileData(const UINT8 *Volume, UINT32 Length, const EFI_GUID *Name, UINT32 *DataLength,
                            UINT32 *Copies);

// ---- The checks, by subject --------------------------------------------------------
// Start-up in firmware (SetupChecks.cpp).
VOID CheckRuntimeHelpers(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckShimStart(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckShimHobList(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckDriverWithoutHomeVolume(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckDriverLoad(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckDriverStart(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckHomeVolumeLocated(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckVariableTakeover(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckWrappedVariableCalls(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckNonVolatileVariable(APP_CONTEXT *Context, CHECK_RESULT *Result);
// FW_CONFIG_PROTOCOL (ConfigChecks.cpp).
VOID CheckConfigProtocol(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckBuildId(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckInitialChangeCount(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckReservedOperations(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckCapsuleNeedsHeader(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckShortCapsuleHeader(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckSetCapsuleHeader(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckBuildCapsule(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckCapsuleVolume(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckCapsuleRepeatable(APP_CONTEXT *Context, CHECK_RESULT *Result);
// Features (FeatureChecks.cpp).
VOID CheckFeatureList(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckBadgeBackgroundColor(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckFeatureRequirement(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckFixedFeature(APP_CONTEXT *Context, CHECK_RESULT *Result);
// Badges (BadgeChecks.cpp).
VOID CheckBadgeProtocol(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckBadgeReplaceBmp(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckBadgeReplaceJpeg(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckBadgeSetWords(APP_CONTEXT *Context, CHECK_RESULT *Result);

VOID CheckRegionProtocols(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckRegionsRead(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckRegionBuild(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckBadgeResolutionInputs(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckRegionBackupRange(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckShimFlashDevice(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckRegionWriteAll(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckRegionWriteNeedsPrepare(APP_CONTEXT *Context, CHECK_RESULT *Result);
// Variable patches and DMI data (PatchChecks.cpp).
VOID CheckPatchFirstWrite(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckPatchLockedFields(APP_CONTEXT *Context, CHECK_RESULT *Result);
VOID CheckPatchUnlockedFields(APP_CONTEXT *Context, CHECK_RESULT *Result);
