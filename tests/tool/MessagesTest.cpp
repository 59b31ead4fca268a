// The messages and exit codes a new user meets: suggestions for a mistyped
// verb or option, readable range messages, one exit code per kind of
// failure, feature changes reported only when something changed, a guard on
// empty write-once fields, and bad boards named precisely.
#include <sstream>

#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;

// Gives every test a freshly initialized folder named board to work on. The base SetUp must run
// first because Run depends on the fixture it prepares, and a fatal failure here keeps the test
// body from running.
class MessagesTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(Run("init board").Code, 0);
  }
};

// One command line with the exit code and the piece of error text it must produce. Message is
// matched as a substring, so a case can pin only the telling part.
struct Case {
  std::string Args;
  int Code;
  std::string Message;
};

// The caller has already run the command, so Args only labels failures here. The checks are
// non-fatal, so one bad case does not hide those after it.
void Expect(MessagesTest *T, Result R, const Case &C) {
  EXPECT_EQ(R.Code, C.Code) << C.Args << ": " << R.Err;
  EXPECT_NE(R.Err.find(C.Message), std::string::npos) << C.Args << ": " << R.Err;
}

TEST_F(MessagesTest, CommandLineFaultsAreUsageErrorsWithASuggestion) {
  // 2 * 65000 gives 130000 hex digits, two for each of 65000 patch bytes.
  const std::string BigPatch = "-b board patch Big EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 " + std::string(2 * 65000, 'A');
  // Code 2 marks input that cannot be understood, code 4 a well-formed value too large for its
  // place: chassis-type abc gives 2, while 300 is a number but exceeds one byte and gives 4.
  const Case Cases[] = {
      {"fre-space", 2, "unknown verb 'fre-space'; did you mean 'free-space'?"},
      {"-b board infoo", 2, "did you mean 'info'?"},
      {"-b board info --jsn", 2, "unknown option '--jsn' for 'info'; did you mean '--json'?"},
      {"--bord board info", 2, "did you mean '--board'?"},
      {"-b board dmi sett system-version x", 2, "unknown verb 'sett' for 'dmi'; did you mean 'set'?"},
      {"-b board frobnicate", 2, "unknown verb 'frobnicate'"},
      {"tree --depth 0 board/home.fv", 2, "--depth: needs a whole number of levels, 1 or more; got \"0\""},
      {"-b board dmi set chassis-type abc", 2, "chassis-type takes a number from 0 to 255"},
      {"-b board dmi set chassis-type 300", 4, "holds one byte"},
      {"-b board capsule -o ''", 2, "--output: the name is empty"},
      {"-b board badge export \"Boot badge\" ''", 2, "the name is empty"},
      {"init ''", 2, "folder: the name is empty"},
      {BigPatch, 4, "does not fit one configuration record"},
      {"-b board dmi set system-version ''", 2, "pass --force"},
  };
  // Compared once after the whole table, so no refused command may leave a trace in the board
  // folder.
  const auto Before = BoardFiles();
  for (const Case &C : Cases) Expect(this, Run(C.Args), C);
  EXPECT_EQ(BoardFiles(), Before);
  // With --force the empty value is set, with a warning; the field is used up.
  Result R = Run("-b board dmi set --force system-version ''");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Err.find("warning: system-version is write-once"), std::string::npos) << R.Err;
  // Must follow the forced empty set above, which is what uses the field up.
  Expect(this, Run("-b board dmi set system-version 1.0"), {"dmi set system-version 1.0", 5, "write-once"});
}

TEST_F(MessagesTest, FeatureChangesAreReportedOnlyWhenSomethingChanged) {
  const auto Before = BoardFiles();
  Result R = Run("-b board enable UDP");
  EXPECT_EQ(R.Code, 0) << R.Err;
  // Compared whole, unlike the table cases, so an extra line of output also fails.
  EXPECT_EQ(R.Err, "fwcfg: feature UDP is already enabled; nothing changed\n");
  EXPECT_EQ(BoardFiles(), Before);
  // Both features go off so that the next enable has exactly one requirement to bring back; IPv4,
  // still on, must not be listed.
  ASSERT_EQ(Run("-b board disable \"Network boot\"").Code, 0);
  ASSERT_EQ(Run("-b board disable UDP").Code, 0);
  // Network boot requires IPv4 (on all along) and UDP (off now).
  R = Run("-b board enable \"Network boot\"");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Err, "fwcfg: feature Network boot enabled; also enabled: UDP (Network boot requires it)\n");
  R = Run("-b board disable \"Network boot\"");
  EXPECT_EQ(R.Err, "fwcfg: feature Network boot disabled\n");
  R = Run("-b board disable \"Network boot\"");
  EXPECT_EQ(R.Err, "fwcfg: feature Network boot is already disabled; nothing changed\n");
}

TEST_F(MessagesTest, BadBoardFilesAreNamedWithWhereAndWhy) {
  Bytes Flash = ReadBytes(Dir / "board/flash.bin");
  // One byte past the end is enough to keep the last volume from ending at the top of the image.
  Flash.push_back(0xFF);
  WriteBytes(Dir / "long.bin", Flash);
  // A store of two records, the second cut short.
  Bytes Vars = {'F', 'W', 'V', 'A', 'R', 'S', '1', '\n'};
  // Appends a record of 32 + 2 * Units + Size bytes, cut to Keep. Units and Size must stay below
  // 256, since only their low byte is stored.
  auto Record = [&](uint32_t Units, uint32_t Size, size_t Keep) {
    Bytes R = {(uint8_t)Units, 0, 0, 0};
    for (uint32_t I = 0; I < Units; I++) R.insert(R.end(), {'A', 0});
    R.insert(R.end(), 16, 0x11);
    R.insert(R.end(), {7, 0, 0, 0, (uint8_t)Size, 0, 0, 0});
    R.insert(R.end(), Size, 0x22);
    Vars.insert(Vars.end(), R.begin(), R.begin() + (long)std::min(Keep, R.size()));
  };
  // Keep exceeds the record's 42 bytes, so it is stored whole.
  Record(3, 4, 1000);
  const size_t Second = Vars.size();
  Record(2, 40, 40);
  WriteBytes(Dir / "vars.bin", Vars);
  std::ostringstream Offset;
  Offset << "record 2 at offset 0x" << std::uppercase << std::hex << Second << ": ";
  const Case Cases[] = {
      {"-b board --flash long.bin info", 3, "no firmware volume ends at its top, so it is no whole-chip dump"},
      {"-b board --flash board/home.fv info", 3, "no firmware volume ends at its top"},
      {"-b board --vars vars.bin info", 3, "variable store " + (Dir / "vars.bin").string() + " is malformed: " + Offset.str() +
                                               "its data of 40 bytes runs past the end of the file (8 bytes left)"},
  };
  for (const Case &C : Cases) Expect(this, Run(C.Args), C);
}

TEST_F(MessagesTest, AFailedInitLeavesNoFolder) {
  Result R = Run("init new/board", "FWCFG_FAIL_WRITE_STEP=2");
  EXPECT_EQ(R.Code, 6) << R.Err;
  EXPECT_FALSE(fs::exists(Dir / "new"));
  // A folder that was there before stays.
  fs::create_directories(Dir / "kept");
  R = Run("init kept/board", "FWCFG_FAIL_WRITE_STEP=2");
  EXPECT_EQ(R.Code, 6) << R.Err;
  EXPECT_TRUE(fs::exists(Dir / "kept"));
  EXPECT_FALSE(fs::exists(Dir / "kept/board"));
}

}  // namespace
