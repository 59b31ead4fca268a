// The tool outside the build tree: a copied binary and an installed one run
// from any folder, with the sample board's pictures built in.
#include <cstdio>

#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;

class InstallTest : public ToolTest {
 protected:
  // Runs Program with Args in the folder Cwd (under the scratch folder).
  Result RunIn(const std::string &Cwd, const fs::path &Program, const std::string &Args) {
    fs::create_directories(Dir / Cwd);
    const std::string Cmd = "cd '" + (Dir / Cwd).string() + "' && '" + Program.string() + "' " + Args + " >'" +
                            (Dir / "out.txt").string() + "' 2>'" + (Dir / "err.txt").string() + "'";
    const int Rc = std::system(Cmd.c_str());
    Result R;
    R.Code = WIFEXITED(Rc) ? WEXITSTATUS(Rc) : 128 + WTERMSIG(Rc);
    R.Out = ReadText(Dir / "out.txt");
    R.Err = ReadText(Dir / "err.txt");
    return R;
  }
};

bool Contains(const Bytes &Haystack, const std::string &Needle) {
  return std::search(Haystack.begin(), Haystack.end(), Needle.begin(), Needle.end()) != Haystack.end();
}

// A copy of the binary in a folder of its own, run from another folder,
// writes the same sample board as the build's binary, and names no file of
// the source tree it could read at run time.
TEST_F(InstallTest, ACopiedBinaryInitsTheSampleBoardAnywhere) {
  ASSERT_EQ(Run("init reference").Code, 0);
  fs::create_directories(Dir / "bin");
  fs::copy_file(FWCFG_BINARY, Dir / "bin/fwcfg");
  fs::permissions(Dir / "bin/fwcfg", fs::perms::owner_all);
  EXPECT_FALSE(Contains(ReadBytes(Dir / "bin/fwcfg"), FW_VECTORS_DIR "/images"));

  Result R = RunIn("elsewhere", Dir / "bin/fwcfg", "init board");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(BoardFiles("elsewhere/board"), BoardFiles("reference"));
  EXPECT_EQ(RunIn("elsewhere", Dir / "bin/fwcfg", "check board/flash.bin").Code, 0);
}

// cmake --install puts a stripped fwcfg under the prefix, which runs.
TEST_F(InstallTest, InstallPutsAStrippedToolUnderThePrefix) {
  const fs::path Prefix = Dir / "prefix";
  const std::string Cmd = "cmake --install '" FW_BINARY_DIR "' --prefix '" + Prefix.string() + "' >'" +
                          (Dir / "install.txt").string() + "' 2>&1";
  ASSERT_EQ(std::system(Cmd.c_str()), 0) << ReadText(Dir / "install.txt");
  const fs::path Installed = Prefix / "bin/fwcfg";
  ASSERT_TRUE(fs::exists(Installed)) << ReadText(Dir / "install.txt");
  EXPECT_FALSE(Contains(ReadBytes(Installed), ".debug_info"));
  EXPECT_FALSE(Contains(ReadBytes(Installed), ".symtab"));
  if (fs::exists(FW_BINARY_DIR "/efi/FwCfg.efi")) {
    EXPECT_EQ(ReadBytes(Prefix / "share/fwcfg/FwCfg.efi"), ReadBytes(FW_BINARY_DIR "/efi/FwCfg.efi"));
  }

  Result R = RunIn("elsewhere", Installed, "--version");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out.rfind("fwcfg ", 0), 0u) << R.Out;
}

}  // namespace
