#include "tools/fwcfg/BoardOwnedPaths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace fwcfg {

namespace fs = std::filesystem;

namespace {

// Path made absolute and normal, with a trailing separator dropped.
fs::path Normal(const std::string &Path) {
  std::error_code Ec;
  fs::path P = fs::absolute(Path, Ec);
  if (Ec) P = fs::path(Path);
  P = P.lexically_normal();
  if (!P.has_filename() && P.has_parent_path() && P != P.root_path()) P = P.parent_path();
  return P;
}

// Where Path leads: its folder resolved (symbolic links, ".."), its own
// name as it stands; or, with Whole, the name resolved too where it is a
// link that leads somewhere.
fs::path Resolved(const std::string &Path, bool Whole) {
  const fs::path P = Normal(Path);
  std::error_code Ec;
  if (Whole) {
    fs::path R = fs::weakly_canonical(P, Ec);
    return Ec ? P : R;
  }
  fs::path Folder = fs::weakly_canonical(P.parent_path(), Ec);
  if (Ec) Folder = P.parent_path();
  return Folder / P.filename();
}

// A temporary, kept old version or journal of a save: ".NAME.fwcfg-new",
// ".NAME.fwcfg-old", ".home.fv.fwcfg-journal" and its ".new".
bool ScratchName(const std::string &Name) { return Name.size() > 1 && Name[0] == '.' && Name.find(".fwcfg-") != std::string::npos; }

bool SameFile(const struct stat &A, const struct stat &B) { return A.st_dev == B.st_dev && A.st_ino == B.st_ino; }

}  // namespace

bool IsBoardOwnedPath(const BoardOptions &Options, const std::string &Path) {
  if (Path.empty()) return false;
  // The board's files as the board options name them (see LoadBoard), and
  // by their default names in the home volume's folder and the board folder.
  const std::string Dir = Options.Dir.empty() && Options.Home.empty() ? "." : Options.Dir;
  const std::string Home = !Options.Home.empty() ? Options.Home : (fs::path(Dir) / "home.fv").string();
  std::vector<std::string> Files{Home};
  for (const std::string *Named : {&Options.Flash, &Options.Vars})
    if (!Named->empty()) Files.push_back(*Named);
  if (!Options.Flash.empty()) Files.push_back(Options.Flash + ".swap");
  std::vector<fs::path> Folders{Resolved(Home, false).parent_path()};
  if (!Dir.empty()) Folders.push_back(Resolved(Dir, true));
  for (const fs::path &Folder : std::vector<fs::path>(Folders))
    for (const char *Name : {"home.fv", "flash.bin", "flash.bin.swap", "variables.bin"})
      Files.push_back((Folder / Name).string());
  for (const std::string *Named : {&Options.Flash, &Options.Vars})
    if (!Named->empty()) Folders.push_back(Resolved(*Named, false).parent_path());

  const fs::path Here = Resolved(Path, false), There = Resolved(Path, true);
  for (const std::string &F : Files) {
    const fs::path Owned = Resolved(F, false);
    if (Owned == Here || Owned == There) return true;
  }
  for (const fs::path &Folder : Folders)
    for (const fs::path &P : {Here, There})
      if (P.parent_path() == Folder && ScratchName(P.filename().string())) return true;

  // Another link to one of them, or to a temporary lying in a board folder.
  struct stat Target;
  if (stat(Path.c_str(), &Target) != 0) return false;
  struct stat St;
  for (const std::string &F : Files)
    if (stat(F.c_str(), &St) == 0 && SameFile(St, Target)) return true;
  for (const fs::path &Folder : Folders) {
    std::error_code Ec;
    for (fs::directory_iterator It(Folder, Ec), End; !Ec && It != End; It.increment(Ec))
      if (ScratchName(It->path().filename().string()) && lstat(It->path().c_str(), &St) == 0 && SameFile(St, Target))
        return true;
  }
  return false;
}

}  // namespace fwcfg
