// init: the sample board written into a folder.
#include <filesystem>
#include <vector>

#include "tools/fwcfg/SampleBoard.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

class InitVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("folder", Folder_, "board folder to create or fill")->required()->check(NonEmptyName());
    Command.add_flag("--force", Force_, "write into a folder that is not empty (its board files are replaced)");
  }
  Outcome Run(const VerbInput &) override {
    namespace fs = std::filesystem;
    const std::string &Folder = Folder_;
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
      // The board folder locked, an interrupted save in it settled, then
      // the board files replaced as one set: the new home volume and flash
      // image, and no swap state or variables left from an earlier board.
      Board Old;
      BoardOptions Options;
      Options.Dir = Folder;
      LockBoard(Options, &Old);
      if (!Force_ && !fs::is_empty(Folder, Error))
        Fail(kExitUsage, Folder + " is not empty; choose an empty folder or pass --force to replace the board in it");
      const SampleBoardFiles Sample = SampleBoard();
      SaveFiles(Old, {{Old.HomePath, Sample.Home}, {Old.FlashPath, Sample.Flash}, {Old.FlashPath + ".swap", {}, true},
                      {Old.VarsPath, {}, true}});
    } catch (const ToolError &) {
      std::error_code Ignored;
      for (const fs::path &P : Created) fs::remove(P, Ignored);  // only while empty, deepest first
      throw;
    }
    return Outcome::Says("sample board written to " + Folder + " (home.fv, flash.bin)");
  }

 private:
  std::string Folder_;
  bool Force_ = false;
};

}  // namespace

std::unique_ptr<Verb> MakeInitVerb() { return std::make_unique<InitVerb>(); }

}  // namespace fwcfg
