// capsule: the working volume behind a capsule header, as a firmware update
// would carry it.
#include "LittleEndian.h"
#include "tools/fwcfg/Status.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {
// Framework EFI_CAPSULE_HEADER: 80 bytes; the driver fills in the image
// size (byte 24) and the offset of the body (byte 52).
constexpr uint32_t kCapsuleHeaderSize = 80;
const char *const kFrameworkCapsuleGuid = "3B6686BD-0D76-4030-B70E-B5519E2FC5A0";
}  // namespace

void AddCapsuleVerbs(CLI::App &App, Context &Ctx) {
  static std::string Out, HeaderFile, Guid = kFrameworkCapsuleGuid, Instance;
  static uint32_t Flags = 0, Sequence = 0;
  CLI::App *Capsule = App.add_subcommand("capsule", "write a capsule: a capsule header and the working volume (size fields filled in)");
  Capsule->add_option("-o,--output", Out, "capsule file to write")->required()->check(NonEmptyName());
  Capsule->add_option("--header", HeaderFile, "take the header from this file (at least 56 bytes) instead of the options below");
  Capsule->add_option("--guid", Guid, "capsule GUID")->capture_default_str();
  Capsule->add_option("--flags", Flags, "capsule flags")->capture_default_str();
  Capsule->add_option("--sequence", Sequence, "sequence number")->capture_default_str();
  Capsule->add_option("--instance", Instance, "instance GUID (default: zero)");
  Capsule->callback([&Ctx] {
    Ctx.Action = [&Ctx] {
      Bytes Header;
      if (!HeaderFile.empty()) {
        Header = ReadInputFile(HeaderFile, "capsule header");
        if (Header.size() < CAPSULE_MIN_HEADER_SIZE || Header.size() > (1u << 20))
          Fail(kExitInput, "capsule header " + HeaderFile + " has " + std::to_string(Header.size()) +
                               " bytes; it needs 56 to 1048576 (the size fields at bytes 24 and 52 lie in it)");
      } else {
        Header.assign(kCapsuleHeaderSize, 0);
        EFI_GUID G{}, I{};
        if (!ParseGuidText(Guid, &G)) Fail(kExitUsage, "--guid: not a GUID: \"" + Guid + "\"");
        if (!Instance.empty() && !ParseGuidText(Instance, &I)) Fail(kExitUsage, "--instance: not a GUID: \"" + Instance + "\"");
        WriteGuid(Header.data(), &G);
        WriteLe32(Header.data() + 16, kCapsuleHeaderSize);
        WriteLe32(Header.data() + 20, Flags);
        WriteLe32(Header.data() + 28, Sequence);
        WriteGuid(Header.data() + 32, &I);
      }
      BoardRun Run(Ctx);
      FW_CONFIG_PROTOCOL *C = Run.Driver().Config();
      EFI_STATUS Status = C->SetCapsuleHeader(C, Header.data(), (UINT32)Header.size());
      if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "the driver refused the capsule header", Status);
      VOID *Capsule = nullptr;
      UINT32 Size = 0;
      Status = C->BuildCapsule(C, &Capsule, &Size);
      if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot build the capsule", Status);
      const Bytes Data(static_cast<uint8_t *>(Capsule), static_cast<uint8_t *>(Capsule) + Size);
      Run.Driver().FreePool(Capsule);
      WriteOutputFile(Out, Data);
      if (Ctx.Json) EmitJson(Json{{"output", Out}, {"size", Size}, {"header_size", Header.size()}});
      else Emit("capsule: " + Out + " (" + std::to_string(Size) + " bytes, header " + std::to_string(Header.size()) + ")\n");
    };
  });
}

}  // namespace fwcfg

#include <filesystem>
#include <vector>

#include "tools/fwcfg/SampleBoard.h"

namespace fwcfg {

void AddInitVerb(CLI::App &App, Context &Ctx) {
  static std::string Folder;
  static bool Force = false;
  CLI::App *Init = App.add_subcommand("init", "write the sample board (home.fv, flash.bin) into a folder");
  Init->add_option("folder", Folder, "board folder to create or fill")->required()->check(NonEmptyName());
  Init->add_flag("--force", Force, "write into a folder that is not empty (its board files are replaced)");
  Init->callback([&Ctx] {
    Ctx.Action = [] {
      namespace fs = std::filesystem;
      if (Folder.empty()) Fail(kExitUsage, "init: the board folder name is empty");
      // The folders this run creates go again when it fails.
      std::vector<fs::path> Created;
      for (fs::path P = fs::absolute(Folder).lexically_normal(); !P.empty() && !fs::exists(fs::symlink_status(P));
           P = P.parent_path()) {
        Created.push_back(P);
        if (P == P.parent_path()) break;
      }
      try {
        std::error_code Error;
        fs::create_directories(Folder, Error);
        if (!fs::is_directory(Folder)) Fail(kExitOutput, "cannot create the board folder " + Folder + (Error ? ": " + Error.message() : ""));
        if (!Force && !fs::is_empty(Folder, Error))
          Fail(kExitUsage, Folder + " is not empty; choose an empty folder or pass --force to replace the board in it");
        const SampleBoardFiles Sample = SampleBoard();
        const std::string Home = (fs::path(Folder) / "home.fv").string();
        const std::string Flash = (fs::path(Folder) / "flash.bin").string();
        // The board files as one set; then no swap state or variables are
        // left from an earlier board.
        SaveFiles(JournalPathFor(fs::absolute(Home).string()), {{Home, Sample.Home}, {Flash, Sample.Flash}});
        for (const std::string &Stale : {Flash + ".swap", (fs::path(Folder) / "variables.bin").string()}) fs::remove(Stale, Error);
      } catch (const ToolError &) {
        std::error_code Ignored;
        for (const fs::path &P : Created) fs::remove(P, Ignored);  // only while empty, deepest first
        throw;
      }
      Note("sample board written to " + Folder + " (home.fv, flash.bin)");
    };
  });
}

}  // namespace fwcfg
