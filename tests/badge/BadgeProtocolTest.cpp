// The badge protocol over a real feature object: BadgeCreate, the nine
// slots, ReplaceImage in the feature's SetContent slot, the read paths
// through the working volume (customised) and the default volume (not
// customised), and every allocation failure of ReplaceImage and the setters.
//
// The configuration service object is made here with ConfigServiceInit; its
// working volume and its default volume are pool copies of volumes built
// with FvBuilder (the default volume stands in for the one the region
// start-up builds from the region templates).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "Guids.h"
#include "badge/BadgeProtocol.h"
#include "badge/ImageProbe.h"
#include "base/CommonHelpers.h"
#include "service/ConfigService.h"
#include "features/ContentAdoption.h"
#include "base/Globals.h"
#include "features/FeatureProtocol.h"
#include "fvimage/FvImage.h"
#include "boardlib/FvBuilder.h"
#include "boardlib/ManifestBuilder.h"
#include "tests/badge/BadgeTestUtil.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/FirmwareTest.h"

using namespace badgetest;
using host::fv::FvBuilder;
using host::fv::NumberedGuid;
using host::fv::Section;

namespace {

// kBadgeGuid names both the feature under test and its file in the volumes. kOtherGuid is a
// neighbouring file, and the creation walk uses it for a second feature.
const EFI_GUID kBadgeGuid = NumberedGuid(0xBAD6E);
const EFI_GUID kOtherGuid = NumberedGuid(0x07E5);

// A 40-byte-header BMP of Width x Height carrying the two badge words.
Bytes BadgeBmp(uint32_t Width, uint32_t Height, uint16_t Color, uint16_t Attribute) {
  Bytes B = MakeBmp(40, (int32_t)Width, (int32_t)Height);
  PutLe16(B, 6, Color);
  // The second word packs two answers: the low 15 bits are the value, and bit 15 clear means the
  // flag is TRUE. 0x8005 therefore reads as value 5 and flag FALSE.
  PutLe16(B, 8, Attribute);
  return B;
}

// Builds just enough of the driver by hand for one badge: a service record with two volumes, a
// feature on its own handle and the badge that BadgeCreate adds to it. Tests reach the badge
// through Badge and replace its image through Content, the feature's protocol, whose SetContent
// slot BadgeCreate has redirected. TearDown takes the pieces apart in reverse, since the badge
// points to the feature and the feature works on the service record.
class BadgeTest : public fwtest::FirmwareTest {
 protected:
  void SetUp() override {
    // Zeroed memory gives the volume pointers a null start, which the Set helpers need because
    // they release the old pointer before storing a new one.
    Private = static_cast<FW_CONFIG_PRIVATE *>(PoolAllocZeroed(sizeof(FW_CONFIG_PRIVATE)));
    ConfigServiceInit(Private, nullptr, nullptr);
    // As copied from the home volume: the badge feature's own file holds the
    // image the board was built with.
    SetWorkingVolume(FvBuilder()
                         .Blocks(4, 0x1000)
                         .File(kBadgeGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(HomeImage)})
                         .File(kOtherGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2, 3})})
                         .Build());
    SetDefaultVolume(FvBuilder().File(kBadgeGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(DefaultImage)}).Build());

    Feature = static_cast<FEATURE_PRIVATE *>(PoolAllocZeroed(sizeof(FEATURE_PRIVATE)));
    FeatureInitialize(Feature, Private);
    Feature->Guid = kBadgeGuid;
    Feature->Kind = FEATURE_KIND_BADGE;
    Feature->Replaceable = TRUE;
    // The zeroed Handle is null, so the call makes a new handle and writes it back. BadgeCreate
    // comes after it because the badge has to land on this same handle.
    ASSERT_EQ(gBS->InstallProtocolInterface(&Feature->Handle, &gFeatureProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &Feature->Protocol),
              EFI_SUCCESS);
    ASSERT_EQ(BadgeCreate(Feature), EFI_SUCCESS);
    std::vector<VOID *> Badges = Fw.InterfacesOf(gBadgeProtocolGuid);
    ASSERT_EQ(Badges.size(), 1u);
    Badge = static_cast<BADGE_PROTOCOL *>(Badges[0]);
    Content = &Feature->Protocol;
  }

  // Uninstalls first and frees later: the one badge object is published under two GUIDs, so
  // freeing inside the loop would release it while the second entry still pointed to it.
  void TearDown() override {
    for (const EFI_GUID *Guid : {&gBadgeProtocolGuid, &gBadgeProtocol2Guid}) {
      for (VOID *Interface : Fw.InterfacesOf(*Guid)) {
        for (EFI_HANDLE Handle : Fw.HandlesWith(*Guid)) Fw.UninstallProtocol(Handle, Guid, Interface);
        Released.push_back(Interface);
      }
    }
    // The same pointer was collected once per GUID. Sorting puts equal pointers side by side, as
    // unique drops only neighbours, and each badge is then freed exactly once.
    std::sort(Released.begin(), Released.end());
    Released.erase(std::unique(Released.begin(), Released.end()), Released.end());
    // The pool block starts at the private record, not at the protocol inside it, so the pointer
    // is converted back before the free.
    for (VOID *Interface : Released) PoolFree(BADGE_PRIVATE_FROM_PROTOCOL(static_cast<BADGE_PROTOCOL *>(Interface)));
    if (Feature != nullptr) {
      Fw.UninstallProtocol(Feature->Handle, &gFeatureProtocolGuid, &Feature->Protocol);
      FeatureRelease(Feature);
    }
    // The null checks here and above cover a SetUp that stopped early. The buffers go before the
    // record that holds their pointers.
    if (Private != nullptr) {
      PoolFree(Private->WorkingVolume);
      PoolFree(Private->DefaultVolume);
      PoolFree(Private->InstalledVolume);
      PoolFree(Private->CapsuleHeader);
      PoolFree(Private);
    }
    FirmwareTest::TearDown();
  }

  // Pointer and size change together, as readers take the length from the record. The service's
  // configuration file lies in the volume too, so swapping the volume also replaces the customised
  // state.
  void SetWorkingVolume(const Bytes &Image) {
    PoolFree(Private->WorkingVolume);
    Private->WorkingVolume = static_cast<UINT8 *>(PoolDuplicate(Image.size(), Image.data()));
    Private->WorkingVolumeSize = (UINT32)Image.size();
  }
  void SetDefaultVolume(const Bytes &Image) {
    PoolFree(Private->DefaultVolume);
    // An empty image stands for a service that has no default volume at all, which is a null
    // pointer and not a volume of length zero.
    Private->DefaultVolume = Image.empty() ? nullptr : static_cast<UINT8 *>(PoolDuplicate(Image.size(), Image.data()));
  }
  Bytes WorkingVolume() const {
    return Bytes(Private->WorkingVolume, Private->WorkingVolume + Private->WorkingVolumeSize);
  }
  // The badge file's data in the working volume; empty when it has none.
  Bytes StoredImage() const {
    Bytes Data;
    if (!fwtest::FileDataIn(WorkingVolume(), kBadgeGuid, &Data)) Data.clear();
    return Data;
  }
  bool Customized() {
    // Starts at 2, which is neither BOOLEAN constant, so a getter that succeeded without writing
    // could not be taken for TRUE.
    BOOLEAN Value = 2;
    EXPECT_EQ(Content->GetCustomized(Content, &Value), EFI_SUCCESS);
    return Value == TRUE;
  }
  // Stores Image as the customised badge file without ReplaceImage (for data
  // that ReplaceImage would refuse).
  void StoreCustomizedDirectly(const Bytes &Image) {
    // The file and the customised record are separate, so both are written here. The file goes
    // first because a customised record without its file cannot be read back;
    // CustomisedStateThatCannotBeRead shows that case.
    ASSERT_EQ(Private->WriteFileData(Private, &kBadgeGuid, Image.data(), (UINT32)Image.size()), EFI_SUCCESS);
    ASSERT_EQ(Feature->SetCustomized(Content, TRUE), EFI_SUCCESS);
    ASSERT_TRUE(Customized());
  }
  // Goes through the slot and not straight to ReplaceImage, so a test also notices when the slot
  // points elsewhere. The cast only drops const to fit the parameter type.
  EFI_STATUS Replace(const Bytes &Image) {
    return Content->SetContent(Content, const_cast<uint8_t *>(Image.data()), Image.size());
  }

  struct Words {
    EFI_STATUS ColorStatus, ValueStatus, FlagStatus;
    UINT32 Color, Value;
    BOOLEAN Flag;
  };
  // Calls the three getters with recognisable start values and checks no status itself. A word is
  // meaningful only if its own status is EFI_SUCCESS.
  Words Read() {
    Words W{};
    W.Color = W.Value = 0xDEAD;
    W.Flag = 7;
    W.ColorStatus = Badge->GetColor(Badge, &W.Color);
    W.ValueStatus = Badge->GetValue(Badge, &W.Value);
    W.FlagStatus = Badge->GetFlag(Badge, &W.Flag);
    return W;
  }

  // Home and default image differ in size and in both words, so each answer reveals which volume
  // it came from: 200 x 100 is the working volume's file, 640 x 480 the default.
  const Bytes HomeImage = BadgeBmp(200, 100, 0x0101, 0x0002);
  const Bytes DefaultImage = BadgeBmp(640, 480, 0x2222, 0x8009);
  FW_CONFIG_PRIVATE *Private = nullptr;
  FEATURE_PRIVATE *Feature = nullptr;
  BADGE_PROTOCOL *Badge = nullptr;
  FEATURE_PROTOCOL *Content = nullptr;
  std::vector<VOID *> Released;
};

// ---- Creation -------------------------------------------------------------------

TEST_F(BadgeTest, CreateInstallsOneInterfaceUnderBothGuids) {
  EXPECT_EQ(Fw.HandlesWith(gBadgeProtocolGuid), std::vector<EFI_HANDLE>{Feature->Handle});
  EXPECT_EQ(Fw.HandlesWith(gBadgeProtocol2Guid), std::vector<EFI_HANDLE>{Feature->Handle});
  EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocol2Guid), std::vector<VOID *>{Badge});
  // This local hides the fixture's member of the same name: here Private is the badge's record,
  // not the service's.
  BADGE_PRIVATE *Private = BADGE_PRIVATE_FROM_PROTOCOL(Badge);
  EXPECT_EQ(std::memcmp(&Private->Signature, "flps", 4), 0);
  // Directly behind the signature (which 64-bit hosts pad to pointer
  // alignment).
  EXPECT_EQ(offsetof(BADGE_PRIVATE, Protocol), sizeof(UINTN));
  EXPECT_EQ(Private->Feature, Feature);
  EXPECT_EQ(Feature->Protocol.SetContent, &ReplaceImage);

  // The limits hold for every badge and need no image.
  UINT32 Width = 0, Height = 0;
  EXPECT_EQ(Badge->GetMaxWidth(Badge, &Width), EFI_SUCCESS);
  EXPECT_EQ(Badge->GetMaxHeight(Badge, &Height), EFI_SUCCESS);
  EXPECT_EQ(Width, 1024u);
  EXPECT_EQ(Height, 768u);
}

TEST_F(BadgeTest, CreateUnderAllocationFailures) {
  // A second feature, so the fixture's badge stays untouched.
  FEATURE_PRIVATE *Second = static_cast<FEATURE_PRIVATE *>(PoolAllocZeroed(sizeof(FEATURE_PRIVATE)));
  FeatureInitialize(Second, Private);
  Second->Guid = kOtherGuid;
  Second->Replaceable = TRUE;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Second->Handle, &gFeatureProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Second->Protocol),
            EFI_SUCCESS);
  // BadgeCreate overwrites this slot. The walk puts the saved pointer back before each run,
  // otherwise the check that a failing run left it alone would see the previous run's change.
  FEATURE_SET_CONTENT PlainSetContent = Second->Protocol.SetContent;
  // Looks at the second feature's handle only, since the fixture's badge is published under the
  // same GUIDs. After a full success the list holds the same pointer twice.
  auto BadgesOfSecond = [&] {
    std::vector<VOID *> Found;
    for (const EFI_GUID *Guid : {&gBadgeProtocolGuid, &gBadgeProtocol2Guid}) {
      VOID *Interface = nullptr;
      if (Fw.HandleProtocol(Second->Handle, Guid, &Interface) == EFI_SUCCESS) Found.push_back(Interface);
    }
    return Found;
  };
  fwtest::WalkAllocationFailures(
      Fw, {[&] { Second->Protocol.SetContent = PlainSetContent; },
           [&] { return BadgeCreate(Second); },
           [&](EFI_STATUS Status, uint64_t Attempt) {
             std::vector<VOID *> Installed = BadgesOfSecond();
             // Attempt 0 is the run that gets no badge record, so nothing may be visible
             // afterwards. Later attempts fail in an installation, when the record exists and the
             // slot has already been redirected.
             if (Attempt == 0) {
               EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
               EXPECT_TRUE(Installed.empty());
               EXPECT_EQ(Second->Protocol.SetContent, PlainSetContent);
             } else {
               // One of the two installations failed, and either failure is
               // reported: the driver finds badges under the first GUID only,
               // so when that one fails nothing is installed; when the second
               // fails the first holds the object.
               EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
               VOID *Interface = nullptr;
               bool FirstInstalled = Fw.HandleProtocol(Second->Handle, &gBadgeProtocolGuid, &Interface) == EFI_SUCCESS;
               EXPECT_EQ(Installed.size(), FirstInstalled ? 1u : 0u);
               EXPECT_NE(Fw.HandleProtocol(Second->Handle, &gBadgeProtocol2Guid, &Interface), EFI_SUCCESS);
               EXPECT_EQ(Second->Protocol.SetContent, &ReplaceImage);
             }
           },
           [&] {
             // The pointers are fetched before uninstalling, because afterwards nothing leads to
             // the record any more. Only Installed[0] is freed, as a further entry would be the
             // same object.
             std::vector<VOID *> Installed = BadgesOfSecond();
             for (const EFI_GUID *Guid : {&gBadgeProtocolGuid, &gBadgeProtocol2Guid})
               for (VOID *Interface : Installed) Fw.UninstallProtocol(Second->Handle, Guid, Interface);
             if (!Installed.empty()) PoolFree(BADGE_PRIVATE_FROM_PROTOCOL(static_cast<BADGE_PROTOCOL *>(Installed[0])));
           }});
  // The interface lies inside Second, so it has to be uninstalled before FeatureRelease ends that
  // memory's life.
  Fw.UninstallProtocol(Second->Handle, &gFeatureProtocolGuid, &Second->Protocol);
  FeatureRelease(Second);
}

// ---- A badge that is not customised -------------------------------------------

TEST_F(BadgeTest, NotCustomisedAnswersFromTheDefaultVolume) {
  ASSERT_FALSE(Customized());
  Words W = Read();
  // Colour and value belong to a customised badge alone and answer an error here. The flag and the
  // dimensions have a fallback: 0x8009 in the default image has bit 15 set, hence FALSE.
  EXPECT_EQ(W.ColorStatus, EFI_OEM_ERROR);
  EXPECT_EQ(W.ValueStatus, EFI_OEM_ERROR);
  EXPECT_EQ(W.FlagStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Flag, FALSE) << "the default image has bit 15 set";
  UINT32 Width = 0, Height = 0;
  ASSERT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_SUCCESS);
  EXPECT_EQ(Width, 640u) << "the default image, not the home volume's copy in the working volume";
  EXPECT_EQ(Height, 480u);

  Bytes Before = WorkingVolume();
  EXPECT_EQ(Badge->SetColor(Badge, 1), EFI_OEM_ERROR);
  EXPECT_EQ(Badge->SetValue(Badge, 1), EFI_OEM_ERROR);
  EXPECT_EQ(Badge->SetFlag(Badge, TRUE), EFI_OEM_ERROR);
  EXPECT_EQ(WorkingVolume(), Before);
}

TEST_F(BadgeTest, NotCustomisedDefaultVolumeVariants) {
  Bytes Jpeg = TinyJpeg(300, 200);
  // An attribute word of 0x8000 turns the flag to FALSE while the JPEG without a marker answers
  // TRUE, so the two JPEG rows show whether the marker was read.
  Bytes MarkedJpeg = Cat({Soi(), Jfif(), ColorMarker(0, 0x8000), Sof(0xC0, 30, 20), Eoi()});
  struct Case {
    const char *Name;
    Bytes Volume;  // empty: no default volume at all
    // The two getters name a missing image differently: without a file or a volume the flag gives
    // EFI_OEM_ERROR and the dimensions EFI_NOT_FOUND.
    EFI_STATUS FlagStatus;
    BOOLEAN Flag;
    EFI_STATUS DimensionStatus;
    UINT32 Width, Height;
  } Cases[] = {
      {"file in a compression section",
       FvBuilder()
           .File(kBadgeGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Uncompressed({Section::Raw(BadgeBmp(64, 32, 0, 0))})})
           .Build(),
       EFI_SUCCESS, TRUE, EFI_SUCCESS, 64, 32},
      {"JPEG without colour marker", FvBuilder().File(kBadgeGuid, 2, {Section::Raw(Jpeg)}).Build(), EFI_SUCCESS, TRUE,
       EFI_SUCCESS, 300, 200},
      {"JPEG with colour marker", FvBuilder().File(kBadgeGuid, 2, {Section::Raw(MarkedJpeg)}).Build(), EFI_SUCCESS,
       FALSE, EFI_SUCCESS, 30, 20},
      {"not an image", FvBuilder().File(kBadgeGuid, 2, {Section::Raw(Bytes(64, 0x11))}).Build(), EFI_UNSUPPORTED, 7,
       EFI_UNSUPPORTED, 0, 0},
      {"no file of that name", FvBuilder().File(kOtherGuid, 2, {Section::Raw({1})}).Build(), EFI_OEM_ERROR, 7,
       EFI_NOT_FOUND, 0, 0},
      {"no default volume yet", {}, EFI_OEM_ERROR, 7, EFI_NOT_FOUND, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetDefaultVolume(C.Volume);
    // The rows that expect 7, and a size of 0 x 0, check that a failing getter leaves its output
    // variables as they were.
    BOOLEAN Flag = 7;
    EXPECT_EQ(Badge->GetFlag(Badge, &Flag), C.FlagStatus);
    EXPECT_EQ(Flag, C.Flag);
    UINT32 Width = 0, Height = 0;
    EXPECT_EQ(Badge->GetDimensions(Badge, &Width, &Height), C.DimensionStatus);
    EXPECT_EQ(Width, C.Width);
    EXPECT_EQ(Height, C.Height);
  }
}

// ---- Replacing the image ------------------------------------------------------

TEST_F(BadgeTest, BmpWordsThroughTheSlots) {
  Bytes Image = BadgeBmp(320, 200, 0x1234, 0x8005);
  // Only growth is checked, since one replacement writes both the file and the customised record
  // and may count more than once.
  uint64_t Count = Private->ChangeCount;
  ASSERT_EQ(Replace(Image), EFI_SUCCESS);
  EXPECT_GT(Private->ChangeCount, Count);
  EXPECT_EQ(StoredImage(), Image) << "a BMP is stored as it is";
  EXPECT_TRUE(Customized());

  Words W = Read();
  EXPECT_EQ(W.ColorStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Color, 0x1234u);
  EXPECT_EQ(W.ValueStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Value, 5u);
  EXPECT_EQ(W.FlagStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Flag, FALSE);
  UINT32 Width = 0, Height = 0;
  ASSERT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_SUCCESS);
  EXPECT_EQ(Width, 320u);
  EXPECT_EQ(Height, 200u);

  // The value takes the low 15 bits and keeps the flag bit.
  ASSERT_EQ(Badge->SetValue(Badge, 0xFFFF), EFI_SUCCESS);
  // The word was 0x8005. SetValue keeps bit 15 and puts 0x7FFF below it, giving 0xFFFF; SetFlag
  // TRUE then clears bit 15, giving 0x7FFF.
  EXPECT_EQ(GetLe16(StoredImage(), 8), 0xFFFF);
  ASSERT_EQ(Badge->SetFlag(Badge, TRUE), EFI_SUCCESS);
  EXPECT_EQ(GetLe16(StoredImage(), 8), 0x7FFF);
  W = Read();
  EXPECT_EQ(W.Value, 0x7FFFu);
  EXPECT_EQ(W.Flag, TRUE);
  ASSERT_EQ(Badge->SetFlag(Badge, 0x80), EFI_SUCCESS) << "any non-zero value is TRUE";
  EXPECT_EQ(GetLe16(StoredImage(), 8), 0x7FFF);
  // FALSE sets bit 15 again, so the word is 0xFFFF before SetValue puts 3 into the low bits and
  // leaves 0x8003.
  ASSERT_EQ(Badge->SetFlag(Badge, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Badge->SetValue(Badge, 0x0003), EFI_SUCCESS);
  EXPECT_EQ(GetLe16(StoredImage(), 8), 0x8003);
  ASSERT_EQ(Badge->SetColor(Badge, 0xBEEF), EFI_SUCCESS);
  W = Read();
  EXPECT_EQ(W.Color, 0xBEEFu);
  EXPECT_EQ(W.Value, 3u);
  EXPECT_EQ(W.Flag, FALSE);

  // Only the two words changed.
  Bytes Expected = Image;
  PutLe16(Expected, 6, 0xBEEF);
  PutLe16(Expected, 8, 0x8003);
  EXPECT_EQ(StoredImage(), Expected);
}

TEST_F(BadgeTest, JpegGetsAColourMarker) {
  Bytes Image = TinyJpeg(48, 32);
  ASSERT_EQ(Replace(Image), EFI_SUCCESS);
  Bytes Stored = StoredImage();
  // The marker adds 12 bytes: 2 for FF FE, 2 for the length, 4 for the COL$ tag and 4 for the two
  // words. Its length field says 10, as it counts itself but not the marker code.
  ASSERT_EQ(Stored.size(), Image.size() + 12);
  Words W = Read();
  EXPECT_EQ(W.ColorStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Color, 0u);
  EXPECT_EQ(W.Value, 0u);
  EXPECT_EQ(W.FlagStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Flag, TRUE);

  // The words sit little-endian in the marker, behind its big-endian length.
  ASSERT_EQ(Badge->SetColor(Badge, 0x1234), EFI_SUCCESS);
  ASSERT_EQ(Badge->SetValue(Badge, 0x0567), EFI_SUCCESS);
  ASSERT_EQ(Badge->SetFlag(Badge, FALSE), EFI_SUCCESS);
  Stored = StoredImage();
  // The marker is inserted before the two-byte end marker, so it starts where that one stood in
  // the original. Value 0x0567 with bit 15 set for FALSE is 0x8567, stored as 67 85.
  size_t Marker = Image.size() - 2;
  EXPECT_EQ(Bytes(Stored.begin() + Marker, Stored.end()),
            (Bytes{0xFF, 0xFE, 0x00, 0x0A, 'C', 'O', 'L', '$', 0x34, 0x12, 0x67, 0x85, 0xFF, 0xD9}));
  UINT32 Width = 0, Height = 0;
  ASSERT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_SUCCESS);
  EXPECT_EQ(Width, 48u);
  EXPECT_EQ(Height, 32u);

  // A JPEG that carries its marker is stored unchanged.
  Bytes Marked = Cat({Soi(), Jfif(), ColorMarker(7, 0x8003), Sof(0xC0, 8, 8), Eoi()});
  // A second marker would make the file 12 bytes longer, so equality shows that the existing one
  // was recognised.
  ASSERT_EQ(Replace(Marked), EFI_SUCCESS);
  EXPECT_EQ(StoredImage(), Marked);
  W = Read();
  EXPECT_EQ(W.Color, 7u);
  EXPECT_EQ(W.Value, 3u);
  EXPECT_EQ(W.Flag, FALSE);
}

struct ReferenceOutcome {
  const char *File;
  EFI_STATUS Status;
  UINT32 Width, Height;
};

TEST_F(BadgeTest, ReferenceImagesThroughReplaceImage) {
  // The 1280 x 1024 JPEG is accepted although it exceeds what GetMaxWidth and GetMaxHeight answer.
  // The limit of 1024 x 768 bites for BMP files, as RefusedImagesChangeNothing shows with 1100 x
  // 100 and 100 x 769.
  const ReferenceOutcome Cases[] = {
      {"jfif-baseline-320x240.jpg", EFI_SUCCESS, 320, 240},
      {"jfif-comment-320x240.jpg", EFI_SUCCESS, 320, 240},
      {"jfif-restart-1024x768.jpg", EFI_SUCCESS, 1024, 768},
      {"jfif-baseline-1280x1024.jpg", EFI_SUCCESS, 1280, 1024},
      {"jfif-progressive-320x240.jpg", EFI_UNSUPPORTED, 0, 0},
      {"exif-no-jfif-320x240.jpg", EFI_UNSUPPORTED, 0, 0},
      {"bmp3-24bit-320x240.bmp", EFI_SUCCESS, 320, 240},
      {"bmp3-1bit-1024x768.bmp", EFI_SUCCESS, 1024, 768},
      {"bmp2-core-64x48.bmp", EFI_SUCCESS, 64, 48},
      {"bmp3-rle-320x240.bmp", EFI_UNSUPPORTED, 0, 0},
      {"bmp5-32bit-64x48.bmp", EFI_UNSUPPORTED, 0, 0},
  };
  // The working volume has to hold the largest of them.
  SetWorkingVolume(FvBuilder().Blocks(96, 0x1000).Build());
  for (const ReferenceOutcome &C : Cases) {
    SCOPED_TRACE(C.File);
    // Takes the customised state back after the previous row, without which a refused image would
    // still find the badge customised. Before is read afterwards, because restoring changes the
    // volume.
    ASSERT_EQ(Content->RestoreContent(Content), EFI_SUCCESS);
    Bytes Image = ReferenceImage(C.File);
    Bytes Before = WorkingVolume();
    EXPECT_EQ(Replace(Image), C.Status);
    if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ(WorkingVolume(), Before) << "nothing written";
      EXPECT_FALSE(Customized());
      continue;
    }
    EXPECT_TRUE(Customized());
    Bytes Stored = StoredImage();
    bool Jpeg = Image[0] == 0xFF;
    EXPECT_EQ(Stored.size(), Image.size() + (Jpeg ? 12 : 0));
    // The last two bytes are left out because a JPEG's end marker has moved behind the inserted
    // colour marker.
    EXPECT_TRUE(std::equal(Image.begin(), Image.end() - 2, Stored.begin()));
    UINT32 Width = 0, Height = 0;
    ASSERT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_SUCCESS);
    EXPECT_EQ(Width, C.Width);
    EXPECT_EQ(Height, C.Height);
    BOOLEAN Flag = 7;
    ASSERT_EQ(Badge->GetFlag(Badge, &Flag), EFI_SUCCESS);
    EXPECT_EQ(Flag, TRUE) << "the encoders leave both words 0";
  }
}

// A JPEG as ReplaceImage stores it, and after its words changed, still
// decodes to the pixels of the original.
TEST_F(BadgeTest, StoredJpegDecodesToTheSamePixels) {
  SKIP_WITHOUT_DJPEG();
  SetWorkingVolume(FvBuilder().Blocks(96, 0x1000).Build());
  for (const char *File : {"jfif-baseline-320x240.jpg", "jfif-comment-320x240.jpg", "jfif-restart-1024x768.jpg",
                           "jfif-baseline-1280x1024.jpg"}) {
    SCOPED_TRACE(File);
    Bytes Image = ReferenceImage(File);
    Bytes Original = Djpeg::Decode(Image);
    // Two failed decodings would compare equal, so an empty result has to stop the test here.
    ASSERT_FALSE(Original.empty());
    ASSERT_EQ(Replace(Image), EFI_SUCCESS);
    EXPECT_EQ(Djpeg::Decode(StoredImage()), Original);
    // The hardest words for a decoder: colour 0xFFFF and value 0x7FFF with the flag bit set make
    // four FF bytes in a row. The segment's length must carry the decoder past them.
    ASSERT_EQ(Badge->SetColor(Badge, 0xFFFF), EFI_SUCCESS);
    ASSERT_EQ(Badge->SetValue(Badge, 0x7FFF), EFI_SUCCESS);
    ASSERT_EQ(Badge->SetFlag(Badge, FALSE), EFI_SUCCESS);
    EXPECT_EQ(Djpeg::Decode(StoredImage()), Original);
  }
}

TEST_F(BadgeTest, RefusedImagesChangeNothing) {
  // A badge with a known colour is in place first, so that a refusal can be seen to keep the old
  // image and not merely to add none.
  ASSERT_EQ(Replace(BadgeBmp(100, 100, 0x4444, 0x0004)), EFI_SUCCESS);
  Bytes Before = WorkingVolume();
  Bytes Jpeg = TinyJpeg();
  // Cutting the end marker takes away the place before which the colour marker is inserted.
  Bytes NoEoi(Jpeg.begin(), Jpeg.end() - 2);
  // The rows fail for different reasons: 1100 is above the width limit of 1024, 769 is one above
  // the height limit, and 0xC2 is the frame marker of a progressive JPEG.
  struct Case {
    const char *Name;
    Bytes Image;
    EFI_STATUS Status;
  } Cases[] = {
      {"BMP 1100 pixels wide", BadgeBmp(1100, 100, 0, 0), EFI_UNSUPPORTED},
      {"BMP 769 pixels high", BadgeBmp(100, 769, 0, 0), EFI_UNSUPPORTED},
      {"BMP with bit fields", MakeBmp(40, 10, 10, 3), EFI_UNSUPPORTED},
      {"progressive JPEG", Cat({Soi(), Jfif(), Sof(0xC2, 4, 4), Eoi()}), EFI_UNSUPPORTED},
      {"JPEG without end-of-image marker", NoEoi, EFI_UNSUPPORTED},
      {"random bytes", Bytes(100, 0x5A), EFI_UNSUPPORTED},
      {"a single byte", Bytes{0xFF}, EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Replace(C.Image), C.Status);
    EXPECT_EQ(WorkingVolume(), Before);
    EXPECT_TRUE(Customized());
    UINT32 Color = 0;
    ASSERT_EQ(Badge->GetColor(Badge, &Color), EFI_SUCCESS);
    EXPECT_EQ(Color, 0x4444u) << "the badge stays as it was";
  }
}

TEST_F(BadgeTest, ReplaceImageOnAFeatureThatIsNotReplaceable) {
  // Replaceable was TRUE when the badge was created, so the refusal shows that the flag is read at
  // the call.
  Feature->Replaceable = FALSE;
  Bytes Before = WorkingVolume();
  EXPECT_EQ(Replace(BadgeBmp(10, 10, 1, 1)), EFI_UNSUPPORTED);
  EXPECT_EQ(WorkingVolume(), Before);
  EXPECT_FALSE(Customized());
}

// ---- Customised files that are not usable badges ---------------------------

TEST_F(BadgeTest, CustomisedJpegWithoutColourMarker) {
  Bytes Image = TinyJpeg(20, 10);
  // ReplaceImage would add the missing marker, so the file has to be stored around it.
  StoreCustomizedDirectly(Image);
  Bytes Before = WorkingVolume();
  Words W = Read();
  EXPECT_EQ(W.ColorStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(W.ValueStatus, EFI_UNSUPPORTED);
  // A missing marker reads as flag TRUE, but there are no words to change, so SetFlag is refused
  // along with the other setters.
  EXPECT_EQ(W.FlagStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Flag, TRUE);
  EXPECT_EQ(Badge->SetColor(Badge, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Badge->SetValue(Badge, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Badge->SetFlag(Badge, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(WorkingVolume(), Before) << "nothing written";
  UINT32 Width = 0, Height = 0;
  ASSERT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_SUCCESS);
  EXPECT_EQ(Width, 20u);
}

TEST_F(BadgeTest, CustomisedFileThatIsNoImage) {
  // 0x42 is the letter B, so the first byte fits a BMP's BM and the second does not.
  StoreCustomizedDirectly(Bytes(50, 0x42));
  Bytes Before = WorkingVolume();
  Words W = Read();
  EXPECT_EQ(W.ColorStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(W.ValueStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(W.FlagStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(Badge->SetColor(Badge, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Badge->SetFlag(Badge, TRUE), EFI_UNSUPPORTED);
  UINT32 Width = 0, Height = 0;
  EXPECT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_UNSUPPORTED);
  EXPECT_EQ(WorkingVolume(), Before);
}

// A record that says customised while the file is gone cannot be read back:
// colour and value answer the OEM error, the flag EFI_UNSUPPORTED, and the
// dimensions fall back to the default volume.
TEST_F(BadgeTest, CustomisedStateThatCannotBeRead) {
  ASSERT_EQ(Replace(BadgeBmp(100, 50, 1, 1)), EFI_SUCCESS);
  // Deletes the file in the volume itself, past the service, so the configuration still says
  // customised.
  ASSERT_EQ(FvDeleteFile(Private->WorkingVolume, &kBadgeGuid), EFI_SUCCESS);
  BOOLEAN Value = FALSE;
  ASSERT_TRUE(EFI_ERROR(Content->GetCustomized(Content, &Value)));
  Words W = Read();
  EXPECT_EQ(W.ColorStatus, EFI_OEM_ERROR);
  EXPECT_EQ(W.ValueStatus, EFI_OEM_ERROR);
  EXPECT_EQ(W.FlagStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(Badge->SetColor(Badge, 1), EFI_OEM_ERROR);
  EXPECT_EQ(Badge->SetValue(Badge, 1), EFI_OEM_ERROR);
  EXPECT_EQ(Badge->SetFlag(Badge, TRUE), EFI_UNSUPPORTED);
  UINT32 Width = 0, Height = 0;
  ASSERT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_SUCCESS);
  EXPECT_EQ(Width, 640u);
}

// ---- Restoring the content ------------------------------------------------------

TEST_F(BadgeTest, RestoreContentThenEachSetter) {
  struct Setter {
    const char *Name;
    std::function<EFI_STATUS()> Call;
  } Setters[] = {
      {"SetColor", [&] { return Badge->SetColor(Badge, 9); }},
      {"SetValue", [&] { return Badge->SetValue(Badge, 9); }},
      {"SetFlag TRUE", [&] { return Badge->SetFlag(Badge, TRUE); }},
      {"SetFlag FALSE", [&] { return Badge->SetFlag(Badge, FALSE); }},
  };
  for (const Setter &S : Setters) {
    SCOPED_TRACE(S.Name);
    // Each pass makes the badge customised anew, since the restore below ends that state.
    ASSERT_EQ(Replace(BadgeBmp(100, 50, 5, 5)), EFI_SUCCESS);
    ASSERT_EQ(Content->RestoreContent(Content), EFI_SUCCESS);
    EXPECT_FALSE(Customized());
    EXPECT_TRUE(StoredImage().empty()) << "the file is gone from the working volume";
    Bytes Before = WorkingVolume();
    EXPECT_EQ(S.Call(), EFI_OEM_ERROR);
    EXPECT_EQ(WorkingVolume(), Before);
    // The getters are back on the default volume.
    BOOLEAN Flag = 7;
    ASSERT_EQ(Badge->GetFlag(Badge, &Flag), EFI_SUCCESS);
    EXPECT_EQ(Flag, FALSE);
    UINT32 Width = 0, Height = 0, Color = 0;
    ASSERT_EQ(Badge->GetDimensions(Badge, &Width, &Height), EFI_SUCCESS);
    EXPECT_EQ(Width, 640u);
    EXPECT_EQ(Badge->GetColor(Badge, &Color), EFI_OEM_ERROR);
  }
  // And a new image makes it customised again.
  ASSERT_EQ(Replace(BadgeBmp(100, 50, 5, 5)), EFI_SUCCESS);
  EXPECT_EQ(Badge->SetColor(Badge, 9), EFI_SUCCESS);
}

TEST_F(BadgeTest, ParameterChecks) {
  UINT32 Number = 0;
  BOOLEAN Flag = 0;
  // With a customised badge in place the calls would succeed, so a null argument is the only
  // reason left for the error.
  ASSERT_EQ(Replace(BadgeBmp(10, 10, 0, 0)), EFI_SUCCESS);
  EXPECT_EQ(Badge->GetColor(nullptr, &Number), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetColor(Badge, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->SetColor(nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetValue(nullptr, &Number), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetValue(Badge, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->SetValue(nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetFlag(nullptr, &Flag), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetFlag(Badge, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->SetFlag(nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetDimensions(nullptr, &Number, &Number), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetDimensions(Badge, nullptr, &Number), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Badge->GetDimensions(Badge, &Number, nullptr), EFI_INVALID_PARAMETER);
  Bytes Image = BadgeBmp(10, 10, 0, 0);
  Bytes Before = WorkingVolume();
  EXPECT_EQ(Content->SetContent(nullptr, Image.data(), Image.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Content->SetContent(Content, nullptr, Image.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Content->SetContent(Content, Image.data(), 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WorkingVolume(), Before);
}

// ---- Allocation failures ----------------------------------------------------------

// Each failing run must report a failure and leave the working volume's
// badge file and the customised state as they were; a run whose injected
// failure was absorbed must have done the whole job.
TEST_F(BadgeTest, ReplaceImageUnderEveryAllocationFailure) {
  Bytes Jpeg = ReferenceImage("jfif-baseline-320x240.jpg");
  struct Case {
    const char *Name;
    bool CustomiseFirst;
    bool HomeFileRemoved;
    Bytes Image;
    Bytes Expected;
  } Cases[] = {
      {"BMP over the home volume's file", false, false, BadgeBmp(64, 64, 3, 4), BadgeBmp(64, 64, 3, 4)},
      {"BMP with no file before", false, true, BadgeBmp(64, 64, 3, 4), BadgeBmp(64, 64, 3, 4)},
      {"BMP over a customised badge", true, false, BadgeBmp(64, 64, 3, 4), BadgeBmp(64, 64, 3, 4)},
      {"JPEG gaining its marker", false, false, Jpeg, {}},
  };
  for (Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The expected file is the original without its end marker, followed by a 14-byte tail: the
    // 12-byte colour marker with both words 0, then FF D9 again.
    if (C.Expected.empty()) {
      C.Expected = Jpeg;
      C.Expected.resize(Jpeg.size() - 2);
      Bytes Tail = {0xFF, 0xFE, 0x00, 0x0A, 'C', 'O', 'L', '$', 0, 0, 0, 0, 0xFF, 0xD9};
      C.Expected.insert(C.Expected.end(), Tail.begin(), Tail.end());
    }
    SetWorkingVolume(FvBuilder()
                         .Blocks(4, 0x1000)
                         .File(kBadgeGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(HomeImage)})
                         .File(kOtherGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2, 3})})
                         .Build());
    // RestoreContent deletes the badge file, so this row starts with a volume in which the name is
    // new.
    if (C.HomeFileRemoved) {
      ASSERT_EQ(Content->RestoreContent(Content), EFI_SUCCESS);
    }
    if (C.CustomiseFirst) {
      ASSERT_EQ(Replace(BadgeBmp(32, 32, 1, 1)), EFI_SUCCESS);
    }
    // The snapshot holds the configuration file too, so putting it back before each run resets the
    // image and the customised state together.
    Bytes Snapshot = WorkingVolume();
    Bytes FileBefore = StoredImage();
    bool CustomizedBefore = Customized();

    uint64_t Attempts = fwtest::WalkAllocationFailures(
        Fw, {[&] { SetWorkingVolume(Snapshot); },
             [&] { return Replace(C.Image); },
             [&](EFI_STATUS Status, uint64_t Attempt) {
               SCOPED_TRACE(Attempt);
               // A run may also succeed if the operation coped with the failed allocation. Then
               // the full result is required, so a half-done replacement fails either branch.
               if (EFI_ERROR(Status)) {
                 EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                 EXPECT_EQ(StoredImage(), FileBefore);
                 EXPECT_EQ(Customized(), CustomizedBefore);
               } else {
                 EXPECT_EQ(StoredImage(), C.Expected);
                 EXPECT_TRUE(Customized());
               }
             },
             nullptr});
    EXPECT_GT(Attempts, 3u);
  }
}

TEST_F(BadgeTest, SettersUnderEveryAllocationFailure) {
  // SetFlag may report EFI_UNSUPPORTED where the other two say EFI_NOT_FOUND, in line with its
  // answer in CustomisedStateThatCannotBeRead.
  struct Setter {
    const char *Name;
    std::function<EFI_STATUS()> Call;
    std::vector<EFI_STATUS> Documented;  // statuses a failing run may give
  } Setters[] = {
      {"SetColor", [&] { return Badge->SetColor(Badge, 0xABCD); },
       {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_OEM_ERROR}},
      {"SetValue", [&] { return Badge->SetValue(Badge, 0x1357); },
       {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_OEM_ERROR}},
      {"SetFlag", [&] { return Badge->SetFlag(Badge, TRUE); },
       {EFI_OUT_OF_RESOURCES, EFI_OEM_ERROR, EFI_UNSUPPORTED}},
  };
  // The setters find their words in different places: at fixed offsets in a BMP and in the colour
  // marker in a JPEG, which gains it in Replace.
  for (const Bytes &Image : {BadgeBmp(64, 64, 0x1111, 0x8001), TinyJpeg()}) {
    SetWorkingVolume(FvBuilder().Blocks(4, 0x1000).Build());
    ASSERT_EQ(Replace(Image), EFI_SUCCESS);
    // Makes the later SetFlag TRUE a real change. A JPEG that has just gained its marker reads
    // TRUE, and the check that the file differs would fail.
    ASSERT_EQ(Badge->SetFlag(Badge, FALSE), EFI_SUCCESS);
    Bytes Snapshot = WorkingVolume();
    Bytes FileBefore = StoredImage();
    for (const Setter &S : Setters) {
      SCOPED_TRACE(S.Name);
      // One run without injected failures supplies the bytes a successful attempt has to produce.
      ASSERT_EQ(S.Call(), EFI_SUCCESS);
      Bytes FileAfter = StoredImage();
      ASSERT_NE(FileAfter, FileBefore);
      fwtest::WalkAllocationFailures(
          Fw, {[&] { SetWorkingVolume(Snapshot); }, S.Call,
               [&](EFI_STATUS Status, uint64_t Attempt) {
                 SCOPED_TRACE(Attempt);
                 EXPECT_TRUE(Customized());
                 if (!EFI_ERROR(Status)) {
                   EXPECT_EQ(StoredImage(), FileAfter) << "a failure the operation absorbed";
                   return;
                 }
                 // The status only has to be one of the listed ones, because it depends on which
                 // step met the failed allocation.
                 EXPECT_NE(std::find(S.Documented.begin(), S.Documented.end(), Status), S.Documented.end())
                     << "status 0x" << std::hex << Status;
                 EXPECT_EQ(StoredImage(), FileBefore);
               },
               nullptr});
    }
  }
}

TEST_F(BadgeTest, GettersUnderEveryAllocationFailure) {
  ASSERT_EQ(Replace(BadgeBmp(64, 64, 0x1111, 0x8001)), EFI_SUCCESS);
  UINT32 A = 0, B = 0;
  BOOLEAN Flag = 0;
  for (const std::function<EFI_STATUS()> &Call :
       std::vector<std::function<EFI_STATUS()>>{[&] { return Badge->GetColor(Badge, &A); },
                                                [&] { return Badge->GetValue(Badge, &A); },
                                                [&] { return Badge->GetFlag(Badge, &Flag); },
                                                [&] { return Badge->GetDimensions(Badge, &A, &B); }}) {
    // No set-up is passed because a getter leaves the volume as it is, and no check, so the test
    // itself makes no demand on the status.
    fwtest::WalkAllocationFailures(Fw, {nullptr, Call, nullptr, nullptr});
  }
}

// ---- Content installed in flash ---------------------------------------------

// The configuration service hands a badge found in flash to the feature's
// SetContent, which is ReplaceImage: a JPEG arrives with its colour marker.
TEST_F(BadgeTest, AdoptedInstalledContentGoesThroughReplaceImage) {
  // The list file holds 16 bytes, a single GUID, which names the badge file as installed content.
  Bytes ListData(16);
  WriteGuid(ListData.data(), &kBadgeGuid);
  Bytes Jpeg = TinyJpeg(60, 40);
  Bytes Installed = FvBuilder()
                        .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(ListData)})
                        .File(kBadgeGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Jpeg)})
                        .Build();
  Private->InstalledVolume = static_cast<UINT8 *>(PoolDuplicate(Installed.size(), Installed.data()));
  ASSERT_EQ(AdoptInstalledContent(Private), EFI_SUCCESS);
  EXPECT_TRUE(Customized());
  Bytes Stored = StoredImage();
  // The 12 extra bytes are the colour marker, proof that the image went through ReplaceImage and
  // was not written as found.
  EXPECT_EQ(Stored.size(), Jpeg.size() + 12);
  Words W = Read();
  EXPECT_EQ(W.ColorStatus, EFI_SUCCESS);
  EXPECT_EQ(W.Color, 0u);
  EXPECT_EQ(W.Flag, TRUE);

  // A customised badge keeps its own image.
  ASSERT_EQ(Badge->SetColor(Badge, 0x55), EFI_SUCCESS);
  // Adopting the flash image a second time would bring colour 0 back, so the unchanged file with
  // 0x55 shows it was skipped.
  Bytes Before = StoredImage();
  ASSERT_EQ(AdoptInstalledContent(Private), EFI_SUCCESS);
  EXPECT_EQ(StoredImage(), Before);
}

TEST_F(BadgeTest, AdoptingAnImageThatIsRefusedChangesNothing) {
  Bytes ListData(16);
  WriteGuid(ListData.data(), &kBadgeGuid);
  // A progressive JPEG is listed as installed content, the kind ReferenceImagesThroughReplaceImage
  // shows to be refused.
  Bytes Installed =
      FvBuilder()
          .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(ListData)})
          .File(kBadgeGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(ReferenceImage("jfif-progressive-320x240.jpg"))})
          .Build();
  Private->InstalledVolume = static_cast<UINT8 *>(PoolDuplicate(Installed.size(), Installed.data()));
  Bytes Before = WorkingVolume();
  EXPECT_EQ(AdoptInstalledContent(Private), EFI_SUCCESS) << "the result of SetContent is ignored";
  EXPECT_EQ(WorkingVolume(), Before);
  EXPECT_FALSE(Customized());
}

// ---- Start-up of the driver ---------------------------------------------------

class BadgeStartupTest : public fwtest::DriverTest {};

// Only kind-0 features get a badge, on their own handle and with
// ReplaceImage in their SetContent slot; the others keep the plain one.
TEST_F(BadgeStartupTest, KindZeroFeaturesGetTheirBadge) {
  const EFI_GUID Logo = NumberedGuid(0x10), Plain = NumberedGuid(0x11), Second = NumberedGuid(0x12);
  using namespace host::manifest;
  // Logo is a replaceable badge, Plain is replaceable but no badge, and Second is a badge without
  // Replaceable. Handles and interfaces are later picked by this order.
  Bytes Home = FvBuilder()
                   .Blocks(8, 0x1000)
                   .File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM,
                         {Section::Raw(ManifestBuilder()
                                           .Feature(Logo, u"Logo")
                                           .Kind(kKindBadge)
                                           .Replaceable()
                                           .Feature(Plain, u"Plain")
                                           .Replaceable()
                                           .Feature(Second, u"Second")
                                           .Kind(kKindBadge)
                                           .Build())})
                   .File(Logo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(BadgeBmp(100, 100, 0, 0))})
                   .Build();
  Start(Home);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  std::vector<EFI_HANDLE> Features = Fw.HandlesWith(gFeatureProtocolGuid);
  ASSERT_EQ(Features.size(), 3u);
  std::vector<EFI_HANDLE> Badges = Fw.HandlesWith(gBadgeProtocolGuid);
  EXPECT_EQ(Badges, (std::vector<EFI_HANDLE>{Features[0], Features[2]}));
  EXPECT_EQ(Fw.HandlesWith(gBadgeProtocol2Guid), Badges);

  std::vector<VOID *> FeatureInterfaces = Fw.InterfacesOf(gFeatureProtocolGuid);
  FEATURE_PROTOCOL *LogoFeature = static_cast<FEATURE_PROTOCOL *>(FeatureInterfaces[0]);
  FEATURE_PROTOCOL *PlainFeature = static_cast<FEATURE_PROTOCOL *>(FeatureInterfaces[1]);
  EXPECT_EQ(LogoFeature->SetContent, &ReplaceImage);
  Bytes Image = BadgeBmp(200, 150, 0x0C0C, 0x8007);
  // Replaceable alone is not enough: the slot of a feature that is no badge refuses this image
  // even so.
  EXPECT_EQ(PlainFeature->SetContent(PlainFeature, Image.data(), Image.size()), EFI_UNSUPPORTED);

  // The badge works on the started driver: a new image, then its words.
  ASSERT_EQ(LogoFeature->SetContent(LogoFeature, Image.data(), Image.size()), EFI_SUCCESS);
  BADGE_PROTOCOL *LogoBadge = static_cast<BADGE_PROTOCOL *>(Fw.InterfacesOf(gBadgeProtocolGuid)[0]);
  UINT32 Color = 0, Value = 0, Width = 0, Height = 0;
  ASSERT_EQ(LogoBadge->GetColor(LogoBadge, &Color), EFI_SUCCESS);
  ASSERT_EQ(LogoBadge->GetValue(LogoBadge, &Value), EFI_SUCCESS);
  ASSERT_EQ(LogoBadge->GetDimensions(LogoBadge, &Width, &Height), EFI_SUCCESS);
  EXPECT_EQ(Color, 0x0C0Cu);
  EXPECT_EQ(Value, 7u);
  EXPECT_EQ(Width, 200u);
  EXPECT_EQ(Height, 150u);
  Bytes Stored;
  ASSERT_TRUE(fwtest::FileDataIn(
      Bytes(Driver.Private->WorkingVolume, Driver.Private->WorkingVolume + Driver.Private->WorkingVolumeSize), Logo,
      &Stored));
  EXPECT_EQ(Stored, Image);

  // A badge feature that is not replaceable takes no image.
  FEATURE_PROTOCOL *SecondFeature = static_cast<FEATURE_PROTOCOL *>(FeatureInterfaces[2]);
  // The image is the one Logo accepted, so the refusal comes from the feature and not from the
  // data.
  EXPECT_EQ(SecondFeature->SetContent(SecondFeature, Image.data(), Image.size()), EFI_UNSUPPORTED);
}

}  // namespace
