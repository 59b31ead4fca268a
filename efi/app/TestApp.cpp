// The test application, booted as \EFI\BOOT\BOOTIA32.EFI: starts the
// platform shim and the driver from images it carries, drives the driver's
// protocols like a configuration tool, prints one line per check and shuts
// the machine down.
//
// Output, one item per line (the host test reads it from the serial log):
//   FWCONFIG-EFI-TEST BEGIN
//   BOOT <n>                    n-th boot of this variable store
//   PLAN <count>                number of CHECK lines that follow (the checks
//                               that run in this boot, AppChecks.h)
//   CHECK <name> PASS|FAIL <detail>
//   INFO <text>                 anything else worth reading
//   SUMMARY pass=<n> fail=<n>
//   FWCONFIG-EFI-TEST END

#include "AppChecks.h"
#include "Console.h"
#include "TestVariables.h"

namespace {

VOID Verdict(CHECK_RESULT *Result, BOOLEAN Passed, const CHAR8 *Format, __builtin_va_list Args) {
  Result->Passed = Passed;
  FormatV(Result->Detail, sizeof(Result->Detail), Format, Args);
}

// The boot counter of this variable store, read before anything else runs.
UINT32 ReadBootNumber(EFI_RUNTIME_SERVICES *Runtime) {
  UINT32 Previous = 0;
  UINTN Size = sizeof(Previous);
  UINT32 Attributes = 0;
  EFI_STATUS Status = Runtime->GetVariable(kBootCounterName, &gFwConfigTestVariableGuid, &Attributes, &Size, &Previous);
  if (EFI_ERROR(Status) || Size != sizeof(Previous)) return 1;
  return Previous + 1;
}

}  // namespace

VOID Pass(CHECK_RESULT *Result, const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  Verdict(Result, TRUE, Format, Args);
  __builtin_va_end(Args);
}

VOID Fail(CHECK_RESULT *Result, const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  Verdict(Result, FALSE, Format, Args);
  __builtin_va_end(Args);
}

bool SameBytes(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *X = static_cast<const UINT8 *>(A);
  const UINT8 *Y = static_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < Length; I++) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}

bool SameGuid(const EFI_GUID *A, const EFI_GUID *B) { return SameBytes(A, B, sizeof(EFI_GUID)); }

bool CheckRunsInBoot(const CHAR8 *Name, UINT32 BootNumber) {
  auto StartsWith = [Name](const CHAR8 *Prefix) {
    UINTN I = 0;
    while (Prefix[I] != 0 && Name[I] == Prefix[I]) I++;
    return Prefix[I] == 0;
  };
  if (StartsWith("first-boot.")) return BootNumber == 1;
  if (StartsWith("later-boot.")) return BootNumber > 1;
  return true;
}

VOID *FindConfigurationTable(EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID *Guid) {
  for (UINTN I = 0; I < SystemTable->NumberOfTableEntries; I++) {
    if (SameGuid(&SystemTable->ConfigurationTable[I].VendorGuid, Guid))
      return SystemTable->ConfigurationTable[I].VendorTable;
  }
  return nullptr;
}

extern "C" EFI_STATUS EFIAPI AppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ConsoleInit(SystemTable);
  // The boot manager's watchdog would reset a slow run; the host test has
  // its own time limit.
  SystemTable->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);

  APP_CONTEXT Context = {};
  Context.ImageHandle = ImageHandle;
  Context.SystemTable = SystemTable;
  Context.BootServices = SystemTable->BootServices;
  Context.Runtime = SystemTable->RuntimeServices;
  Context.BootNumber = ReadBootNumber(Context.Runtime);

  PrintLine("");
  PrintLine("FWCONFIG-EFI-TEST BEGIN");
  PrintLine("BOOT %u", Context.BootNumber);
  UINT32 Planned = 0;
  for (UINTN I = 0; I < kAppCheckCount; I++) {
    if (CheckRunsInBoot(kAppChecks[I].Name, Context.BootNumber)) Planned++;
  }
  PrintLine("PLAN %u", Planned);
  UINT32 Passed = 0, Failed = 0;
  for (UINTN I = 0; I < kAppCheckCount; I++) {
    if (!CheckRunsInBoot(kAppChecks[I].Name, Context.BootNumber)) continue;
    CHECK_RESULT Result = {};
    Result.Passed = FALSE;
    kAppChecks[I].Run(&Context, &Result);
    PrintLine("CHECK %a %a %a", kAppChecks[I].Name, Result.Passed ? "PASS" : "FAIL", Result.Detail);
    if (Result.Passed) {
      Passed++;
    } else {
      Failed++;
    }
  }
  PrintLine("SUMMARY pass=%u fail=%u", Passed, Failed);
  PrintLine("FWCONFIG-EFI-TEST END");

  Context.Runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
