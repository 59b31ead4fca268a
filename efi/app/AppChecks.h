// The checks that the test application makes in real firmware.
//
// Each check is one entry of kAppChecks (CheckTable.cpp) and prints exactly
// one line, "CHECK <name> PASS|FAIL <detail>", whatever happens. The checks
// run in table order over one APP_CONTEXT: the first ones start the shim and
// the driver and fill the context, later ones use what it holds and fail
// (rather than crash) when a piece is missing.
#pragma once

#include "EfiSystemTable.h"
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
};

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
