// Power cuts during a whole-flash update. The regions are written in the
// order of the tool's write plan (the driver's region roles: the
// reset-vector region, then the recovery, main and backup recovery
// regions), each through the driver's own PrepareImage and WriteImage, and
// the power is cut after
// every single erase, program or swap step in turn, and once more inside
// every step (half done). After each cut the flash is "rebooted" and the
// boot model says which top block the reset vector runs from. The property:
// that block always holds a complete image, old or new, never an erased or
// half-written one; and some firmware region is always intact to run.
//
// The sample board's overlaps are real here: the backup block is the last
// 0x40000 bytes of the main region, and the backup recovery region lies
// inside the main region too. The rebuild keeps the backup recovery
// region's window in the main image, so that a main image filling most of
// its region is whole again once the update finished; the write of a main
// image that ends before the window leaves the window alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "tests/support/Installed.h"
#include "boardlib/FvBuilder.h"
#include "boardlib/RecordBuilder.h"
#include "boardlib/SampleBoard.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/flash/FlashTestUtil.h"
#include "tests/support/Installed.h"

namespace {

using namespace flashtest;
using host::BootSource;
using host::FlashState;
namespace board = host::board;

const char *const kShortName[] = {"backup recovery", "memory init", "recovery", "main"};

enum class Held { Old, New, Erased, Damaged };
const char *HeldName(Held H) {
  switch (H) {
    case Held::Old: return "old";
    case Held::New: return "new";
    case Held::Erased: return "erased";
    case Held::Damaged: return "damaged";
  }
  return "?";
}

// The flash as the last update left it: every region's old image at its
// base, written in the board's order (the backup recovery region after the
// main region it lies in).
FlashState OldFlash(const UpdateImages &I) {
  FlashState S;
  for (size_t Row : {board::kRecovery, board::kMain, board::kMemoryInit, board::kBackupRecovery})
    S.Put(board::Region(Row).Base, I.Old[Row]);
  return S;
}

// What the bytes at Base hold: one of the two images whole (a well-formed
// volume), nothing, or neither.
Held Classify(const FlashState &S, uint64_t Base, uint32_t Size, const Bytes &Old, const Bytes &New) {
  auto Is = [&](const Bytes &Image) {
    return S.Get(Base, (uint32_t)Image.size()) == Image && host::HoldsValidVolume(S, Base, (uint32_t)Image.size());
  };
  if (Is(New)) return Held::New;
  if (Is(Old)) return Held::Old;
  if (S.IsErased(Base, Size)) return Held::Erased;
  return Held::Damaged;
}

struct CutResult {
  uint32_t After = 0;  // steps that took effect
  bool Inside = false;
  std::string Step;    // the step the cut met ("" when the update completed)
  BootSource Boot = BootSource::TopBlock;
  Held BootBlock = Held::Damaged;
  std::array<Held, board::kRegionCount> Regions{};
  std::string Runs;    // the firmware region the boot block hands over to
};

class PowerCutTest : public FlashAccessTest {
 protected:
  // One update with the power cut after Steps steps (inside the next one
  // when Inside); nullopt: no cut. Returns what the reboot finds.
  CutResult Update(const UpdateImages &I, std::optional<uint32_t> Steps, bool Inside, std::vector<host::FlashStep> *Log) {
    host::FlashOptions Options;
    Options.Faults.PowerCutAfterSteps = Steps;
    Options.Faults.CutInsideStep = Inside;
    MakeFlash(Options, OldFlash(I));
    for (size_t Row = 0; Row < board::kRegionCount; Row++)
      AddRegion(board::Region(Row).Base, board::Region(Row).Size, {I.New[Row]});
    Install();
    for (size_t Row : UpdateOrder()) {
      FakeRegion &R = Regions[Row];
      // The tool stops at the first failure: with the power gone every
      // further call fails anyway.
      if (EFI_ERROR(PrepareAndWrite(R))) break;
    }
    CutResult Out;
    Out.After = Flash->StepCount();
    Out.Inside = Inside;
    for (const host::FlashStep &S : Flash->Log())
      if (S.Status != EFI_SUCCESS) {
        Out.Step = host::Describe(host::FlashStep{S.Kind, S.Address, S.Length, EFI_SUCCESS});
        break;
      }
    if (Log != nullptr) *Log = Flash->Steps();
    FlashState After = Flash->State();
    ResetRegions();
    Flash.reset();

    // The reboot: a fresh model over what survived.
    host::HostFlash Again(Fw, After);
    const FlashState &S = Again.State();
    Out.Boot = host::WhichTopBlockBoots(S, Again.BootBlockSize());
    const uint64_t BlockBase = host::BootBlockBase(Out.Boot, Again.BootBlockSize());
    Out.BootBlock = Classify(S, BlockBase, Again.BootBlockSize(), I.Old[board::kMemoryInit], I.New[board::kMemoryInit]);
    for (size_t Row = 0; Row < board::kRegionCount; Row++)
      Out.Regions[Row] =
          Classify(S, board::Region(Row).Base, board::Region(Row).Size, I.Old[Row], I.New[Row]);
    auto Intact = [&](size_t Row) { return Out.Regions[Row] == Held::Old || Out.Regions[Row] == Held::New; };
    if (Intact(board::kMain))
      Out.Runs = std::string(HeldName(Out.Regions[board::kMain])) + " main";
    else if (Intact(board::kRecovery))
      Out.Runs = std::string(HeldName(Out.Regions[board::kRecovery])) + " recovery";
    else if (Intact(board::kBackupRecovery))
      Out.Runs = std::string(HeldName(Out.Regions[board::kBackupRecovery])) + " backup recovery";
    else
      Out.Runs = "nothing";
    return Out;
  }

  // Every cut point of the update: after each step 0..N-1, and inside each
  // step 1..N. Checks the property at each and prints the table.
  std::vector<CutResult> Sweep(const UpdateImages &I, const char *Title) {
    std::vector<host::FlashStep> Steps;
    CutResult Full = Update(I, std::nullopt, false, &Steps);
    const uint32_t N = (uint32_t)Steps.size();
    std::vector<CutResult> All;
    for (uint32_t K = 0; K < N; K++) {
      All.push_back(Update(I, K, false, nullptr));
      All.push_back(Update(I, K, true, nullptr));
    }
    All.push_back(Full);

    std::printf("[ powercut ] %s: %u steps, %zu cut points tried\n", Title, N, All.size() - 1);
    for (uint32_t K = 0; K < N; K++)
      std::printf("[ powercut ]   step %2u: %s\n", K + 1, host::Describe(Steps[K]).c_str());
    std::printf("[ powercut ]   %-24s %-14s %-7s %-22s %s\n", "cut", "boots from", "holds", "runs", "regions (row 0..3)");
    for (const CutResult &R : All) {
      char Cut[64];
      if (R.Step.empty())
        std::snprintf(Cut, sizeof Cut, "none (update complete)");
      else
        std::snprintf(Cut, sizeof Cut, "%s step %u", R.Inside ? "inside" : "before", R.After + 1);
      std::string Regions;
      for (size_t Row = 0; Row < board::kRegionCount; Row++)
        Regions += std::string(Row ? ", " : "") + HeldName(R.Regions[Row]);
      std::printf("[ powercut ]   %-24s %-14s %-7s %-22s %s\n", Cut,
                  R.Boot == BootSource::TopBlock ? "top block" : "backup block", HeldName(R.BootBlock),
                  R.Runs.c_str(), Regions.c_str());
    }
    for (const CutResult &R : All) {
      SCOPED_TRACE(std::string(Title) + (R.Inside ? ": inside step " : ": after step ") + std::to_string(R.After));
      EXPECT_TRUE(R.BootBlock == Held::Old || R.BootBlock == Held::New) << HeldName(R.BootBlock);
      EXPECT_NE(R.Runs, "nothing");
    }
    // Once the update finished every region, the main firmware first, holds
    // its new image whole.
    EXPECT_EQ(All.back().Regions, (std::array<Held, board::kRegionCount>{Held::New, Held::New, Held::New, Held::New}))
        << Title;
    return All;
  }
};

// Expected region states by cut point, keyed by the steps that took effect.
// Steps: 1-5 the reset-vector region (backup erase, backup program, swap on,
// erase, program), 6-8 recovery (erase, program, swap off), 9-11 main (its
// image ends before the window: erase in front of the window, erase behind
// it, program), 12-13 backup recovery.
TEST_F(PowerCutTest, SampleBoardAlwaysBootsACompleteImage) {
  const UpdateImages I = SampleUpdateImages();
  std::vector<CutResult> All = Sweep(I, "sample board");
  ASSERT_EQ(All.size(), 13u * 2 + 1);

  using H = Held;
  for (const CutResult &R : All) {
    SCOPED_TRACE((R.Inside ? "inside step " : "after step ") + std::to_string(R.After));
    // The step the cut met had no effect (a cut after it) or half of one.
    const uint32_t Done = R.After;  // steps complete
    const bool Half = R.Inside && !R.Step.empty();
    // What the reset vector runs: the old top block until the swap is on
    // (step 3), then the new image from the backup block until the recovery
    // write switches the swap off (step 8), then the new top block.
    const bool SwapOn = Done >= 3 && Done < 8;
    EXPECT_EQ(R.Boot, SwapOn ? BootSource::BackupBlock : BootSource::TopBlock);
    EXPECT_EQ(R.BootBlock, Done < 3 ? H::Old : H::New);
    // The reset-vector region itself: old until its erase, left erased (or
    // half erased) by a cut at its erase or program.
    if (Done < 3 || (Done == 3 && !Half)) {
      EXPECT_EQ(R.Regions[1], H::Old);
    }
    if (Done >= 5) {
      EXPECT_EQ(R.Regions[1], H::New);
    }
    if (Done == 4 || (Done == 3 && Half)) {
      EXPECT_NE(R.Regions[1], H::New);
    }
    // Recovery: old up to step 5; a cut in its erase or program leaves it
    // erased or half written (the main region is intact then); new from 7.
    if (Done <= 5 && !(Done == 5 && Half)) {
      EXPECT_EQ(R.Regions[2], H::Old);
    }
    if (Done == 6 || (Done == 5 && Half)) {
      EXPECT_NE(R.Regions[2], H::Old);
      EXPECT_EQ(R.Regions[3], H::Old);
      EXPECT_EQ(R.Runs, "old main");
    }
    if (Done >= 7) {
      EXPECT_EQ(R.Regions[2], H::New);
    }
    // Main: a cut inside its erase or program leaves it erased or half
    // written, with no copy; the new recovery region is intact and runs.
    if (Done <= 8 && !(Done == 8 && Half)) {
      EXPECT_EQ(R.Regions[3], H::Old);
    }
    if (Done == 9 || Done == 10 || (Done == 8 && Half)) {
      EXPECT_NE(R.Regions[3], H::Old);
      EXPECT_NE(R.Regions[3], H::New);
      EXPECT_EQ(R.Runs, "new recovery");
    }
    if (Done >= 11) {
      EXPECT_EQ(R.Regions[3], H::New);
    }
    // Backup recovery lies inside main, in a window the main image does not
    // reach: the main write leaves it alone, so it is old until its own
    // erase and program.
    if (Done <= 11 && !(Done == 11 && Half)) {
      EXPECT_EQ(R.Regions[0], H::Old);
    }
    if (Done == 12 || (Done == 11 && Half)) {
      EXPECT_NE(R.Regions[0], H::Old);
    }
    if (Done == 13) {
      EXPECT_EQ(R.Regions[0], H::New);
    }
  }
}

// The same sweep with the images the driver's rebuild makes of the sample
// board, over a flash that holds other (older) volumes in every region.
TEST_F(PowerCutTest, ImagesOfTheRebuildAlwaysBootACompleteImage) {
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  const UpdateImages Sample = SampleUpdateImages();
  board::BoardBuilder Builder = board::DefaultBoardBuilder();
  for (size_t Row = 0; Row < board::kRegionCount; Row++) Builder.FlashVolume(Row, Sample.New[Row]);
  const board::Board B = Builder.Build();
  UpdateImages I;
  I.New = BuiltImages(Fw, B);
  for (size_t Row = 0; Row < board::kRegionCount; Row++) {
    ASSERT_FALSE(I.New[Row].empty()) << Row;
    I.Old[Row] = B.FlashVolumes[Row];
    ASSERT_NE(I.Old[Row], I.New[Row]) << Row;
  }
  std::vector<CutResult> All = Sweep(I, "images of the rebuild");
  EXPECT_EQ(All.size(), 13u * 2 + 1);
  EXPECT_EQ(All.back().Regions, (std::array<Held, board::kRegionCount>{Held::New, Held::New, Held::New, Held::New}));
}

// The images the driver's rebuild makes of a board whose main firmware
// fills most of its region: it runs past the backup recovery region's window
// (which it keeps) and into the backup block. Old and new differ in the
// contents of that file.
UpdateImages WideMainImages(host::HostFirmware &Fw) {
  const EFI_GUID Big = {0x6B1D0F99, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0x99}};
  UpdateImages I;
  for (int Age = 0; Age < 2; Age++) {
    const board::Board B = board::DefaultBoardBuilder()
                               .TemplateFiles(board::kMain, {board::VolumeFile::Raw(Big, Pattern(0x150000, (uint8_t)(1 + Age)))})
                               .Build();
    (Age == 0 ? I.Old : I.New) = BuiltImages(Fw, B);
  }
  return I;
}

TEST_F(PowerCutTest, AMainImageOverTheOverlapsIsWholeOnceTheUpdateFinished) {
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  const UpdateImages I = WideMainImages(Fw);
  ASSERT_GT(I.New[board::kMain].size(), 0x1A0000u);  // reaches into the backup block
  // The backup recovery image stands at its window in both main images.
  const Bytes &Backup = I.New[board::kBackupRecovery];
  for (const Bytes *Main : {&I.Old[board::kMain], &I.New[board::kMain]})
    EXPECT_TRUE(std::equal(Backup.begin(), Backup.end(), Main->begin() + 0x40000));
  std::vector<CutResult> All = Sweep(I, "main image over the overlaps");
  // The old main is whole until the reset-vector region's backup block is
  // written over its end; the new one from its own program on.
  EXPECT_EQ(All.front().Regions[board::kMain], Held::Old);
}

// The update as fwcfg flash runs it on the sample board: the sample's own
// images, rebuilt by the driver, written before (old) and after the user
// disabled USB storage (new), in the tool's write plan. The table printed
// here is the power-cut table of the whole-flash update.
TEST_F(PowerCutTest, TheToolsPlanOnTheSampleBoardAlwaysBootsACompleteImage) {
  std::string Missing;
  FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(&Missing), Missing, "ovmf-ia32");
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  UpdateImages I;
  I.Old = BuiltImages(Fw, host::SampleBoard());
  board::BoardBuilder Changed = host::sample::SampleBoardBuilder();
  Changed.ConfigFile(host::records::Feature(host::sample::kUsbStorage, 0, 0));
  for (size_t Row = 0; Row < board::kRegionCount; Row++) Changed.FlashVolume(Row, I.Old[Row]);
  I.New = BuiltImages(Fw, Changed.Build());
  for (size_t Row = 0; Row < board::kRegionCount; Row++) ASSERT_FALSE(I.New[Row].empty()) << Row;
  ASSERT_NE(I.Old[board::kMain], I.New[board::kMain]);
  ASSERT_GT(I.New[board::kMain].size(), 0x80000u);  // keeps the backup recovery window
  EXPECT_EQ(UpdateOrder(), (std::vector<size_t>{board::kMemoryInit, board::kRecovery, board::kMain,
                                                 board::kBackupRecovery}));
  std::vector<CutResult> All = Sweep(I, "sample board, the tool's plan");
  EXPECT_EQ(All.size(), 12u * 2 + 1);
  // Rows 0 to 2 keep their templates, so their old and new images are the
  // same bytes (the table shows them "new"). The old main image reaches into
  // the backup block, so the reset-vector region's first step already breaks
  // it; from then until the backup recovery region is written again a
  // recovery firmware runs; the main firmware is whole again once its window
  // is.
  for (const CutResult &R : All) {
    SCOPED_TRACE((R.Inside ? "inside step " : "after step ") + std::to_string(R.After));
    if (R.Regions[board::kMain] != Held::Old && R.Regions[board::kMain] != Held::New) {
      EXPECT_TRUE(R.Runs == "new recovery" || R.Runs == "new backup recovery") << R.Runs;
    }
  }
  EXPECT_EQ(All.front().Regions[board::kMain], Held::Old);
}

}  // namespace
