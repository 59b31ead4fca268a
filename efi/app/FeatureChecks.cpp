// The features of the sample manifest, driven like a configuration tool:
// the list with its strings and states, the state logic of a requirement and
// of a fixed feature, and the variable the feature start-up settles.
#include "AppChecks.h"
#include "Guids.h"
#include "SampleFeatures.h"

namespace {

struct SAMPLE_FEATURE {
  const EFI_GUID *Guid;
  const CHAR16 *Name;
  const CHAR16 *Description;
  UINT32 Kind;
  BOOLEAN Replaceable;
  BOOLEAN DefaultEnabled;
  // The states right after start-up: no record and no "UML" list; the
  // installed volume (the regions as read from flash) holds the file of
  // "Network" only, so that one is enabled by it and the others follow their
  // manifest default; a fixed feature is locked.
  BOOLEAN Enabled;
  BOOLEAN Locked;
};

// By APP_FEATURE index, as MakeHomeVolume --sample-manifest writes them.
const SAMPLE_FEATURE kSampleFeatures[kFeatureCount] = {
    {&gSampleNetworkGuid, u"Network", u"Network stack", kSamplePlainKind, FALSE, TRUE, TRUE, FALSE},
    {&gSampleShellGuid, u"Shell", u"Built-in shell", kSamplePlainKind, FALSE, FALSE, FALSE, FALSE},
    {&gSampleLogoGuid, u"Logo", u"Boot logo", FEATURE_KIND_BADGE, TRUE, FALSE, FALSE, FALSE},
    {&gSampleRecoveryGuid, u"Recovery", u"Recovery console", kSamplePlainKind, FALSE, FALSE, FALSE, TRUE},
};

bool SameString(const CHAR16 *A, const CHAR16 *B) {
  UINTN I = 0;
  for (; A[I] != 0 && A[I] == B[I]; I++) {
  }
  return A[I] == B[I];
}

// A fresh string from a feature, compared and released.
bool StringIs(APP_CONTEXT *Context, FEATURE_PROTOCOL *Feature, FEATURE_GET_STRING Get, const CHAR16 *Expected) {
  CHAR16 *Got = nullptr;
  if (EFI_ERROR(Get(Feature, &Got)) || Got == nullptr) return false;
  bool Same = SameString(Got, Expected);
  Context->BootServices->FreePool(Got);
  return Same;
}

struct FEATURE_STATE {
  EFI_STATUS Status;
  BOOLEAN Enabled;
  BOOLEAN Locked;
};

FEATURE_STATE StateOf(FEATURE_PROTOCOL *Feature) {
  FEATURE_STATE State = {EFI_SUCCESS, 2, 2};
  State.Status = Feature->GetEnabled(Feature, &State.Enabled);
  if (!EFI_ERROR(State.Status)) State.Status = Feature->GetLocked(Feature, &State.Locked);
  return State;
}

// What is wrong with one feature against its manifest entry, or NULL.
const CHAR8 *FeatureProblem(APP_CONTEXT *Context, FEATURE_PROTOCOL *Feature, const SAMPLE_FEATURE *Expected) {
  UINT32 Kind = 0xFFFFFFFF;
  BOOLEAN Replaceable = 2, DefaultEnabled = 2, Customized = 2;
  Feature->GetKind(Feature, &Kind);
  Feature->GetReplaceable(Feature, &Replaceable);
  Feature->GetDefaultEnabled(Feature, &DefaultEnabled);
  if (EFI_ERROR(Feature->GetCustomized(Feature, &Customized))) return "GetCustomized failed";
  if (!StringIs(Context, Feature, Feature->GetName, Expected->Name)) return "name";
  if (!StringIs(Context, Feature, Feature->GetDescription, Expected->Description)) return "description";
  if (Kind != Expected->Kind) return "kind";
  if (Replaceable != Expected->Replaceable) return "replaceable";
  if (DefaultEnabled != Expected->DefaultEnabled) return "default enabled";
  if (Customized != FALSE) return "customized";
  FEATURE_STATE State = StateOf(Feature);
  if (EFI_ERROR(State.Status)) return "state query failed";
  if (State.Enabled != Expected->Enabled) return "enabled";
  if (State.Locked != Expected->Locked) return "locked";
  if (Feature->Reserved1(Feature) != EFI_OEM_ERROR || Feature->Reserved2(Feature) != EFI_OEM_ERROR)
    return "reserved slots";
  return nullptr;
}

}  // namespace

// One FEATURE_PROTOCOL handle per manifest entry, each feature once, with
// the manifest's strings, kind and flags and its state after start-up.
VOID CheckFeatureList(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_BOOT_SERVICES *BS = Context->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BS->LocateHandleBuffer(ByProtocol, &gFeatureProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Fail(Result, "LocateHandleBuffer %r", Status);
  const CHAR8 *Problem = nullptr;
  UINT32 Where = 0;
  for (UINTN I = 0; I < Count && Problem == nullptr; I++) {
    FEATURE_PROTOCOL *Feature = nullptr;
    if (EFI_ERROR(BS->HandleProtocol(Handles[I], &gFeatureProtocolGuid, reinterpret_cast<VOID **>(&Feature)))) {
      Problem = "HandleProtocol failed";
      break;
    }
    EFI_GUID Guid = {};
    Feature->GetGuid(Feature, &Guid);
    UINT32 Index = 0;
    while (Index < kFeatureCount && !SameGuid(&Guid, kSampleFeatures[Index].Guid)) Index++;
    Where = Index;
    if (Index == kFeatureCount) {
      Problem = "feature not in the manifest";
    } else if (Context->Features[Index] != nullptr) {
      Problem = "feature twice";
    } else {
      Context->Features[Index] = Feature;
      Context->FeatureHandles[Index] = Handles[I];
      Problem = FeatureProblem(Context, Feature, &kSampleFeatures[Index]);
    }
  }
  BS->FreePool(Handles);
  if (Problem != nullptr) return Fail(Result, "feature %u: %a", Where, Problem);
  if (Count != kFeatureCount) return Fail(Result, "%u features", (UINT32)Count);
  Pass(Result, "%u features as in the manifest", (UINT32)Count);
}

// The feature start-up settles "BadgeBackgroundColor": written as the byte 1
// into the non-volatile store when it was missing, kept afterwards.
VOID CheckBadgeBackgroundColor(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  UINT8 Value[4] = {};
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      Context->Runtime->GetVariable(u"BadgeBackgroundColor", &gBadgeBackgroundColorGuid, &Attributes, &Size, Value);
  if (EFI_ERROR(Status)) return Fail(Result, "GetVariable %r", Status);
  if (Size != 1 || Value[0] != 1 || Attributes != FW_VARIABLE_ATTRIBUTES)
    return Fail(Result, "%u bytes, value %u, attributes %x", (UINT32)Size, Value[0], Attributes);
  Pass(Result, "one byte 1, attributes %x", Attributes);
}

namespace {

// One step of a state walk: a SetEnabled call, its status, how far the
// change count moves, and the state of a watched feature afterwards.
struct STATE_STEP {
  APP_FEATURE Target;
  BOOLEAN Enable;
  EFI_STATUS Status;
  UINT32 CountDelta;
  APP_FEATURE Watched;
  BOOLEAN Enabled;
  BOOLEAN Locked;
};

// Runs the steps; the number of the first step that went wrong (1-based) and
// what went wrong, or 0.
UINT32 RunSteps(APP_CONTEXT *Context, const STATE_STEP *Steps, UINT32 Count, CHECK_RESULT *Result) {
  for (UINT32 I = 0; I < Count; I++) {
    const STATE_STEP &Step = Steps[I];
    FEATURE_PROTOCOL *Target = Context->Features[Step.Target];
    FEATURE_PROTOCOL *Watched = Context->Features[Step.Watched];
    const UINT64 Before = ChangeCountNow(Context);
    EFI_STATUS Status = Target->SetEnabled(Target, Step.Enable);
    const UINT64 Moved = ChangeCountNow(Context) - Before;
    FEATURE_STATE State = StateOf(Watched);
    if (Status != Step.Status) {
      Fail(Result, "step %u: SetEnabled %r", I + 1, Status);
    } else if (Moved != Step.CountDelta) {
      Fail(Result, "step %u: change count moved %lu", I + 1, Moved);
    } else if (EFI_ERROR(State.Status) || State.Enabled != Step.Enabled || State.Locked != Step.Locked) {
      Fail(Result, "step %u: %r enabled %u locked %u", I + 1, State.Status, State.Enabled, State.Locked);
    } else {
      continue;
    }
    return I + 1;
  }
  return 0;
}

bool HaveFeatures(APP_CONTEXT *Context) {
  for (UINT32 I = 0; I < kFeatureCount; I++) {
    if (Context->Features[I] == nullptr) return false;
  }
  return true;
}

}  // namespace

// Shell requires Network. With Network recorded disabled, enabling Shell
// forces Network on and locks it; Network can then be set only to the state
// it has (without a write), and disabling Shell lets Network follow its own
// record again. Each write moves the change count by one.
VOID CheckFeatureRequirement(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (!HaveFeatures(Context)) return Fail(Result, "features missing");
  static const STATE_STEP Steps[] = {
      {kFeatureNetwork, FALSE, EFI_SUCCESS, 1, kFeatureNetwork, FALSE, FALSE},
      {kFeatureShell, TRUE, EFI_SUCCESS, 1, kFeatureNetwork, TRUE, TRUE},
      {kFeatureNetwork, FALSE, EFI_INVALID_PARAMETER, 0, kFeatureNetwork, TRUE, TRUE},
      {kFeatureNetwork, TRUE, EFI_SUCCESS, 0, kFeatureNetwork, TRUE, TRUE},
      {kFeatureShell, FALSE, EFI_SUCCESS, 1, kFeatureNetwork, FALSE, FALSE},
      {kFeatureNetwork, TRUE, EFI_SUCCESS, 1, kFeatureNetwork, TRUE, FALSE},
  };
  if (RunSteps(Context, Steps, sizeof(Steps) / sizeof(Steps[0]), Result) != 0) return;
  FEATURE_STATE Shell = StateOf(Context->Features[kFeatureShell]);
  if (EFI_ERROR(Shell.Status) || Shell.Enabled != FALSE || Shell.Locked != FALSE)
    return Fail(Result, "Shell afterwards: %r enabled %u locked %u", Shell.Status, Shell.Enabled, Shell.Locked);
  Pass(Result, "Shell forces and locks Network; %u steps", (UINT32)(sizeof(Steps) / sizeof(Steps[0])));
}

// A fixed feature keeps its state: setting it again is accepted without a
// write, the other state is refused.
VOID CheckFixedFeature(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (!HaveFeatures(Context)) return Fail(Result, "features missing");
  static const STATE_STEP Steps[] = {
      {kFeatureRecovery, TRUE, EFI_INVALID_PARAMETER, 0, kFeatureRecovery, FALSE, TRUE},
      {kFeatureRecovery, FALSE, EFI_SUCCESS, 0, kFeatureRecovery, FALSE, TRUE},
  };
  if (RunSteps(Context, Steps, sizeof(Steps) / sizeof(Steps[0]), Result) != 0) return;
  Pass(Result, "enable refused, disable kept without a write");
}
