// The save journal that a run finds in a board folder, as untrusted input:
// a folder of a small board (old home volume and variable store, a new
// home volume in its temporary file, the old one kept beside it) gets the
// input as its journal, then the load's settling, 'recover --complete' or
// 'recover --discard' runs on it (first byte). A journal may be refused
// only through the tool's error; whatever it says, the home volume ends as
// the old or the new one (never gone, never other bytes), the variable
// store as the old one or removed, and a discard that succeeds leaves the
// old home volume.
// Input: a selector byte, then the journal's bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "tools/fwcfg/Board.h"

namespace {

namespace fs = std::filesystem;

void Put(const fs::path &P, const std::string &Text) { std::ofstream(P, std::ios::binary) << Text; }
std::string Get(const fs::path &P) {
  std::ifstream In(P, std::ios::binary);
  if (!In) return "<absent>";
  return std::string(std::istreambuf_iterator<char>(In), {});
}

}  // namespace

FUZZ_TARGET(board_journal) {
  if (Size < 1) return 0;
  static const fs::path Root = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                               ("fwcfg-journal-fuzz-" + std::to_string(getpid()));
  const fs::path Board = Root / "board";
  fs::remove_all(Root);
  fs::create_directories(Board);
  Put(Board / "home.fv", "old-home");
  Put(Board / "variables.bin", "old-vars");
  Put(Board / ".home.fv.fwcfg-new", "new-home");  // SHA-256 57b16eb7...7e68
  fs::create_hard_link(Board / "home.fv", Board / ".home.fv.fwcfg-old");
  Put(Board / ".home.fv.fwcfg-journal", std::string((const char *)Data + 1, Size - 1));

  fwcfg::BoardOptions Options;
  Options.Dir = Board.string();
  const int Mode = Data[0] % 3;
  bool Done = false;
  try {
    if (Mode == 0) {
      fwcfg::Board B;
      fwcfg::LockBoard(Options, &B);
    } else {
      fwcfg::RecoverBoard(Options, Mode == 1);
    }
    Done = true;
  } catch (const fwcfg::ToolError &) {
  }
  const std::string Home = Get(Board / "home.fv"), Vars = Get(Board / "variables.bin");
  if (Home != "old-home" && Home != "new-home") {
    std::fprintf(stderr, "the home volume holds \"%s\"\n", Home.c_str());
    std::abort();
  }
  if (Vars != "old-vars" && Vars != "<absent>") {
    std::fprintf(stderr, "the variable store holds \"%s\"\n", Vars.c_str());
    std::abort();
  }
  if (Mode == 2 && Done && Home != "old-home") {
    std::fprintf(stderr, "a discard left the new home volume\n");
    std::abort();
  }
  fs::remove_all(Root);
  return 0;
}
