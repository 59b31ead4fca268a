// What info, the report and badge export tell about a board: the badge the
// firmware would show (customised or the default one), the recorded
// patches by name and size (never an unlock code), the swap state, and the
// changes saved.
#include "UnlockSuffixes.h"
#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;

class ReportTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(Run("init board").Code, 0);
  }
  std::string Report() {
    Result R = Run("-b board report --html report.html");
    EXPECT_EQ(R.Code, 0) << R.Err;
    return ReadText(Dir / "report.html");
  }
};

TEST_F(ReportTest, AFreshBoardShowsNoChangesAndTheDefaultBadges) {
  Result R = Run("-b board info");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out.find("change"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("(boot block swap off)"), std::string::npos) << R.Out;
  const std::string Page = Report();
  EXPECT_EQ(Page.find("change count"), std::string::npos);
  EXPECT_EQ(Page.find("changes saved"), std::string::npos);
  EXPECT_NE(Page.find("boot block swap off (boots from the top block)"), std::string::npos);
  EXPECT_NE(Page.find("No variable patches are recorded."), std::string::npos);

  // A badge that is not customised shows, and exports, the default image.
  const Json Badges = RunJson("-b board badge");
  bool SawDefault = false;
  for (const Json &B : Badges) {
    EXPECT_FALSE(B["format"].is_null()) << B.dump();
    if (B["customized"].get<bool>()) continue;
    SawDefault = true;
    EXPECT_EQ(B["image"], "default");
    const std::string Name = B["feature"];
    R = Run("-b board badge export \"" + Name + "\" default.png");
    ASSERT_EQ(R.Code, 0) << R.Err;
    EXPECT_NE(R.Err.find("(default image)"), std::string::npos) << R.Err;
    EXPECT_EQ(ReadBytes(Dir / "default.png")[1], 'P');
    const size_t Card = Page.find("data-badge=\"" + Name + "\"");
    ASSERT_NE(Card, std::string::npos);
    const std::string Text = Page.substr(Card, Page.find("</dl>", Card) - Card);
    EXPECT_NE(Text.find("<img"), std::string::npos) << Text;
    EXPECT_NE(Text.find(" (default)"), std::string::npos) << Text;
  }
  EXPECT_TRUE(SawDefault);
}

TEST_F(ReportTest, ChangesPatchesAndSwapStateWithoutTheUnlockCode) {
  for (const char *Step : {"-b board disable \"USB storage\"", "-b board dmi set system-serial-number SN-1",
                           "-b board dmi set --unlock system-serial-number SN-2"}) {
    Result R = Run(Step);
    ASSERT_EQ(R.Code, 0) << Step << ": " << R.Err;
  }
  WriteBytes(Dir / "board/flash.bin.swap", {'o', 'n', '\n'});
  // At least the feature state record and the two patch records.
  const Json Info = RunJson("-b board info");
  const size_t Saved = Info["changes_saved"].get<size_t>();
  EXPECT_GE(Saved, 3u);
  EXPECT_EQ(Info["swap_state"], "on");
  Result R = Run("-b board info");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Out.find("\nchanges saved: " + std::to_string(Saved) + "\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("(boot block swap on)"), std::string::npos) << R.Out;

  const std::string Page = Report();
  EXPECT_NE(Page.find("<span>changes saved: " + std::to_string(Saved) + "</span>"), std::string::npos);
  EXPECT_NE(Page.find("boot block swap on (boots from the backup block)"), std::string::npos);
  size_t Rows = 0;
  for (size_t At = Page.find("class=\"patch-row\""); At != std::string::npos; At = Page.find("class=\"patch-row\"", At + 1)) Rows++;
  EXPECT_EQ(Rows, 2u);
  EXPECT_NE(Page.find("<code>1.7</code>"), std::string::npos);
  EXPECT_NE(Page.find("<code>1.7 (unlocked)</code>"), std::string::npos);
  EXPECT_NE(Page.find("5 bytes"), std::string::npos);
  const char16_t Suffix[] = {FW_DMI_UNLOCK_SUFFIX_1_UNITS};
  const std::string Code(std::begin(Suffix), std::end(Suffix));
  EXPECT_EQ(Page.find(Code), std::string::npos);
}

}  // namespace
