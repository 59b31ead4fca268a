// Which paths belong to a board (declared in Board.h): the board's own
// files, its save journal and its temporaries are never an output.
#include "tools/fwcfg/Board.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace fwcfg {

namespace fs = std::filesystem;

namespace {

// A file's place: the identity of the folder that holds it (so that every
// spelling of the folder, a link to it or a mount of it elsewhere counts
// alike) and its name there.
struct Place {
  dev_t Dev = 0;
  ino_t Ino = 0;
  std::string Name;
  bool operator==(const Place &O) const { return Dev == O.Dev && Ino == O.Ino && Name == O.Name; }
};

// Where Path lies, as the kernel resolves its folder; none when that folder
// does not exist (nothing can be written there) or Path names no file.
std::optional<Place> PlaceOf(const fs::path &Path) {
  const std::string Name = Path.filename().string();
  if (Name.empty() || Name == "." || Name == "..") return std::nullopt;
  const fs::path Folder = Path.has_parent_path() ? Path.parent_path() : fs::path(".");
  struct stat St;
  if (stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return std::nullopt;
  return Place{St.st_dev, St.st_ino, Name};
}

// The place a symbolic link at Path leads to, followed link by link (so
// that a link to a name not yet there counts too), where it leads anywhere.
std::optional<Place> LinkTargetOf(const std::string &Path) {
  fs::path At = Path;
  bool Linked = false;
  for (int Hops = 0; Hops < 40; Hops++) {
    struct stat St;
    if (lstat(At.c_str(), &St) != 0 || !S_ISLNK(St.st_mode)) return Linked ? PlaceOf(At) : std::nullopt;
    std::error_code Ec;
    const fs::path Target = fs::read_symlink(At, Ec);
    if (Ec) return std::nullopt;
    At = Target.is_absolute() || !At.has_parent_path() ? Target : At.parent_path() / Target;
    Linked = true;
  }
  return std::nullopt;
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
  const fs::path Home = !Options.Home.empty() ? fs::path(Options.Home) : fs::path(Dir) / "home.fv";
  std::vector<fs::path> Files{Home};
  for (const std::string *Named : {&Options.Flash, &Options.Vars})
    if (!Named->empty()) Files.push_back(*Named);
  if (!Options.Flash.empty()) Files.push_back(Options.Flash + ".swap");
  std::vector<fs::path> Folders{Home.has_parent_path() ? Home.parent_path() : fs::path(".")};
  if (!Dir.empty()) Folders.push_back(Dir);
  for (const fs::path &Folder : std::vector<fs::path>(Folders))
    for (const char *Name : {"home.fv", "flash.bin", "flash.bin.swap", "variables.bin"}) Files.push_back(Folder / Name);
  for (const std::string *Named : {&Options.Flash, &Options.Vars})
    if (!Named->empty()) Folders.push_back(fs::path(*Named).has_parent_path() ? fs::path(*Named).parent_path() : fs::path("."));

  // By place: the path itself, and where it leads when it is a link.
  std::vector<Place> Places;
  for (const std::optional<Place> &P : {PlaceOf(Path), LinkTargetOf(Path)})
    if (P) Places.push_back(*P);
  for (const Place &P : Places) {
    for (const fs::path &F : Files)
      if (PlaceOf(F) == P) return true;
    if (!ScratchName(P.Name)) continue;
    struct stat St;
    for (const fs::path &Folder : Folders)
      if (stat(Folder.c_str(), &St) == 0 && St.st_dev == P.Dev && St.st_ino == P.Ino) return true;
  }

  // By identity: another link to one of them, or to a temporary lying in a
  // board folder.
  struct stat Target;
  if (stat(Path.c_str(), &Target) != 0) return false;
  struct stat St;
  for (const fs::path &F : Files)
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
