// Start-up of the regions: one REGION_PROTOCOL per table row, the default
// volume gathered from the templates, each region read from flash (at
// start-up or when a flash read protocol arrives) into the installed volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Guids.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/HostFlash.h"
#include "host/HostHomeVolume.h"
#include "host/codecs/CompressionProtocols.h"
#include "regions/RegionProtocol.h"
#include "tests/regions/RegionTestUtil.h"
#include "tests/support/DriverHarness.h"

namespace {

using namespace host::board;
using fwtest::regions::FileNames;
using fwtest::regions::RegionsOf;

// Fixture for start-up on a board whose flash can be read from the beginning. The tests create the
// HostFlash before calling Start, so the regions find a reader while the driver comes up and are
// loaded by the time Start returns.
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
  // Fatal on mismatch, because the loop indexes Regions by table row. That indexing relies on
  // RegionsOf returning installation order, which at start-up is table order.
  ASSERT_EQ(Regions.size(), kRegionCount);
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    REGION_PROTOCOL *P = &Regions[Row]->Protocol;
    CHAR16 *Name = nullptr;
    ASSERT_EQ(P->GetName(P, &Name), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Name)), std::u16string(Region(Row).Name));
    // GetName gives the caller an allocation of its own. The pointers must differ, since the
    // FreePool below would otherwise release the string the region still uses.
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
    // Zeroed again so that the value left by the first GetRange call cannot satisfy the check;
    // Base is reset above for the same reason.
    Size = 0;
    EXPECT_EQ(P->GetRange(P, nullptr, &Size), EFI_SUCCESS);
    EXPECT_EQ(Size, Region(Row).Size);
    EXPECT_EQ(P->GetRange(P, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(Regions[Row]->Loaded);
    // The main region is the one row that does not keep its template.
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
  // Expected comes from the test's own walk of the board's templates, not from the driver's merge,
  // so the two can disagree. The vectors are compared whole: a file that is missing, doubled or
  // out of order fails the test.
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    std::vector<std::string> Names = fwtest::regions::FlattenedNames(B.Templates[Row]);
    Expected.insert(Expected.end(), Names.begin(), Names.end());
  }
  EXPECT_EQ(FileNames(Driver.Private->DefaultVolume), Expected);
  // Looked up in Expected rather than in the gathered volume. The equality above would also hold
  // if the walk and the driver both missed the same files; this shows that the expected list
  // really has these features.
  for (const EFI_GUID &Feature : {kDefaultEnglish, kDefaultFrench, kDefaultNetwork, kDefaultStack, kDefaultPanel})
    EXPECT_NE(std::find(Expected.begin(), Expected.end(), host::fv::GuidText(Feature)), Expected.end())
        << host::fv::GuidText(Feature);

  // The flash holds the templates, read in table order.
  EXPECT_EQ(FileNames(Driver.Private->InstalledVolume), Expected);
}

}  // namespace

namespace {

using namespace host::board;
using fwtest::regions::FileNames;
using fwtest::regions::RegionsOf;

// Same set-up as RegionStartup, for tests that vary the templates, the flash content, the readers
// and the memory available.
class RegionContent : public fwtest::DriverTest {
 protected:
  void SetUp() override { ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS); }
};

TEST_F(RegionContent, WithoutFlashReadEachRegionReadsWhenAnInstanceArrives) {
  Board B = DefaultBoard();
  host::FlashOptions Options;
  // With no readers in the options, no flash read protocol exists during Start, and loading is
  // left to the instances added later with AddReader.
  Options.Readers.clear();
  host::HostFlash Flash(Fw, B.Flash, Options);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  std::vector<REGION_PRIVATE *> Regions = RegionsOf(Fw);
  ASSERT_EQ(Regions.size(), kRegionCount);
  for (REGION_PRIVATE *R : Regions) {
    EXPECT_FALSE(R->Loaded);
    EXPECT_EQ(R->Content, nullptr);
    ASSERT_NE(R->InstalledList, nullptr) << "an empty list until read";
    EXPECT_EQ(GUID_LIST_FROM_PROTOCOL(R->InstalledList)->Count, 0u);
  }
  // The default volume needs no flash, since its templates come from the home volume; the
  // installed volume appears once a region has been read.
  EXPECT_EQ(Driver.Private->InstalledVolume, nullptr);
  EXPECT_NE(Driver.Private->DefaultVolume, nullptr);

  // A reader that fails: every region stays unloaded and waits on.
  size_t Failing = Flash.AddReader({.FailAlways = true});
  for (REGION_PRIVATE *R : Regions) EXPECT_FALSE(R->Loaded);
  // The total matches one read per region: a failed read is not repeated on the same reader during
  // its arrival.
  EXPECT_EQ(Flash.ReadCalls(Failing), kRegionCount);

  // Loading happens inside AddReader, through the notification for the new instance, so the
  // regions can be checked as soon as it returns.
  Flash.AddReader();
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    ASSERT_TRUE(Regions[Row]->Loaded);
    // Content holds the region's full flash range, not just the length that the volume inside it
    // claims, so the comparison runs over the table's Size.
    EXPECT_EQ(Bytes((UINT8 *)Regions[Row]->Content, (UINT8 *)Regions[Row]->Content + Region(Row).Size),
              B.Flash.Get(Region(Row).Base, Region(Row).Size));
  }
  ASSERT_NE(Driver.Private->InstalledVolume, nullptr);
  EXPECT_EQ(FileNames(Driver.Private->InstalledVolume), FileNames(Driver.Private->DefaultVolume));

  // Later instances read nothing more.
  size_t Third = Flash.AddReader();
  EXPECT_EQ(Flash.ReadCalls(Third), 0u);
}

TEST_F(RegionContent, SecondReaderSuppliesWhatTheFirstFailsToRead) {
  Board B = DefaultBoard();
  host::FlashOptions Options;
  Options.Readers = {host::ReaderFaults{.FailAlways = true}, host::ReaderFaults{}};
  host::HostFlash Flash(Fw, B.Flash, Options);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  for (REGION_PRIVATE *R : RegionsOf(Fw)) EXPECT_TRUE(R->Loaded);
  // Both readers see one call per region. A failure of the first reader is not remembered: the
  // next region tries it again before turning to the second.
  EXPECT_EQ(Flash.ReadCalls(0), kRegionCount);
  EXPECT_EQ(Flash.ReadCalls(1), kRegionCount);
  EXPECT_NE(Driver.Private->InstalledVolume, nullptr);
}

TEST_F(RegionContent, CustomisedFlashContentListsItsFeatures) {
  Board B = DefaultBoardBuilder().Customize(kMain, kDefaultSplash, {9, 9, 9}).Build();
  host::HostFlash Flash(Fw, B.Flash);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  std::vector<REGION_PRIVATE *> Regions = RegionsOf(Fw);
  ASSERT_EQ(Regions.size(), kRegionCount);
  EXPECT_TRUE(Regions[kMain]->InstalledList->Contains(Regions[kMain]->InstalledList, &kDefaultSplash));
  // InstalledList belongs to one region, so a feature found in the main region's flash must not
  // show up in another region's list.
  EXPECT_FALSE(Regions[kRecovery]->InstalledList->Contains(Regions[kRecovery]->InstalledList, &kDefaultSplash));
  Bytes Data;
  // The installed volume is a bare pointer, so LengthOf takes its length from the volume itself
  // before the bytes are copied for the search.
  ASSERT_TRUE(fwtest::FileDataIn(Bytes(Driver.Private->InstalledVolume,
                                       Driver.Private->InstalledVolume +
                                           fwtest::regions::LengthOf(Driver.Private->InstalledVolume)),
                                 kDefaultSplash, &Data));
  EXPECT_EQ(Data, (Bytes{9, 9, 9}));
}

// One way to change a row's template on the board, with what FindRegionTemplate must then return
// and whether the row's file still reaches the default volume.
struct BadRegionCase {
  const char *Label;
  std::function<void(BoardBuilder &)> Change;
  bool DefaultHasRowFile;   // the row's template reaches the default volume
  EFI_STATUS TemplateStatus;
};

TEST_F(RegionContent, TemplatesThatAreNoneAddNothing) {
  // A const integer initialised from a constant can be read inside a lambda without being
  // captured, which lets most cases below use an empty capture list. The last case captures by
  // reference because it needs Oversized.
  const size_t Row = kRecovery;
  Bytes Oversized = BoardBuilder().TemplateOf(Row);
  // Raises the block count in the first block map entry by one while the data stays the same, so a
  // volume of n blocks claims n + 1 and no longer fits its section.
  WriteLe32(Oversized.data() + FV_OFFSET_BLOCK_MAP, ReadLe32(Oversized.data() + FV_OFFSET_BLOCK_MAP) + 1);
  const std::vector<BadRegionCase> Cases = {
      {"driver file under the region GUID", [](BoardBuilder &B) { B.TemplateFileType(Row, EFI_FV_FILETYPE_DRIVER); },
       false, EFI_NOT_FOUND},
      {"no template file", [](BoardBuilder &B) { B.NoRegion(Row); }, false, EFI_NOT_FOUND},
      {"freeform template file", [](BoardBuilder &B) { B.TemplateFileType(Row, EFI_FV_FILETYPE_FREEFORM); }, true,
       EFI_SUCCESS},
      {"block map larger than the section", [&](BoardBuilder &B) { B.TemplateVolume(Row, Oversized); }, false,
       EFI_VOLUME_CORRUPTED},
  };
  // The freeform file is the contrast among these cases: it is accepted as a template and its file
  // is gathered. The other three contribute nothing, yet their region is still published.
  for (const BadRegionCase &C : Cases) {
    SCOPED_TRACE(C.Label);
    BoardBuilder Builder = DefaultBoardBuilder();
    C.Change(Builder);
    Board B = Builder.Build();
    host::HostFlash Flash(Fw, B.Flash);
    Start(B.HomeVolume);
    ASSERT_EQ(Driver.Status, EFI_SUCCESS);
    std::vector<REGION_PRIVATE *> Regions = RegionsOf(Fw);
    ASSERT_EQ(Regions.size(), kRegionCount) << "published all the same";
    VOID *Template = nullptr;
    EXPECT_EQ(FindRegionTemplate(Regions[Row], &Template), C.TemplateStatus);
    const std::vector<std::string> Names = FileNames(Driver.Private->DefaultVolume);
    EXPECT_EQ(std::find(Names.begin(), Names.end(), host::fv::GuidText(RowFileGuid(Row))) != Names.end(),
              C.DefaultHasRowFile);
    // A bad template costs its own row alone; the main region's files are gathered regardless.
    EXPECT_NE(std::find(Names.begin(), Names.end(), host::fv::GuidText(RowFileGuid(kMain))), Names.end());
    // The driver has to go before the iteration ends, because the flash and board it was started
    // on are destroyed there and the next case starts it again.
    ReleaseDriver(Fw, Driver);
  }
}

TEST_F(RegionContent, ContentThatDoesNotFitItsRegionIsKeptButListsAndJoinsNothing) {
  // The recovery region's flash copy claims twice the region's size.
  Bytes Content = BoardBuilder().TemplateOf(kRecovery);
  // A block map entry is a count followed by a block length: 0x80 blocks of 0x1000 bytes claim
  // 0x80000 bytes.
  WriteLe32(Content.data() + FV_OFFSET_BLOCK_MAP, 0x80);
  WriteLe32(Content.data() + FV_OFFSET_BLOCK_MAP + 4, 0x1000);
  Board B = DefaultBoardBuilder().FlashVolume(kRecovery, Content).FlashGarbage(kMemoryInit).Build();
  host::HostFlash Flash(Fw, B.Flash);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  std::vector<REGION_PRIVATE *> Regions = RegionsOf(Fw);
  for (size_t Row : {kRecovery, kMemoryInit}) {
    SCOPED_TRACE(Row);
    // Loaded says that the flash read succeeded, not that the bytes form a usable volume. Code
    // that walks Content must still check it against the region's size.
    EXPECT_TRUE(Regions[Row]->Loaded);
    EXPECT_NE(Regions[Row]->Content, nullptr);
    EXPECT_EQ(GUID_LIST_FROM_PROTOCOL(Regions[Row]->InstalledList)->Count, 0u);
  }
  const std::vector<std::string> Names = FileNames(Driver.Private->InstalledVolume);
  EXPECT_EQ(std::find(Names.begin(), Names.end(), host::fv::GuidText(RowFileGuid(kRecovery))), Names.end());
  EXPECT_NE(std::find(Names.begin(), Names.end(), host::fv::GuidText(RowFileGuid(kMain))), Names.end());
}

// Every allocation failure of the whole start-up on a board with flash:
// either the start fails and leaves nothing, or it succeeds with every
// region published, each either loaded with its files in the installed
// volume or unloaded and waiting for a flash read protocol.
TEST_F(RegionContent, StartUpSurvivesEveryAllocationFailure) {
  Board B = DefaultBoard();
  host::HostFlash Flash(Fw, B.Flash);
  // Built once outside the walk, so that the injected failures hit the driver's entry and not the
  // making of the home volume. That is also why RunDriverEntry is used here instead of Start.
  host::HostHomeVolume Home(Fw, B.HomeVolume);
  uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {.Setup = nullptr,
           .Operation = [&] { return fwtest::RunDriverEntry(Fw, Home, Driver); },
           .Check =
               [&](EFI_STATUS Status, uint64_t Attempt) {
                 if (EFI_ERROR(Status)) {
                   EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
                   EXPECT_EQ(Driver.Protocol, nullptr) << Attempt;
                   EXPECT_TRUE(Fw.InterfacesOf(gRegionProtocolGuid).empty()) << Attempt;
                   // The driver's own region list must be empty as well, not just the protocol
                   // database, or the next run would begin with stale regions.
                   EXPECT_EQ(RegionFirst(), nullptr) << Attempt;
                   return;
                 }
                 std::vector<REGION_PRIVATE *> Regions = RegionsOf(Fw);
                 // A start that succeeds may lack one region, the one whose creation met the
                 // failed allocation; the remaining rows must be published.
                 EXPECT_GE(Regions.size(), kRegionCount - 1) << Attempt;
                 for (REGION_PRIVATE *R : Regions) {
                   if (R->Loaded) {
                     EXPECT_NE(R->Content, nullptr);
                     // An ASSERT inside this lambda returns from the lambda alone, so it ends the
                     // check of this attempt and not the test.
                     ASSERT_NE(R->InstalledList, nullptr);
                     ASSERT_NE(Driver.Private->InstalledVolume, nullptr);
                     const std::vector<std::string> Names = FileNames(Driver.Private->InstalledVolume);
                     // The row is worked out from the table pointer, because a region that could
                     // not be created shifts the positions of those behind it in Regions.
                     size_t Row = (size_t)(R->Row - gRegionTable);
                     EXPECT_NE(std::find(Names.begin(), Names.end(),
                                         host::fv::GuidText(Row == kMain ? kDefaultBadge : RowFileGuid(Row))),
                               Names.end())
                         << "a loaded region's files are in the installed volume; attempt " << Attempt;
                   } else {
                     EXPECT_EQ(R->Content, nullptr) << Attempt;
                   }
                 }
               },
           .Cleanup = [&] { fwtest::ReleaseDriver(Fw, Driver); }});
  // Guards against a walk that stops after a few allocations and so checks next to nothing.
  EXPECT_GT(Attempts, 20u);
}

// LoadRegionContent alone: on every allocation failure the region stays
// unloaded as it was, and a later call reads it.
TEST_F(RegionContent, LoadSurvivesEveryAllocationFailure) {
  Board B = DefaultBoard();
  host::FlashOptions Options;
  Options.Readers.clear();
  host::HostFlash Flash(Fw, B.Flash, Options);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  REGION_PRIVATE *Main = RegionsOf(Fw).at(kMain);
  // A reader that fails while it is installed, so that no notification reads
  // the region; then it works.
  size_t Reader = Flash.AddReader({.FailAlways = true});
  ASSERT_FALSE(Main->Loaded);
  // Clearing the fault triggers no notification, so the region stays unloaded until the operation
  // below calls LoadRegionContent itself.
  Flash.ReaderFaultsOf(Reader).FailAlways = false;
  fwtest::WalkAllocationFailures(
      Fw, {.Setup = nullptr,
           .Operation =
[&] { return LoadRegionContent(Main); },
           .Check =
               [&](EFI_STATUS Status, uint64_t Attempt) {
                 EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
                 // The error status alone does not tell whether the region was loaded, so the
                 // check branches on Loaded and expects all of its state to agree with it.
                 if (Main->Loaded) {
                   // Only the adoption by the configuration service, the last
                   // step, failed: the region itself is whole.
                   EXPECT_NE(Main->Content, nullptr) << Attempt;
                   EXPECT_NE(Driver.Private->InstalledVolume, nullptr) << Attempt;
                 } else {
                   EXPECT_EQ(Main->Content, nullptr) << Attempt;
                   EXPECT_EQ(Driver.Private->InstalledVolume, nullptr) << Attempt;
                   EXPECT_EQ(GUID_LIST_FROM_PROTOCOL(Main->InstalledList)->Count, 0u) << Attempt;
                 }
               },
           .Cleanup =
               [&] {
                 // Back to unloaded for the next run.
                 if (Main->Loaded) {
                   // The whole installed volume can be dropped with the content because Main is
                   // the one region this test loads; the others had their single read fail. Both
                   // pointers are cleared so that the next run does not meet freed memory.
                   PoolFree(Main->Content);
                   Main->Content = nullptr;
                   Main->Loaded = FALSE;
                   PoolFree(Driver.Private->InstalledVolume);
                   Driver.Private->InstalledVolume = nullptr;
                 }
               }});
  // Cleanup has put Main back to unloaded, so this call has to read the region afresh and shows
  // that the earlier failures left nothing in the way.
  ASSERT_EQ(LoadRegionContent(Main), EFI_SUCCESS);
  EXPECT_TRUE(Main->Loaded);
  EXPECT_NE(Driver.Private->InstalledVolume, nullptr);
}

}  // namespace
