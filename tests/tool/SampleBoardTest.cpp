// End-to-end tests on the sample board that 'init' writes: the folder rules
// of init, every image of the board as UEFIExtract sees it, and the HTML
// report as headless Chromium renders it.
#include <algorithm>
#include <regex>

#include "PlatformFlashProtocols.h"
#include "UnlockSuffixes.h"
#include "tests/tool/ToolTest.h"
#include "tests/support/Installed.h"

namespace {

using namespace fwcfgtest;

class SampleBoardTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    Result R = Run("init board");
    ASSERT_EQ(R.Code, 0) << R.Err;
  }
};

TEST_F(SampleBoardTest, InitWritesABoardOnlyIntoAnEmptyFolder) {
  const auto Board = BoardFiles();
  EXPECT_EQ(Board.size(), 2u);
  ASSERT_TRUE(Board.count("home.fv") && Board.count("flash.bin"));
  EXPECT_EQ(Board.at("flash.bin").size(), 0x260000u);
  EXPECT_EQ(Run("check --volume board/home.fv").Code, 0);
  EXPECT_EQ(Run("check board/flash.bin").Code, 0);

  // A folder that holds anything is left alone unless --force is given.
  ASSERT_EQ(Run("-b board disable \"Network boot\"").Code, 0);
  const auto Changed = BoardFiles();
  Result R = Run("init board");
  EXPECT_EQ(R.Code, 2);
  EXPECT_NE(R.Err.find("not empty"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles(), Changed);
  fs::create_directories(Dir / "other");
  WriteBytes(Dir / "other/notes.txt", {'h', 'i'});
  EXPECT_EQ(Run("init other").Code, 2);
  EXPECT_FALSE(fs::exists(Dir / "other/home.fv"));

  R = Run("init --force board");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(BoardFiles(), Board);
  // A file where the folder should be.
  WriteBytes(Dir / "plain", {1});
  EXPECT_NE(Run("init plain").Code, 0);
}

// The free-space check of a patch verb rebuilds the main region, whose
// panel picture makes the rebuild apply the patches itself; the UUID is
// still blank for the patch protocol afterwards, so a fresh board's UUID
// takes its first plain set, and only that one.
TEST_F(SampleBoardTest, AFreshBoardsUuidTakesItsFirstPlainSet) {
  EXPECT_TRUE(RunJson("-b board dmi")["system-uuid"].is_null());
  Result R = Run("-b board dmi set system-uuid 12345678-1234-1234-1234-123456789abc");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(RunJson("-b board dmi")["system-uuid"], "12345678-1234-1234-1234-123456789ABC");
  // Later sets of other fields go through the earlier records.
  R = Run("-b board dmi set system-version V2");
  EXPECT_EQ(R.Code, 0) << R.Err;

  const auto Before = BoardFiles();
  R = Run("-b board dmi set system-uuid 12345678-1234-1234-1234-123456789abd");
  EXPECT_EQ(R.Code, 5);
  EXPECT_NE(R.Err.find("system-uuid already holds a value and is write-once"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles(), Before);
  R = Run("-b board dmi set --unlock system-uuid 12345678-1234-1234-1234-123456789abd");
  EXPECT_EQ(R.Code, 0) << R.Err;
  Json D = RunJson("-b board dmi");
  EXPECT_EQ(D["system-uuid"], "12345678-1234-1234-1234-123456789ABD");
  EXPECT_EQ(D["system-version"], "V2");

  // No variable of the board carries the unlock code in its name.
  const char16_t S1[] = {FW_DMI_UNLOCK_SUFFIX_1_UNITS};
  std::string Code;
  for (char16_t C : S1) {
    Code.push_back((char)C);
    Code.push_back(0);
  }
  const auto Files = BoardFiles();
  ASSERT_TRUE(Files.count("variables.bin"));
  const auto &Vars = Files.at("variables.bin");
  EXPECT_EQ(std::search(Vars.begin(), Vars.end(), Code.begin(), Code.end()), Vars.end());
}

TEST_F(SampleBoardTest, TreeAgreesWithUefiExtractOnTheBoardImages) {
  FW_REQUIRE_INSTALLED(HaveUefiExtract(), "UEFIExtract", "uefitool-cli");
  // The flash image as a write through the driver leaves it.
  Result Flashed = Run("-b board flash");
  ASSERT_EQ(Flashed.Code, 0) << Flashed.Err;
  EXPECT_EQ(Run("check board/flash.bin").Code, 0);
  ASSERT_EQ(Run("-b board build main-firmware -o main.fv").Code, 0);
  for (const char *Image : {"board/home.fv", "board/flash.bin", "main.fv"}) {
    Result R = Run(std::string("tree --json ") + Image);
    ASSERT_EQ(R.Code, 0) << R.Err;
    std::vector<std::vector<Listed>> Ours;
    OurVolumes(Json::parse(R.Out)["volumes"], Ours);
    const std::vector<std::vector<Listed>> Theirs = UefiExtractVolumes(Dir / Image);
    EXPECT_FALSE(Theirs.empty()) << Image;
    EXPECT_TRUE(Ours == Theirs) << Image;
  }
}

// The job the tool exists for: a customised sample board flashed whole. Every
// region's bytes in the flash image begin with what build writes for it, the
// image checks clean, and UEFIExtract says nothing of it beyond what it says
// of the untouched templates.
TEST_F(SampleBoardTest, ACustomisedSampleBoardIsFlashedWhole) {
  const Bytes Untouched = ReadBytes(Dir / "board/flash.bin");
  ASSERT_EQ(Run("-b board disable \"USB storage\"").Code, 0);
  Result R = Run("-b board flash");
  ASSERT_EQ(R.Code, 0) << R.Err;
  const Bytes Flash = ReadBytes(Dir / "board/flash.bin");
  ASSERT_EQ(Flash.size(), (size_t)PLATFORM_FLASH_SIZE);
  const Json Regions = RunJson("-b board free-space")["regions"];
  ASSERT_EQ(Regions.size(), 4u);
  for (const Json &Region : Regions) {
    const std::string Name = Region["name"];
    SCOPED_TRACE(Name);
    ASSERT_EQ(Run("-b board build \"" + Name + "\" -o region.fv").Code, 0);
    const Bytes Image = ReadBytes(Dir / "region.fv");
    const size_t At = Region["base"].get<uint64_t>() - PLATFORM_FLASH_BASE;
    ASSERT_LE(At + Image.size(), Flash.size());
    EXPECT_TRUE(std::equal(Image.begin(), Image.end(), Flash.begin() + (long)At));
  }
  EXPECT_EQ(Run("check board/flash.bin").Code, 0);
  FW_REQUIRE_INSTALLED(HaveUefiExtract(), "UEFIExtract", "uefitool-cli");
  const std::vector<std::string> Baseline = fwtest::RunUefiExtract(Untouched).Messages;
  const fwtest::ExtractResult Theirs = fwtest::RunUefiExtract(Flash);
  EXPECT_TRUE(Theirs.Finished);
  for (const std::string &M : Theirs.Messages)
    EXPECT_NE(std::find(Baseline.begin(), Baseline.end(), M), Baseline.end()) << "UEFIExtract says: " << M;
}

// ---- The HTML report in headless Chromium ---------------------------------------

struct Rendered {
  bool Started = false;
  std::string Dom, Log;
};

Rendered Render(const fs::path &Dir, const fs::path &Page, const fs::path &Screenshot) {
  Rendered Out;
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) return Out;
  const fs::path Profile = Dir / "chromium-profile";
  fs::create_directories(Profile);
  const std::string Common = std::string("chromium --headless --disable-gpu --disable-quic --no-first-run "
                                         "--disable-background-networking --disable-component-update --disable-sync "
                                         "--enable-logging=stderr --v=0 --window-size=1200,2200 ") +
                             (getuid() == 0 ? "--no-sandbox " : "") + "--user-data-dir='" + Profile.string() + "' ";
  const std::string Url = "'file://" + Page.string() + "'";
  const int Rc = std::system((Common + "--dump-dom " + Url + " >'" + (Dir / "dom.html").string() + "' 2>'" +
                              (Dir / "chromium.log").string() + "'").c_str());
  std::system((Common + "--screenshot='" + Screenshot.string() + "' " + Url + " >/dev/null 2>>'" +
               (Dir / "chromium.log").string() + "'").c_str());
  Out.Dom = ReadText(Dir / "dom.html");
  Out.Log = ReadText(Dir / "chromium.log");
  Out.Started = Rc == 0 && !Out.Dom.empty();
  return Out;
}

TEST_F(SampleBoardTest, ReportRendersInChromiumWithEveryRegionAndBadge) {
  // Something to show: a disabled feature and a serial number.
  ASSERT_EQ(Run("-b board disable \"Network boot\"").Code, 0);
  ASSERT_EQ(Run("-b board dmi set system-serial-number SN-REPORT-42").Code, 0);
  const auto Before = BoardFiles();
  Result R = Run("-b board report --html report.html");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(BoardFiles(), Before);  // reading the board changes nothing
  const std::string Page = ReadText(Dir / "report.html");

  // Self-contained: nothing is fetched.
  EXPECT_FALSE(std::regex_search(Page, std::regex(R"((src|href)\s*=\s*["']?(https?:|//))"))) << "the page links outside";
  EXPECT_EQ(Page.find("<link"), std::string::npos);
  EXPECT_EQ(Page.find("url(http"), std::string::npos);

  const Json Regions = RunJson("-b board free-space")["regions"];
  Json Badges = RunJson("-b board badge");
  ASSERT_FALSE(Regions.empty());
  ASSERT_FALSE(Badges.empty());

  const Rendered View = Render(Dir, Dir / "report.html", Dir / "report.png");
  if (!View.Started) {
    if (fwtest::RunningInCi()) FAIL() << "chromium could not start (Debian package chromium):\n" << View.Log;
    GTEST_SKIP() << "chromium could not start (Debian package chromium):\n" << View.Log;
  }
  // No script or page errors on the console.
  std::istringstream Lines(View.Log);
  for (std::string Line; std::getline(Lines, Line);)
    if (Line.find("CONSOLE") != std::string::npos) ADD_FAILURE() << "console: " << Line;
  // Every region in the layout picture and the table; every badge as a
  // picture the browser decoded (the page replaces one it cannot show).
  for (const Json &Region : Regions) {
    const std::string Name = Region["name"];
    EXPECT_NE(View.Dom.find("data-region=\"" + Name + "\""), std::string::npos) << Name;
  }
  EXPECT_EQ(std::count(View.Dom.begin(), View.Dom.end(), '\n') > 0, true);
  size_t Rows = 0;
  for (size_t At = View.Dom.find("class=\"region-row\""); At != std::string::npos; At = View.Dom.find("class=\"region-row\"", At + 1)) Rows++;
  EXPECT_EQ(Rows, Regions.size());
  for (const Json &Badge : Badges) {
    const std::string Name = Badge["feature"];
    const size_t At = View.Dom.find("data-badge=\"" + Name + "\"");
    ASSERT_NE(At, std::string::npos) << Name;
    const std::string Card = View.Dom.substr(At, View.Dom.find("</div></div>", At) - At);
    EXPECT_NE(Card.find("<img"), std::string::npos) << Card.substr(0, 300);
    EXPECT_NE(Card.find("src=\"data:image/png;base64,"), std::string::npos) << Name;
  }
  EXPECT_EQ(View.Dom.find("<span class=\"none\">image could not be shown</span>"), std::string::npos);
  EXPECT_NE(View.Dom.find("SN-REPORT-42"), std::string::npos);
  EXPECT_NE(View.Dom.find("Network boot"), std::string::npos);
  EXPECT_TRUE(fs::exists(Dir / "report.png"));
}

}  // namespace
