// Which paths name a file of the board: its own files by any spelling or
// link, the save journal, and the temporaries and old versions a save
// keeps beside them. Output options refuse these.
#include "tests/tool/ToolTest.h"
#include "tools/fwcfg/Board.h"

namespace {

namespace fs = std::filesystem;

class BoardPathTest : public fwcfgtest::ToolTest {};

TEST_F(BoardPathTest, BoardFilesAreKnownByAnySpelling) {
  ASSERT_EQ(Run("init board").Code, 0);
  fs::create_directories(Dir / "other");
  fs::create_symlink(Dir / "board", Dir / "boardlink");
  fs::create_hard_link(Dir / "board/home.fv", Dir / "other/home-copy.fv");
  fs::create_symlink(Dir / "board/flash.bin", Dir / "other/flash-link.bin");
  fwcfgtest::WriteBytes(Dir / "other/mine.fv", {1});
  const std::string D = Dir.string();
  fwcfg::BoardOptions ByFolder, ByFiles;
  ByFolder.Dir = D + "/board";
  ByFiles.Home = D + "/other/mine.fv";
  ByFiles.Vars = D + "/board/../other/vars.bin";
  const struct {
    const fwcfg::BoardOptions *Options;
    std::string Path;
    bool Owned;
  } Cases[] = {
      {&ByFolder, D + "/board/home.fv", true},
      {&ByFolder, D + "/board/./../board/flash.bin", true},
      {&ByFolder, D + "/boardlink/variables.bin", true},
      {&ByFolder, D + "/board/flash.bin.swap", true},
      {&ByFolder, D + "/board/.home.fv.fwcfg-journal", true},
      {&ByFolder, D + "/board/.home.fv.fwcfg-journal.new", true},
      {&ByFolder, D + "/board/.flash.bin.fwcfg-new", true},
      {&ByFolder, D + "/board/.variables.bin.fwcfg-old", true},
      {&ByFolder, D + "/board/.flash.bin.swap.fwcfg-new", true},
      {&ByFolder, D + "/other/home-copy.fv", true},   // a hard link to the home volume
      {&ByFolder, D + "/other/flash-link.bin", true},  // a symbolic link to the flash image
      {&ByFolder, D + "/board/capsule.bin", false},
      {&ByFolder, D + "/other/home.fv", false},
      {&ByFolder, D + "/other/mine.fv", false},
      {&ByFolder, "", false},
      {&ByFiles, D + "/other/mine.fv", true},
      {&ByFiles, D + "/other/.mine.fv.fwcfg-journal", true},
      {&ByFiles, D + "/other/flash.bin", true},  // the default names of the home volume's folder
      {&ByFiles, D + "/other/vars.bin", true},
      {&ByFiles, D + "/board/home.fv", false},
  };
  for (const auto &C : Cases) EXPECT_EQ(fwcfg::IsBoardOwnedPath(*C.Options, C.Path), C.Owned) << C.Path;
}

}  // namespace
