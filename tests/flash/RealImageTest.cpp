// The flash access over the driver's own regions, with the images its
// rebuild makes of the sample board: every region prepared and written in
// the update tool's order, the swap state and backup range along the way,
// the bytes read back through the flash read protocol, UEFIExtract's view of
// the whole flash, and every allocation failure of PrepareImage.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "host/codecs/CompressionProtocols.h"
#include "tests/flash/FlashTestUtil.h"
#include "tests/support/Installed.h"

namespace {

using namespace flashtest;
namespace board = host::board;

class RealImageTest : public fwtest::FirmwareTest {
 protected:
  void SetUp() override { ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS); }
};

TEST_F(RealImageTest, EveryRegionWrittenAsBuilt) {
  const board::Board B = board::DefaultBoard();
  host::HostFlash Flash(Fw, B.Flash);
  std::array<Bytes, board::kRegionCount> Built;
  {
    DriverRegions Driver(Fw, B.HomeVolume);
    ASSERT_EQ(Driver.Status(), EFI_SUCCESS);
    for (size_t Row : UpdateOrder()) {
      SCOPED_TRACE(Row);
      REGION_FLASH_PROTOCOL *P = Driver.Flash(Row);
      INT32 Free = -1;
      ASSERT_EQ(P->PrepareImage(P, &Free), EFI_SUCCESS);
      REGION_FLASH_PRIVATE *Object = REGION_FLASH_PRIVATE_FROM_PROTOCOL(P);
      ASSERT_NE(Object->Image, nullptr);
      Built[Row].assign(static_cast<uint8_t *>(Object->Image), static_cast<uint8_t *>(Object->Image) + Object->ImageSize);
      EXPECT_EQ(Free, (INT32)(board::Region(Row).Size - Built[Row].size()));
      UINT64 Base = 1;
      UINT32 Size = 1;
      ASSERT_EQ(P->GetBackupRange(P, &Base, &Size), EFI_SUCCESS);
      EXPECT_EQ(Base, Row == board::kMemoryInit ? 0xFFF80000u : 0u);
      EXPECT_EQ(Size, Row == board::kMemoryInit ? 0x40000u : 0u);
      ASSERT_EQ(P->WriteImage(P), EFI_SUCCESS);
      // On after the reset-vector region, off from the recovery write on.
      EXPECT_EQ(Flash.Swapped(), Row == board::kMemoryInit);
    }
    EXPECT_TRUE(Flash.NorFaults().empty());
    // The regions kept as templates come out byte for byte.
    for (size_t Row : {board::kBackupRecovery, board::kMemoryInit, board::kRecovery})
      EXPECT_EQ(Built[Row], B.Templates[Row]) << Row;

    FLASH_READ_PROTOCOL *Reader = Flash.Reader(0);
    const board::RegionInfo &Inner = board::Region(board::kBackupRecovery);
    for (size_t Row = 0; Row < board::kRegionCount; Row++) {
      SCOPED_TRACE(Row);
      const board::RegionInfo &R = board::Region(Row);
      Bytes Read(R.Size);
      ASSERT_EQ(Reader->Read(Reader, (UINT32)R.Base, R.Size, Read.data()), EFI_SUCCESS);
      EXPECT_TRUE(std::equal(Built[Row].begin(), Built[Row].end(), Read.begin()));
      for (uint32_t Offset = (uint32_t)Built[Row].size(); Offset < R.Size; Offset++) {
        const uint64_t Address = R.Base + Offset;
        // The backup recovery region lies inside the main region.
        if (Row == board::kMain && Address >= Inner.Base && Address < Inner.Base + Built[0].size()) continue;
        ASSERT_EQ(Read[Offset], 0xFF) << "not erased at 0x" << std::hex << Address;
      }
    }
  }

  const std::string Tool = FindUefiExtract();
  FW_REQUIRE_INSTALLED(!Tool.empty(), "UEFIExtract", "uefitool-cli");
  // Whatever UEFIExtract says of the whole flash it says of one of the
  // built images alone (placed in an erased block): nothing is about the
  // write itself. The sample board carries no volume top file, which it
  // notes once.
  std::set<std::string> OfImages;
  for (const Bytes &Image : Built) {
    Bytes Alone(std::max<size_t>(Image.size(), 0x1000), 0xFF);
    std::copy(Image.begin(), Image.end(), Alone.begin());
    for (const std::string &M : UefiExtractMessages(Alone)) OfImages.insert(M);
  }
  for (const std::string &M : UefiExtractMessages(Flash.State().Image())) {
    if (M.find("not a single Volume Top File is found") != std::string::npos) continue;
    EXPECT_TRUE(OfImages.count(M)) << "UEFIExtract says of the flash, not of any built image alone: " << M;
  }
}

TEST_F(RealImageTest, PrepareImageAllocationFailures) {
  const board::Board B = board::DefaultBoard();
  host::HostFlash Flash(Fw, B.Flash);
  DriverRegions Driver(Fw, B.HomeVolume);
  ASSERT_EQ(Driver.Status(), EFI_SUCCESS);
  for (size_t Row : {board::kMain, board::kMemoryInit}) {
    SCOPED_TRACE(Row);
    REGION_FLASH_PROTOCOL *P = Driver.Flash(Row);
    REGION_FLASH_PRIVATE *Object = REGION_FLASH_PRIVATE_FROM_PROTOCOL(P);
    fwtest::FailureWalk Walk;
    Walk.Operation = [&] { return P->PrepareImage(P, nullptr); };
    Walk.Check = [&](EFI_STATUS Status, uint64_t Attempt) {
      // Running out of pool fails the build: no image that lacks a file.
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
      EXPECT_EQ(Object->Image, nullptr) << Attempt;
      EXPECT_EQ(Object->ImageSize, 0u) << Attempt;
      EXPECT_EQ(P->WriteImage(P), EFI_NOT_READY);
    };
    // The region keeps the list of its last build; each run starts without.
    Walk.Cleanup = [&] {
      ReleaseImage(Object);
      REGION_PRIVATE *Region = RegionFromOwnProtocol(Object->Region);
      if (Region->BuiltList != nullptr) Region->BuiltList->Free(Region->BuiltList);
      Region->BuiltList = nullptr;
    };
    EXPECT_GE(fwtest::WalkAllocationFailures(Fw, Walk), 1u);
  }
  EXPECT_TRUE(Flash.Log().empty());
}

}  // namespace
