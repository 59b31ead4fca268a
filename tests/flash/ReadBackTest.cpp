// A whole update, read back: after every region was written in the update
// tool's order, the flash read protocol returns each built image at its
// region's base with the rest of the region erased (but where another
// region lies inside it), and Debian's UEFIExtract reads the whole flash
// image without a word about it.
#include <gtest/gtest.h>

#include "tests/flash/FlashTestUtil.h"
#include "tests/support/Installed.h"

namespace {

using namespace flashtest;
namespace board = host::board;

class ReadBackTest : public FlashAccessTest {};

TEST_F(ReadBackTest, EveryRegionHoldsItsImageAndUefiExtractAgrees) {
  const UpdateImages I = SampleUpdateImages();
  host::FlashState Old;
  for (size_t Row : {board::kRecovery, board::kMain, board::kMemoryInit, board::kBackupRecovery})
    Old.Put(board::Region(Row).Base, I.Old[Row]);
  MakeFlash({}, Old);
  for (size_t Row = 0; Row < board::kRegionCount; Row++)
    AddRegion(board::Region(Row).Base, board::Region(Row).Size, {I.New[Row]});
  Install();
  for (size_t Row : UpdateOrder()) ASSERT_EQ(PrepareAndWrite(Regions[Row]), EFI_SUCCESS) << Row;
  EXPECT_FALSE(Flash->Swapped());
  EXPECT_TRUE(Flash->NorFaults().empty());

  FLASH_READ_PROTOCOL *Reader = Flash->Reader(0);
  for (size_t Row = 0; Row < board::kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    const board::RegionInfo &R = board::Region(Row);
    Bytes Read(R.Size);
    ASSERT_EQ(Reader->Read(Reader, (UINT32)R.Base, R.Size, Read.data()), EFI_SUCCESS);
    const Bytes &Image = I.New[Row];
    EXPECT_TRUE(std::equal(Image.begin(), Image.end(), Read.begin()));
    for (uint32_t Offset = (uint32_t)Image.size(); Offset < R.Size; Offset++) {
      // The backup recovery region lies inside the main region.
      const uint64_t Address = R.Base + Offset;
      const board::RegionInfo &Inner = board::Region(board::kBackupRecovery);
      if (Row == board::kMain && Address >= Inner.Base && Address < Inner.Base + I.New[board::kBackupRecovery].size()) {
        ASSERT_EQ(Read[Offset], I.New[board::kBackupRecovery][Address - Inner.Base]) << std::hex << Address;
        continue;
      }
      ASSERT_EQ(Read[Offset], 0xFF) << "not erased at 0x" << std::hex << Address;
    }
  }

  const std::string Tool = FindUefiExtract();
  FW_REQUIRE_INSTALLED(!Tool.empty(), "UEFIExtract", "uefitool-cli");
  // The sample images carry no volume top file (the boot code of a real
  // board); UEFIExtract notes that once for the whole image.
  for (const std::string &M : UefiExtractMessages(Flash->State().Image())) {
    if (M.find("not a single Volume Top File is found") != std::string::npos) continue;
    ADD_FAILURE() << "UEFIExtract says: " << M;
  }
}

}  // namespace
