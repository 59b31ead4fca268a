// The free-space query over regions whose answers a test chooses: how the
// answers fold, the cache, and failures.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Guids.h"
#include "base/Globals.h"
#include "include/RegionProtocol.h"
#include "service/ConfigService.h"
#include "tests/support/FirmwareTest.h"

namespace {

// A region of another driver: its BuildImage answers as told.
struct FakeRegion {
  // The service gets a pointer to this member alone, and Of casts it back to the whole object.
  REGION_PROTOCOL Protocol;  // first: the operations step back to the object
  UINT64 Base = 0;
  INT32 Free = 0;
  EFI_STATUS BuildStatus = EFI_SUCCESS;
  EFI_STATUS RangeStatus = EFI_SUCCESS;
  // Counts calls to BuildImage, failed ones included, so a test can tell a fresh walk from a
  // cached answer.
  int Builds = 0;
  EFI_HANDLE Handle = nullptr;

  static FakeRegion *Of(REGION_PROTOCOL *This) { return reinterpret_cast<FakeRegion *>(This); }
  static EFI_STATUS EFIAPI GetName(REGION_PROTOCOL *, CHAR16 **) { return EFI_UNSUPPORTED; }
  // Base and Size are written even when RangeStatus is an error, so a caller that skips the status
  // would still see plausible numbers.
  static EFI_STATUS EFIAPI GetRange(REGION_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
    if (Base != nullptr) *Base = Of(This)->Base;
    if (Size != nullptr) *Size = 0x1000;
    return Of(This)->RangeStatus;
  }
  // Free is reported before any failure is returned. With Free = -100 the caller gets -100
  // together with EFI_VOLUME_FULL, while a BuildStatus other than success takes precedence over
  // both that and the image. On success the image is pool memory that the caller has to free.
  static EFI_STATUS EFIAPI BuildImage(REGION_PROTOCOL *This, VOID **Image, UINT32 *ImageSize, INT32 *FreeSpace) {
    FakeRegion *R = Of(This);
    R->Builds++;
    if (FreeSpace != nullptr) *FreeSpace = R->Free;
    if (R->BuildStatus != EFI_SUCCESS) return R->BuildStatus;
    if (R->Free < 0) return EFI_VOLUME_FULL;
    *Image = PoolAlloc(16);
    *ImageSize = 16;
    return *Image == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
};
// Of is a plain cast with no offset arithmetic. A member placed ahead of Protocol would make the
// callbacks read the wrong fields.
static_assert(offsetof(FakeRegion, Protocol) == 0, "interface first");

constexpr UINT64 kMain = 0xFFDE0000, kOther = 0xFFDA0000;

class FreeSpaceTest : public fwtest::FirmwareTest {
 protected:
  void SetUp() override {
    Private = static_cast<FW_CONFIG_PRIVATE *>(PoolAllocZeroed(sizeof(FW_CONFIG_PRIVATE)));
    ConfigServiceInit(Private, nullptr, nullptr);
    Private->MainRegionBase = kMain;  // as the region start-up sets it
  }
  void TearDown() override {
    for (auto &R : Regions) gBS->UninstallProtocolInterface(R->Handle, &gRegionProtocolGuid, &R->Protocol);
    Regions.clear();
    PoolFree(Private->CapsuleHeader);
    PoolFree(Private);
    FirmwareTest::TearDown();
  }
  FakeRegion &Add(UINT64 Base, INT32 Free) {
    auto R = std::make_unique<FakeRegion>();
    R->Protocol = {FakeRegion::GetName, FakeRegion::GetRange, FakeRegion::BuildImage};
    R->Base = Base;
    R->Free = Free;
    EXPECT_EQ(gBS->InstallProtocolInterface(&R->Handle, &gRegionProtocolGuid, EFI_NATIVE_INTERFACE, &R->Protocol),
              EFI_SUCCESS);
    Regions.push_back(std::move(R));
    return *Regions.back();
  }
  EFI_STATUS Query(INT32 *Free) { return Private->Protocol.GetFreeSpace(&Private->Protocol, Free); }

  FW_CONFIG_PRIVATE *Private = nullptr;
  std::vector<std::unique_ptr<FakeRegion>> Regions;
};

TEST_F(FreeSpaceTest, AnswersFoldToTheLargestShortfallOrTheMainRegionsRoom) {
  struct Case {
    const char *What;
    std::vector<std::pair<uint64_t, INT32>> Answers;  // not UINT64: a template drops its alignment
    INT32 Expected;
  } Cases[] = {
      {"overflows of 100 and 300", {{kOther, -100}, {kMain, -300}}, -300},
      {"the same, other order", {{kMain, -300}, {kOther, -100}}, -300},
      {"an overflow beats the main region's room", {{kMain, 5000}, {kOther, -1}}, -1},
      {"no overflow: the main region's room", {{kOther, 100}, {kMain, 5000}, {kOther, 7}}, 5000},
      {"no overflow and no main region", {{kOther, 100}, {kOther, 200}}, 0},
      {"a full main region", {{kMain, 0}}, 0},
  };
  for (const Case &C : Cases) {
    for (auto &R : Regions) gBS->UninstallProtocolInterface(R->Handle, &gRegionProtocolGuid, &R->Protocol);
    Regions.clear();
    for (auto [Base, Free] : C.Answers) Add(Base, Free);
    Private->ChangeCount++;  // a new question
    INT32 Free = 12345;
    ASSERT_EQ(Query(&Free), EFI_SUCCESS) << C.What;
    EXPECT_EQ(Free, C.Expected) << C.What;
  }
}

// The room reported is that of the region the start-up named main, whatever
// its address.
TEST_F(FreeSpaceTest, TheMainRegionIsTheOneTheStartUpNames) {
  Add(kMain, 5000);
  Add(kOther, 700);
  Private->MainRegionBase = kOther;
  INT32 Free = 0;
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  EXPECT_EQ(Free, 700);
  Private->MainRegionBase = 0;
  Private->ChangeCount++;
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  EXPECT_EQ(Free, 0) << "no region named main";
}

TEST_F(FreeSpaceTest, TheAnswerIsCachedUntilTheChangeCountMoves) {
  FakeRegion &Main = Add(kMain, 4096);
  FakeRegion &Other = Add(kOther, 64);
  INT32 Free = 0;
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  // The second query has to come from the cache, which is why both build counters below stay at 1.
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  EXPECT_EQ(Free, 4096);
  EXPECT_EQ(Main.Builds, 1);
  EXPECT_EQ(Other.Builds, 1);
  EXPECT_EQ(Private->FreeSpaceCount, Private->ChangeCount);

  // A new capsule header counts as a change.
  UINT8 Header[64] = {};
  ASSERT_EQ(Private->Protocol.SetCapsuleHeader(&Private->Protocol, Header, sizeof(Header)), EFI_SUCCESS);
  // The fake's new room is not itself a change the service can see; the new header is what makes
  // the next query walk again.
  Main.Free = 100;
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  EXPECT_EQ(Free, 100);
  EXPECT_EQ(Main.Builds, 2);
}

TEST_F(FreeSpaceTest, AFailedWalkLeavesTheCacheAsItWas) {
  FakeRegion &Main = Add(kMain, 4096);
  INT32 Free = 0;
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  // Makes the cached 4096 stale, so the queries below must walk the regions and meet the failure.
  Private->ChangeCount++;
  const UINT64 Count = Private->FreeSpaceCount;

  struct Case {
    const char *What;
    EFI_STATUS Build, Range;
  } Cases[] = {{"BuildImage fails", EFI_DEVICE_ERROR, EFI_SUCCESS}, {"GetRange fails", EFI_SUCCESS, EFI_UNSUPPORTED}};
  for (const Case &C : Cases) {
    Main.BuildStatus = C.Build;
    Main.RangeStatus = C.Range;
    Free = 777;
    // One status of each case is an error, and the query has to pass that very status on.
    EXPECT_EQ(Query(&Free), EFI_ERROR(C.Build) ? C.Build : C.Range) << C.What;
    EXPECT_EQ(Free, 777) << C.What;
    // The count must stay behind ChangeCount. Were it moved up on failure, the next query would
    // present the old 4096 as current.
    EXPECT_EQ(Private->FreeSpaceCount, Count) << C.What;
    EXPECT_EQ(Private->FreeSpace, 4096) << C.What;
  }
  Main.BuildStatus = EFI_SUCCESS;
  Main.RangeStatus = EFI_SUCCESS;
  // No new change is made here: the cache is still stale from before, so the query walks again and
  // succeeds.
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  EXPECT_EQ(Free, 4096);
}

TEST_F(FreeSpaceTest, NoRegionsAndNoResultPointer) {
  INT32 Free = 5;
  EXPECT_EQ(Query(&Free), EFI_NOT_FOUND);
  EXPECT_EQ(Free, 5);
  EXPECT_EQ(Private->FreeSpaceCount, 0u);
  EXPECT_EQ(Query(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FreeSpaceTest, EveryAllocationFailureLeavesTheCacheAsItWas) {
  Add(kMain, 4096);
  Add(kOther, -8);
  INT32 Free = 0;
  // The first step puts ChangeCount one ahead of FreeSpaceCount, so an attempt cannot be answered
  // from the cache without allocating.
  fwtest::WalkAllocationFailures(Fw, {[&] { Private->ChangeCount = Private->FreeSpaceCount + 1; },
                                      [&] { return Query(&Free); },
                                      [&](EFI_STATUS Status, uint64_t) {
                                        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                                        // Still behind after the failure, so a later query will
                                        // not take the cache for current.
                                        EXPECT_LT(Private->FreeSpaceCount, Private->ChangeCount);
                                      },
                                      nullptr});
  Private->ChangeCount++;
  ASSERT_EQ(Query(&Free), EFI_SUCCESS);
  // The shortfall of 8 wins over the 4096 bytes of room in the main region.
  EXPECT_EQ(Free, -8);
}

}  // namespace
