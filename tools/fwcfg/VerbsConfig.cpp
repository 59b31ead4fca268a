// Verbs over the configuration service and the features: info, features,
// enable, disable, reset.
#include <algorithm>

#include "tools/fwcfg/ImageInspect.h"
#include "tools/fwcfg/Manifest.h"
#include "tools/fwcfg/Status.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

const char *KindName(uint32_t Kind) {
  switch (Kind) {
    case 0: return "badge";
    case 1: return "language";
    case 2: return "resolution-checked";
    default: return "plain";
  }
}

bool Ask(FEATURE_PROTOCOL *F, FEATURE_GET_BOOLEAN Op, const std::string &What, const std::string &Name) {
  BOOLEAN Value = FALSE;
  const EFI_STATUS Status = Op(F, &Value);
  if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot read whether feature " + Name + " is " + What, Status);
  return Value != FALSE;
}

const ManifestEntry *EntryOf(const std::vector<ManifestEntry> &M, const EFI_GUID &Guid) {
  for (const ManifestEntry &E : M)
    if (SameGuid(E.Guid, Guid)) return &E;
  return nullptr;
}

std::string NameOf(const std::vector<ManifestEntry> &M, const EFI_GUID &Guid) {
  const ManifestEntry *E = EntryOf(M, Guid);
  return E ? E->Name : GuidText(Guid);
}

Json FeatureJson(Session &S, const SessionFeature &F, const std::vector<ManifestEntry> &M) {
  const ManifestEntry *E = EntryOf(M, F.Guid);
  Json J;
  J["name"] = F.Name;
  J["guid"] = GuidText(F.Guid);
  J["kind"] = KindName(F.Kind);
  J["kind_code"] = F.Kind;
  J["description"] = F.Description;
  J["fixed"] = E ? E->Fixed : false;
  J["replaceable"] = Ask(F.Protocol, F.Protocol->GetReplaceable, "replaceable", F.Name);
  J["default_enabled"] = Ask(F.Protocol, F.Protocol->GetDefaultEnabled, "enabled by default", F.Name);
  J["enabled"] = Ask(F.Protocol, F.Protocol->GetEnabled, "enabled", F.Name);
  J["locked"] = Ask(F.Protocol, F.Protocol->GetLocked, "locked", F.Name);
  J["customized"] = Ask(F.Protocol, F.Protocol->GetCustomized, "customised", F.Name);
  Json Requires = Json::array(), RequiredBy = Json::array();
  if (E)
    for (const EFI_GUID &G : E->Required) Requires.push_back(NameOf(M, G));
  for (const ManifestEntry &Other : M)
    for (const EFI_GUID &G : Other.Required)
      if (SameGuid(G, F.Guid)) RequiredBy.push_back(Other.Name);
  J["requires"] = Requires;
  J["required_by"] = RequiredBy;
  return J;
}

}  // namespace

size_t ChangesSaved(const Bytes &Config) {
  size_t N = 0;
  for (size_t At = 0; At + 6 <= Config.size();) {
    const uint32_t Type = Le32(Config.data() + At);
    const uint16_t Size = Le16(Config.data() + At + 4);
    if (Size < 6 || At + Size > Config.size()) break;
    N += Type == 1 || Type == 2;
    At += Size;
  }
  return N;
}

Json FeaturesJson(BoardRun &Run) {
  const std::vector<ManifestEntry> M = ReadManifest(Run.Files().Home);
  Json List = Json::array();
  for (const SessionFeature &F : Run.Driver().Features()) List.push_back(FeatureJson(Run.Driver(), F, M));
  return List;
}

namespace {

std::string Join(const Json &List) {
  std::string S;
  for (const auto &Item : List) S += (S.empty() ? "" : ", ") + Item.get<std::string>();
  return S.empty() ? "-" : S;
}

std::string FeaturesText(const Json &List) {
  std::string Out;
  for (const auto &F : List) {
    std::string Flags;
    for (const char *Flag : {"fixed", "replaceable", "default_enabled", "locked", "customized"})
      if (F[Flag].get<bool>()) Flags += (Flags.empty() ? "" : ",") + std::string(Flag);
    Out += F["name"].get<std::string>() + "  " + F["guid"].get<std::string>() + "\n";
    Out += "  kind: " + F["kind"].get<std::string>() + "\n";
    Out += "  state: " + std::string(F["enabled"].get<bool>() ? "enabled" : "disabled") + "\n";
    Out += "  flags: " + (Flags.empty() ? std::string("-") : Flags) + "\n";
    Out += "  requires: " + Join(F["requires"]) + "\n";
    Out += "  required by: " + Join(F["required_by"]) + "\n";
  }
  return Out;
}

// enable and disable: the verb object holds the feature named.
class SetEnabledVerb : public Verb {
 public:
  explicit SetEnabledVerb(bool Enable) : Enable_(Enable) {}
  void Options(CLI::App &Command) override { Command.add_option("feature", Name_, "feature name or GUID")->required(); }
  Outcome Run(const VerbInput &In) override;

 private:
  bool Enable_;
  std::string Name_;
};

Outcome SetEnabledVerb::Run(const VerbInput &In) {
  const bool Enable = Enable_;
  BoardRun &Run = In.Board();
  Session &S = Run.Driver();
  const SessionFeature &F = S.Find(Name_);
  const std::vector<ManifestEntry> M = ReadManifest(Run.Files().Home);
  const bool Current = Ask(F.Protocol, F.Protocol->GetEnabled, "enabled", F.Name);
  const bool Locked = Ask(F.Protocol, F.Protocol->GetLocked, "locked", F.Name);
  if (Locked && Current != Enable) {
    const ManifestEntry *E = EntryOf(M, F.Guid);
    if (E && E->Fixed)
      Fail(kExitRefused, "cannot " + std::string(Enable ? "enable" : "disable") + " feature " + F.Name +
                             ": it is fixed (locked by the feature manifest)");
    // Required: name the enabled features that require it.
    std::string By;
    for (const SessionFeature &X : S.Features()) {
      const ManifestEntry *XE = EntryOf(M, X.Guid);
      if (!XE) continue;
      for (const EFI_GUID &G : XE->Required)
        if (SameGuid(G, F.Guid) && Ask(X.Protocol, X.Protocol->GetEnabled, "enabled", X.Name))
          By += (By.empty() ? "" : ", ") + X.Name;
    }
    Fail(kExitRefused, "cannot disable feature " + F.Name + ": it is required by " + (By.empty() ? "an enabled feature" : By));
  }
  if (Current == Enable) {
    Outcome O = Outcome::Says("feature " + F.Name + " is already " + (Enable ? "enabled" : "disabled") + "; nothing changed");
    O.Changed = false;
    return O;
  }
  // The features this one requires that are off now: enabling it turns them on.
  std::vector<const SessionFeature *> Required;
  if (Enable)
    if (const ManifestEntry *E = EntryOf(M, F.Guid))
      for (const EFI_GUID &G : E->Required)
        for (const SessionFeature &X : S.Features())
          if (SameGuid(X.Guid, G) && !Ask(X.Protocol, X.Protocol->GetEnabled, "enabled", X.Name)) Required.push_back(&X);
  const EFI_STATUS Status = F.Protocol->SetEnabled(F.Protocol, Enable ? TRUE : FALSE);
  if (Status == EFI_INVALID_PARAMETER)
    DriverFailure(kExitRefused, "the driver refused to change feature " + F.Name, Status, "the feature is locked");
  if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot change feature " + F.Name, Status);
  std::string Also;
  for (const SessionFeature *X : Required)
    if (Ask(X->Protocol, X->Protocol->GetEnabled, "enabled", X->Name)) Also += (Also.empty() ? "" : ", ") + X->Name;
  return Outcome::Says("feature " + F.Name + (Enable ? " enabled" : " disabled") +
                       (Also.empty() ? "" : "; also enabled: " + Also + " (" + F.Name + " requires " + (Required.size() == 1 ? "it" : "them") + ")"));
}

class InfoVerb : public Verb {
 public:
  Outcome Run(const VerbInput &In) override {
    BoardRun &Run = In.Board();
    Session &S = Run.Driver();
    Json J;
    CHAR16 *BuildId = nullptr;
    EFI_STATUS Status = S.Config()->GetBuildId(S.Config(), &BuildId);
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot read the build identifier", Status);
    J["build_id"] = Narrow(BuildId);
    S.FreePool(BuildId);
    const ImageInfo Home = InspectVolumeFiles(Run.Files().Home);
    J["home_volume"] = {{"path", Run.Files().HomePath},
                        {"size", Run.Files().Home.size()},
                        {"files", Home.Volumes[0].Files.size()},
                        {"free_bytes", Home.Volumes[0].FreeSize}};
    J["flash_image"] = Run.Files().HasFlash ? Json{{"path", Run.Files().FlashPath}, {"size", Run.Files().FlashFile.size()}} : Json();
    const Json Features = FeaturesJson(Run);
    size_t Enabled = 0;
    for (const auto &F : Features) Enabled += F["enabled"].get<bool>();
    J["regions"] = RegionsJson(S, true, false);
    J["features"] = {{"count", Features.size()}, {"enabled", Enabled}};
    J["dmi"] = DmiJson(S);
    J["patches"] = PatchesJson(ConfigData(Run.Files().Home));
    J["changes_saved"] = ChangesSaved(ConfigData(Run.Files().Home));
    J["swap_state"] = Run.Files().HasFlash ? Json(Run.Files().Swapped ? "on" : "off") : Json();
    return Outcome::Shows(J, InfoText);
  }

 private:
  static std::string InfoText(const Json &J) {
    const Json &HomeJ = J["home_volume"];
    std::string Out = "build id: " + J["build_id"].get<std::string>() + "\n";
    if (J["changes_saved"].get<size_t>() > 0) Out += "changes saved: " + J["changes_saved"].dump() + "\n";
    Out += "home volume: " + HomeJ["path"].get<std::string>() + " (" + std::to_string(HomeJ["size"].get<size_t>()) + " bytes, " +
           std::to_string(HomeJ["files"].get<size_t>()) + " files, " + std::to_string(HomeJ["free_bytes"].get<uint64_t>()) +
           " bytes free)\n";
    Out += "flash image: " + (!J["flash_image"].is_null() ? J["flash_image"]["path"].get<std::string>() + " (boot block swap " + J["swap_state"].get<std::string>() + ")" : std::string("none")) + "\n";
    Out += "regions:" + std::string(J["regions"].empty() ? " none\n" : "\n");
    for (const Json &R : J["regions"]) {
      Out += "  " + R["name"].get<std::string>() + ": " + Hex(R["base"].get<uint64_t>(), 8) + "-" +
             Hex(R["base"].get<uint64_t>() + R["size"].get<uint64_t>() - 1, 8) + " (" +
             SizeText(R["size"].get<int64_t>()) + "), ";
      if (R["used_bytes"].is_null()) {
        Out += "image unavailable: " + R["error"].get<std::string>() + "\n";
        continue;
      }
      const int64_t Free = R["free_bytes"].get<int64_t>();
      Out += "image " + SizeText(R["used_bytes"].get<int64_t>()) + ", " +
             (Free < 0 ? "overflows by " + std::to_string(-Free) + " bytes" : SizeText(Free) + " free") + "\n";
    }
    Out += "features: " + std::to_string(J["features"]["count"].get<size_t>()) + " (" + std::to_string(J["features"]["enabled"].get<size_t>()) + " enabled)\n";
    Out += "dmi:\n" + DmiText(J["dmi"]);
    Out += "patches:\n" + PatchesText(J["patches"]);
    return Out;
  }
};

class FeaturesVerb : public Verb {
 public:
  Outcome Run(const VerbInput &In) override { return Outcome::Shows(FeaturesJson(In.Board()), FeaturesText); }
};

class ResetVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_flag("--all", All_, "drop the whole configuration (feature states, customised content, variable patches)");
  }
  Outcome Run(const VerbInput &In) override {
    FW_CONFIG_PROTOCOL *C = In.Board().Driver().Config();
    const EFI_STATUS Status = All_ ? C->ResetConfiguration(C) : C->ResetFeatureStates(C);
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, All_ ? "cannot reset the configuration" : "cannot reset the feature states", Status);
    return Outcome::Says(All_ ? "configuration reset" : "feature states reset to their defaults");
  }

 private:
  bool All_ = false;
};

}  // namespace

std::unique_ptr<Verb> MakeInfoVerb() { return std::make_unique<InfoVerb>(); }
std::unique_ptr<Verb> MakeFeaturesVerb() { return std::make_unique<FeaturesVerb>(); }
std::unique_ptr<Verb> MakeEnableVerb() { return std::make_unique<SetEnabledVerb>(true); }
std::unique_ptr<Verb> MakeDisableVerb() { return std::make_unique<SetEnabledVerb>(false); }
std::unique_ptr<Verb> MakeResetVerb() { return std::make_unique<ResetVerb>(); }

}  // namespace fwcfg
