// Allocation failures on the realistic sample board. Its main region
// rebuild unpacks and packs again a volume of a few MiB, so that a walk over
// every attempt would take minutes: these rows fail a spread of attempts
// (the first ones, the last ones and evenly between) instead. For each the
// operation answers a documented status, the pool holds the blocks and
// bytes it held, the flash and the swap state are as before, each variable
// is as before or as the successful run left it, and no image is left kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Guids.h"
#include "host/HostFlash.h"
#include "boardlib/SampleBoard.h"
#include "fvimage/UnpackCache.h"
#include "host/codecs/CompressionProtocols.h"
#include "regions/RegionFlash.h"
#include "regions/RegionTable.h"
#include "tests/allocwalk/WalkFixture.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/Installed.h"

namespace {

namespace board = host::board;
using Bytes = std::vector<uint8_t>;

// The attempts a spread walk fails: the first and last few, and Middle more
// evenly between.
std::set<uint64_t> Spread(uint64_t Attempts, uint64_t Ends = 3, uint64_t Middle = 6) {
  std::set<uint64_t> Out;
  for (uint64_t I = 0; I < Ends && I < Attempts; I++) {
    Out.insert(I);
    Out.insert(Attempts - 1 - I);
  }
  for (uint64_t I = 1; I <= Middle; I++) Out.insert(Attempts * I / (Middle + 1));
  return Out;
}

class SampleBoardWalk : public fwtest::DriverTest {
 protected:
  void SetUp() override {
    fwtest::DriverTest::SetUp();
    std::string Missing;
    FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(&Missing), Missing, "ovmf-ia32");
    ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
    Flash = std::make_unique<host::HostFlash>(Fw, host::SampleBoard().Flash);
    Initial = Flash->State();
  }
  void TearDown() override {
    ReleaseDriver(Fw, Driver);
    Driver = {};
    fwtest::DriverTest::TearDown();
  }

  void Restart() {
    ReleaseDriver(Fw, Driver);
    Driver = {};
    Flash->MutableState() = Initial;
    Flash->ClearLog();
    Start(host::SampleBoard().HomeVolume);
    ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  }

  REGION_FLASH_PRIVATE *FlashObject(size_t Row) {
    for (REGION_FLASH_PRIVATE *F = RegionFlashFirst(); F != nullptr; F = F->NextFlash) {
      REGION_PRIVATE *R = RegionFromOwnProtocol(F->Region);
      if (R != nullptr && R->Row == &gRegionTable[Row]) return F;
    }
    ADD_FAILURE() << "no flash access for row " << Row;
    return nullptr;
  }

  // The unpackings the driver keeps belong to the driver, not to one
  // operation: every run starts and ends without them, so that the pool
  // accounting sees only what the operation itself left.
  void DropKeptUnpackings() {
    if (Driver.Private != nullptr && Driver.Private->UnpackCache != nullptr)
      UnpackCacheClear(Driver.Private->UnpackCache);
  }

  // What a build leaves behind for the next one (BuiltLists, kept images,
  // kept unpackings).
  void ReleaseBuildState() {
    DropKeptUnpackings();
    for (REGION_PRIVATE *R = RegionFirst(); R != nullptr; R = R->NextRegion) {
      if (R->BuiltList != nullptr) R->BuiltList->Free(R->BuiltList);
      R->BuiltList = nullptr;
    }
    for (REGION_FLASH_PRIVATE *F = RegionFlashFirst(); F != nullptr; F = F->NextFlash) ReleaseImage(F);
  }

  // Runs Arrange then Operation on a freshly started driver, once without
  // faults and once for each attempt of the spread failing. A run that
  // succeeds despite its fault (EFI_SUCCESS among OnFailure: the allocation
  // was one the driver makes as best effort, as the unpackings it keeps)
  // must give the answer (Answer, when given) of the run without faults.
  void Walk(const std::string &Name, const std::function<void()> &Arrange, const std::function<EFI_STATUS()> &Operation,
            const std::vector<EFI_STATUS> &OnFailure, const std::function<int64_t()> &Answer = {}) {
    host::HostPool &Pool = Fw.Pool();
    Restart();
    if (HasFatalFailure()) return;
    DropKeptUnpackings();
    fwtest::PoolUse Live = fwtest::PoolUseOf(Pool);
    Arrange();
    const host::FlashState Before = Flash->State();
    uint64_t Start = Pool.Attempts();
    ASSERT_EQ(Operation(), EFI_SUCCESS) << Name << " without faults";
    const uint64_t Attempts = Pool.Attempts() - Start;
    const int64_t SuccessAnswer = Answer ? Answer() : 0;
    const allocwalk::VariableMap AfterSuccess = allocwalk::ReadAllVariables(Fw);
    ReleaseBuildState();
    EXPECT_EQ(fwtest::PoolUseOf(Pool), Live) << Name << ": the successful run leaks";

    for (uint64_t Failing : Spread(Attempts)) {
      const std::string Where = Name + ", allocation attempt " + std::to_string(Failing) + " of " +
                                std::to_string(Attempts) + " failing";
      Restart();
      if (HasFatalFailure()) return;
      DropKeptUnpackings();
      Live = fwtest::PoolUseOf(Pool);
      Arrange();
      const allocwalk::VariableMap VariablesBefore = allocwalk::ReadAllVariables(Fw);
      Pool.FailAfter(Failing);
      EFI_STATUS Status = Operation();
      const bool Fired = Pool.FaultFired();
      Pool.ClearFaults();
      EXPECT_TRUE(Fired) << Where;
      EXPECT_NE(std::find(OnFailure.begin(), OnFailure.end(), Status), OnFailure.end())
          << "status 0x" << std::hex << Status << " is not documented: " << Where;
      if (Status == EFI_SUCCESS && Answer) {
        EXPECT_EQ(Answer(), SuccessAnswer) << "a success under a fault gives another answer: " << Where;
      }
      EXPECT_TRUE(Flash->State().Bytes == Before.Bytes) << "the flash changed: " << Where;
      EXPECT_EQ(Flash->State().Swapped, Before.Swapped) << "the swap state changed: " << Where;
      ExpectVariables(VariablesBefore, allocwalk::ReadAllVariables(Fw), AfterSuccess, Where);
      for (REGION_FLASH_PRIVATE *F = RegionFlashFirst(); F != nullptr; F = F->NextFlash)
        EXPECT_EQ(F->Image, nullptr) << "an image left kept: " << Where;
      ReleaseBuildState();
      EXPECT_EQ(fwtest::PoolUseOf(Pool), Live) << "leak: " << Where;
    }
  }

  // Each variable as before the failing run or as the successful run left
  // it (present or not).
  static void ExpectVariables(const allocwalk::VariableMap &Before, const allocwalk::VariableMap &After,
                              const allocwalk::VariableMap &Success, const std::string &Where) {
    std::set<allocwalk::VariableKey> Keys;
    for (const allocwalk::VariableMap *M : {&Before, &After, &Success})
      for (const auto &[Key, Value] : *M) Keys.insert(Key);
    auto Get = [](const allocwalk::VariableMap &M, const allocwalk::VariableKey &Key) {
      auto It = M.find(Key);
      return It == M.end() ? std::optional<allocwalk::StoredVariable>() : std::optional(It->second);
    };
    for (const allocwalk::VariableKey &Key : Keys) {
      const auto Now = Get(After, Key);
      EXPECT_TRUE(Now == Get(Before, Key) || Now == Get(Success, Key))
          << "variable " << allocwalk::Describe(Key) << " is neither as before nor as after success: " << Where;
    }
  }

  std::unique_ptr<host::HostFlash> Flash;
  host::FlashState Initial;
};

TEST_F(SampleBoardWalk, MainRegionPrepareImage) {
  Walk(
      "main PrepareImage", [] {},
      [&] {
        REGION_FLASH_PRIVATE *F = FlashObject(board::kMain);
        EFI_STATUS S = F->Protocol.PrepareImage(&F->Protocol, nullptr);
        // The kept image is checked for the failing runs only.
        if (S == EFI_SUCCESS) ReleaseImage(F);
        return S;
      },
      {EFI_OUT_OF_RESOURCES});
}

TEST_F(SampleBoardWalk, ResetVectorRegionWriteImage) {
  Walk(
      "reset-vector region WriteImage",
      [&] {
        REGION_FLASH_PRIVATE *F = FlashObject(board::kMemoryInit);
        ASSERT_EQ(F->Protocol.PrepareImage(&F->Protocol, nullptr), EFI_SUCCESS);
      },
      [&] {
        REGION_FLASH_PRIVATE *F = FlashObject(board::kMemoryInit);
        return F->Protocol.WriteImage(&F->Protocol);
      },
      // The device lookup takes a failed handle buffer for no device.
      {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND});
}

TEST_F(SampleBoardWalk, FreeSpace) {
  INT32 Free = 0;
  Walk(
      "GetFreeSpace", [] {},
      [&] {
        Free = 0;
        return Driver.Protocol->GetFreeSpace(Driver.Protocol, &Free);
      },
      // The badge check keeps what it unpacks as best effort: without pool
      // for that the answer is the same.
      {EFI_OUT_OF_RESOURCES, EFI_SUCCESS}, [&] { return (int64_t)Free; });
}

// ResetConfiguration on the sample board, whose flash lists a customised
// boot badge and OEM data: the session gives the badge its own content back
// and changes a feature, so that the reset deletes CONFIG_FILE and adopts
// the installed badge again. Every failing run leaves the working volume
// and the change count as they were; a run that gets through ends as the
// run without faults.
TEST_F(SampleBoardWalk, ResetConfigurationIsAllOrNothing) {
  auto FeatureOf = [&](const EFI_GUID &Guid) -> FEATURE_PROTOCOL * {
    for (VOID *Interface : Fw.InterfacesOf(gFeatureProtocolGuid)) {
      auto *F = static_cast<FEATURE_PROTOCOL *>(Interface);
      EFI_GUID G;
      if (F->GetGuid(F, &G) == EFI_SUCCESS && GuidEqual(&G, &Guid)) return F;
    }
    return nullptr;
  };
  auto Volume = [&] {
    const FW_CONFIG_PRIVATE *P = Driver.Private;
    return Bytes(P->WorkingVolume, P->WorkingVolume + P->WorkingVolumeSize);
  };
  std::optional<Bytes> Done;
  std::optional<uint64_t> DoneCount;
  Walk(
      "ResetConfiguration",
      [&] {
        FEATURE_PROTOCOL *Badge = FeatureOf(host::sample::kBootBadge);
        ASSERT_NE(Badge, nullptr);
        BOOLEAN Customized = FALSE;
        ASSERT_EQ(Badge->GetCustomized(Badge, &Customized), EFI_SUCCESS);
        ASSERT_TRUE(Customized) << "the installed badge is adopted at start-up";
        ASSERT_EQ(Badge->RestoreContent(Badge), EFI_SUCCESS);
        FEATURE_PROTOCOL *Keyboard = FeatureOf(host::sample::kUsbKeyboard);
        ASSERT_NE(Keyboard, nullptr);
        ASSERT_EQ(Keyboard->SetEnabled(Keyboard, FALSE), EFI_SUCCESS);
      },
      [&] {
        const Bytes Before = Volume();
        const uint64_t Count = Driver.Private->ChangeCount;
        const EFI_STATUS S = Driver.Protocol->ResetConfiguration(Driver.Protocol);
        const Bytes After = Volume();
        if (!Done) {
          Done = After;
          DoneCount = Driver.Private->ChangeCount;
          EXPECT_FALSE(After == Before);
        } else if (EFI_ERROR(S)) {
          EXPECT_TRUE(After == Before) << "a failing reset changed the working volume";
          EXPECT_EQ(Driver.Private->ChangeCount, Count);
        } else {
          EXPECT_TRUE(After == *Done) << "a reset that got through is not complete";
          EXPECT_EQ(Driver.Private->ChangeCount, *DoneCount);
        }
        return S;
      },
      {EFI_OUT_OF_RESOURCES, EFI_SUCCESS});
}

}  // namespace
