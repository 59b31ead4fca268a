// Replays every input kept in fuzz/regressions/<target>/ through the entry
// function of that target, compiled into this binary with the sanitizers of
// the test build (both widths). A fault the input once found aborts the run
// or is reported by AddressSanitizer / UndefinedBehaviorSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Read(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

const fwfuzz::Target *Find(const std::string &Name) {
  for (const fwfuzz::Target &T : fwfuzz::Targets())
    if (Name == T.Name) return &T;
  return nullptr;
}

TEST(FuzzReplay, EveryRegressionFolderNamesATarget) {
  ASSERT_TRUE(fs::is_directory(FW_FUZZ_REGRESSIONS));
  for (const fs::directory_entry &Dir : fs::directory_iterator(FW_FUZZ_REGRESSIONS)) {
    if (!Dir.is_directory()) continue;
    EXPECT_NE(Find(Dir.path().filename().string()), nullptr) << Dir.path();
  }
}

TEST(FuzzReplay, KeptInputsRunCleanly) {
  size_t Replayed = 0;
  for (const fs::directory_entry &Dir : fs::directory_iterator(FW_FUZZ_REGRESSIONS)) {
    const fwfuzz::Target *T = Dir.is_directory() ? Find(Dir.path().filename().string()) : nullptr;
    if (T == nullptr) continue;
    std::vector<fs::path> Cases;
    for (const fs::directory_entry &Case : fs::directory_iterator(Dir.path()))
      if (Case.is_regular_file()) Cases.push_back(Case.path());
    std::sort(Cases.begin(), Cases.end());
    for (const fs::path &Case : Cases) {
      SCOPED_TRACE(Case.string());
      const std::vector<uint8_t> Input = Read(Case);
      EXPECT_EQ(T->Run(Input.data(), Input.size()), 0);
      Replayed++;
    }
  }
  EXPECT_GT(Replayed, 0u);
}

// Every target also runs on a few trivial inputs, so that a target without
// kept cases still builds and runs on both widths.
TEST(FuzzReplay, EveryTargetTakesTrivialInputs) {
  std::set<std::string> Names;
  for (const fwfuzz::Target &T : fwfuzz::Targets()) {
    SCOPED_TRACE(T.Name);
    EXPECT_TRUE(Names.insert(T.Name).second) << "one entry per name";
    const std::vector<std::vector<uint8_t>> Inputs = {{}, {0}, std::vector<uint8_t>(64, 0xFF),
                                                      std::vector<uint8_t>(200, 0)};
    for (const std::vector<uint8_t> &Input : Inputs) EXPECT_EQ(T.Run(Input.data(), Input.size()), 0);
  }
  EXPECT_GE(Names.size(), 10u);
}

}  // namespace
