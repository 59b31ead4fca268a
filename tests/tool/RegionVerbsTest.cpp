// End-to-end tests of the region verbs (info's regions, free-space, build,
// flash) on boards from the board builder: output, exit codes, the saved
// flash image and swap state, and the flashed image as tree, check and
// UEFIExtract see it.
#include <regex>

#include "host/BoardBuilder.h"
#include "tests/tool/ToolTest.h"
#include "tests/support/Installed.h"

namespace {

using namespace fwcfgtest;
namespace hb = host::board;

const char *const kMain = "\"main firmware\"";
const std::vector<std::string> kWriteOrder = {"memory initialization firmware", "recovery firmware", "main firmware",
                                              "backup recovery firmware"};

class RegionVerbsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    Board = hb::DefaultBoard();
    WriteBoard("board", Board.HomeVolume, Board.Flash.Image());
  }
  Json RegionNamed(const Json &List, const std::string &Name) {
    for (const Json &R : List)
      if (R["name"] == Name) return R;
    ADD_FAILURE() << "no region " << Name;
    return Json();
  }
  std::vector<std::string> Names(const Json &List) {
    std::vector<std::string> Out;
    for (const Json &R : List) Out.push_back(R["name"]);
    return Out;
  }
  hb::Board Board;
};

TEST_F(RegionVerbsTest, FreeSpaceShowsEveryRegionWithABar) {
  const Json J = RunJson("-b board free-space");
  ASSERT_EQ(J["regions"].size(), 4u);
  for (size_t Row = 0; Row < hb::kRegionCount; Row++) {
    const hb::RegionInfo &Info = hb::Region(Row);
    std::string Name;
    for (const char16_t *C = Info.Name; *C; C++) Name.push_back((char)*C);
    const Json R = RegionNamed(J["regions"], Name);
    EXPECT_EQ(R["base"], Info.Base);
    EXPECT_EQ(R["size"], Info.Size);
    EXPECT_EQ(R["row"], Row);
    EXPECT_FALSE(R["overflow"].get<bool>());
    EXPECT_EQ(R["used_bytes"].get<int64_t>() + R["free_bytes"].get<int64_t>(), (int64_t)Info.Size);
    // Regions that keep their template are built as the template itself.
    if (Row != hb::kMain) {
      EXPECT_EQ(R["used_bytes"], Board.Templates[Row].size()) << Name;
    }
  }
  EXPECT_TRUE(J["fits"].get<bool>());
  EXPECT_EQ(J["free_space"], RegionNamed(J["regions"], "main firmware")["free_bytes"]);

  Result R = Run("-b board free-space");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_TRUE(std::regex_search(R.Out, std::regex(R"(main firmware +\[#+-+\]  [0-9.]+ (KiB|bytes) used of 1.9 MiB, [0-9.]+ (KiB|MiB) free)")))
      << R.Out;
  EXPECT_NE(R.Out.find("room left in main firmware"), std::string::npos);

  // info lists the same regions.
  const Json Info = RunJson("-b board info");
  EXPECT_EQ(Names(Info["regions"]), Names(J["regions"]));
}

TEST_F(RegionVerbsTest, AnOverflowingRegionIsNamedWithItsShortfall) {
  // A main template whose single file is the size of the whole region.
  hb::Board Big = hb::DefaultBoardBuilder()
                      .TemplateFiles(hb::kMain, {hb::VolumeFile::Raw(hb::RowFileGuid(hb::kMain), Bytes(0x1E0000, 0x5A))})
                      .FlashErased(hb::kMain)
                      .FlashErased(hb::kBackupRecovery)
                      .Build();
  WriteBoard("big", Big.HomeVolume, Big.Flash.Image());
  const auto Before = BoardFiles("big");
  Result R = Run("-b big free-space");
  EXPECT_EQ(R.Code, 4) << R.Err;
  std::smatch M;
  ASSERT_TRUE(std::regex_search(R.Err, M, std::regex("main firmware overflows by ([0-9]+) bytes"))) << R.Err;
  const int64_t Short = std::stoll(M[1]);
  EXPECT_GT(Short, 0);
  EXPECT_NE(R.Out.find("overflows by " + std::to_string(Short) + " bytes"), std::string::npos) << R.Out;
  R = Run("-b big free-space --json");
  EXPECT_EQ(R.Code, 4);
  const Json J = Json::parse(R.Out);
  EXPECT_FALSE(J["fits"].get<bool>());
  EXPECT_EQ(J["free_space"], -Short);
  EXPECT_EQ(RegionNamed(J["regions"], "main firmware")["free_bytes"], -Short);
  EXPECT_TRUE(RegionNamed(J["regions"], "main firmware")["overflow"].get<bool>());

  // build and flash refuse the same way, and the flash stays as it was.
  R = Run(std::string("-b big build ") + kMain + " -o main.fv");
  EXPECT_EQ(R.Code, 4);
  EXPECT_NE(R.Err.find("overflows by " + std::to_string(Short) + " bytes"), std::string::npos) << R.Err;
  EXPECT_FALSE(fs::exists(Dir / "main.fv"));
  R = Run("-b big flash");
  EXPECT_EQ(R.Code, 4);
  EXPECT_NE(R.Err.find("main firmware overflows by " + std::to_string(Short)), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles("big"), Before);
}

TEST_F(RegionVerbsTest, ARegionThatCannotBeBuiltFailsFreeSpaceButNotInfo) {
  hb::Board NoRecovery = hb::DefaultBoardBuilder().NoRegion(hb::kRecovery).Build();
  WriteBoard("partial", NoRecovery.HomeVolume, NoRecovery.Flash.Image());
  Result R = Run("-b partial free-space");
  EXPECT_EQ(R.Code, 7) << R.Err;
  EXPECT_NE(R.Err.find("cannot build the image of recovery firmware: EFI_"), std::string::npos) << R.Err;
  const Json Info = RunJson("-b partial info");
  const Json Recovery = RegionNamed(Info["regions"], "recovery firmware");
  EXPECT_TRUE(Recovery["used_bytes"].is_null());
  EXPECT_NE(Recovery["error"].get<std::string>().find("EFI_"), std::string::npos);
  EXPECT_FALSE(RegionNamed(Info["regions"], "main firmware")["used_bytes"].is_null());
  R = Run("-b partial info");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Out.find("recovery firmware: 0xFFDA0000-0xFFDDFFFF (256 KiB), image unavailable"), std::string::npos) << R.Out;
}

TEST_F(RegionVerbsTest, BuildWritesOneRegionImageByNameOrGuid) {
  Result R = Run("-b board build main-firmware -o main.fv --json");
  ASSERT_EQ(R.Code, 0) << R.Err;
  const Json J = Json::parse(R.Out);
  const Bytes Main = ReadBytes(Dir / "main.fv");
  EXPECT_EQ(J["image_size"], Main.size());
  EXPECT_EQ(Run("check --volume main.fv").Code, 0);
  // By GUID: the memory initialization firmware is its template.
  const std::string Guid = "AFCCAA0E-E825-441E-A353-157F1E9D8289";
  ASSERT_EQ(Run("-b board build " + Guid + " -o row1.fv").Code, 0);
  EXPECT_EQ(ReadBytes(Dir / "row1.fv"), Board.Templates[hb::kMemoryInit]);

  R = Run("-b board build main-firmware -o /dev/full");
  EXPECT_EQ(R.Code, 6) << R.Err;

  R = Run("-b board build nowhere -o x.fv");
  EXPECT_EQ(R.Code, 2);
  EXPECT_NE(R.Err.find("unknown region \"nowhere\""), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("\"main firmware\""), std::string::npos) << R.Err;
}

TEST_F(RegionVerbsTest, FlashWritesEveryRegionInBootableOrderAndVerifies) {
  Result R = Run("-b board flash --json");
  ASSERT_EQ(R.Code, 0) << R.Err;
  const Json J = Json::parse(R.Out);
  EXPECT_EQ(Names(J["regions"]), kWriteOrder);
  EXPECT_EQ(J["swap_state"], "off");
  EXPECT_EQ(J["boots_from"], "top block");
  // The reset-vector region goes to the backup block first, swap on, then
  // to its own place; the recovery firmware's write turns the swap off.
  std::vector<std::string> Kinds;
  for (const Json &S : J["regions"][0]["steps"]) Kinds.push_back(S["kind"]);
  EXPECT_EQ(Kinds, (std::vector<std::string>{"erase", "program", "swap", "erase", "program"}));
  EXPECT_EQ(J["regions"][0]["steps"][0]["address"], 0x100000000ull - 2 * 0x40000);
  EXPECT_EQ(J["regions"][1]["steps"].back()["kind"], "swap");
  EXPECT_FALSE(J["regions"][1]["steps"].back()["swapped"].get<bool>());
  for (const Json &Region : J["regions"]) {
    EXPECT_TRUE(Region["verified"].get<bool>()) << Region;
    EXPECT_FALSE(Region["skipped"].get<bool>()) << Region;
  }

  // The saved flash image holds what build makes, at each region's base.
  const Bytes Flash = ReadBytes(Dir / "board/flash.bin");
  ASSERT_EQ(Flash.size(), (size_t)PLATFORM_FLASH_SIZE);
  ASSERT_EQ(Run("-b board build main-firmware -o main.fv").Code, 0);
  const Bytes Main = ReadBytes(Dir / "main.fv");
  const size_t At = 0xFFDE0000 - PLATFORM_FLASH_BASE;
  EXPECT_TRUE(std::equal(Main.begin(), Main.end(), Flash.begin() + (long)At));
  EXPECT_FALSE(fs::exists(Dir / "board/flash.bin.swap"));  // off, as it started

  // The flashed image is well formed, and tree lists what UEFIExtract lists.
  EXPECT_EQ(Run("check board/flash.bin").Code, 0);
  R = Run("tree --json board/flash.bin");
  ASSERT_EQ(R.Code, 0) << R.Err;
  const Json Tree = Json::parse(R.Out);
  EXPECT_GE(Tree["volumes"].size(), 4u);
  if (HaveUefiExtract()) {
    std::vector<std::vector<Listed>> Ours;
    OurVolumes(Tree["volumes"], Ours);
    EXPECT_TRUE(Ours == UefiExtractVolumes(Dir / "board/flash.bin"));
  } else if (fwtest::RunningInCi()) {
    ADD_FAILURE() << "UEFIExtract is missing (install the Debian package uefitool-cli)";
  }

  // Text form: every step, the verification and the swap state.
  R = Run("-b board flash");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Out.find("erase 0xFFF80000-0xFFFBFFFF"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("verified"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("swap state: off"), std::string::npos) << R.Out;
}

TEST_F(RegionVerbsTest, FlashTakesTheRegionsThatANamedOneWouldDamage) {
  // The recovery firmware shares flash with no other region.
  Json J = RunJson("-b board flash \"recovery firmware\"");
  EXPECT_EQ(Names(J["regions"]), std::vector<std::string>{"recovery firmware"});

  // The reset-vector region's backup block lies in the main firmware, the
  // backup recovery firmware inside that, and only the recovery firmware's
  // write turns the swap off again.
  Result R = Run("-b board flash \"memory initialization firmware\" --json");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(Names(Json::parse(R.Out)["regions"]), kWriteOrder);
  EXPECT_NE(R.Err.find("main firmware is written too"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("recovery firmware is written too"), std::string::npos) << R.Err;
}

TEST_F(RegionVerbsTest, FlashRefusesAMainImageThatReachesIntoTheBackupRecoveryFirmware) {
  // The backup recovery firmware lies 0x40000 bytes into the main firmware
  // and is written after it: a larger main image would be overwritten.
  hb::Board Wide = hb::DefaultBoardBuilder()
                       .TemplateFiles(hb::kMain, {hb::VolumeFile::Raw(hb::RowFileGuid(hb::kMain), Bytes(0x50000, 0x3C))})
                       .FlashErased(hb::kMain)
                       .Build();
  WriteBoard("wide", Wide.HomeVolume, Wide.Flash.Image());
  const auto Before = BoardFiles("wide");
  EXPECT_TRUE(RunJson("-b wide free-space")["fits"].get<bool>());
  Result R = Run("-b wide flash");
  EXPECT_EQ(R.Code, 4);
  EXPECT_NE(R.Err.find("the image of main firmware"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("reaches into backup recovery firmware at 0xFFE20000"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("nothing was written"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles("wide"), Before);
  // The report shows the clash; a board without one shows none.
  ASSERT_EQ(Run("-b wide report --html wide.html").Code, 0);
  EXPECT_NE(ReadText(Dir / "wide.html").find("<p class=\"warn\">The image of main firmware"), std::string::npos);
  ASSERT_EQ(Run("-b board report --html board.html").Code, 0);
  EXPECT_EQ(ReadText(Dir / "board.html").find("<p class=\"warn\">"), std::string::npos);
  // Regions apart from it can still be written.
  R = Run("-b wide flash \"recovery firmware\"");
  EXPECT_EQ(R.Code, 0) << R.Err;
}

TEST_F(RegionVerbsTest, SwapStateIsPartOfTheBoard) {
  // A board left with the swap on (an update stopped after the boot block).
  WriteBytes(Dir / "board/flash.bin.swap", {'o', 'n', '\n'});
  Result R = Run("-b board flash \"backup recovery firmware\" --json");
  ASSERT_EQ(R.Code, 0) << R.Err;
  const Json J = Json::parse(R.Out);
  EXPECT_EQ(Names(J["regions"]), (std::vector<std::string>{"recovery firmware", "main firmware", "backup recovery firmware"}));
  EXPECT_EQ(J["swap_state"], "off");
  EXPECT_EQ(ReadText(Dir / "board/flash.bin.swap"), "off\n");

  WriteBytes(Dir / "board/flash.bin.swap", {'m', 'a', 'y', 'b', 'e'});
  R = Run("-b board flash");
  EXPECT_EQ(R.Code, 3);
  EXPECT_NE(R.Err.find("neither \"on\" nor \"off\""), std::string::npos) << R.Err;
}

TEST_F(RegionVerbsTest, FlashSavesAllOrNothing) {
  const auto Before = BoardFiles();
  for (const char *Mode : {"", "kill"}) {
    Result R = Run("-b board flash", std::string("FWCFG_FAIL_WRITE_STEP=1 FWCFG_FAIL_WRITE_MODE=") + Mode);
    EXPECT_NE(R.Code, 0);
    ASSERT_EQ(Run("-b board info").Code, 0);  // the next run tidies up
    EXPECT_EQ(BoardFiles(), Before) << Mode;
  }
  // No flash image: nothing to write into.
  fs::remove(Dir / "board/flash.bin");
  Result R = Run("-b board flash");
  EXPECT_EQ(R.Code, 3);
  EXPECT_NE(R.Err.find("no flash image"), std::string::npos) << R.Err;
  R = Run("-b board flash nowhere");
  EXPECT_EQ(R.Code, 3);
}

}  // namespace
