// Image inspection verbs: tree, check, extract. They read any firmware
// image (home volume, flash image, firmware file) without the driver.
#include "tools/fwcfg/ImageTree.h"
#include "tools/fwcfg/NamedFiles.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {
Json SectionJson(const SectionInfo &S);
void SectionText(const SectionInfo &S, int Depth, int Levels, std::string &Out);
bool FindInSections(const std::vector<SectionInfo> &Sections, const EFI_GUID &Name, int SectionType, Bytes *Out);
bool FirstSection(const std::vector<SectionInfo> &Sections, int Type, Bytes *Out);
int SectionTypeCode(const std::string &Text);
}  // namespace

Json VolumeJson(const VolumeInfo &V) {
  Json J;
  J["offset"] = V.Offset;
  J["length"] = V.Length;
  J["file_system"] = FileSystemName(V.FileSystem);
  J["file_system_guid"] = GuidText(V.FileSystem);
  J["packed"] = V.Packed;
  J["erase_polarity"] = V.Polarity;
  J["revision"] = V.Revision;
  J["free_offset"] = V.FreeOffset;
  J["free_bytes"] = V.FreeSize;
  Json Files = Json::array();
  for (const FileInfo &F : V.Files) {
    Json FJ;
    FJ["guid"] = GuidText(F.Name);
    FJ["name"] = F.UiName;
    FJ["type"] = FileTypeName(F.Type);
    FJ["type_code"] = F.Type;
    FJ["offset"] = F.Offset;
    FJ["size"] = F.Size;
    FJ["valid"] = F.Valid;
    FJ["extended_header"] = F.ExtendedHeader;
    Json Sections = Json::array();
    for (const SectionInfo &S : F.Sections) Sections.push_back(SectionJson(S));
    FJ["sections"] = Sections;
    Files.push_back(FJ);
  }
  J["files"] = Files;
  return J;
}

namespace {
Json SectionJson(const SectionInfo &S) {
  Json J;
  J["type"] = SectionTypeName(S.Type);
  J["type_code"] = S.Type;
  J["offset"] = S.Offset;
  J["size"] = S.Size;
  if (!S.Detail.empty()) J["detail"] = S.Detail;
  Json Children = Json::array();
  for (const SectionInfo &C : S.Children) Children.push_back(SectionJson(C));
  if (!Children.empty()) J["sections"] = Children;
  Json Volumes = Json::array();
  for (const VolumeInfo &V : S.Volumes) Volumes.push_back(VolumeJson(V));
  if (!Volumes.empty()) J["volumes"] = Volumes;
  return J;
}
}  // namespace

void VolumeText(const VolumeInfo &V, int Depth, std::string &Out) { VolumeText(V, Depth, kAllLevels, Out); }

void VolumeText(const VolumeInfo &V, int Depth, int Levels, std::string &Out) {
  const std::string Pad(2 * Depth, ' ');
  Out += Pad + "volume " + FileSystemName(V.FileSystem) + " at " + Hex(V.Offset) + " length " + Hex(V.Length) +
         (V.Packed ? " (packed)" : "") + ", free " + Hex(V.FreeSize) + " at " + Hex(V.FreeOffset) + "\n";
  for (const FileInfo &F : V.Files) {
    Out += Pad + "  file " + GuidText(F.Name) + " " + FileTypeName(F.Type) + " at " + Hex(F.Offset) + " size " +
           Hex(F.Size) + (F.UiName.empty() ? "" : " \"" + F.UiName + "\"") + (F.Valid ? "" : " (not valid)") +
           (F.ExtendedHeader ? " (holds the volume's extended header)" : "") + "\n";
    if (Levels > 1)
      for (const SectionInfo &S : F.Sections) SectionText(S, Depth + 2, Levels - 1, Out);
  }
}

namespace {
void SectionText(const SectionInfo &S, int Depth, int Levels, std::string &Out) {
  const std::string Pad(2 * Depth, ' ');
  Out += Pad + "section " + SectionTypeName(S.Type) + " at " + Hex(S.Offset) + " size " + Hex(S.Size) +
         (S.Detail.empty() ? "" : " " + S.Detail) + "\n";
  for (const SectionInfo &C : S.Children) SectionText(C, Depth + 1, Levels, Out);
  for (const VolumeInfo &V : S.Volumes) VolumeText(V, Depth + 1, Levels, Out);
}
}  // namespace

namespace {
bool FindInSections(const std::vector<SectionInfo> &Sections, const EFI_GUID &Name, int SectionType, Bytes *Out) {
  for (const SectionInfo &S : Sections) {
    if (FindInSections(S.Children, Name, SectionType, Out)) return true;
    if (FindIn(S.Volumes, Name, SectionType, Out)) return true;
  }
  return false;
}
}  // namespace

namespace {
bool FirstSection(const std::vector<SectionInfo> &Sections, int Type, Bytes *Out) {
  for (const SectionInfo &S : Sections) {
    if (S.Type == Type) {
      *Out = S.Body;
      return true;
    }
    if (FirstSection(S.Children, Type, Out)) return true;
  }
  return false;
}
}  // namespace

bool FindIn(const std::vector<VolumeInfo> &Volumes, const EFI_GUID &Name, int SectionType, Bytes *Out) {
  for (const VolumeInfo &V : Volumes)
    for (const FileInfo &F : V.Files) {
      if (F.Valid && SameGuid(F.Name, Name)) {
        if (SectionType < 0) {
          *Out = F.Data;
          return true;
        }
        if (FirstSection(F.Sections, SectionType, Out)) return true;
      }
      if (FindInSections(F.Sections, Name, SectionType, Out)) return true;
    }
  return false;
}

namespace {
int SectionTypeCode(const std::string &Text) {
  for (int T = 0; T < 256; T++)
    if (SectionTypeName((uint8_t)T) == Text) return T;
  char *End = nullptr;
  const long N = std::strtol(Text.c_str(), &End, 0);
  if (Text.empty() || *End != 0 || N < 0 || N > 255) Fail(kExitUsage, "--section: unknown section type \"" + Text + "\"");
  return (int)N;
}

class TreeVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("image", Path_, "image file (default: the board's home volume)");
    Command.add_option("--depth", Levels_, "levels of volumes to show in the text form (1: the top volumes and their files)")
        ->check(CLI::Validator(
            [](std::string &Text) -> std::string {
              char *End = nullptr;
              const long N = std::strtol(Text.c_str(), &End, 10);
              if (Text.empty() || *End != 0 || N < 1) return "needs a whole number of levels, 1 or more; got \"" + Text + "\"";
              return "";
            },
            "LEVELS"));
  }
  Outcome Run(const VerbInput &In) override {
    const BoardOptions &Board = In.Ctx.Board;
    const std::string Path = !Path_.empty()        ? Path_
                             : !Board.Home.empty() ? Board.Home
                                                   : (Board.Dir.empty() ? std::string(".") : Board.Dir) + "/home.fv";
    // An image named on the command line may be a flash chip's block
    // device; the board's home volume is a board file.
    const Bytes Data = Path_.empty() ? ReadNamedInput(Path, "home volume", InputKind::BoardFile)
                                     : ReadNamedInput(Path, "image", InputKind::FileOrBlockDevice);
    auto Info = std::make_shared<ImageInfo>(InspectImageLayout(Data));
    if (Info->Volumes.empty()) {
      std::string Message = Path + ": no firmware volume could be read:";
      for (const std::string &F : Info->Faults) Message += "\n  " + F;
      Fail(kExitInput, Message);
    }
    return Outcome::Shows(std::make_shared<TreeResult>(Path, Info, Levels_));
  }

 private:
  class TreeResult : public Result {
   public:
    TreeResult(std::string Path, std::shared_ptr<const ImageInfo> Info, int Levels)
        : Path_(std::move(Path)), Info_(std::move(Info)), Levels_(Levels) {}
    Json ToJson() const override {
      Json J;
      J["path"] = Path_;
      J["size"] = Info_->Size;
      Json Volumes = Json::array();
      for (const VolumeInfo &V : Info_->Volumes) Volumes.push_back(VolumeJson(V));
      J["volumes"] = Volumes;
      J["faults"] = Info_->Faults;
      return J;
    }
    std::string ToText() const override {
      std::string Out = Path_ + ": " + Hex(Info_->Size) + " bytes\n";
      for (const VolumeInfo &V : Info_->Volumes) VolumeText(V, 0, Levels_, Out);
      for (const std::string &F : Info_->Faults) Out += "fault: " + F + "\n";
      return Out;
    }

   private:
    std::string Path_;
    std::shared_ptr<const ImageInfo> Info_;
    int Levels_;
  };

  std::string Path_;
  int Levels_ = kAllLevels;
};

// "1 file", "2 files".
std::string Counted(size_t Count, const std::string &Noun) {
  return std::to_string(Count) + " " + Noun + (Count == 1 ? "" : "s");
}

class CheckVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("image", Path_, "image file")->required();
    Command.add_flag("--volume", Single_, "the file must be exactly one volume (as a home volume is)");
  }
  Outcome Run(const VerbInput &In) override {
    const Bytes Data = ReadNamedInput(Path_, "image", InputKind::FileOrBlockDevice);
    const ImageInfo Info = Single_ ? InspectSingleVolumeLayout(Data) : InspectImageLayout(Data);
    size_t Files = 0;
    for (const VolumeInfo &V : Info.Volumes) Files += V.Files.size();
    const Json J{{"path", Path_}, {"volumes", Info.Volumes.size()}, {"files", Files}, {"faults", Info.Faults}, {"ok", Info.Faults.empty()}};
    Outcome O = Outcome::Shows(J, [](const Json &R) {
      std::string Out;
      for (const auto &F : R["faults"]) Out += F.get<std::string>() + "\n";
      const size_t Faults = R["faults"].size();
      Out += R["path"].get<std::string>() + ": " + Counted(R["volumes"].get<size_t>(), "volume") + ", " +
             Counted(R["files"].get<size_t>(), "file") + ", " +
             (Faults == 0 ? std::string("no faults") : Counted(Faults, "fault")) + "\n";
      return Out;
    });
    // The faults themselves are the result above; the message only sums up.
    if (!Info.Faults.empty()) O.Failure = ToolError(kExitInput, Path_ + " is malformed: " + Counted(Info.Faults.size(), "fault"));
    return O;
  }

 private:
  std::string Path_;
  bool Single_ = false;
};

class ExtractVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("image", Path_, "image file")->required();
    Command.add_option("guid", Guid_, "file name GUID")->required();
    Command.add_option("-o,--output", Out_, "output file; - for standard output (./- names a file called -)")
        ->required()
        ->check(NonEmptyName());
    Command.add_option("--section", Section_, "section type (name such as RAW, PE32, or number): its contents instead of the whole file");
  }
  Outcome Run(const VerbInput &In) override {
    EFI_GUID G;
    if (!ParseGuidText(Guid_, &G)) Fail(kExitUsage, "guid: not a GUID: \"" + Guid_ + "\"");
    const int Type = Section_.empty() ? -1 : SectionTypeCode(Section_);
    const bool ToStdout = Out_ == "-";
    if (ToStdout && In.Json()) Fail(kExitUsage, "-o - writes the bytes to standard output, where --json writes its result");
    if (!ToStdout) CheckOutputPath(In.Ctx.Board, Out_);
    const ImageInfo Info = InspectImage(ReadNamedInput(Path_, "image", InputKind::FileOrBlockDevice));
    Bytes Data;
    if (!FindIn(Info.Volumes, G, Type, &Data))
      Fail(kExitInput, Path_ + ": no valid file " + Guid_ + (Type >= 0 ? " with a " + SectionTypeName((uint8_t)Type) + " section" : ""));
    if (ToStdout) {
      Emit(std::string(Data.begin(), Data.end()));
      return Outcome{};
    }
    WriteNamedOutput(In.Ctx.Board, Out_, Data);
    return Outcome::Says("wrote " + std::to_string(Data.size()) + " bytes to " + Out_);
  }

 private:
  std::string Path_, Guid_, Out_, Section_;
};

}  // namespace

std::unique_ptr<Verb> MakeTreeVerb() { return std::make_unique<TreeVerb>(); }
std::unique_ptr<Verb> MakeCheckVerb() { return std::make_unique<CheckVerb>(); }
std::unique_ptr<Verb> MakeExtractVerb() { return std::make_unique<ExtractVerb>(); }

}  // namespace fwcfg
