// Start-up of the regions: one REGION_PROTOCOL per table row, the default
// volume gathered from the templates, each region read from flash (at
// start-up or when a flash read protocol arrives) into the installed volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Guids.h"
#include "host/BoardBuilder.h"
#include "host/HostFlash.h"
#include "host/codecs/CompressionProtocols.h"
#include "regions/RegionProtocol.h"
#include "tests/regions/RegionTestUtil.h"
#include "tests/support/DriverHarness.h"

namespace {

using namespace host::board;
using fwtest::regions::FileNames;
using fwtest::regions::RegionsOf;

class RegionStartup : public fwtest::DriverTest {
 protected:
  void SetUp() override { ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS); }
};

TEST_F(RegionStartup, PublishesEveryRowWithItsNameAndRange) {
  Board B = DefaultBoard();
  host::HostFlash Flash(Fw, B.Flash);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  std::vector<REGION_PRIVATE *> Regions = RegionsOf(Fw);
  ASSERT_EQ(Regions.size(), kRegionCount);
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    REGION_PROTOCOL *P = &Regions[Row]->Protocol;
    CHAR16 *Name = nullptr;
    ASSERT_EQ(P->GetName(P, &Name), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Name)), std::u16string(Region(Row).Name));
    EXPECT_NE(reinterpret_cast<const void *>(Name), reinterpret_cast<const void *>(Regions[Row]->Name))
        << "a copy";
    Fw.BootServices()->FreePool(Name);
    UINT64 Base = 0;
    UINT32 Size = 0;
    EXPECT_EQ(P->GetRange(P, &Base, &Size), EFI_SUCCESS);
    EXPECT_EQ(Base, Region(Row).Base);
    EXPECT_EQ(Size, Region(Row).Size);
    // Either pointer may be left out.
    Base = 0;
    EXPECT_EQ(P->GetRange(P, &Base, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Base, Region(Row).Base);
    Size = 0;
    EXPECT_EQ(P->GetRange(P, nullptr, &Size), EFI_SUCCESS);
    EXPECT_EQ(Size, Region(Row).Size);
    EXPECT_EQ(P->GetRange(P, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(Regions[Row]->Loaded);
    EXPECT_EQ(Regions[Row]->KeepTemplate, Row != kMain);
    EXPECT_EQ(Regions[Row]->BuiltList, nullptr);
  }
}

TEST_F(RegionStartup, DefaultAndInstalledVolumesHoldEveryFileNestedOrNot) {
  Board B = DefaultBoard();
  host::HostFlash Flash(Fw, B.Flash);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  ASSERT_NE(Driver.Private->DefaultVolume, nullptr);
  ASSERT_NE(Driver.Private->InstalledVolume, nullptr);

  // Templates in table order, each template's files in volume order, the
  // nested volumes' files right behind the file that holds them.
  std::vector<std::string> Expected;
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    std::vector<std::string> Names = fwtest::regions::FlattenedNames(B.Templates[Row]);
    Expected.insert(Expected.end(), Names.begin(), Names.end());
  }
  EXPECT_EQ(FileNames(Driver.Private->DefaultVolume), Expected);
  for (const EFI_GUID &Feature : {kDefaultEnglish, kDefaultFrench, kDefaultNetwork, kDefaultStack, kDefaultPanel})
    EXPECT_NE(std::find(Expected.begin(), Expected.end(), host::fv::GuidText(Feature)), Expected.end())
        << host::fv::GuidText(Feature);

  // The flash holds the templates, read in table order.
  EXPECT_EQ(FileNames(Driver.Private->InstalledVolume), Expected);
}

}  // namespace
