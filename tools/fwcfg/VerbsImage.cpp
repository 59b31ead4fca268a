// Image inspection verbs: tree, check, extract. They read any firmware
// image (home volume, flash image, firmware file) without the driver.
#include "tools/fwcfg/ImageTree.h"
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

}  // namespace

void AddImageVerbs(CLI::App &App, Context &Ctx) {
  static std::string TreePath;
  static int Levels = kAllLevels;
  CLI::App *Tree = App.add_subcommand("tree", "the volume tree of any firmware image: volumes, files, sections, free space");
  Tree->add_option("image", TreePath, "image file (default: the board's home volume)");
  Tree->add_option("--depth", Levels, "levels of volumes to show in the text form (1: the top volumes and their files)")
      ->check(CLI::Validator(
          [](std::string &Text) -> std::string {
            char *End = nullptr;
            const long N = std::strtol(Text.c_str(), &End, 10);
            if (Text.empty() || *End != 0 || N < 1) return "needs a whole number of levels, 1 or more; got \"" + Text + "\"";
            return "";
          },
          "LEVELS"));
  Tree->callback([&Ctx] {
    Ctx.Action = [&Ctx] {
      const std::string Path = TreePath.empty() ? (Ctx.Board.Home.empty() ? (Ctx.Board.Dir.empty() ? std::string(".") : Ctx.Board.Dir) + "/home.fv" : Ctx.Board.Home) : TreePath;
      const ImageInfo Info = InspectImage(ReadInputFile(Path, "image"));
      if (Info.Volumes.empty()) {
        std::string Message = Path + ": no firmware volume could be read:";
        for (const std::string &F : Info.Faults) Message += "\n  " + F;
        Fail(kExitInput, Message);
      }
      if (Ctx.Json) {
        Json J;
        J["path"] = Path;
        J["size"] = Info.Size;
        Json Volumes = Json::array();
        for (const VolumeInfo &V : Info.Volumes) Volumes.push_back(VolumeJson(V));
        J["volumes"] = Volumes;
        J["faults"] = Info.Faults;
        return EmitJson(J);
      }
      std::string Out = Path + ": " + Hex(Info.Size) + " bytes\n";
      for (const VolumeInfo &V : Info.Volumes) VolumeText(V, 0, Levels, Out);
      for (const std::string &F : Info.Faults) Out += "fault: " + F + "\n";
      Emit(Out);
    };
  });

  static std::string CheckPath;
  static bool Single = false;
  CLI::App *Check = App.add_subcommand("check", "validate an image: signatures, header and file checksums, block map, tails, free space");
  Check->add_option("image", CheckPath, "image file")->required();
  Check->add_flag("--volume", Single, "the file must be exactly one volume (as a home volume is)");
  Check->callback([&Ctx] {
    Ctx.Action = [&Ctx] {
      const Bytes Data = ReadInputFile(CheckPath, "image");
      const ImageInfo Info = Single ? InspectSingleVolume(Data) : InspectImage(Data);
      size_t Files = 0;
      for (const VolumeInfo &V : Info.Volumes) Files += V.Files.size();
      if (Ctx.Json) {
        EmitJson(Json{{"path", CheckPath}, {"volumes", Info.Volumes.size()}, {"files", Files}, {"faults", Info.Faults}, {"ok", Info.Faults.empty()}});
      } else {
        std::string Out;
        for (const std::string &F : Info.Faults) Out += F + "\n";
        Out += CheckPath + ": " + std::to_string(Info.Volumes.size()) + " volumes, " + std::to_string(Files) + " files, " +
               (Info.Faults.empty() ? std::string("no faults") : std::to_string(Info.Faults.size()) + " faults") + "\n";
        Emit(Out);
      }
      if (!Info.Faults.empty()) {
        FinishOutput();
        Fail(kExitInput, CheckPath + " is malformed: " + Info.Faults[0] +
                             (Info.Faults.size() > 1 ? " (and " + std::to_string(Info.Faults.size() - 1) + " more)" : ""));
      }
    };
  });

  static std::string ExPath, ExGuid, ExOut, ExSection;
  CLI::App *Extract = App.add_subcommand("extract", "write one file, or one section of it, found by GUID anywhere in an image");
  Extract->add_option("image", ExPath, "image file")->required();
  Extract->add_option("guid", ExGuid, "file name GUID")->required();
  Extract->add_option("-o,--output", ExOut, "output file")->required()->check(NonEmptyName());
  Extract->add_option("--section", ExSection, "section type (name such as RAW, PE32, or number): its contents instead of the whole file");
  Extract->callback([&Ctx] {
    Ctx.Action = [] {
      EFI_GUID G;
      if (!ParseGuidText(ExGuid, &G)) Fail(kExitUsage, "guid: not a GUID: \"" + ExGuid + "\"");
      const int Type = ExSection.empty() ? -1 : SectionTypeCode(ExSection);
      const ImageInfo Info = InspectImage(ReadInputFile(ExPath, "image"));
      Bytes Data;
      if (!FindIn(Info.Volumes, G, Type, &Data))
        Fail(kExitInput, ExPath + ": no valid file " + ExGuid + (Type >= 0 ? " with a " + SectionTypeName((uint8_t)Type) + " section" : ""));
      WriteOutputFile(ExOut, Data);
      Note("wrote " + std::to_string(Data.size()) + " bytes to " + ExOut);
    };
  });
}

}  // namespace fwcfg
