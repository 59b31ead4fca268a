// Verbs over the configuration service and the features: info, features,
// enable, disable, reset.
#include "Console.h"
#include "FwCfg.h"
#include "base/Globals.h"

namespace {

const CHAR8 *KindName(UINT32 Kind) {
  switch (Kind) {
    case FEATURE_KIND_BADGE: return "badge";
    case FEATURE_KIND_LANGUAGE: return "language";
    case FEATURE_KIND_RESOLUTION_CHECKED: return "resolution-checked";
    default: return "plain";
  }
}

UINTN EnabledCount(TOOL *Tool) {
  UINTN N = 0;
  for (UINTN I = 0; I < Tool->FeatureCount; I++) N += GetFlag(Tool->Features[I].Protocol, Tool->Features[I].Protocol->GetEnabled);
  return N;
}

EFI_STATUS SetEnabled(TOOL *Tool, bool Enable) {
  if (Tool->Count != 1) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi %a FEATURE", Enable ? "enable" : "disable");
  TOOL_FEATURE *F = FindFeature(Tool, Tool->Args[0]);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  FEATURE_PROTOCOL *P = F->Protocol;
  const bool Current = GetFlag(P, P->GetEnabled);
  if (GetFlag(P, P->GetLocked) && Current != Enable)
    return Refuse(EFI_ACCESS_DENIED, "cannot %a feature %a: it is locked (fixed by the feature manifest, or required by an enabled feature)",
                  Enable ? "enable" : "disable", F->Name);
  // The states before, to name the features that follow this one.
  bool Before[kMaxFeatures];
  for (UINTN I = 0; I < Tool->FeatureCount; I++) Before[I] = GetFlag(Tool->Features[I].Protocol, Tool->Features[I].Protocol->GetEnabled);
  const EFI_STATUS Status = P->SetEnabled(P, Enable ? TRUE : FALSE);
  CHAR8 What[kNameSize * 2];
  Format(What, sizeof(What), "the driver refused to change feature %a", F->Name);
  if (Status == EFI_INVALID_PARAMETER) return DriverRefusal(Status, What, "the feature is locked");
  Format(What, sizeof(What), "cannot change feature %a", F->Name);
  if (EFI_ERROR(Status)) return DriverFailure(Status, What, nullptr);
  Note("feature %a %a", F->Name, Enable ? "enabled" : "disabled");
  for (UINTN I = 0; I < Tool->FeatureCount; I++) {
    TOOL_FEATURE &X = Tool->Features[I];
    const bool Now = GetFlag(X.Protocol, X.Protocol->GetEnabled);
    if (&X == F || Now == Before[I]) continue;
    if (Now) Note("feature %a is enabled too: %a requires it", X.Name, F->Name);
    else Note("feature %a is disabled too: it requires %a", X.Name, F->Name);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS VerbInfo(TOOL *Tool) {
  if (Tool->Count != 0) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi info");
  FW_CONFIG_PROTOCOL *C = Tool->Config;
  CHAR16 *BuildId = nullptr;
  EFI_STATUS Status = C->GetBuildId(C, &BuildId);
  PoolPtr<CHAR16> BuildIdOwner(BuildId);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot read the build identifier", nullptr);
  UINT64 Count = 0;
  Status = C->GetChangeCount(C, &Count);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot read the change count", nullptr);
  Print("build id: %s\nchange count: %lu\n", BuildId, Count);
  Status = PrintRegionsSummary(Tool);
  if (EFI_ERROR(Status)) return Status;
  Print("features: %u (%u enabled)\n", (UINT32)Tool->FeatureCount, (UINT32)EnabledCount(Tool));
  Print("dmi:\n");
  return PrintDmi(Tool);
}

EFI_STATUS VerbFeatures(TOOL *Tool) {
  if (Tool->Count != 0) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi features");
  for (UINTN I = 0; I < Tool->FeatureCount; I++) {
    TOOL_FEATURE &F = Tool->Features[I];
    FEATURE_PROTOCOL *P = F.Protocol;
    CHAR8 Guid[kGuidTextSize];
    GuidText(&F.Guid, Guid);
    CHAR8 Flags[80] = "";
    UINTN At = 0;
    const struct {
      const CHAR8 *Name;
      FEATURE_GET_BOOLEAN Op;
    } kFlags[] = {{"replaceable", P->GetReplaceable},
                  {"default_enabled", P->GetDefaultEnabled},
                  {"locked", P->GetLocked},
                  {"customized", P->GetCustomized}};
    for (const auto &Flag : kFlags)
      if (GetFlag(P, Flag.Op)) At += Format(Flags + At, sizeof(Flags) - At, "%a%a", At == 0 ? "" : ",", Flag.Name);
    Print("%a  %a\n  kind: %a\n  state: %a\n  flags: %a\n", F.Name, Guid, KindName(F.Kind),
          GetFlag(P, P->GetEnabled) ? "enabled" : "disabled", At == 0 ? "-" : Flags);
  }
  return EFI_SUCCESS;
}

EFI_STATUS VerbEnable(TOOL *Tool) { return SetEnabled(Tool, true); }
EFI_STATUS VerbDisable(TOOL *Tool) { return SetEnabled(Tool, false); }

EFI_STATUS VerbReset(TOOL *Tool) {
  if (Tool->Count != 0) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi reset [--all]");
  FW_CONFIG_PROTOCOL *C = Tool->Config;
  const EFI_STATUS Status = Tool->All ? C->ResetConfiguration(C) : C->ResetFeatureStates(C);
  if (EFI_ERROR(Status))
    return DriverFailure(Status, Tool->All ? "cannot reset the configuration" : "cannot reset the feature states", nullptr);
  if (Tool->All) ForgetAppliedPatches();
  Note(Tool->All ? "configuration reset" : "feature states reset to their defaults");
  return EFI_SUCCESS;
}
