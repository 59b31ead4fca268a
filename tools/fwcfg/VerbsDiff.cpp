// diff: what differs between two boards (features, badges, DMI values,
// recorded patches, region images) or between two firmware images of one
// kind (volumes and files added, removed and changed, nested and packed
// volumes followed, free space). Offsets alone are no change. Exit code 0
// when equal and 1 when they differ, as diff(1) has it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tools/fwcfg/ImageConvert.h"
#include "tools/fwcfg/ImageInspect.h"
#include "tools/fwcfg/NamedFiles.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

constexpr int kExitDiffer = 1;

Json Pair(const Json &A, const Json &B) { return Json{{"a", A}, {"b", B}}; }

std::string ValueText(const Json &V) {
  if (V.is_null()) return "-";
  if (V.is_string()) return "\"" + V.get<std::string>() + "\"";
  return V.dump();
}

// ---- Images ------------------------------------------------------------------

// What kind of firmware file an image is; two images compare only when of one kind.
std::string ImageKind(const Bytes &D) {
  // Offsets come from the image (up to 0xFFFFFFFF), so the bound is taken
  // from the size, where nothing can wrap.
  auto Fvh = [&](uint64_t At) { return D.size() >= 44 && At <= D.size() - 44 && std::memcmp(D.data() + At + 40, "_FVH", 4) == 0; };
  if (Fvh(0)) {
    uint64_t Length = 0;
    for (size_t At = 56; At + 8 <= D.size(); At += 8) {
      const uint32_t Blocks = Le32(D.data() + At), Size = Le32(D.data() + At + 4);
      if (Blocks == 0 && Size == 0) break;
      Length += (uint64_t)Blocks * Size;
    }
    return Length == D.size() ? "volume" : "firmware image";
  }
  if (D.size() >= 28) {
    const uint32_t HeaderSize = Le32(D.data() + 16);
    if (HeaderSize >= 28 && Fvh(HeaderSize)) return "capsule";
  }
  return "firmware image";
}

// The files of a volume that count: pad files are layout, not content.
std::vector<std::pair<std::string, const FileInfo *>> KeyedFiles(const VolumeInfo &V) {
  std::vector<std::pair<std::string, const FileInfo *>> Out;
  std::map<std::string, int> Seen;
  for (const FileInfo &F : V.Files) {
    if (F.Type == 0xF0 || !F.Valid) continue;
    const std::string Guid = GuidText(F.Name);
    const int N = Seen[Guid]++;
    Out.push_back({N == 0 ? Guid : Guid + "#" + std::to_string(N + 1), &F});
  }
  return Out;
}

std::string SectionName(const std::vector<SectionInfo> &List, size_t I, const std::string &Prefix) {
  size_t Same = 0;
  for (const SectionInfo &S : List) Same += S.Type == List[I].Type;
  return Prefix + SectionTypeName(List[I].Type) + (Same > 1 ? " #" + std::to_string(I + 1) : "");
}

// Names the sections whose contents differ. Encapsulations are compared by
// what they hold, volume image sections by the volume diff.
void SectionDiffs(const std::vector<SectionInfo> &A, const std::vector<SectionInfo> &B, const std::string &Prefix,
                  Json &Out) {
  if (A.size() != B.size())
    Out.push_back(Prefix + "section count " + std::to_string(A.size()) + " -> " + std::to_string(B.size()));
  for (size_t I = 0; I < std::min(A.size(), B.size()); I++) {
    const SectionInfo &SA = A[I], &SB = B[I];
    const std::string Name = SectionName(A, I, Prefix);
    if (SA.Type != SB.Type) {
      Out.push_back(Name + " -> " + SectionTypeName(SB.Type));
    } else if (!SA.Children.empty() || !SB.Children.empty()) {
      if (SA.Detail != SB.Detail) Out.push_back(Name);
      SectionDiffs(SA.Children, SB.Children, Name + "/", Out);
    } else if (!SA.Volumes.empty() || !SB.Volumes.empty()) {
      if (SA.Volumes.size() != SB.Volumes.size()) Out.push_back(Name);
    } else if (SA.Body != SB.Body) {
      Out.push_back(Name);
    }
  }
}

void NestedVolumes(const std::vector<SectionInfo> &Sections, std::vector<const VolumeInfo *> &Out) {
  for (const SectionInfo &S : Sections) {
    for (const VolumeInfo &V : S.Volumes) Out.push_back(&V);
    NestedVolumes(S.Children, Out);
  }
}

Json FileSummary(const FileInfo &F) {
  return Json{{"guid", GuidText(F.Name)}, {"name", F.UiName}, {"type", FileTypeName(F.Type)}, {"size", F.Size}};
}

size_t CountFiles(const VolumeInfo &V) { return KeyedFiles(V).size(); }

void DiffVolumes(const VolumeInfo *A, const VolumeInfo *B, const std::string &Path, Json &Volumes);

void DiffFiles(const VolumeInfo &A, const VolumeInfo &B, const std::string &Path, Json &Files, Json &Volumes) {
  const auto FA = KeyedFiles(A), FB = KeyedFiles(B);
  std::map<std::string, const FileInfo *> InB(FB.begin(), FB.end()), InA(FA.begin(), FA.end());
  for (const auto &[Key, F] : FA) {
    auto It = InB.find(Key);
    if (It == InB.end()) {
      Json J = FileSummary(*F);
      J["change"] = "removed";
      Files.push_back(J);
      continue;
    }
    const FileInfo &G = *It->second;
    Json Differs = Json::array(), Sections = Json::array();
    if (F->Type != G.Type) Differs.push_back("type");
    if (F->UiName != G.UiName) Differs.push_back("name");
    if (F->Size != G.Size) Differs.push_back("size");
    SectionDiffs(F->Sections, G.Sections, "", Sections);
    if (!Sections.empty()) Differs.push_back("sections");
    if (F->Sections.empty() && G.Sections.empty() && F->Data.size() >= F->HeaderSize && G.Data.size() >= G.HeaderSize &&
        !std::equal(F->Data.begin() + F->HeaderSize, F->Data.end(), G.Data.begin() + G.HeaderSize, G.Data.end()))
      Differs.push_back("data");
    if (!Differs.empty()) {
      Json J = FileSummary(G);
      J["change"] = "changed";
      J["differs"] = Differs;
      if (F->Size != G.Size) J["size"] = Pair(F->Size, G.Size);
      if (F->Type != G.Type) J["type"] = Pair(FileTypeName(F->Type), FileTypeName(G.Type));
      if (F->UiName != G.UiName) J["name"] = Pair(F->UiName, G.UiName);
      J["sections"] = Sections;
      Files.push_back(J);
    }
    std::vector<const VolumeInfo *> NA, NB;
    NestedVolumes(F->Sections, NA);
    NestedVolumes(G.Sections, NB);
    for (size_t I = 0; I < std::max(NA.size(), NB.size()); I++)
      DiffVolumes(I < NA.size() ? NA[I] : nullptr, I < NB.size() ? NB[I] : nullptr,
                  Path + " / file " + Key + " / volume " + std::to_string(I + 1), Volumes);
  }
  for (const auto &[Key, F] : FB)
    if (!InA.count(Key)) {
      Json J = FileSummary(*F);
      J["change"] = "added";
      Files.push_back(J);
    }
}

void DiffVolumes(const VolumeInfo *A, const VolumeInfo *B, const std::string &Path, Json &Volumes) {
  Json J;
  J["volume"] = Path;
  const VolumeInfo &Some = A ? *A : *B;
  J["file_system"] = FileSystemName(Some.FileSystem);
  if (!A || !B) {
    J["change"] = A ? "removed" : "added";
    J["length"] = Some.Length;
    J["files"] = CountFiles(Some);
    Volumes.push_back(J);
    return;
  }
  J["change"] = "changed";
  bool Changed = false;
  if (!SameGuid(A->FileSystem, B->FileSystem)) {
    J["file_system"] = Pair(FileSystemName(A->FileSystem), FileSystemName(B->FileSystem));
    Changed = true;
  }
  if (A->Length != B->Length) {
    J["length"] = Pair(A->Length, B->Length);
    Changed = true;
  }
  if (A->FreeSize != B->FreeSize) {
    J["free_bytes"] = Pair(A->FreeSize, B->FreeSize);
    Changed = true;
  }
  Json Files = Json::array();
  const size_t Slot = Volumes.size();
  Volumes.push_back(Json());  // keeps a volume ahead of the volumes nested in it
  DiffFiles(*A, *B, Path, Files, Volumes);
  if (!Files.empty()) {
    J["files"] = Files;
    Changed = true;
  }
  if (Changed) Volumes[Slot] = J;
  else Volumes.erase(Volumes.begin() + (long)Slot);
}

Json DiffImages(const std::string &PathA, const std::string &PathB) {
  const Bytes DA = ReadNamedInput(PathA, "image", InputKind::FileOrBlockDevice),
              DB = ReadNamedInput(PathB, "image", InputKind::FileOrBlockDevice);
  const std::string KA = ImageKind(DA), KB = ImageKind(DB);
  if (KA != KB)
    Fail(kExitUsage, PathA + " is a " + KA + " and " + PathB + " a " + KB + "; diff compares two boards or two images of one kind");
  const ImageInfo IA = InspectImage(DA), IB = InspectImage(DB);
  for (const auto &[Path, Info] : {std::pair{&PathA, &IA}, std::pair{&PathB, &IB}})
    if (Info->Volumes.empty())
      Fail(kExitInput, *Path + ": no firmware volume could be read" + (Info->Faults.empty() ? "" : ": " + Info->Faults[0]));
  Json J;
  J["kind"] = KA;
  J["a"] = PathA;
  J["b"] = PathB;
  Json Volumes = Json::array();
  for (size_t I = 0; I < std::max(IA.Volumes.size(), IB.Volumes.size()); I++)
    DiffVolumes(I < IA.Volumes.size() ? &IA.Volumes[I] : nullptr, I < IB.Volumes.size() ? &IB.Volumes[I] : nullptr,
                "volume " + std::to_string(I + 1), Volumes);
  J["equal"] = Volumes.empty() && DA.size() == DB.size();
  J["size"] = Pair(DA.size(), DB.size());
  J["volumes"] = Volumes;
  return J;
}

std::string FileLine(const Json &F) {
  std::string Name = F["name"].is_string() ? F["name"].get<std::string>() : F["name"]["b"].get<std::string>();
  std::string Type = F["type"].is_string() ? F["type"].get<std::string>() : F["type"]["b"].get<std::string>();
  return "file " + F["guid"].get<std::string>() + " " + Type + (Name.empty() ? "" : " \"" + Name + "\"");
}

std::string ImagesText(const Json &J) {
  std::string Out = "--- " + J["a"].get<std::string>() + "\n+++ " + J["b"].get<std::string>() + "\n";
  if (J["size"]["a"] != J["size"]["b"])
    Out += "! size " + Hex(J["size"]["a"].get<uint64_t>()) + " -> " + Hex(J["size"]["b"].get<uint64_t>()) + " bytes\n";
  for (const Json &V : J["volumes"]) {
    const std::string Fs = V["file_system"].is_string() ? V["file_system"].get<std::string>()
                                                         : V["file_system"]["a"].get<std::string>() + " -> " +
                                                               V["file_system"]["b"].get<std::string>();
    const std::string Change = V["change"];
    if (Change != "changed") {
      Out += std::string(Change == "added" ? "+" : "-") + " " + V["volume"].get<std::string>() + " (" + Fs + ", length " +
             Hex(V["length"].get<uint64_t>()) + ", " + std::to_string(V["files"].get<size_t>()) + " files)\n";
      continue;
    }
    Out += "@@ " + V["volume"].get<std::string>() + " (" + Fs + ")\n";
    if (V.contains("length"))
      Out += "! length " + Hex(V["length"]["a"].get<uint64_t>()) + " -> " + Hex(V["length"]["b"].get<uint64_t>()) + "\n";
    if (V.contains("free_bytes"))
      Out += "! free space " + Hex(V["free_bytes"]["a"].get<uint64_t>()) + " -> " + Hex(V["free_bytes"]["b"].get<uint64_t>()) + " bytes\n";
    if (!V.contains("files")) continue;
    for (const Json &F : V["files"]) {
      const std::string C = F["change"];
      if (C == "added" || C == "removed") {
        Out += std::string(C == "added" ? "+ " : "- ") + FileLine(F) + " size " + Hex(F["size"].get<uint64_t>()) + "\n";
        continue;
      }
      std::string What;
      auto Add = [&](const std::string &Text) { What += (What.empty() ? "" : "; ") + Text; };
      if (F["size"].is_object()) Add("size " + Hex(F["size"]["a"].get<uint64_t>()) + " -> " + Hex(F["size"]["b"].get<uint64_t>()));
      if (F["type"].is_object()) Add("type " + F["type"]["a"].get<std::string>() + " -> " + F["type"]["b"].get<std::string>());
      if (F["name"].is_object()) Add("name \"" + F["name"]["a"].get<std::string>() + "\" -> \"" + F["name"]["b"].get<std::string>() + "\"");
      std::string Sections;
      for (const Json &S : F["sections"]) Sections += (Sections.empty() ? "" : ", ") + S.get<std::string>();
      if (!Sections.empty()) Add("sections differ: " + Sections);
      for (const Json &D : F["differs"])
        if (D == "data") Add("data differs");
      Out += "! " + FileLine(F) + ": " + What + "\n";
    }
  }
  return Out;
}

// ---- Boards ------------------------------------------------------------------

struct BadgeFacts {
  Json Info;
  bool HasPixels = false;
  Rgb Pixels;
};

struct BoardFacts {
  Json Features = Json::object();  // name -> {enabled, customized}
  std::map<std::string, BadgeFacts> Badges;
  Json Dmi, Patches, Regions = Json::object();
};

BoardFacts ReadBoard(const std::string &Dir) {
  Context C;
  C.Board.Dir = Dir;
  BoardRun Run(C);
  Session &S = Run.Driver();
  BoardFacts Out;
  for (const Json &F : FeaturesJson(Run))
    Out.Features[F["name"].get<std::string>()] = Json{{"enabled", F["enabled"]}, {"customized", F["customized"]}};
  for (const SessionFeature &F : S.Features()) {
    if (F.Badge == nullptr) continue;
    BadgeFacts B;
    B.Info = BadgeJson(S, F, Run.Files().Home);
    Bytes Data;
    if (BadgeImage(S, F, Run.Files().Home, &Data)) {
      try {
        B.Pixels = DecodeImage(Data, "badge " + F.Name);
        B.HasPixels = true;
      } catch (const ToolError &) {
      }
    }
    Out.Badges[F.Name] = std::move(B);
  }
  Out.Dmi = DmiJson(S);
  Out.Patches = PatchesJson(ConfigData(Run.Files().Home));
  for (const Json &R : RegionsJson(S, true, false))
    Out.Regions[R["name"].get<std::string>()] = Json{{"used_bytes", R["used_bytes"]}, {"free_bytes", R["free_bytes"]}};
  return Out;
}

Json DiffBoards(const std::string &A, const std::string &B) {
  const BoardFacts FA = ReadBoard(A), FB = ReadBoard(B);
  Json J;
  J["kind"] = "boards";
  J["a"] = A;
  J["b"] = B;
  Json Features = Json::array();
  for (const auto &[Name, VA] : FA.Features.items()) {
    const Json VB = FB.Features.contains(Name) ? FB.Features[Name] : Json();
    if (VA == VB) continue;
    Json F{{"name", Name}};
    if (VB.is_null()) F["change"] = "removed";
    else {
      F["change"] = "changed";
      for (const char *Key : {"enabled", "customized"})
        if (VA[Key] != VB[Key]) F[Key] = Pair(VA[Key], VB[Key]);
    }
    Features.push_back(F);
  }
  for (const auto &[Name, VB] : FB.Features.items())
    if (!FA.Features.contains(Name)) Features.push_back(Json{{"name", Name}, {"change", "added"}});
  J["features"] = Features;

  Json Badges = Json::array();
  for (const auto &[Name, BA] : FA.Badges) {
    auto It = FB.Badges.find(Name);
    if (It == FB.Badges.end()) continue;  // the feature list names it
    const BadgeFacts &BB = It->second;
    Json D{{"feature", Name}};
    bool Differs = false;
    for (const char *Key : {"customized", "format", "image", "width", "height", "color", "value", "flag"})
      if (BA.Info[Key] != BB.Info[Key]) {
        D[Key] = Pair(BA.Info[Key], BB.Info[Key]);
        Differs = true;
      }
    if (D.contains("width") || D.contains("height"))
      for (const char *Key : {"width", "height"}) D[Key] = Pair(BA.Info[Key], BB.Info[Key]);
    const bool PixelsDiffer = BA.HasPixels != BB.HasPixels ||
                              (BA.HasPixels && (BA.Pixels.Width != BB.Pixels.Width || BA.Pixels.Height != BB.Pixels.Height ||
                                                BA.Pixels.Pixels != BB.Pixels.Pixels));
    D["pixels_differ"] = PixelsDiffer;
    if (Differs || PixelsDiffer) Badges.push_back(D);
  }
  J["badges"] = Badges;

  Json Dmi = Json::array();
  for (const auto &[Key, VA] : FA.Dmi.items())
    if (VA != FB.Dmi[Key]) Dmi.push_back(Json{{"field", Key}, {"a", VA}, {"b", FB.Dmi[Key]}});
  J["dmi"] = Dmi;

  // Patches are a list in recording order: the common beginning is the
  // same, the rest of each side was recorded on that side only.
  size_t Common = 0;
  while (Common < FA.Patches.size() && Common < FB.Patches.size() && FA.Patches[Common] == FB.Patches[Common]) Common++;
  Json Removed = Json::array(), Added = Json::array();
  for (size_t I = Common; I < FA.Patches.size(); I++) Removed.push_back(FA.Patches[I]);
  for (size_t I = Common; I < FB.Patches.size(); I++) Added.push_back(FB.Patches[I]);
  J["patches"] = Json{{"added", Added}, {"removed", Removed}};

  Json Regions = Json::array();
  for (const auto &[Name, RA] : FA.Regions.items()) {
    const Json RB = FB.Regions.contains(Name) ? FB.Regions[Name] : Json();
    if (RA == RB) continue;
    Json R{{"name", Name}};
    if (RB.is_null()) R["change"] = "removed";
    else {
      R["change"] = "changed";
      R["used_bytes"] = Pair(RA["used_bytes"], RB["used_bytes"]);
      R["free_bytes"] = Pair(RA["free_bytes"], RB["free_bytes"]);
    }
    Regions.push_back(R);
  }
  for (const auto &[Name, RB] : FB.Regions.items())
    if (!FA.Regions.contains(Name)) Regions.push_back(Json{{"name", Name}, {"change", "added"}});
  J["regions"] = Regions;
  J["equal"] = Features.empty() && Badges.empty() && Dmi.empty() && Added.empty() && Removed.empty() && Regions.empty();
  return J;
}

std::string YesNo(const Json &V) { return V.is_boolean() ? (V.get<bool>() ? "yes" : "no") : ValueText(V); }

std::string PatchLine(const Json &P) {
  return "patch " + P["name"].get<std::string>() + " " + P["guid"].get<std::string>() + " length " +
         std::to_string(P["length"].get<uint32_t>()) + " value " + P["value"].get<std::string>();
}

std::string BoardsText(const Json &J) {
  std::string Out = "--- " + J["a"].get<std::string>() + "\n+++ " + J["b"].get<std::string>() + "\n";
  for (const Json &F : J["features"]) {
    const std::string Name = "feature \"" + F["name"].get<std::string>() + "\"";
    if (F["change"] != "changed") {
      Out += std::string(F["change"] == "added" ? "+ " : "- ") + Name + "\n";
      continue;
    }
    std::string What;
    if (F.contains("enabled"))
      What += std::string(F["enabled"]["a"].get<bool>() ? "enabled" : "disabled") + " -> " +
              (F["enabled"]["b"].get<bool>() ? "enabled" : "disabled");
    if (F.contains("customized"))
      What += (What.empty() ? "" : "; ") + std::string("customised ") + YesNo(F["customized"]["a"]) + " -> " +
              YesNo(F["customized"]["b"]);
    Out += "! " + Name + ": " + What + "\n";
  }
  for (const Json &B : J["badges"]) {
    std::string What;
    auto Add = [&](const std::string &T) { What += (What.empty() ? "" : "; ") + T; };
    if (B.contains("image")) Add("image " + ValueText(B["image"]["a"]) + " -> " + ValueText(B["image"]["b"]));
    if (B.contains("format")) Add("format " + ValueText(B["format"]["a"]) + " -> " + ValueText(B["format"]["b"]));
    if (B.contains("width"))
      Add("size " + ValueText(B["width"]["a"]) + "x" + ValueText(B["height"]["a"]) + " -> " + ValueText(B["width"]["b"]) + "x" +
          ValueText(B["height"]["b"]));
    for (const char *Key : {"color", "value", "flag"})
      if (B.contains(Key)) Add(std::string(Key == std::string("color") ? "colour" : Key) + " " + ValueText(B[Key]["a"]) + " -> " + ValueText(B[Key]["b"]));
    if (B.contains("customized")) Add("customised " + YesNo(B["customized"]["a"]) + " -> " + YesNo(B["customized"]["b"]));
    if (B["pixels_differ"].get<bool>()) Add("pixels differ");
    Out += "! badge \"" + B["feature"].get<std::string>() + "\": " + What + "\n";
  }
  for (const Json &D : J["dmi"])
    Out += "! dmi " + D["field"].get<std::string>() + ": " + (D["a"].is_null() ? std::string("(blank)") : ValueText(D["a"])) +
           " -> " + (D["b"].is_null() ? std::string("(blank)") : ValueText(D["b"])) + "\n";
  for (const Json &P : J["patches"]["removed"]) Out += "- " + PatchLine(P) + "\n";
  for (const Json &P : J["patches"]["added"]) Out += "+ " + PatchLine(P) + "\n";
  for (const Json &R : J["regions"]) {
    const std::string Name = "region \"" + R["name"].get<std::string>() + "\"";
    if (R["change"] != "changed") {
      Out += std::string(R["change"] == "added" ? "+ " : "- ") + Name + "\n";
      continue;
    }
    auto Size = [](const Json &V) { return V.is_null() ? std::string("unavailable") : std::to_string(V.get<int64_t>()) + " bytes"; };
    Out += "! " + Name + ": image " + Size(R["used_bytes"]["a"]) + " -> " + Size(R["used_bytes"]["b"]) + "; free " +
           Size(R["free_bytes"]["a"]) + " -> " + Size(R["free_bytes"]["b"]) + "\n";
  }
  return Out;
}

class DiffVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("a", A_, "board folder or image file")->required();
    Command.add_option("b", B_, "board folder or image file")->required();
  }
  Outcome Run(const VerbInput &) override {
    const std::string &A = A_, &B = B_;
    struct stat SA, SB;
    if (stat(A.c_str(), &SA) != 0) Fail(kExitInput, A + ": " + std::strerror(errno));
    if (stat(B.c_str(), &SB) != 0) Fail(kExitInput, B + ": " + std::strerror(errno));
    if (S_ISDIR(SA.st_mode) != S_ISDIR(SB.st_mode))
      Fail(kExitUsage, (S_ISDIR(SA.st_mode) ? A : B) + " is a board folder and " + (S_ISDIR(SA.st_mode) ? B : A) +
                           " a file; diff compares two boards or two images of one kind");
    const Json J = S_ISDIR(SA.st_mode) ? DiffBoards(A, B) : DiffImages(A, B);
    const bool Equal = J["equal"].get<bool>();
    // Equal: no text; different: the summary, and exit code 1 (no message).
    Outcome O = Outcome::Shows(J, [](const Json &D) {
      if (D["equal"].get<bool>()) return std::string();
      return D["kind"] == "boards" ? BoardsText(D) : ImagesText(D);
    });
    if (!Equal) O.Failure = ToolError(kExitDiffer, "");
    return O;
  }

 private:
  std::string A_, B_;
};

}  // namespace

std::unique_ptr<Verb> MakeDiffVerb() { return std::make_unique<DiffVerb>(); }

}  // namespace fwcfg
