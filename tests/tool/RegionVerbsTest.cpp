// End-to-end tests of the region verbs (info's regions, free-space, build,
// flash) on boards from the board builder: output, exit codes, the saved
// flash image and swap state, and the flashed image as tree, check and
// UEFIExtract see it.
#include <regex>

#include <algorithm>

#include "Guids.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/FvReader.h"
#include "tests/tool/ToolTest.h"
#include "tests/support/FirmwareTest.h"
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

TEST_F(RegionVerbsTest, TheFreeSpaceTotalIsTheLargestShortfallElseTheMainRoom) {
  // A region template whose single file fills the region and Extra bytes more.
  auto Over = [](hb::BoardBuilder B, size_t Row, uint32_t Size, uint32_t Extra) -> hb::BoardBuilder {
    return B.TemplateFiles(Row, {hb::VolumeFile::Raw(hb::RowFileGuid(Row), Bytes(Size + Extra, 0x5A))}).FlashErased(Row);
  };
  struct Case {
    const char *Name;
    hb::Board Board;
  };
  const Case Cases[] = {
      {"recovery", Over(hb::DefaultBoardBuilder(), hb::kRecovery, 0x40000, 0x100).Build()},
      {"both", Over(Over(hb::DefaultBoardBuilder().FlashErased(hb::kBackupRecovery), hb::kMain, 0x1E0000, 0), hb::kRecovery,
                    0x40000, 0x3000)
                   .Build()},
  };
  for (const Case &C : Cases) {
    WriteBoard(C.Name, C.Board.HomeVolume, C.Board.Flash.Image());
    const Result R = Run(std::string("-b ") + C.Name + " free-space --json");
    EXPECT_EQ(R.Code, 4) << C.Name << R.Err;
    const Json J = Json::parse(R.Out);
    int64_t Largest = 0;
    int Overflowing = 0;
    for (const Json &Region : J["regions"]) {
      if (!Region["overflow"].get<bool>()) continue;
      Overflowing++;
      Largest = std::min(Largest, Region["free_bytes"].get<int64_t>());
    }
    EXPECT_EQ(Overflowing, std::string(C.Name) == "both" ? 2 : 1) << C.Name;
    EXPECT_LT(Largest, 0) << C.Name;
    EXPECT_EQ(J["free_space"], Largest) << C.Name;
    EXPECT_TRUE(RegionNamed(J["regions"], "recovery firmware")["overflow"].get<bool>()) << C.Name;
  }
  // With only the recovery region overflowing, the main firmware's room is not the answer.
  {
    const Json J = Json::parse(Run("-b recovery free-space --json").Out);
    EXPECT_GT(RegionNamed(J["regions"], "main firmware")["free_bytes"].get<int64_t>(), 0);
  }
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

// The backup recovery firmware lies 0x40000 bytes into the main firmware. A
// main image that ends before it leaves it alone; one that reaches into it
// or runs past it carries its image at that offset: flashing writes both,
// and each reads back as its own image.
TEST_F(RegionVerbsTest, MainImagesAroundTheBackupRecoveryWindowAreFlashedWhole) {
  struct Case {
    const char *Name;
    size_t Data;      // bytes of the main template's one file
    bool KeepsWindow;
  } const Cases[] = {
      {"ends-before", 0x30000, false},
      {"reaches-into", 0x50000, true},
      {"runs-past", 0x100000, true},
  };
  const size_t MainAt = 0xFFDE0000 - PLATFORM_FLASH_BASE, BackupAt = 0xFFE20000 - PLATFORM_FLASH_BASE;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const hb::Board B = hb::DefaultBoardBuilder()
                            .TemplateFiles(hb::kMain, {hb::VolumeFile::Raw(hb::RowFileGuid(hb::kMain), Bytes(C.Data, 0x3C))})
                            .FlashErased(hb::kMain)
                            .Build();
    WriteBoard(C.Name, B.HomeVolume, B.Flash.Image());
    const std::string Board = std::string("-b ") + C.Name;
    const Json Free = RunJson(Board + " free-space");
    EXPECT_TRUE(Free["fits"].get<bool>());
    ASSERT_EQ(Run(Board + " build main-firmware -o " + C.Name + ".main").Code, 0);
    ASSERT_EQ(Run(Board + " build \"backup recovery firmware\" -o " + C.Name + ".backup").Code, 0);
    const Bytes Main = ReadBytes(Dir / (std::string(C.Name) + ".main"));
    const Bytes Backup = ReadBytes(Dir / (std::string(C.Name) + ".backup"));
    EXPECT_EQ(RegionNamed(Free["regions"], "main firmware")["used_bytes"], Main.size());
    EXPECT_EQ(Main.size() > 0x40000, C.KeepsWindow);
    if (C.KeepsWindow) {
      // The window holds the backup recovery image, then erased flash.
      ASSERT_GE(Main.size(), 0x80000u);
      EXPECT_TRUE(std::equal(Backup.begin(), Backup.end(), Main.begin() + 0x40000));
      EXPECT_TRUE(std::all_of(Main.begin() + 0x40000 + (long)Backup.size(), Main.begin() + 0x80000,
                              [](uint8_t X) { return X == 0xFF; }));
    }
    EXPECT_EQ(Run("check " + std::string(C.Name) + ".main").Code, 0);

    Result R = Run(Board + " flash --json");
    ASSERT_EQ(R.Code, 0) << R.Err;
    EXPECT_EQ(Names(Json::parse(R.Out)["regions"]), kWriteOrder);
    const Bytes Flash = ReadBytes(Dir / C.Name / "flash.bin");
    EXPECT_TRUE(std::equal(Main.begin(), Main.end(), Flash.begin() + (long)MainAt));
    EXPECT_TRUE(std::equal(Backup.begin(), Backup.end(), Flash.begin() + (long)BackupAt));
    EXPECT_EQ(Run("check " + std::string(C.Name) + "/flash.bin").Code, 0);
    // The report has nothing to warn about.
    ASSERT_EQ(Run(Board + " report --html " + C.Name + ".html").Code, 0);
    EXPECT_EQ(ReadText(Dir / (std::string(C.Name) + ".html")).find("<p class=\"warn\">"), std::string::npos);
  }
}

// The room free-space reports is what flash accepts: a main image grown by
// exactly that much fills the region and is written with the backup
// recovery firmware intact inside it; a byte more is refused by free-space
// and flash alike, with the same shortfall.
TEST_F(RegionVerbsTest, FreeSpaceIsTheRoomFlashAccepts) {
  auto MainBoard = [&](const std::string &Name, size_t Data) {
    const hb::Board B = hb::DefaultBoardBuilder()
                            .TemplateFiles(hb::kMain, {hb::VolumeFile::Raw(hb::RowFileGuid(hb::kMain), Bytes(Data, 0x3C))})
                            .FlashErased(hb::kMain)
                            .Build();
    WriteBoard(Name, B.HomeVolume, B.Flash.Image());
  };
  // A file that runs past the window; its end lies on a trim block boundary
  // once grown, so that the image then ends exactly at the region's end.
  MainBoard("start", 0x60000);
  ASSERT_EQ(Run("-b start build main-firmware -o start.main").Code, 0);
  const Bytes Start = ReadBytes(Dir / "start.main");
  const std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Start.data(), Start.size());
  ASSERT_FALSE(Files.empty());
  const size_t End = Files.back().Offset + Files.back().Size;
  const int64_t Free = RunJson("-b start free-space")["free_space"].get<int64_t>();
  EXPECT_EQ(Free, (int64_t)0x1E0000 - (int64_t)Start.size());
  ASSERT_GT(Free, 0);

  const size_t Fill = 0x60000 + (0x1E0000 - End);
  MainBoard("full", Fill);
  Json J = RunJson("-b full free-space");
  EXPECT_TRUE(J["fits"].get<bool>());
  EXPECT_EQ(J["free_space"], 0);
  Result R = Run("-b full flash");
  ASSERT_EQ(R.Code, 0) << R.Err;
  ASSERT_EQ(Run("-b full build main-firmware -o full.main").Code, 0);
  ASSERT_EQ(Run("-b full build \"backup recovery firmware\" -o full.backup").Code, 0);
  const Bytes Main = ReadBytes(Dir / "full.main"), Backup = ReadBytes(Dir / "full.backup");
  EXPECT_EQ(Main.size(), 0x1E0000u);
  const Bytes Flash = ReadBytes(Dir / "full/flash.bin");
  EXPECT_TRUE(std::equal(Main.begin(), Main.end(), Flash.begin() + (0xFFDE0000 - PLATFORM_FLASH_BASE)));
  EXPECT_TRUE(std::equal(Backup.begin(), Backup.end(), Flash.begin() + (0xFFE20000 - PLATFORM_FLASH_BASE)));

  MainBoard("over", Fill + 1);
  const auto Before = BoardFiles("over");
  R = Run("-b over free-space --json");
  EXPECT_EQ(R.Code, 4);
  J = Json::parse(R.Out);
  EXPECT_FALSE(J["fits"].get<bool>());
  const int64_t Short = -RegionNamed(J["regions"], "main firmware")["free_bytes"].get<int64_t>();
  EXPECT_EQ(Short, 128);  // one trim block
  EXPECT_EQ(J["free_space"], -Short);
  R = Run("-b over flash");
  EXPECT_EQ(R.Code, 4);
  EXPECT_NE(R.Err.find("main firmware overflows by " + std::to_string(Short) + " bytes; it fits once its image is " +
                       std::to_string(Short) + " bytes smaller"),
            std::string::npos)
      << R.Err;
  EXPECT_NE(R.Err.find("nothing was written"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles("over"), Before);
}

// A backup recovery image larger than its window cannot be kept inside the
// main firmware: free-space and flash refuse, naming that region.
TEST_F(RegionVerbsTest, AWindowRegionLargerThanItsWindowIsRefused) {
  const hb::Board B =
      hb::DefaultBoardBuilder()
          .TemplateFiles(hb::kMain, {hb::VolumeFile::Raw(hb::RowFileGuid(hb::kMain), Bytes(0x100000, 0x3C))})
          .TemplateVolume(hb::kBackupRecovery,
                          host::fv::FvBuilder().Blocks(1, 0x40080).File(hb::RowFileGuid(hb::kBackupRecovery), 2,
                                                                        {host::fv::Section::Raw({1})}).Build())
          .FlashErased(hb::kMain)
          .FlashErased(hb::kBackupRecovery)
          .Build();
  WriteBoard("wide", B.HomeVolume, B.Flash.Image());
  const auto Before = BoardFiles("wide");
  Result R = Run("-b wide free-space --json");
  EXPECT_EQ(R.Code, 4) << R.Err;
  const Json J = Json::parse(R.Out);
  EXPECT_EQ(RegionNamed(J["regions"], "backup recovery firmware")["free_bytes"], -0x80);
  EXPECT_EQ(RegionNamed(J["regions"], "main firmware")["blocked_by"], "backup recovery firmware");
  R = Run("-b wide flash");
  EXPECT_EQ(R.Code, 4);
  EXPECT_NE(R.Err.find("backup recovery firmware"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("128 bytes smaller"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles("wide"), Before);
  // The report says what to do.
  ASSERT_EQ(Run("-b wide report --html wide.html").Code, 0);
  EXPECT_NE(ReadText(Dir / "wide.html").find("<p class=\"warn\">"), std::string::npos);
}

// The rebuild puts the volume top file at the end of the image with free
// space before it: tree lists it and check accepts the image.
TEST_F(RegionVerbsTest, TreeAndCheckReadTheVolumeTopFileBehindFreeSpace) {
  const hb::Board B = hb::DefaultBoardBuilder()
                          .TemplateFiles(hb::kMain, {hb::VolumeFile::Raw(hb::RowFileGuid(hb::kMain), Bytes(0x100, 1)),
                                                     hb::VolumeFile::Raw(gEfiFfsVolumeTopFileGuid, {0x55, 0x66})})
                          .Build();
  WriteBoard("top", B.HomeVolume, B.Flash.Image());
  ASSERT_EQ(Run("-b top build main-firmware -o top.fv").Code, 0);
  Result R = Run("check top.fv");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  const Json Tree = RunJson("tree --json top.fv");
  ASSERT_EQ(Tree["volumes"].size(), 1u);
  const Json &Files = Tree["volumes"][0]["files"];
  ASSERT_FALSE(Files.empty());
  EXPECT_EQ(Files.back()["guid"], host::fv::GuidText(gEfiFfsVolumeTopFileGuid));
  EXPECT_EQ(Files.back()["offset"].get<uint64_t>() + Files.back()["size"].get<uint64_t>(), Tree["volumes"][0]["length"]);
  EXPECT_GT(Tree["volumes"][0]["free_bytes"].get<uint64_t>(), 0u);
}

// A change that leaves a region overflowing is saved, with a warning naming
// the region and its shortfall; a flash image whose region holds no volume
// is named when the board is loaded.
TEST_F(RegionVerbsTest, BrokenBoardsAreNamedWhenTheyHappen) {
  // A 1024x768 24-bit BMP badge: larger than the main firmware region.
  const uint32_t W = 1024, H = 768, Pixels = W * H * 3;
  Bytes Bmp(54 + Pixels, 0x40);
  auto Le = [&](size_t At, uint32_t V, int N) {
    for (int I = 0; I < N; I++) Bmp[At + (size_t)I] = (uint8_t)(V >> (8 * I));
  };
  Bmp[0] = 'B';
  Bmp[1] = 'M';
  Le(2, (uint32_t)Bmp.size(), 4);
  Le(6, 0, 4);
  Le(10, 54, 4);
  Le(14, 40, 4);
  Le(18, W, 4);
  Le(22, H, 4);
  Le(26, 1, 2);
  Le(28, 24, 2);
  Le(30, 0, 4);
  Le(34, Pixels, 4);
  Le(38, 2835, 4);
  Le(42, 2835, 4);
  Le(46, 0, 4);
  Le(50, 0, 4);
  WriteBytes(Dir / "huge.bmp", Bmp);
  Result R = Run("-b board badge set " + host::fv::GuidText(hb::kDefaultBadge) + " huge.bmp");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Err.find("warning: saved, but main firmware overflows by"), std::string::npos) << R.Err;
  EXPECT_EQ(RunJson("-b board badge " + host::fv::GuidText(hb::kDefaultBadge))[0]["width"], 1024);
  R = Run("-b board free-space");
  EXPECT_EQ(R.Code, 4);
  EXPECT_EQ(Run("-b board flash").Code, 4);
  ASSERT_EQ(Run("-b board reset --all").Code, 0);

  Bytes Flash = ReadBytes(Dir / "board/flash.bin");
  std::fill(Flash.begin(), Flash.begin() + 0x40000, 0xA5);  // the recovery firmware
  WriteBytes(Dir / "board/flash.bin", Flash);
  R = Run("-b board info");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Err.find("warning: the flash image holds no valid firmware volume in recovery firmware (0xFFDA0000-0xFFDDFFFF)"),
            std::string::npos)
      << R.Err;
}

TEST_F(RegionVerbsTest, SwapStateIsPartOfTheBoard) {
  // A board left with the swap on (an update stopped after the boot block).
  WriteBytes(Dir / "board/flash.bin.swap", {'o', 'n', '\n'});
  Result R = Run("-b board flash \"backup recovery firmware\" --json");
  ASSERT_EQ(R.Code, 0) << R.Err;
  const Json J = Json::parse(R.Out);
  // The recovery firmware's write turns the swap off, and before it the top
  // block, which may be half written while the swap is on, is written again
  // (the region only: the machine starts from the backup block meanwhile).
  EXPECT_EQ(Names(J["regions"]), kWriteOrder);
  EXPECT_NE(R.Err.find("top block may be half written"), std::string::npos) << R.Err;
  std::vector<std::string> Kinds;
  for (const Json &S : J["regions"][0]["steps"]) Kinds.push_back(S["kind"]);
  EXPECT_EQ(Kinds, (std::vector<std::string>{"erase", "program"}));
  EXPECT_EQ(J["regions"][0]["steps"][0]["address"], 0xFFFC0000u);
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

namespace {

// A main template of a raw file of Filler bytes (too large for the room
// before the window, so that it and the file behind it go behind the window)
// and a packed volume holding text, which the thorough packing codes a few
// per cent smaller than the fast one.
hb::Board PackedTextBoard(uint32_t Filler) {
  const Bytes Text = fwtest::ReadVectorFile("compress/text_200k.bin");
  return hb::DefaultBoardBuilder()
      .TemplateFiles(hb::kMain, {hb::VolumeFile::Raw(host::fv::NumberedGuid(0xF111), Bytes(Filler, 0x5A)),
                                 hb::VolumeFile::Volume(hb::RowFileGuid(hb::kMain),
                                                        {hb::VolumeFile::Raw(host::fv::NumberedGuid(0x7E57), Text)},
                                                        hb::Packing::Efi)})
      .FlashErased(hb::kMain)
      .FlashErased(hb::kBackupRecovery)
      .Build();
}

}  // namespace

TEST_F(RegionVerbsTest, ARegionThatFitsOnlyWhenPackedThoroughlyIsPackedSoAndSaysSo) {
  auto MainFree = [&](const Json &J) { return RegionNamed(J["regions"], "main firmware")["free_bytes"].get<int64_t>(); };
  hb::Board Small = PackedTextBoard(0x100000);
  WriteBoard("small", Small.HomeVolume, Small.Flash.Image());
  const int64_t FastFree = MainFree(RunJson("-b small free-space"));
  const int64_t ThoroughFree = MainFree(RunJson("-b small --thorough free-space"));
  ASSERT_GT(ThoroughFree, FastFree + 64) << "the thorough packing saves too little here to show the fall-back";

  // Grown so that the fast packing misses by half the thorough saving.
  const int64_t Saving = ThoroughFree - FastFree;
  hb::Board Tight = PackedTextBoard((uint32_t)(0x100000 + FastFree + Saving / 2));
  WriteBoard("tight", Tight.HomeVolume, Tight.Flash.Image());
  Result R = Run("-b tight free-space --json");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Err.find("main firmware does not fit with the fast packing; packed thoroughly, it fits"), std::string::npos)
      << R.Err;
  const int64_t Free = MainFree(Json::parse(R.Out));
  EXPECT_GE(Free, 0);
  EXPECT_LT(Free, Saving);
  // The flash written is the thorough image, and it is what the board reads back.
  R = Run("-b tight flash");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(MainFree(RunJson("-b tight --thorough free-space")), Free);

  // Past what the thorough packing saves, the region is refused as before.
  hb::Board Over = PackedTextBoard((uint32_t)(0x100000 + FastFree + Saving + 0x100));
  WriteBoard("over", Over.HomeVolume, Over.Flash.Image());
  R = Run("-b over free-space");
  EXPECT_EQ(R.Code, 4) << R.Err;
  EXPECT_NE(R.Err.find("packed thoroughly, it does not fit either"), std::string::npos) << R.Err;
}
