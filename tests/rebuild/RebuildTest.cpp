// BuildImage over small boards from the board builder: what the image of a
// region carries in place of each template file, at every depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "boardlib/SampleBoard.h"
#include "fvimage/UnpackCache.h"
#include "tests/rebuild/RebuildTestUtil.h"
#include "tests/support/Installed.h"

namespace {

using namespace rebuildtest;
using board::kBackupRecovery;
using board::kMain;
using board::Packing;
using board::VolumeFile;
using host::fv::FvBuilder;
using host::fv::Section;

// These three names are for template files the tests add themselves. kLoose stands for a raw file,
// a driver or a nested volume, depending on the test.
const EFI_GUID kLoose = {0x6B1D0A01, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x01}};
const EFI_GUID kPad = {0x6B1D0A02, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x02}};
const EFI_GUID kTwoSections = {0x6B1D0A03, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x03}};

using RebuildImageTest = RebuildTest;

// These rows skip the feature rules altogether: the template is returned as it is, no GUID list
// file is added, and the room is the region's size less the template's.
TEST_F(RebuildImageTest, KeepTemplateRegionsAreTheirTemplateByteForByte) {
  StartBoard(board::DefaultBoard());
  for (size_t Row : {board::kBackupRecovery, board::kMemoryInit, board::kRecovery}) {
    INT32 Free = 0;
    Bytes Image = BuildOk(Row, &Free);
    EXPECT_EQ(Image, Board.Templates[Row]) << "row " << Row;
    EXPECT_EQ(Free, (INT32)(gRegionTable[Row].Size - Image.size())) << "row " << Row;
    EXPECT_FALSE(HasFile(Image, gGuidListGuid));
  }
}

TEST_F(RebuildImageTest, TheMainImageFollowsTheFeatureStatesAtEveryDepth) {
  StartBoard(board::DefaultBoard());
  const Bytes Template = Board.Templates[kMain];
  INT32 Free = 0;
  Bytes Image = BuildOk(kMain, &Free);
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;
  EXPECT_EQ(Free, (INT32)(0x1E0000 - Image.size()));
  EXPECT_EQ(Image.size() % 128, 0u);

  // Files of no feature come over unchanged; disabled features' files not.
  EXPECT_EQ(FileBytesOf(Image, board::kDefaultDriver), FileBytesOf(Template, board::kDefaultDriver));
  EXPECT_TRUE(HasFile(Image, board::kDefaultBadge));
  EXPECT_TRUE(HasFile(Image, board::kDefaultPanel));
  EXPECT_FALSE(HasFile(Image, board::kDefaultSplash));
  EXPECT_FALSE(HasFile(Image, gGuidListGuid));

  // The nested volumes are rebuilt by the same rules and packed as before.
  EXPECT_EQ(CompressionTypeOf(Image, board::kDefaultEfiVolume), EFI_STANDARD_COMPRESSION);
  EXPECT_EQ(CompressionTypeOf(Image, board::kDefaultLzmaVolume), EFI_CUSTOMIZED_COMPRESSION);
  Bytes Languages = NestedVolume(Image, board::kDefaultEfiVolume);
  ASSERT_FALSE(Languages.empty());
  EXPECT_TRUE(HasFile(Languages, board::kDefaultEnglish));
  EXPECT_FALSE(HasFile(Languages, board::kDefaultFrench));
  Bytes Network = NestedVolume(Image, board::kDefaultLzmaVolume);
  ASSERT_FALSE(Network.empty());
  // Network boot is on by default and requires the network stack, which is
  // on for that reason alone.
  EXPECT_TRUE(HasFile(Network, board::kDefaultNetwork));
  EXPECT_TRUE(HasFile(Network, board::kDefaultStack));

  // The states move, the image follows.
  SetEnabled(board::kDefaultSplash, true);
  SetEnabled(board::kDefaultFrench, true);
  SetEnabled(board::kDefaultBadge, false);
  Image = BuildOk(kMain);
  EXPECT_TRUE(HasFile(Image, board::kDefaultSplash));
  EXPECT_FALSE(HasFile(Image, board::kDefaultBadge));
  EXPECT_TRUE(HasFile(NestedVolume(Image, board::kDefaultEfiVolume), board::kDefaultFrench));
  // The splash came from the template: BuiltList does not name it.
  EXPECT_EQ(Region(kMain)->BuiltList->Contains(Region(kMain)->BuiltList, &board::kDefaultSplash), FALSE);
}

// A feature interface of someone else's that claims a file's GUID, or that
// cannot even name its GUID, installed after the driver's own.
EFI_STATUS EFIAPI ClaimSplash(FEATURE_PROTOCOL *, EFI_GUID *Guid) {
  *Guid = board::kDefaultSplash;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoGuid(FEATURE_PROTOCOL *, EFI_GUID *) { return EFI_DEVICE_ERROR; }
EFI_STATUS EFIAPI SayYes(FEATURE_PROTOCOL *, BOOLEAN *Value) {
  *Value = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI KindPlain(FEATURE_PROTOCOL *, UINT32 *Kind) {
  *Kind = 0;
  return EFI_SUCCESS;
}

TEST_F(RebuildImageTest, AFileFollowsTheFirstFeatureOfItsGuidInHandleOrder) {
  StartBoard(board::DefaultBoard());
  const Bytes Before = BuildOk(kMain);
  ASSERT_FALSE(HasFile(Before, board::kDefaultSplash));
  FEATURE_PROTOCOL Claimer = {};
  Claimer.GetGuid = ClaimSplash;
  Claimer.GetKind = KindPlain;
  Claimer.GetEnabled = SayYes;
  Claimer.GetReplaceable = SayYes;
  Claimer.GetCustomized = SayYes;
  FEATURE_PROTOCOL Nameless = Claimer;
  Nameless.GetGuid = NoGuid;
  EFI_HANDLE ClaimerHandle = nullptr, NamelessHandle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&ClaimerHandle, &gFeatureProtocolGuid, EFI_NATIVE_INTERFACE, &Claimer),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&NamelessHandle, &gFeatureProtocolGuid, EFI_NATIVE_INTERFACE, &Nameless),
            EFI_SUCCESS);
  // The driver's disabled splash feature comes first and decides; the
  // nameless one behind every driver feature hides none of them.
  EXPECT_EQ(BuildOk(kMain), Before);
  SetEnabled(board::kDefaultSplash, true);
  EXPECT_TRUE(HasFile(BuildOk(kMain), board::kDefaultSplash));
  Fw.UninstallProtocol(NamelessHandle, &gFeatureProtocolGuid, &Nameless);
  Fw.UninstallProtocol(ClaimerHandle, &gFeatureProtocolGuid, &Claimer);
}

// A feature is enabled when an enabled feature requires it, directly or
// through another; every query of one build walks the same feature handles.
TEST_F(RebuildImageTest, FilesOfRequiredFeaturesFollowTheFeaturesThatRequireThem) {
  const EFI_GUID Base = host::fv::NumberedGuid(0x230001), Middle = host::fv::NumberedGuid(0x230002),
                 Top = host::fv::NumberedGuid(0x230003), Alone = host::fv::NumberedGuid(0x230004);
  host::manifest::ManifestBuilder M;
  M.Feature(Base, u"Base", u"engBase");
  M.Feature(Middle, u"Middle", u"engMiddle").Requires({Base});
  M.Feature(Top, u"Top", u"engTop").Requires({Middle});
  M.Feature(Alone, u"Alone", u"engAlone");
  board::BoardBuilder B;
  B.Manifest(M);
  B.TemplateFiles(kMain, {});
  for (const EFI_GUID &G : {Base, Middle, Top, Alone}) B.FeatureFile(G, {1, 2, 3}, kMain);
  StartBoard(B.Build());
  const auto Carried = [&](const Bytes &Image) {
    std::vector<bool> Has;
    for (const EFI_GUID &G : {Base, Middle, Top, Alone}) Has.push_back(HasFile(Image, G));
    return Has;
  };
  EXPECT_EQ(Carried(BuildOk(kMain)), (std::vector<bool>{false, false, false, false}));
  SetEnabled(Top, true);
  EXPECT_EQ(Carried(BuildOk(kMain)), (std::vector<bool>{true, true, true, false}));
  SetEnabled(Top, false);
  SetEnabled(Middle, true);
  EXPECT_EQ(Carried(BuildOk(kMain)), (std::vector<bool>{true, true, false, false}));
}

// A feature of another driver whose state query changes the configuration
// in the middle of a build, through a hook the test sets.
const EFI_GUID kMeddler = {0x6B1D0A04, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x50, 0x00, 0x00, 0x00, 0x00, 0x04}};
std::function<void()> gMeddle;
EFI_STATUS EFIAPI MeddlerGuid(FEATURE_PROTOCOL *, EFI_GUID *Guid) {
  *Guid = kMeddler;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MeddleAndSayYes(FEATURE_PROTOCOL *, BOOLEAN *Value) {
  if (gMeddle) gMeddle();
  *Value = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SayNo(FEATURE_PROTOCOL *, BOOLEAN *Value) {
  *Value = FALSE;
  return EFI_SUCCESS;
}

// The main template with the meddler's file between two feature files, so
// that the meddler is asked between their queries.
void AddMeddledFiles(board::BoardBuilder &B, const EFI_GUID &First, const EFI_GUID &Later) {
  B.TemplateFiles(kMain, {});
  B.FeatureFile(First, {1}, kMain);
  B.TemplateFile(kMain, VolumeFile::Raw(kMeddler, {2}));
  B.FeatureFile(Later, {3}, kMain);
}

// The meddler installed for one test; removed, with its hook, at the end.
struct InstalledMeddler {
  host::HostFirmware &Fw;
  FEATURE_PROTOCOL Protocol = {};
  EFI_HANDLE Handle = nullptr;
  explicit InstalledMeddler(host::HostFirmware &Firmware) : Fw(Firmware) {
    Protocol.GetGuid = MeddlerGuid;
    Protocol.GetKind = KindPlain;
    Protocol.GetEnabled = MeddleAndSayYes;
    Protocol.GetReplaceable = SayNo;
    Protocol.GetCustomized = SayNo;
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, &gFeatureProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol),
              EFI_SUCCESS);
  }
  ~InstalledMeddler() {
    gMeddle = nullptr;
    Fw.UninstallProtocol(Handle, &gFeatureProtocolGuid, &Protocol);
  }
};

// The states read during a build are those current at each query: a change
// made between the query of one feature file and the next is seen by the
// next, whether it rewrites CONFIG_FILE (a new working volume) or deletes it
// where it lies.
TEST_F(RebuildImageTest, AStateChangeDuringABuildIsSeenByTheNextQuery) {
  const EFI_GUID kFirst = host::fv::NumberedGuid(0x2201);
  const EFI_GUID kLater = host::fv::NumberedGuid(0x2202);
  host::manifest::ManifestBuilder M;
  M.Feature(kFirst, u"First").DefaultEnabled();
  M.Feature(kLater, u"Later").DefaultEnabled();
  board::BoardBuilder B;
  AddMeddledFiles(B, kFirst, kLater);
  B.Manifest(M);
  StartBoard(B.Build());

  InstalledMeddler Meddler(Fw);

  // Disabling the later feature while the meddler is asked.
  Bytes Image = BuildOk(kMain);
  EXPECT_TRUE(HasFile(Image, kLater)) << "enabled by default";
  gMeddle = [&] { SetEnabled(kLater, false); };
  Image = BuildOk(kMain);
  EXPECT_TRUE(HasFile(Image, kFirst));
  EXPECT_TRUE(HasFile(Image, kMeddler));
  EXPECT_FALSE(HasFile(Image, kLater)) << "disabled after the first feature's query, before its own";

  // Going back to the defaults deletes CONFIG_FILE in place: the working
  // volume stays where it is, only the change count tells.
  const UINT8 *Volume = Driver.Private->WorkingVolume;
  gMeddle = [&] { EXPECT_EQ(Driver.Protocol->ResetConfiguration(Driver.Protocol), EFI_SUCCESS); };
  Image = BuildOk(kMain);
  EXPECT_EQ(Driver.Private->WorkingVolume, Volume);
  EXPECT_TRUE(HasFile(Image, kFirst));
  EXPECT_TRUE(HasFile(Image, kLater)) << "back to its default after the first feature's query";
}

// The same for the defaults marker, which decides whether installed content
// stays: a marker written between two installed features' queries sends the
// later one back to its template file.
TEST_F(RebuildImageTest, ADefaultsMarkerWrittenDuringABuildIsSeenByTheNextFile) {
  const EFI_GUID kFirst = host::fv::NumberedGuid(0x2211);
  const EFI_GUID kLater = host::fv::NumberedGuid(0x2212);
  host::manifest::ManifestBuilder M;
  M.Feature(kFirst, u"First").DefaultEnabled().Replaceable();
  M.Feature(kLater, u"Later").DefaultEnabled().Replaceable();
  board::BoardBuilder B;
  AddMeddledFiles(B, kFirst, kLater);
  B.Manifest(M);
  StartBoard(B.Build());
  Install(kMain, {VolumeFile::Raw(kFirst, {7}), VolumeFile::Raw(kLater, {8})}, {kFirst, kLater});
  UINT32 InstalledLength = 0;
  ASSERT_EQ(FvImageLength(Driver.Private->InstalledVolume, &InstalledLength), EFI_SUCCESS);
  const Bytes Installed(Driver.Private->InstalledVolume, Driver.Private->InstalledVolume + InstalledLength);
  ASSERT_FALSE(FileBytesOf(Installed, kLater).empty());
  ASSERT_NE(FileBytesOf(Installed, kLater), FileBytesOf(Board.Templates[kMain], kLater));

  InstalledMeddler Meddler(Fw);

  Bytes Image = BuildOk(kMain);
  EXPECT_EQ(FileBytesOf(Image, kFirst), FileBytesOf(Installed, kFirst));
  EXPECT_EQ(FileBytesOf(Image, kLater), FileBytesOf(Installed, kLater));
  gMeddle = [&] { EXPECT_EQ(Driver.Protocol->ResetFeatureStates(Driver.Protocol), EFI_SUCCESS); };
  Image = BuildOk(kMain);
  EXPECT_EQ(FileBytesOf(Image, kFirst), FileBytesOf(Installed, kFirst)) << "asked before the marker";
  EXPECT_EQ(FileBytesOf(Image, kLater), FileBytesOf(Board.Templates[kMain], kLater)) << "asked after it";

}

// A build applies the variable patches first and then decides on the panel file. The first half
// adds a patch unrelated to the panel, the second one that makes the panel drop out.
TEST_F(RebuildImageTest, KindTwoFilesFollowTheCheckAndThePatchesApplyWhateverItAnswers) {
  StartBoard(board::DefaultBoard());
  const EFI_GUID Vendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  UINT8 Value[2] = {0xAB, 0xCD}, Mask[2] = {0xFF, 0xFF};
  ASSERT_EQ(Driver.Protocol->AddVariablePatch(Driver.Protocol, const_cast<EFI_GUID *>(&Vendor),
                                              const_cast<CHAR16 *>(u"Patched"), 4, 2, Value, Mask),
            EFI_SUCCESS);
  Bytes Image = BuildOk(kMain);
  EXPECT_TRUE(HasFile(Image, board::kDefaultPanel));
  UINT8 Read[4] = {};
  // GetVariable takes the buffer size in and gives the data size back. Offering 4 bytes and
  // getting 2 shows that the variable has exactly the patch's length.
  UINTN Size = sizeof(Read);
  ASSERT_EQ(gRT->GetVariable(u"Patched", &Vendor, nullptr, &Size, Read), EFI_SUCCESS);
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(Read[0], 0xAB);
  EXPECT_EQ(Read[1], 0xCD);

  // A patch of the background colour itself comes before the check: the
  // panel's image names colour 1, so colour 0 drops it.
  UINT8 Zero = 0, Full = 0xFF;
  ASSERT_EQ(Driver.Protocol->AddVariablePatch(Driver.Protocol, const_cast<EFI_GUID *>(&gBadgeBackgroundColorGuid),
                                              const_cast<CHAR16 *>(u"BadgeBackgroundColor"), 1, 1, &Zero, &Full),
            EFI_SUCCESS);
  // A data size of 0 deletes the variable. Finding it again after the next build proves that the
  // patches were applied although the panel was dropped.
  ASSERT_EQ(gRT->SetVariable(u"Patched", &Vendor, 7, 0, nullptr), EFI_SUCCESS);
  Image = BuildOk(kMain);
  EXPECT_FALSE(HasFile(Image, board::kDefaultPanel));
  // Starts at a value other than the expected 0, so a read that stores nothing cannot pass.
  UINT8 Colour = 9;
  Size = 1;
  ASSERT_EQ(gRT->GetVariable(u"BadgeBackgroundColor", &gBadgeBackgroundColorGuid, nullptr, &Size, &Colour),
            EFI_SUCCESS);
  EXPECT_EQ(Colour, 0);
  // The previous call left the size at 1, too small for the two bytes of this variable.
  Size = sizeof(Read);
  EXPECT_EQ(gRT->GetVariable(u"Patched", &Vendor, nullptr, &Size, Read), EFI_SUCCESS) << "patched again";
}

// The order of preference is customised content, then content installed in flash, then the
// template's file. Content of the first two kinds is named in the image's GUID list, while
// template content is not.
TEST_F(RebuildImageTest, ReplaceableFeaturesTakeCustomisedThenInstalledContent) {
  StartBoard(board::DefaultBoard());
  // The splash is off by default, and a disabled feature's file is left out whatever content
  // exists for it.
  SetEnabled(board::kDefaultSplash, true);
  const Bytes TemplateSplash = FileBytesOf(Board.Templates[kMain], board::kDefaultSplash);
  Bytes Data;

  // Installed in flash and listed there: the installed file, listed again.
  Install(kMain, {VolumeFile::Raw(board::kDefaultSplash, Bytes(40, 0x1A))}, {board::kDefaultSplash});
  Bytes Image = BuildOk(kMain);
  ASSERT_TRUE(host::ReadFileData(Image, board::kDefaultSplash, &Data));
  EXPECT_EQ(Data, Bytes(40, 0x1A));
  // The new image has to name the file again. Otherwise, once it was in flash, the next build
  // would not recognise the content as installed.
  EXPECT_EQ(ListedGuids(Image), std::vector<std::string>{GuidText(board::kDefaultSplash)});

  // Customised: the working volume's file wins.
  Customize(board::kDefaultSplash, Bytes(24, 0xC5));
  Image = BuildOk(kMain);
  ASSERT_TRUE(host::ReadFileData(Image, board::kDefaultSplash, &Data));
  EXPECT_EQ(Data, Bytes(24, 0xC5));
  EXPECT_EQ(ListedGuids(Image), std::vector<std::string>{GuidText(board::kDefaultSplash)});

  // Back to the defaults (a marker), then enabled again: the template's file,
  // no list.
  ASSERT_EQ(ResetFeatureStates(Driver.Private), EFI_SUCCESS);
  // The reset switched the splash off again. The flash copy still holds the installed file and its
  // list, so getting the template's bytes shows that the marker overrides them.
  SetEnabled(board::kDefaultSplash, true);
  Image = BuildOk(kMain);
  EXPECT_EQ(FileBytesOf(Image, board::kDefaultSplash), TemplateSplash);
  EXPECT_FALSE(HasFile(Image, gGuidListGuid));
}

TEST_F(RebuildImageTest, PadFilesGoTwoSectionVolumesStayAndTheTopFileEndsTheImage) {
  // Holds a file of a disabled feature. If the build opened this volume it would drop that file,
  // and the comparison below would fail.
  const Bytes Inner = board::VolumeOf({VolumeFile::Raw(board::kDefaultSplash, {1, 2, 3})});
  // The top file is listed before the badge, yet it has to come last in the image. The volume file
  // carries a raw section beside its packed one, which keeps the build from opening it.
  StartBoard(board::DefaultBoardBuilder()
                 .TemplateFiles(kMain, {VolumeFile::Raw(kLoose, {7}),
                                        {kPad, EFI_FV_FILETYPE_FFS_PAD, {Section::Raw(Bytes(32, 0xFF))}},
                                        {kTwoSections,
                                         EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                         {board::PackedSection(Packing::Efi, {Section::Volume(Inner)}),
                                          Section::Raw({9})}},
                                        VolumeFile::Raw(gEfiFfsVolumeTopFileGuid, {0x55, 0x66}),
                                        VolumeFile::Raw(board::kDefaultBadge, board::SmallBmp())})
                 .Build());
  const Bytes Template = Board.Templates[kMain];
  Bytes Image = BuildOk(kMain);
  EXPECT_FALSE(HasFile(Image, kPad));
  // The disabled splash inside stays: the volume is carried over unchanged.
  EXPECT_EQ(FileBytesOf(Image, kTwoSections), FileBytesOf(Template, kTwoSections));
  EXPECT_EQ(FileBytesOf(Image, kLoose), FileBytesOf(Template, kLoose));

  std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Image.data(), Image.size());
  ASSERT_FALSE(Files.empty());
  EXPECT_EQ(GuidText(Files.back().Name), GuidText(gEfiFfsVolumeTopFileGuid));
  // Being last in the listing is not enough: the file's last byte must also be the image's last
  // byte, with no free space behind it.
  EXPECT_EQ(Files.back().Offset + Files.back().Size, Image.size());
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;
}

// Volumes nested Levels deep, each holding the (disabled) splash file.
VolumeFile Nest(int Levels) {
  // Each level has its own splash file, so its presence tells for every level whether the build
  // opened that volume.
  std::vector<VolumeFile> Files = {VolumeFile::Raw(board::kDefaultSplash, {0x5A})};
  if (Levels > 1) Files.push_back(Nest(Levels - 1));
  // Names are numbered from the inside: the innermost volume is 0x4001, and the outermost of
  // Nest(17) is 0x4011.
  const EFI_GUID Name = host::fv::NumberedGuid(0x4000 + Levels);
  return VolumeFile::Volume(Name, Files);
}

TEST_F(RebuildImageTest, NestingDeeperThanSixteenVolumesIsCarriedOverUnopened) {
  // Volumes 1 to 16 are opened and lose the disabled splash. The 17th is past the limit and keeps
  // it.
  StartBoard(board::DefaultBoardBuilder().TemplateFiles(kMain, {Nest(17)}).Build());
  Bytes Volume = BuildOk(kMain);
  Bytes Template = Board.Templates[kMain];
  for (int Level = 1; Level <= 17; Level++) {
    // Level counts from the outside while the names count from the inside: level 1 is 0x4000 + 17
    // and level 17 is 0x4000 + 1.
    const EFI_GUID Name = host::fv::NumberedGuid(0x4000 + 18 - Level);
    if (Level == 17) {
      // The 17th volume is the unchanged file of the 16th.
      EXPECT_EQ(FileBytesOf(Volume, Name), FileBytesOf(Template, Name));
    }
    // Image and template descend together, so the comparison at level 17 looks at the same file in
    // both.
    Volume = NestedVolume(Volume, Name);
    Template = NestedVolume(Template, Name);
    ASSERT_FALSE(Volume.empty()) << "level " << Level;
    EXPECT_EQ(HasFile(Volume, board::kDefaultSplash), Level == 17) << "level " << Level;
  }
}

// Packs of enabled languages are kept in feature order, the others are dropped, and the space they
// leave is zero-filled so that the section and the file keep their size.
TEST_F(RebuildImageTest, DriverStringSectionsKeepTheEnabledLanguages) {
  // Packs: 22-byte header, the language name, two bytes of strings.
  auto Pack = [](const std::u16string &Language) {
    // Byte 0 is the low byte of the pack's length and byte 6 that of the offset of its name. For
    // "eng" that is 22 + 8 + 2 = 32 bytes, with the name at 22.
    Bytes P(22, 0);
    for (char16_t C : Language + u'\0') {
      P.push_back((uint8_t)C);
      P.push_back((uint8_t)(C >> 8));
    }
    P.push_back(0xAA);
    P.push_back(0xBB);
    P[0] = (uint8_t)P.size();
    P[4] = 2;
    P[6] = 22;
    return P;
  };
  auto Cat = [](std::vector<Bytes> Parts) {
    Bytes All;
    for (Bytes &P : Parts) All.insert(All.end(), P.begin(), P.end());
    return All;
  };
  // The length field stays 0, which marks the end of the packs.
  Bytes Terminator(22, 0);
  Terminator[4] = 2;
  // The template order is French, German, English, so keeping the packs where they are would not
  // give the expected English, French.
  const Bytes Strings = Cat({Pack(u"fra"), Pack(u"deu"), Pack(u"eng"), Terminator});
  host::fv::FileSpec Driver;
  Driver.Name = kLoose;
  Driver.Type = EFI_FV_FILETYPE_DRIVER;
  // With the checksum attribute the file's checksum covers its body, so rewriting the packs means
  // computing it again. CheckVolume at the end would report a stale one.
  Driver.Attributes = FFS_ATTRIB_TAIL_PRESENT | FFS_ATTRIB_CHECKSUM;
  Driver.Body = host::fv::SectionStream({Section::Ui(u"Drv"), Section::Of(EFI_SECTION_STRING, Strings)});
  StartBoard(board::DefaultBoardBuilder()
                 .TemplateVolume(kMain, FvBuilder().File(Driver).Build())
                 .Build());
  SetEnabled(board::kDefaultFrench, true);
  Bytes Image = BuildOk(kMain);
  Bytes File = FileBytesOf(Image, kLoose);
  const Bytes TemplateFile = FileBytesOf(Board.Templates[kMain], kLoose);
  ASSERT_EQ(File.size(), TemplateFile.size());
  const uint8_t *Data = nullptr;
  uint32_t Length = 0;
  ASSERT_TRUE(host::ReadFileSection(File.data(), (uint32_t)File.size(), EFI_SECTION_STRING, 0, &Data, &Length));
  Bytes Expected = Cat({Pack(u"eng"), Pack(u"fra"), Terminator});
  // Three packs and the terminator take 3 * 32 + 22 = 118 bytes. Two packs and the terminator take
  // 86, so 32 zero bytes follow.
  Expected.resize(Strings.size(), 0);
  EXPECT_EQ(Bytes(Data, Data + Length), Expected);
  // The header stays, apart from the file checksum the attribute asks for.
  EXPECT_TRUE(std::equal(File.begin(), File.begin() + 17, TemplateFile.begin()));
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;

  // No enabled language: the build fails.
  SetEnabled(board::kDefaultEnglish, false);
  SetEnabled(board::kDefaultFrench, false);
  EFI_STATUS Status = EFI_SUCCESS;
  // A string section that would end up with no language at all is an error, not an empty section.
  Build(kMain, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
}

TEST_F(RebuildImageTest, TheLanguageListHoldsFortyNineCodesOfThreeCharacters) {
  // A language whose description is too short to name one, then 52 enabled
  // languages "l00" to "l51".
  host::manifest::ManifestBuilder M;
  // Two characters cannot supply a three-character code. This feature is enabled and comes first,
  // so it would use up a place in the list if it were counted.
  M.Feature(host::fv::NumberedGuid(0x6000), u"Short", u"ab").Kind(host::manifest::kKindLanguage).DefaultEnabled();
  for (int I = 0; I < 52; I++) {
    // The number becomes two digits: 48 gives '4' and '8', hence "l48".
    char16_t Code[4] = {u'l', (char16_t)(u'0' + I / 10), (char16_t)(u'0' + I % 10), 0};
    M.Feature(host::fv::NumberedGuid(0x6001 + I), u"Language", std::u16string(Code) + u" language")
        .Kind(host::manifest::kKindLanguage)
        .DefaultEnabled();
  }
  auto Pack = [](const std::u16string &Language) {
    Bytes P(22, 0);
    for (char16_t C : Language + u'\0') {
      P.push_back((uint8_t)C);
      P.push_back((uint8_t)(C >> 8));
    }
    P[0] = (uint8_t)P.size();
    P[4] = 2;
    P[6] = 22;
    return P;
  };
  Bytes Strings;
  // One pack for the skipped name, then the first code, the last that fits, the first that does
  // not, and one well beyond. Only "l00" and "l48" may survive.
  for (const char16_t *L : {u"ab", u"l00", u"l48", u"l49", u"l51"}) {
    Bytes P = Pack(L);
    Strings.insert(Strings.end(), P.begin(), P.end());
  }
  Strings.resize(Strings.size() + 22, 0);
  // The terminator is the last 22 bytes, so size - 18 is its byte 4, the one Pack sets to 2 as
  // well.
  Strings[Strings.size() - 18] = 2;
  StartBoard(board::DefaultBoardBuilder()
                 .Manifest(M)
                 .TemplateVolume(kMain, FvBuilder()
                                            .File(kLoose, EFI_FV_FILETYPE_DRIVER,
                                                  {Section::Of(EFI_SECTION_STRING, Strings)})
                                            .Build())
                 .Build());
  Bytes File = FileBytesOf(BuildOk(kMain), kLoose);
  const uint8_t *Data = nullptr;
  uint32_t Length = 0;
  ASSERT_TRUE(host::ReadFileSection(File.data(), (uint32_t)File.size(), EFI_SECTION_STRING, 0, &Data, &Length));
  // "l48" is the 49th code only because "ab" gave none; "l49" would be the 50th.
  Bytes Expected = Pack(u"l00");
  Bytes L48 = Pack(u"l48");
  Expected.insert(Expected.end(), L48.begin(), L48.end());
  Expected.resize(Expected.size() + 22, 0);
  Expected[Expected.size() - 18] = 2;
  // The input is 28 + 4 * 30 + 22 = 170 bytes and the kept part 2 * 30 + 22 = 82. The remaining 88
  // are zeros.
  Expected.resize(Strings.size(), 0);
  EXPECT_EQ(Bytes(Data, Data + Length), Expected);
}

TEST_F(RebuildImageTest, SizesAndStatuses) {
  // Row 0 keeps its template, one byte longer than the region.
  StartBoard(board::DefaultBoardBuilder()
                 .TemplateVolume(kBackupRecovery, FvBuilder().Blocks(1, 0x40001).File(kLoose, 2, {Section::Raw({1})}).Build())
                 .FlashErased(kBackupRecovery)
                 .TemplateFileType(board::kRecovery, EFI_FV_FILETYPE_DRIVER)
                 .Build());
  EFI_STATUS Status = EFI_SUCCESS;
  INT32 Free = 0;
  EXPECT_TRUE(Build(kBackupRecovery, &Status, &Free).empty());
  EXPECT_EQ(Status, EFI_VOLUME_FULL);
  // The shortfall is reported although the build fails: the region's size less the template's,
  // here one byte too many.
  EXPECT_EQ(Free, -1);

  // The template's file has the driver type here, so the build finds no template for this row.
  Build(board::kRecovery, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);

  REGION_PRIVATE *Main = Region(kMain);
  VOID *Image = nullptr;
  UINT32 Size = 0;
  // The free space is an optional result, whereas the image pointer is required, as the call after
  // next shows.
  ASSERT_EQ(Main->Protocol.BuildImage(&Main->Protocol, &Image, &Size, nullptr), EFI_SUCCESS) << "FreeSpace NULL";
  PoolFree(Image);
  EXPECT_EQ(Main->Protocol.BuildImage(&Main->Protocol, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  // A copy has the same function pointers but lies outside any region object. The build must
  // notice this before using the fields it expects around the interface.
  REGION_PROTOCOL Stranger = Main->Protocol;
  EXPECT_EQ(Stranger.BuildImage(&Stranger, &Image, &Size, nullptr), EFI_INVALID_PARAMETER);
}

// The backup recovery region lies 0x40000 bytes into the main region: a
// main image whose files reach its window carries the backup recovery
// image there, in a volume image file named by that region that starts right
// behind the files placed before it. The file that does not fit before the
// window and every later one go behind it, in the template's order; an image
// whose files all end before the window does not carry it.
TEST_F(RebuildImageTest, TheMainImageKeepsTheBackupRecoveryWindow) {
  const EFI_GUID A = host::fv::NumberedGuid(0x5001), B = host::fv::NumberedGuid(0x5002),
                 C = host::fv::NumberedGuid(0x5003);
  const EFI_GUID &Window = gRegionTable[kBackupRecovery].Guid;
  struct Case {
    const char *Name;
    std::vector<VolumeFile> Files;
    std::vector<EFI_GUID> Order;  // the files of the image, in volume order
  } const Cases[] = {
      {"ends before", {VolumeFile::Raw(A, Bytes(0x1000, 1)), VolumeFile::Raw(B, Bytes(0x30000, 2))}, {A, B}},
      {"reaches into", {VolumeFile::Raw(A, Bytes(0x3F000, 1)), VolumeFile::Raw(B, Bytes(0x2000, 2))}, {A, Window, B}},
      {"runs past",
       {VolumeFile::Raw(A, Bytes(0x1000, 1)), VolumeFile::Raw(B, Bytes(0x100000, 2)), VolumeFile::Raw(C, Bytes(0x800, 3))},
       {A, Window, B, C}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    StartBoard(board::DefaultBoardBuilder().TemplateFiles(kMain, K.Files).Build());
    INT32 Free = 0;
    const Bytes Image = BuildOk(kMain, &Free);
    EXPECT_EQ(Free, (INT32)(gRegionTable[kMain].Size - Image.size()));
    std::string Problem;
    EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;
    const std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Image.data(), Image.size());
    std::vector<std::string> Order, Expected;
    for (const host::VolumeFileInfo &F : Files) Order.push_back(GuidText(F.Name));
    for (const EFI_GUID &G : K.Order) Expected.push_back(GuidText(G));
    EXPECT_EQ(Order, Expected);
    const bool Kept = K.Order.size() > 2;
    if (!Kept) {
      EXPECT_LE(Image.size(), 0x40000u);
      continue;
    }
    // No free space before the window file: it starts where the file before
    // it ends; its volume section's data is the window.
    for (size_t I = 1; I < Files.size(); I++)
      EXPECT_EQ(Files[I].Offset, (Files[I - 1].Offset + Files[I - 1].Size + 7) & ~(size_t)7) << I;
    const Bytes &Backup = Board.Templates[kBackupRecovery];
    EXPECT_EQ(NestedVolume(Image, Window).size(), 0x40000u);
    EXPECT_TRUE(std::equal(Backup.begin(), Backup.end(), Image.begin() + 0x40000));
    EXPECT_TRUE(std::all_of(Image.begin() + 0x40000 + (long)Backup.size(), Image.begin() + 0x80000,
                            [](uint8_t X) { return X == 0xFF; }));
    EXPECT_EQ(Files[2].Offset, 0x80008u);
  }
}

// A backup recovery image larger than its window cannot be kept: the main
// image that would need it is refused with EFI_BAD_BUFFER_SIZE and nothing
// returned, one that ends before the window is built as before.
TEST_F(RebuildImageTest, AWindowRegionLargerThanItsWindowRefusesTheImageThatNeedsIt) {
  const Bytes Oversized = FvBuilder().Blocks(1, 0x40080).File(kLoose, 2, {Section::Raw({1})}).Build();
  StartBoard(board::DefaultBoardBuilder()
                 .TemplateVolume(kBackupRecovery, Oversized)
                 .FlashErased(kBackupRecovery)
                 .TemplateFiles(kMain, {VolumeFile::Raw(kTwoSections, Bytes(0x60000, 4))})
                 .Build());
  EFI_STATUS Status = EFI_SUCCESS;
  INT32 Free = 0;
  EXPECT_TRUE(Build(kBackupRecovery, &Status, &Free).empty());
  EXPECT_EQ(Status, EFI_VOLUME_FULL);
  EXPECT_EQ(Free, -0x80);
  EXPECT_TRUE(Build(kMain, &Status, &Free).empty());
  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Free, 0x7FFFFFFF) << "FreeSpace is not written";
  INT32 Total = 0;
  ASSERT_EQ(Driver.Protocol->GetFreeSpace(Driver.Protocol, &Total), EFI_SUCCESS);
  EXPECT_EQ(Total, -0x80);

  StartBoard(board::DefaultBoardBuilder()
                 .TemplateVolume(kBackupRecovery, Oversized)
                 .FlashErased(kBackupRecovery)
                 .TemplateFiles(kMain, {VolumeFile::Raw(kTwoSections, Bytes(0x1000, 4))})
                 .Build());
  EXPECT_FALSE(BuildOk(kMain).empty());
}

// The image is trimmed to whole 128-byte blocks behind its last file, also
// when that leaves fewer bytes of free space than a file header: the walk
// stops before a header that does not fit.
TEST_F(RebuildImageTest, TheTrimLeavesAFreeTailShorterThanAFileHeader) {
  StartBoard(board::DefaultBoardBuilder().TemplateFiles(kMain, {VolumeFile::Raw(kLoose, Bytes(0x100, 1))}).Build());
  Bytes Image = BuildOk(kMain);
  std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Image.data(), Image.size());
  ASSERT_EQ(Files.size(), 1u);
  // Grow the file so that its end lies 8 bytes before a block boundary.
  const size_t End = Files[0].Offset + Files[0].Size;
  const size_t Grow = ((End + 127) / 128 * 128 + 120 - End) % 128;
  StartBoard(board::DefaultBoardBuilder().TemplateFiles(kMain, {VolumeFile::Raw(kLoose, Bytes(0x100 + Grow, 1))}).Build());
  INT32 Free = 0;
  Image = BuildOk(kMain, &Free);
  Files = host::ListVolumeFiles(Image.data(), Image.size());
  ASSERT_EQ(Files.size(), 1u);
  const size_t NewEnd = (Files[0].Offset + Files[0].Size + 7) & ~(size_t)7;
  EXPECT_EQ(NewEnd % 128, 120u);
  EXPECT_EQ(Image.size(), NewEnd + 8);
  EXPECT_EQ(Free, (INT32)(gRegionTable[kMain].Size - Image.size()));
}

// The volume header takes 72 bytes, the file header 24, the section header 4 and the data 26. That
// is 126 of 128 bytes, and the next file could start no earlier than 128.
TEST_F(RebuildImageTest, AFullImageGrowsForTheGuidListFile) {
  // A template with no room behind its one file.
  StartBoard(board::DefaultBoardBuilder()
                 .TemplateVolume(kMain, FvBuilder().Blocks(1, 128).File(board::kDefaultSplash, 2, {Section::Raw(Bytes(26, 1))}).Build())
                 .Build());
  SetEnabled(board::kDefaultSplash, true);
  // The shorter content ends at 102, which leaves 24 bytes from the next 8-byte boundary. A file
  // header alone takes those, so the list with its 16-byte GUID needs another block.
  Customize(board::kDefaultSplash, {3, 4});
  Bytes Image = BuildOk(kMain);
  EXPECT_EQ(ListedGuids(Image), std::vector<std::string>{GuidText(board::kDefaultSplash)});
  Bytes Data;
  ASSERT_TRUE(host::ReadFileData(Image, board::kDefaultSplash, &Data));
  EXPECT_EQ(Data, (Bytes{3, 4}));
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;
}

TEST_F(RebuildImageTest, ANestedVolumeLongerThanItsSectionIsCarriedOverUnopened) {
  Bytes Inner = board::VolumeOf({VolumeFile::Raw(board::kDefaultSplash, {1, 2, 3})});
  // The block map claims sixteen times what the section holds.
  const uint32_t Blocks = ReadLe32(Inner.data() + FV_OFFSET_BLOCK_MAP);
  WriteLe32(Inner.data() + FV_OFFSET_BLOCK_MAP, Blocks * 16);
  // The same volume goes in once plain and once compressed, since its length has to be checked on
  // both paths.
  StartBoard(board::DefaultBoardBuilder()
                 .TemplateFiles(kMain, {{kTwoSections, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {Section::Volume(Inner)}},
                                        {kLoose, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                         {board::PackedSection(Packing::Lzma, {Section::Volume(Inner)})}}})
                 .Build());
  Bytes Image = BuildOk(kMain);
  // The volume also holds the disabled splash, so an equal file shows that nothing inside was
  // filtered.
  EXPECT_EQ(FileBytesOf(Image, kTwoSections), FileBytesOf(Board.Templates[kMain], kTwoSections));
  EXPECT_EQ(FileBytesOf(Image, kLoose), FileBytesOf(Board.Templates[kMain], kLoose));
}

TEST_F(RebuildImageTest, AFullImageGrowsForTheTopFile) {
  // Two 128-byte blocks: the splash file, the volume top file at the end.
  StartBoard(board::DefaultBoardBuilder()
                 .TemplateVolume(kMain, FvBuilder()
                                            .Blocks(2, 128)
                                            .File(board::kDefaultSplash, 2, {Section::Raw(Bytes(26, 1))})
                                            .File(gEfiFfsVolumeTopFileGuid, 2, {Section::Raw({5, 6})})
                                            .At(224)
                                            .Build())
                 .Build());
  SetEnabled(board::kDefaultSplash, true);
  // Customised content that fills the image up to its end.
  Customize(board::kDefaultSplash, Bytes(154, 0xC5));
  Bytes Image = BuildOk(kMain);
  std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Image.data(), Image.size());
  // Files must not be empty before back() is used, and the splash has to be there beside the top
  // file.
  ASSERT_GE(Files.size(), 2u);
  const host::VolumeFileInfo &Top = Files.back();
  EXPECT_EQ(GuidText(Top.Name), GuidText(gEfiFfsVolumeTopFileGuid));
  EXPECT_EQ(Top.Offset + Top.Size, Image.size());
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;
}

// Fails the build's allocations one after another. Each failure must return an error without an
// image and leave the working volume and the change count as they were.
TEST_F(RebuildImageTest, EveryAllocationFailureFailsCleanlyAndChangesNothing) {
  StartBoard(board::DefaultBoard());
  SetEnabled(board::kDefaultSplash, true);
  SetEnabled(board::kDefaultFrench, true);
  // Installed and customised content together make the build use both sources and write a GUID
  // list file, so the walk reaches those allocations too.
  Install(kMain, {VolumeFile::Raw(board::kDefaultBadge, board::SmallBmp(0, 0, 0x22))}, {board::kDefaultBadge});
  Customize(board::kDefaultSplash, Bytes(24, 0xC5));
  FW_CONFIG_PRIVATE *P = Driver.Private;
  // A copy, not a pointer, so that a change made in place during a failed build would show.
  const Bytes Working(P->WorkingVolume, P->WorkingVolume + P->WorkingVolumeSize);
  const UINT64 Count = P->ChangeCount;
  const Bytes Reference = BuildOk(kMain);
  // The reference build left its list of built-in content behind. The walk should start without
  // it, as each later attempt does.
  DropBuiltLists();

  REGION_PRIVATE *Main = Region(kMain);
  VOID *Image = nullptr;
  UINT32 Size = 0;
  const uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {nullptr, [&] { return Main->Protocol.BuildImage(&Main->Protocol, &Image, &Size, nullptr); },
           [&](EFI_STATUS Status, uint64_t Attempt) {
             // A build that survives a failed allocation (a GUID list file
             // placed after the image grew) gives the same image.
             if (Status == EFI_SUCCESS) {
               EXPECT_EQ(Bytes(static_cast<UINT8 *>(Image), static_cast<UINT8 *>(Image) + Size), Reference)
                   << "attempt " << Attempt;
               return;
             }
             EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "attempt " << Attempt;
             // Image is null before each attempt, so a failed build must not hand out a pointer,
             // least of all to memory it has already freed.
             EXPECT_EQ(Image, nullptr);
             EXPECT_EQ(Bytes(P->WorkingVolume, P->WorkingVolume + P->WorkingVolumeSize), Working);
             EXPECT_EQ(P->ChangeCount, Count);
           },
           [&] {
             // A successful attempt leaves an image that belongs to the test. It is freed and the
             // pointer cleared, so the next attempt's null check means something.
             PoolFree(Image);
             Image = nullptr;
             DropBuiltLists();
           }});
  // Guards against a walk that ends too early: with hardly any allocation failed, the checks above
  // would prove little.
  EXPECT_GT(Attempts, 10u);
  // After all those failures an ordinary build still gives the same bytes, so nothing harmful was
  // left in the driver's state.
  EXPECT_EQ(BuildOk(kMain), Reference);
}

TEST_F(RebuildImageTest, GetFreeSpaceBuildsEachRegionOnceAndSurvivesEveryAllocationFailure) {
  StartBoard(board::DefaultBoard());
  INT32 Free = 0;
  ASSERT_EQ(Driver.Protocol->GetFreeSpace(Driver.Protocol, &Free), EFI_SUCCESS);
  Bytes Main = BuildOk(kMain);
  // No region overflows on this board, so the answer is the main region's room, the same figure a
  // direct build leads to.
  EXPECT_EQ(Free, (INT32)(0x1E0000 - Main.size()));

  SetEnabled(board::kDefaultSplash, true);
  FW_CONFIG_PRIVATE *P = Driver.Private;
  // Setting the count back to 0 makes the cached answer stale, so the query has to build the
  // regions again.
  P->FreeSpaceCount = 0;
  ASSERT_EQ(Driver.Protocol->GetFreeSpace(Driver.Protocol, &Free), EFI_SUCCESS);
  const INT32 Expected = Free;
  P->FreeSpaceCount = 0;
  DropBuiltLists();
  fwtest::WalkAllocationFailures(Fw, {nullptr, [&] { return Driver.Protocol->GetFreeSpace(Driver.Protocol, &Free); },
                                      [&](EFI_STATUS Status, uint64_t Attempt) {
                                        if (Status == EFI_SUCCESS) {
                                          // An attempt may succeed despite a failed allocation,
                                          // but then the answer must be the same as without the
                                          // failure.
                                          EXPECT_EQ(Free, Expected) << "attempt " << Attempt;
                                          return;
                                        }
                                        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                                        EXPECT_LT(P->FreeSpaceCount, P->ChangeCount);
                                      },
                                      [&] {
                                        // A successful attempt fills the cache. If it stayed
                                        // current, the next attempt would be answered without
                                        // allocating and the walk would end early.
                                        P->FreeSpaceCount = 0;
                                        DropBuiltLists();
                                      }});
  P->FreeSpaceCount = 0;
  ASSERT_EQ(Driver.Protocol->GetFreeSpace(Driver.Protocol, &Free), EFI_SUCCESS);
  EXPECT_EQ(Free, (INT32)(0x1E0000 - BuildOk(kMain).size()));
}

// The unpackings the start-up keeps: the images built from them are the
// ones built by unpacking afresh, and they go with the driver.
TEST_F(RebuildImageTest, KeptUnpackingsGiveTheSameImagesAndGoWithTheDriver) {
  StartBoard(board::DefaultBoard());
  UNPACK_CACHE *Cache = Driver.Private->UnpackCache;
  ASSERT_NE(Cache, nullptr);
  EXPECT_EQ(UnpackCacheInstalled(), Cache);
  EXPECT_GT(Cache->Bytes, 0u) << "the start-up merges unpacked the template's packed volumes";
  const Bytes Kept = BuildOk(kMain);
  const Bytes KeptAgain = BuildOk(kMain);
  UnpackCacheInstall(nullptr);
  const Bytes Afresh = BuildOk(kMain);
  UnpackCacheInstall(Cache);
  EXPECT_EQ(Kept, Afresh);
  EXPECT_EQ(KeptAgain, Afresh);
  ReleaseDriver(Fw, Driver);
  EXPECT_EQ(UnpackCacheInstalled(), nullptr);
  ExpectNoLeaks();
}

// The languages of the string packs of a driver file, in section order.
std::vector<std::u16string> PackLanguages(const Bytes &File) {
  std::vector<std::u16string> Languages;
  const uint8_t *Data = nullptr;
  uint32_t Length = 0;
  if (!host::ReadFileSection(File.data(), (uint32_t)File.size(), EFI_SECTION_STRING, 0, &Data, &Length)) return Languages;
  // A pack needs its 22-byte header in full, so a shorter rest is not read.
  for (uint32_t Offset = 0; Offset + 22 <= Length;) {
    const uint32_t PackLength = ReadLe32(Data + Offset);
    // Length 0 is the terminator; the zero fill behind it is not looked at. Comparing with Length
    // - Offset cannot overflow, as the loop condition keeps Offset below Length.
    if (PackLength == 0 || PackLength > Length - Offset) break;
    // The name's position is read from byte 6 of the pack and counts from the pack's start.
    const uint8_t *Name = Data + Offset + ReadLe32(Data + Offset + 6);
    std::u16string Code;
    // Takes three characters, so a longer tag is cut to its language code.
    for (int I = 0; I < 3; I++) Code.push_back((char16_t)ReadLe16(Name + 2 * I));
    Languages.push_back(Code);
    Offset += PackLength;
  }
  return Languages;
}

TEST_F(RebuildImageTest, SampleStringDriversKeepTheEnabledLanguagesInFeatureOrder) {
  FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(), "the sample board's OVMF image", "ovmf-ia32");
  StartBoard(host::SampleBoard());
  const std::vector<std::pair<EFI_GUID, std::u16string>> Languages = {
      {host::sample::kEnglish, u"eng"}, {host::sample::kFrench, u"fra"}, {host::sample::kGerman, u"deu"},
      {host::sample::kSpanish, u"spa"}, {host::sample::kJapanese, u"jpn"}};
  // Enabled: the languages that must be on at this point of the session.
  auto CheckDrivers = [&](const std::string &Label, const std::set<std::u16string> &Enabled) {
    SCOPED_TRACE(Label);
    const Bytes Image = BuildOk(kMain);
    std::string Problem;
    EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;
    const Bytes Dxe = NestedVolume(Image, host::sample::kDxeVolumeFile);
    ASSERT_FALSE(Dxe.empty());
    for (const auto &[Driver, Packs] : host::SampleBoardContents().StringDrivers) {
      // Enabled languages in manifest (handle) order that the driver carries.
      std::vector<std::u16string> Expected;
      for (const auto &[Feature, Code] : Languages) {
        if (Enabled.count(Code) == 0) continue;
        for (const host::sample::StringPack &P : Packs)
          if (P.Language.substr(0, 3) == Code) {
            Expected.push_back(Code);
            break;
          }
      }
      Bytes File = FileBytesOf(Image, Driver);
      if (File.empty()) File = FileBytesOf(Dxe, Driver);
      ASSERT_FALSE(File.empty()) << GuidText(Driver);
      EXPECT_EQ(PackLanguages(File), Expected) << GuidText(Driver);
      Bytes Template = FileBytesOf(Board.Templates[kMain], Driver);
      if (Template.empty()) Template = FileBytesOf(NestedVolume(Board.Templates[kMain], host::sample::kDxeVolumeFile), Driver);
      EXPECT_EQ(File.size(), Template.size()) << GuidText(Driver);
    }
  };
  CheckDrivers("defaults", {u"eng", u"fra"});
  SetEnabled(host::sample::kJapanese, true);
  SetEnabled(host::sample::kGerman, true);
  SetEnabled(host::sample::kFrench, false);
  CheckDrivers("English, German, Japanese", {u"eng", u"deu", u"jpn"});
}

TEST_F(RebuildImageTest, SampleContentInstalledInFlashStaysUntilTheDefaultsComeBack) {
  FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(), "the sample board's OVMF image", "ovmf-ia32");
  StartBoard(host::SampleBoard(), true);
  ASSERT_TRUE(Region(kMain)->Loaded);
  SetEnabled(host::sample::kOemData, true);
  const Bytes Template = Board.Templates[kMain];

  Bytes Image = BuildOk(kMain);
  std::vector<std::string> Listed = ListedGuids(Image);
  std::sort(Listed.begin(), Listed.end());
  std::vector<std::string> Expected;
  for (const auto &[Feature, Data] : host::SampleBoardContents().Customized) {
    Expected.push_back(GuidText(Feature));
    Bytes Carried;
    ASSERT_TRUE(host::ReadFileData(Image, Feature, &Carried)) << GuidText(Feature);
    EXPECT_EQ(Carried, Data) << GuidText(Feature);
  }
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Listed, Expected);

  ASSERT_EQ(Driver.Protocol->ResetFeatureStates(Driver.Protocol), EFI_SUCCESS);
  SetEnabled(host::sample::kOemData, true);
  Image = BuildOk(kMain);
  EXPECT_FALSE(HasFile(Image, gGuidListGuid));
  for (const auto &[Feature, Data] : host::SampleBoardContents().Customized) {
    if (!Enabled(Feature)) continue;
    EXPECT_EQ(FileBytesOf(Image, Feature), FileBytesOf(Template, Feature)) << GuidText(Feature);
  }
}

}  // namespace
