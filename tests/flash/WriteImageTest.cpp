// The flash write of every region under the boot block swap rules, asserted
// on the flash model's log of erases, programs and swap changes, on the
// bytes left in flash and on the swap state; the choice of flash device; a
// write with no image kept; bad images; and every failure of a flash step.
#include <gtest/gtest.h>

#include "tests/flash/FlashTestUtil.h"

namespace {

using namespace flashtest;
using host::FlashOptions;
using host::FlashRange;
using host::FlashStep;

constexpr UINT64 kBackupRecovery = 0xFFE20000;
constexpr UINT64 kMemoryInit = 0xFFFC0000;
constexpr UINT64 kRecovery = 0xFFDA0000;
constexpr UINT64 kMain = 0xFFDE0000;
// The backup recovery region's window, 0x40000 bytes into the main region.
constexpr UINT32 kWindowOffset = 0x40000;
constexpr UINT32 kWindowSize = 0x40000;

// The steps of a main write whose image (Len bytes) does not reach the
// window: the region erased around the window, then the image.
std::vector<FlashStep> MainStepsAroundTheWindow(UINT32 Len) {
  return {FlashStep::Erase(kMain, kWindowOffset),
          FlashStep::Erase(kMain + kWindowOffset + kWindowSize, 0x1E0000 - kWindowOffset - kWindowSize),
          FlashStep::Program(kMain, Len)};
}
constexpr UINT64 kBackupBlock = 0xFFF80000;  // the 0x40000 bytes below the top block

FlashOptions WithDevices(std::vector<FlashRange> Devices) {
  FlashOptions O;
  O.Devices = std::move(Devices);
  return O;
}
FlashOptions WithoutSwap() {
  FlashOptions O;
  O.InstallSwap = false;
  return O;
}
FlashOptions WithBootBlock(uint32_t Size) {
  FlashOptions O;
  O.BootBlockSize = Size;
  return O;
}

class WriteImageTest : public FlashAccessTest {
 protected:
  // The flash model over the whole window, filled with 0x00 so that every
  // erase shows, swap state as given; the four table rows as fakes.
  void SetUpRows(bool Swapped, FlashOptions Options = {}) {
    host::FlashState State;
    State.Fill(PLATFORM_FLASH_BASE, PLATFORM_FLASH_SIZE, 0x00);
    State.Swapped = Swapped;
    ResetRegions();
    MakeFlash(std::move(Options), State);
    AddTableRegions();
    Install();
    Before = Flash->State();
  }

  // Region bytes: the image, then erased bytes up to the region's end.
  void ExpectWritten(UINT64 Address, UINT32 Size, const Bytes &Image) {
    EXPECT_EQ(Flash->State().Get(Address, (uint32_t)Image.size()), Image) << std::hex << Address;
    EXPECT_TRUE(Flash->State().IsErased(Address + Image.size(), Size - (uint32_t)Image.size())) << std::hex << Address;
  }
  // Everything outside the listed ranges is as it was.
  void ExpectUnchangedOutside(std::vector<std::pair<uint64_t, uint32_t>> Ranges) {
    for (UINT64 A = PLATFORM_FLASH_BASE; A < host::kFourGiB; A += 0x1000) {
      bool Inside = false;
      for (auto &[Base, Size] : Ranges) Inside |= A >= Base && A < Base + Size;
      if (!Inside) {
        ASSERT_EQ(Flash->State().Get(A, 0x1000), Before.Get(A, 0x1000)) << std::hex << A;
      }
    }
  }
  // A further WriteImage finds no image kept, and touches nothing.
  void ExpectNoImageKept(FakeRegion &R) {
    const size_t Logged = Flash->Log().size();
    REGION_FLASH_PROTOCOL *P = FlashOf(R);
    EXPECT_EQ(ObjectOf(R)->Image, nullptr);
    EXPECT_EQ(ObjectOf(R)->ImageSize, 0u);
    EXPECT_EQ(P->WriteImage(P), EFI_NOT_READY);
    EXPECT_EQ(Flash->Log().size(), Logged);
  }

  host::FlashState Before;
};

// ---- Every row, swap off and on ----------------------------------------------

struct RowCase {
  size_t Row;
  bool Swapped;
  bool SwappedAfter;
};

class RowWrite : public WriteImageTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowWrite, FollowsTheSwapRules) {
  const RowCase &C = GetParam();
  SetUpRows(C.Swapped);
  FakeRegion &R = Row(C.Row);
  const Bytes &Image = R.Images[0];
  const UINT32 Len = (UINT32)Image.size();
  ASSERT_EQ(PrepareAndWrite(R), EFI_SUCCESS);

  std::vector<FlashStep> Expected;
  std::vector<std::pair<uint64_t, uint32_t>> Touched;
  switch (C.Row) {
    case 0:
      if (!C.Swapped) Expected = {FlashStep::Erase(kBackupRecovery, 0x40000), FlashStep::Program(kBackupRecovery, Len)};
      break;
    case 1:
      if (!C.Swapped)
        Expected = {FlashStep::Erase(kBackupBlock, 0x40000), FlashStep::Program(kBackupBlock, Len),
                    FlashStep::Swap(true)};
      Expected.push_back(FlashStep::Erase(kMemoryInit, 0x40000));
      Expected.push_back(FlashStep::Program(kMemoryInit, Len));
      break;
    case 2:
      Expected = {FlashStep::Erase(kRecovery, 0x40000), FlashStep::Program(kRecovery, Len), FlashStep::Swap(false)};
      break;
    case 3:
      // The image ends before the window of the backup recovery region,
      // which is left alone.
      ASSERT_LE(Len, kWindowOffset);
      Expected = MainStepsAroundTheWindow(Len);
      break;
  }
  EXPECT_EQ(Flash->Log(), Expected);
  EXPECT_EQ(Flash->Swapped(), C.SwappedAfter);

  if (C.Row == 3) {
    ExpectWritten(R.Base, kWindowOffset, Image);
    ExpectWritten(R.Base + kWindowOffset + kWindowSize, R.Size - kWindowOffset - kWindowSize, {});
    Touched.push_back({R.Base, kWindowOffset});
    Touched.push_back({R.Base + kWindowOffset + kWindowSize, R.Size - kWindowOffset - kWindowSize});
  } else if (!Expected.empty()) {
    ExpectWritten(R.Base, R.Size, Image);
    Touched.push_back({R.Base, R.Size});
  }
  if (C.Row == 1 && !C.Swapped) {
    ExpectWritten(kBackupBlock, 0x40000, Image);
    Touched.push_back({kBackupBlock, 0x40000});
  }
  ExpectUnchangedOutside(Touched);
  ExpectNoImageKept(R);
}

INSTANTIATE_TEST_SUITE_P(Rows, RowWrite,
                         ::testing::Values(RowCase{0, false, false}, RowCase{0, true, true},
                                           RowCase{1, false, true}, RowCase{1, true, true},
                                           RowCase{2, false, false}, RowCase{2, true, false},
                                           RowCase{3, false, false}, RowCase{3, true, true}),
                         [](const auto &Info) {
                           return "Row" + std::to_string(Info.param.Row) + (Info.param.Swapped ? "SwapOn" : "SwapOff");
                         });

// ---- The backup range ----------------------------------------------------------

TEST_F(WriteImageTest, BackupRangeOnlyForTheRegionThatReachesTheResetVector) {
  FlashOptions Options;
  Options.BootBlockSize = 0x20000;
  SetUpRows(false, Options);
  for (size_t I = 0; I < 4; I++) {
    REGION_FLASH_PROTOCOL *P = FlashOf(Row(I));
    UINT64 Base = 1;
    UINT32 Size = 1;
    ASSERT_EQ(P->GetBackupRange(P, &Base, &Size), EFI_SUCCESS);
    EXPECT_EQ(Base, I == 1 ? 0x100000000ull - 2 * 0x20000 : 0) << I;
    EXPECT_EQ(Size, I == 1 ? 0x20000u : 0) << I;
  }
  // A region that ends 16 bytes short of 4 GiB still holds the reset vector;
  // one byte shorter it does not.
  FakeRegion &Edge = AddRegion(0xFFFF0000, 0xFFF0);
  FakeRegion &Short = AddRegion(0xFFFF0000, 0xFFEF);
  ASSERT_EQ(RegionFlashStop(), TRUE);
  Install();
  UINT64 Base = 0;
  UINT32 Size = 0;
  ASSERT_EQ(FlashOf(Edge)->GetBackupRange(FlashOf(Edge), &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0x20000u);
  ASSERT_EQ(FlashOf(Short)->GetBackupRange(FlashOf(Short), &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_TRUE(Flash->Log().empty());
}

TEST_F(WriteImageTest, BackupRangeFailures) {
  SetUpRows(false);
  REGION_FLASH_PROTOCOL *P = FlashOf(Row(1));
  UINT64 Base = 7;
  UINT32 Size = 7;
  // The region's range query fails.
  Row(1).FailGetRangeCall = Row(1).GetRangeCalls + 1;
  Row(1).GetRangeStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ(P->GetBackupRange(P, &Base, &Size), EFI_ACCESS_DENIED);
  // The block size query fails.
  Flash->Faults().FailGetBlockSize = EFI_TIMEOUT;
  EXPECT_EQ(P->GetBackupRange(P, &Base, &Size), EFI_TIMEOUT);
  EXPECT_EQ(Base, 7u);
  EXPECT_EQ(Size, 7u);
  // No swap protocol.
  MakeFlash(WithoutSwap());
  EXPECT_EQ(P->GetBackupRange(P, &Base, &Size), EFI_NOT_FOUND);
  // Rows that do not reach the reset vector need no swap protocol.
  REGION_FLASH_PROTOCOL *Other = FlashOf(Row(3));
  EXPECT_EQ(Other->GetBackupRange(Other, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ(Base, 0u);
  EXPECT_EQ(Size, 0u);
}

// ---- Flash devices -----------------------------------------------------------

struct DeviceCase {
  const char *Name;
  std::vector<FlashRange> Devices;
  size_t Row;
  EFI_STATUS Status;
};

class DeviceChoice : public WriteImageTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceChoice, TheFirstDeviceThatCoversTheWholeRegion) {
  const DeviceCase &C = GetParam();
  FlashOptions Options;
  Options.Devices = C.Devices;
  SetUpRows(true, Options);
  FakeRegion &R = Row(C.Row);
  EXPECT_EQ(PrepareAndWrite(R), C.Status);
  if (C.Status == EFI_SUCCESS) {
    // A device that does not hold the whole range would have refused the
    // erase: success shows the right one was chosen.
    ASSERT_EQ(Flash->Log().size(), C.Row == 2 || C.Row == 3 ? 3u : 2u);
    ExpectWritten(R.Base, C.Row == 3 ? kWindowOffset : R.Size, R.Images[0]);
  } else {
    EXPECT_TRUE(Flash->Log().empty());
    EXPECT_EQ(Flash->State(), Before);
  }
  ExpectNoImageKept(R);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceChoice,
    ::testing::Values(
        // The first device ends one byte short of 4 GiB; the second covers the top region.
        DeviceCase{"ShortOfTheLastBytePassedOver", {{PLATFORM_FLASH_BASE, PLATFORM_FLASH_SIZE - 1}, {kMemoryInit, 0x40000}}, 1, EFI_SUCCESS},
        DeviceCase{"MainShortOfItsLastByte", {{kMain, 0x1E0000 - 1}, {PLATFORM_FLASH_BASE, PLATFORM_FLASH_SIZE}}, 3, EFI_SUCCESS},
        DeviceCase{"StartsOneByteLate", {{kMain + 1, 0x1E0000}}, 3, EFI_NOT_FOUND},
        DeviceCase{"SpansTwoDevices", {{kMain, 0x100000}, {kMain + 0x100000, 0xE0000}}, 3, EFI_NOT_FOUND},
        DeviceCase{"ExactFit", {{kRecovery, 0x40000}}, 2, EFI_SUCCESS},
        DeviceCase{"NoDeviceAtAll", {}, 0, EFI_NOT_FOUND}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(WriteImageTest, NoDeviceFailsEveryRowAndTouchesNothing) {
  SetUpRows(false, WithDevices({}));
  for (size_t I = 0; I < 4; I++) {
    EXPECT_EQ(PrepareAndWrite(Row(I)), EFI_NOT_FOUND) << I;
    ExpectNoImageKept(Row(I));
  }
  EXPECT_TRUE(Flash->Log().empty());
  EXPECT_EQ(Flash->State(), Before);
}

TEST_F(WriteImageTest, BackupBlockOnAnotherDevice) {
  // The top region's device holds just that region; the backup block is on
  // the device below it.
  SetUpRows(false, WithDevices({{kMemoryInit, 0x40000}, {PLATFORM_FLASH_BASE, 0x220000}}));
  ASSERT_EQ(PrepareAndWrite(Row(1)), EFI_SUCCESS);
  ExpectWritten(kBackupBlock, 0x40000, Row(1).Images[0]);
  ExpectWritten(kMemoryInit, 0x40000, Row(1).Images[0]);
  EXPECT_TRUE(Flash->Swapped());
  // No device holds the backup block: refused before any erase.
  SetUpRows(false, WithDevices({{kMemoryInit, 0x40000}}));
  EXPECT_EQ(PrepareAndWrite(Row(1)), EFI_NOT_FOUND);
  EXPECT_TRUE(Flash->Log().empty());
  EXPECT_FALSE(Flash->Swapped());
}

// ---- No swap protocol, unusable block sizes -------------------------------------------

TEST_F(WriteImageTest, NoSwapProtocolFailsEveryWrite) {
  SetUpRows(false, WithoutSwap());
  for (size_t I = 0; I < 4; I++) {
    EXPECT_EQ(PrepareAndWrite(Row(I)), EFI_NOT_FOUND) << I;
    ExpectNoImageKept(Row(I));
  }
  EXPECT_TRUE(Flash->Log().empty());
  EXPECT_EQ(Flash->State(), Before);
}

TEST_F(WriteImageTest, BackupBlockOfAnotherSizeThanTheRegionIsRefused) {
  // A smaller block: the erase of the region's size from 2^32 - 2n would run
  // into the top block. A larger one: the bytes the reset vector reaches once
  // swapped would not be written.
  for (UINT32 Block : {0x20000u, 0x80000u}) {
    SCOPED_TRACE(Block);
    SetUpRows(false, WithBootBlock(Block));
    EXPECT_EQ(PrepareAndWrite(Row(1)), EFI_BAD_BUFFER_SIZE);
    EXPECT_TRUE(Flash->Log().empty());
    EXPECT_EQ(Flash->State(), Before);
    ExpectNoImageKept(Row(1));
    // With the swap already on, only the region itself is written.
    Flash->MutableState().Swapped = true;
    EXPECT_EQ(PrepareAndWrite(Row(1)), EFI_SUCCESS);
    EXPECT_EQ(Flash->Log(), (std::vector<FlashStep>{FlashStep::Erase(kMemoryInit, 0x40000),
                                                    FlashStep::Program(kMemoryInit, 0x2000)}));
  }
}

// ---- Kept images -------------------------------------------------------------------

TEST_F(WriteImageTest, WithoutAKeptImageNothingIsErased) {
  SetUpRows(false);
  for (size_t I = 0; I < 4; I++) {
    REGION_FLASH_PROTOCOL *P = FlashOf(Row(I));
    EXPECT_EQ(P->WriteImage(P), EFI_NOT_READY) << "never prepared, row " << I;
  }
  // A failed build keeps nothing, also when an image was kept before it.
  FakeRegion &R = Row(3);
  REGION_FLASH_PROTOCOL *P = FlashOf(R);
  ASSERT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS);
  R.BuildStatus = EFI_VOLUME_FULL;
  R.FreeSpaceOnFailure = -5;
  INT32 Free = 0;
  EXPECT_EQ(P->PrepareImage(P, &Free), EFI_VOLUME_FULL);
  EXPECT_EQ(Free, -5);
  ExpectNoImageKept(R);
  // A second write after a successful one.
  R.BuildStatus = EFI_SUCCESS;
  ASSERT_EQ(PrepareAndWrite(R), EFI_SUCCESS);
  ExpectNoImageKept(R);
  EXPECT_EQ(Flash->Log(), MainStepsAroundTheWindow((UINT32)R.Images[0].size()));
}

// A main image that does not reach the window of the backup recovery region
// lying inside it neither erases nor programs that window; one that reaches
// into it or carries it has the whole region erased and written, as before.
TEST_F(WriteImageTest, TheMainWriteLeavesAWindowItsImageDoesNotReach) {
  struct Case {
    UINT32 Length;
    bool KeepsWindow;
  } const Cases[] = {
      {0x80, true}, {kWindowOffset - 0x80, true}, {kWindowOffset, true}, {kWindowOffset + 0x80, false},
      {kWindowOffset + kWindowSize, false}, {kWindowOffset + kWindowSize + 0x1000, false}, {0x1E0000, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    SetUpRows(false);
    FakeRegion &R = Row(3);
    R.Images = {Pattern(C.Length, 7)};
    ASSERT_EQ(PrepareAndWrite(R), EFI_SUCCESS);
    const Bytes &Image = R.Images[0];
    if (C.KeepsWindow) {
      EXPECT_EQ(Flash->Log(), MainStepsAroundTheWindow(C.Length));
      ExpectWritten(kMain, kWindowOffset, Image);
      EXPECT_EQ(Flash->State().Get(kMain + kWindowOffset, kWindowSize), Before.Get(kMain + kWindowOffset, kWindowSize));
      ExpectWritten(kMain + kWindowOffset + kWindowSize, 0x1E0000 - kWindowOffset - kWindowSize, {});
    } else {
      EXPECT_EQ(Flash->Log(), (std::vector<FlashStep>{FlashStep::Erase(kMain, 0x1E0000), FlashStep::Program(kMain, C.Length)}));
      ExpectWritten(kMain, 0x1E0000, Image);
    }
    ExpectUnchangedOutside({{kMain, 0x1E0000}});
  }
}

TEST_F(WriteImageTest, PreparedTwiceKeepsTheSecondImage) {
  SetUpRows(false);
  FakeRegion &R = Row(2);
  R.Images = {Pattern(0x4000, 1), Pattern(0x1000, 2)};
  REGION_FLASH_PROTOCOL *P = FlashOf(R);
  INT32 Free = 0;
  ASSERT_EQ(P->PrepareImage(P, &Free), EFI_SUCCESS);
  EXPECT_EQ(Free, 0x3C000);
  ASSERT_EQ(P->PrepareImage(P, &Free), EFI_SUCCESS);
  EXPECT_EQ(Free, 0x3F000);
  EXPECT_EQ(ObjectOf(R)->ImageSize, 0x1000u);
  ASSERT_EQ(P->WriteImage(P), EFI_SUCCESS);
  ExpectWritten(kRecovery, 0x40000, R.Images[1]);
  // The first image was released: the fixture's leak check proves it.
}

TEST_F(WriteImageTest, TheKeptImageIsHandedOnlyForTheDriversOwnObjects) {
  SetUpRows(false);
  FakeRegion &R = Row(2);
  R.Images = {Pattern(0x1000, 7)};
  REGION_FLASH_PROTOCOL *P = FlashOf(R);
  const VOID *Image = nullptr;
  UINT32 Size = 0;
  EXPECT_EQ(RegionFlashKeptImage(P, &Image, &Size), EFI_NOT_FOUND);  // nothing prepared yet
  ASSERT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS);
  ASSERT_EQ(RegionFlashKeptImage(P, &Image, &Size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<const uint8_t *>(Image), static_cast<const uint8_t *>(Image) + Size), R.Images[0]);
  // An interface that is not one of this driver's objects, even one laid
  // out alike, is not read behind.
  REGION_FLASH_PROTOCOL Foreign = *P;
  EXPECT_EQ(RegionFlashKeptImage(&Foreign, &Image, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(RegionFlashKeptImage(P, nullptr, &Size), EFI_INVALID_PARAMETER);
  ASSERT_EQ(P->WriteImage(P), EFI_SUCCESS);
  EXPECT_EQ(RegionFlashKeptImage(P, &Image, &Size), EFI_NOT_FOUND);  // the write released it
}

TEST_F(WriteImageTest, ImagesThatCannotBeWrittenAreRefusedAtPreparation) {
  SetUpRows(false);
  FakeRegion &R = Row(0);
  REGION_FLASH_PROTOCOL *P = FlashOf(R);
  struct {
    const char *What;
    std::vector<Bytes> Images;
    bool Nothing;
  } Cases[] = {
      {"longer than the region", {Pattern(0x40001, 3)}, false},
      {"empty", {Bytes{}}, false},
      {"no buffer", {}, true},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.What);
    ASSERT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS);  // an image kept before
    R.Images = C.Images;
    R.HandOutNothing = C.Nothing;
    R.BuildCalls = 0;
    EXPECT_EQ(P->PrepareImage(P, nullptr), EFI_BAD_BUFFER_SIZE);
    ExpectNoImageKept(R);
    R.Images = {Pattern(0x100, 4)};
    R.HandOutNothing = false;
  }
  EXPECT_TRUE(Flash->Log().empty());
}

// ---- Every failure of a flash step -------------------------------------------------

enum class Fault { RegionRange, BlockSize, SwapState, Erase, Write, SetSwap };

struct FaultCase {
  const char *Name;
  size_t Row;
  Fault What;
  uint32_t Call;  // the Erase / Write call that fails (1: the first)
  EFI_STATUS Status;
  std::vector<FlashStep> Log;  // every call, the failed one included
  bool SwappedAfter;
};

class StepFailure : public WriteImageTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StepFailure, IsReturnedAndLeavesFlashAsTheStepsBeforeIt) {
  const FaultCase &C = GetParam();
  SetUpRows(false);
  FakeRegion &R = Row(C.Row);
  REGION_FLASH_PROTOCOL *P = FlashOf(R);
  ASSERT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS);
  host::FlashFaults &F = Flash->Faults();
  F.Status = C.Status;
  switch (C.What) {
    case Fault::RegionRange:
      R.FailGetRangeCall = R.GetRangeCalls + 1;
      R.GetRangeStatus = C.Status;
      break;
    case Fault::BlockSize: F.FailGetBlockSize = C.Status; break;
    case Fault::SwapState: F.FailGetSwapState = C.Status; break;
    case Fault::Erase: F.FailErase = C.Call; break;
    case Fault::Write: F.FailWrite = C.Call; break;
    case Fault::SetSwap: F.FailSetSwapState = C.Status; break;
  }
  EXPECT_EQ(P->WriteImage(P), C.Status);
  EXPECT_EQ(Flash->Log(), C.Log);
  EXPECT_EQ(Flash->Swapped(), C.SwappedAfter);

  // The flash holds exactly what the successful steps wrote.
  const Bytes &Image = R.Images[0];
  host::FlashState Expect = Before;
  for (const FlashStep &S : C.Log) {
    if (S.Status != EFI_SUCCESS) continue;
    if (S.Kind == host::FlashStepKind::Erase) Expect.Fill(S.Address, S.Length, 0xFF);
    if (S.Kind == host::FlashStepKind::Program) Expect.Put(S.Address, Image);
    if (S.Kind == host::FlashStepKind::SetSwapState) Expect.Swapped = S.Length != 0;
  }
  EXPECT_EQ(Flash->State(), Expect);
  ExpectNoImageKept(R);
}

const UINT32 kTopLen = 0x2000;    // row 1's image
const UINT32 kRecLen = 0x5000;    // row 2's image

INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailure,
    ::testing::Values(
        FaultCase{"RegionRange", 1, Fault::RegionRange, 0, EFI_ACCESS_DENIED, {}, false},
        FaultCase{"BlockSize", 1, Fault::BlockSize, 0, EFI_TIMEOUT, {}, false},
        FaultCase{"SwapState", 1, Fault::SwapState, 0, EFI_NO_RESPONSE, {}, false},
        FaultCase{"BackupErase", 1, Fault::Erase, 1, EFI_WRITE_PROTECTED,
                  {FlashStep::Erase(kBackupBlock, 0x40000, EFI_WRITE_PROTECTED)}, false},
        FaultCase{"BackupWrite", 1, Fault::Write, 1, EFI_DEVICE_ERROR,
                  {FlashStep::Erase(kBackupBlock, 0x40000), FlashStep::Program(kBackupBlock, kTopLen, EFI_DEVICE_ERROR)},
                  false},
        FaultCase{"SwapOn", 1, Fault::SetSwap, 0, EFI_UNSUPPORTED,
                  {FlashStep::Erase(kBackupBlock, 0x40000), FlashStep::Program(kBackupBlock, kTopLen),
                   FlashStep::Swap(true, EFI_UNSUPPORTED)},
                  false},
        FaultCase{"TopErase", 1, Fault::Erase, 2, EFI_WRITE_PROTECTED,
                  {FlashStep::Erase(kBackupBlock, 0x40000), FlashStep::Program(kBackupBlock, kTopLen),
                   FlashStep::Swap(true), FlashStep::Erase(kMemoryInit, 0x40000, EFI_WRITE_PROTECTED)},
                  true},
        // The region is left erased (there is no second copy to restore);
        // the machine starts from the backup block, which holds the image.
        FaultCase{"TopWrite", 1, Fault::Write, 2, EFI_DEVICE_ERROR,
                  {FlashStep::Erase(kBackupBlock, 0x40000), FlashStep::Program(kBackupBlock, kTopLen),
                   FlashStep::Swap(true), FlashStep::Erase(kMemoryInit, 0x40000),
                   FlashStep::Program(kMemoryInit, kTopLen, EFI_DEVICE_ERROR)},
                  true},
        FaultCase{"RecoveryErase", 2, Fault::Erase, 1, EFI_MEDIA_CHANGED,
                  {FlashStep::Erase(kRecovery, 0x40000, EFI_MEDIA_CHANGED)}, false},
        FaultCase{"RecoveryWrite", 2, Fault::Write, 1, EFI_DEVICE_ERROR,
                  {FlashStep::Erase(kRecovery, 0x40000), FlashStep::Program(kRecovery, kRecLen, EFI_DEVICE_ERROR)},
                  false},
        FaultCase{"RecoveryRange", 2, Fault::RegionRange, 0, EFI_ACCESS_DENIED, {}, false},
        FaultCase{"MainBlockSize", 3, Fault::BlockSize, 0, EFI_TIMEOUT, {}, false},
        FaultCase{"MainSwapState", 3, Fault::SwapState, 0, EFI_NO_RESPONSE, {}, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(WriteImageTest, RecoveryWriteFailuresLeaveTheSwapOn) {
  // With the swap on, the recovery write switches it off only after its own
  // write succeeded.
  for (int Which = 0; Which < 3; Which++) {
    SCOPED_TRACE(Which);
    SetUpRows(true);
    FakeRegion &R = Row(2);
    if (Which == 0) Flash->Faults().FailErase = 1;
    if (Which == 1) Flash->Faults().FailWrite = 1;
    if (Which == 2) Flash->Faults().FailSetSwapState = EFI_UNSUPPORTED;
    EXPECT_EQ(PrepareAndWrite(R), Which == 2 ? EFI_UNSUPPORTED : EFI_DEVICE_ERROR);
    EXPECT_TRUE(Flash->Swapped());
    if (Which == 2) ExpectWritten(kRecovery, 0x40000, R.Images[0]);
  }
}

}  // namespace
