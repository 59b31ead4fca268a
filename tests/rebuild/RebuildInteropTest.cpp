// The images BuildImage returns, read by UEFIExtract: over a scripted series
// of feature changes, every image is well formed to it, every nested
// compressed volume unpacks there and is packed as in the template, and the
// files it lists at every depth are, in order, type and size, exactly the
// ones a test-side oracle expects from the template, the manifest, the
// feature states and the customised content.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "boardlib/SampleBoard.h"
#include "tests/rebuild/RebuildTestUtil.h"
#include "tests/support/UefiExtract.h"
#include "tests/support/Installed.h"

namespace {

using namespace rebuildtest;

// One volume as listed: its files in volume order (pad files left out: where
// the rebuild puts free space is its layout, checked by the rebuild tests)
// and the compression type of the section it lay in ("" when it lay in none).
struct Listed {
  std::vector<fwtest::ExtractFile> Files;
  std::string Packing;  // the tool's "Compression type" text: "01h", "02h"
};

// A file the oracle expects: size 0 where it cannot say (a nested volume's
// file holds the volume packed by the driver's encoder; its contents are the
// next volumes of the listing).
bool Matches(const fwtest::ExtractFile &Theirs, const fwtest::ExtractFile &Expected) {
  return Theirs.Guid == Expected.Guid && Theirs.Type == Expected.Type &&
         (Expected.Size == 0 || Theirs.Size == Expected.Size);
}

std::string Describe(const std::vector<fwtest::ExtractFile> &Files) {
  std::string Out;
  char Text[64];
  for (const fwtest::ExtractFile &F : Files) {
    snprintf(Text, sizeof Text, " type %02X size %X", F.Type, F.Size);
    Out += "\n  " + F.Guid + Text;
  }
  return Out;
}

// The compression type around each volume of the dump tree, depth first (the
// order of FfsVolumes).
void CollectPackings(const fwtest::ExtractItem &Item, const std::string &Packing, std::vector<std::string> *Out) {
  for (const fwtest::ExtractItem &Child : Item.Children) {
    if (Child.Get("Type") == "Volume") {
      Out->push_back(Packing);
      CollectPackings(Child, "", Out);
      continue;
    }
    std::string Inner = Packing;
    if (Child.Get("Type") == "Section" && Child.Get("Subtype") == "Compressed") Inner = Child.Get("Compression type");
    CollectPackings(Child, Inner, Out);
  }
}

struct Extracted {
  std::vector<Listed> Volumes;
  std::vector<std::string> Messages;
};

Extracted Extract(const Bytes &Image, const std::string &Label) {
  fwtest::ExtractResult Result = fwtest::RunUefiExtract(Image);
  EXPECT_TRUE(Result.Finished) << Label << ": UEFIExtract did not finish";
  Extracted View;
  View.Messages = Result.Messages;
  std::vector<std::string> Packings;
  CollectPackings(Result.Root, "", &Packings);
  std::vector<fwtest::ExtractVolume> Volumes = Result.FfsVolumes();
  EXPECT_EQ(Packings.size(), Volumes.size()) << Label;
  for (size_t I = 0; I < Volumes.size(); I++) {
    Listed V;
    V.Packing = I < Packings.size() ? Packings[I] : "?";
    for (const fwtest::ExtractFile &F : Volumes[I].Files)
      if (F.Type != EFI_FV_FILETYPE_FFS_PAD) V.Files.push_back(F);
    View.Volumes.push_back(V);
  }
  return View;
}

class RebuildInteropTest : public RebuildTest {
 protected:
  void SetUp() override {
    RebuildTest::SetUp();
    FW_REQUIRE_INSTALLED(!fwtest::FindUefiExtract().empty(), "UEFIExtract", "uefitool-cli");
  }

  // Whether the volume or one nested in it has a free tail behind its last file
  // that is shorter than a file header.
  bool HasShortTail(const Bytes &Volume) {
    const size_t Length = host::VolumeLength(Volume.data(), Volume.size());
    const std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Volume.data(), Volume.size());
    const size_t End = Files.empty() ? 0 : (Files.back().Offset + Files.back().Size + 7) & ~(size_t)7;
    if (End < Length && Length - End < 24) return true;
    for (const host::VolumeFileInfo &F : Files)
      if (F.Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
        const Bytes Inner = NestedVolume(Volume, F.Name);
        if (!Inner.empty() && HasShortTail(Inner)) return true;
      }
    return false;
  }

  // The oracle: what the image of a template must hold, volume by volume in
  // depth-first order, from the template (read with the host's own volume
  // reader), the manifest, the feature states and the customised content
  // alone: the template's files in their order, type and size, less those of
  // features that are off, customised ones as the working volume holds them,
  // the GUID list file last in the top volume.
  void Expect(const Bytes &Volume, const std::string &Packing, bool Top, bool ListFile, bool PanelPasses,
              std::vector<Listed> *Out) {
    Listed V;
    V.Packing = Packing;
    const size_t Index = Out->size();
    Out->push_back(V);
    const Bytes Working(Driver.Private->WorkingVolume, Driver.Private->WorkingVolume + Driver.Private->WorkingVolumeSize);
    for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume.data(), Volume.size())) {
      if (F.Type == EFI_FV_FILETYPE_FFS_PAD) continue;
      fwtest::ExtractFile File{GuidText(F.Name), F.Type, F.Size};
      if (F.Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
        File.Size = 0;
        (*Out)[Index].Files.push_back(File);
        const int Type = CompressionTypeOf(Volume, F.Name);
        Expect(NestedVolume(Volume, F.Name), Type == 1 ? "01h" : Type == 2 ? "02h" : "", false, false,
               PanelPasses, Out);
        continue;
      }
      const host::manifest::Entry *Feature = nullptr;
      for (const host::manifest::Entry &E : Board.Features)
        if (GuidText(E.Guid) == GuidText(F.Name)) Feature = &E;
      bool Present = true;
      if (Feature != nullptr && Feature->Kind == host::manifest::kKindResolutionChecked) Present = PanelPasses;
      else if (Feature != nullptr) Present = Enabled(Feature->Guid);
      if (!Present) continue;
      for (const std::string &C : CustomisedNames)
        if (C == File.Guid) File.Size = (uint32_t)FileBytesOf(Working, F.Name).size();
      (*Out)[Index].Files.push_back(File);
    }
    if (Top && ListFile) (*Out)[Index].Files.push_back({GuidText(gGuidListGuid), EFI_FV_FILETYPE_FREEFORM, 0});
  }

  // Whether the image's GUID list file must exist: some enabled replaceable
  // feature takes customised content, or content installed in a loaded
  // region's flash copy that its GUID list names (unless the configuration
  // holds a defaults marker).
  bool ExpectListFile(const std::vector<EFI_GUID> &Customised) {
    REGION_PRIVATE *Main = Region(board::kMain);
    for (const host::manifest::Entry &E : Board.Features) {
      if (E.Kind == host::manifest::kKindResolutionChecked || !E.Replaceable || !Enabled(E.Guid)) continue;
      if (!HasFile(Board.Templates[board::kMain], E.Guid)) continue;
      bool Custom = false;
      for (const EFI_GUID &G : Customised) Custom = Custom || GuidText(G) == GuidText(E.Guid);
      if (Custom) return true;
      if (Main->Loaded && Main->InstalledList != nullptr && Main->InstalledList->Contains(Main->InstalledList, &E.Guid) &&
          !HasDefaultsMarker(Driver.Private) && Driver.Private->InstalledVolume != nullptr &&
          HasFile(InstalledVolume(), E.Guid))
        return true;
    }
    return false;
  }

  // The installed volume's bytes (its length from its own header).
  Bytes InstalledVolume() {
    const UINT8 *V = Driver.Private->InstalledVolume;
    return Bytes(V, V + ReadLe64(V + 32));
  }

  void Check(const std::string &Label, bool ListFile, bool PanelPasses) {
    SCOPED_TRACE(Label);
    Bytes Image = BuildOk(board::kMain);
    ASSERT_FALSE(Image.empty());
    // As the region holds it in flash: the image, then erased bytes.
    Bytes Flash = Image;
    Flash.resize(gRegionTable[board::kMain].Size, 0xFF);
    Extracted Theirs = Extract(Flash, Label);
    // What it says about the template itself (the sample's OVMF files carry
    // dependency expressions it does not know) is not about what we built.
    if (!Baseline) {
      Bytes Template = Board.Templates[board::kMain];
      Template.resize(gRegionTable[board::kMain].Size, 0xFF);
      Baseline = Extract(Template, "template").Messages;
    }
    // A free tail behind the last file too short for a file header is valid
    // (the walk stops before a header that does not fit); this parser
    // reports it as a file of invalid size.
    const bool ShortTail = HasShortTail(Image);
    for (const std::string &M : Theirs.Messages) {
      if (M.find("not a single Volume Top File is found") != std::string::npos) continue;
      if (ShortTail && M.find("file header parsing failed with invalid size") != std::string::npos) continue;
      if (std::find(Baseline->begin(), Baseline->end(), M) != Baseline->end()) continue;
      ADD_FAILURE() << "UEFIExtract says: " << M;
    }
    std::vector<Listed> Expected;
    Expect(Board.Templates[board::kMain], "", true, ListFile, PanelPasses, &Expected);
    // An image that runs past the backup recovery region's window keeps it:
    // a volume image file named by that region holds its template. Files
    // keep the template's order around it (the GUID list file last); the
    // nested volumes are then listed in the order their files lie.
    const EFI_GUID &Window = gRegionTable[board::kBackupRecovery].Guid;
    const bool WindowKept = !EFI_ERROR(FvFindFile(Image.data(), &Window, nullptr));
    if (WindowKept) {
      Listed Inner;
      const Bytes &InnerTemplate = Board.Templates[board::kBackupRecovery];
      for (const host::VolumeFileInfo &F : host::ListVolumeFiles(InnerTemplate.data(), InnerTemplate.size()))
        if (F.Type != EFI_FV_FILETYPE_FFS_PAD) Inner.Files.push_back({GuidText(F.Name), F.Type, F.Size});
      Expected.push_back(Inner);
    }
    ASSERT_EQ(Theirs.Volumes.size(), Expected.size());
    ASSERT_FALSE(Expected.empty());
    // The top volume.
    {
      const std::vector<fwtest::ExtractFile> &Got = Theirs.Volumes[0].Files, &Want = Expected[0].Files;
      bool Same = false;
      if (!WindowKept) {
        Same = Got.size() == Want.size() && std::equal(Got.begin(), Got.end(), Want.begin(), Matches);
      } else {
        const std::string WindowName = GuidText(Window);
        size_t W = Got.size();
        for (size_t I = 0; I < Got.size(); I++)
          if (Got[I].Guid == WindowName && Got[I].Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) W = I;
        // The files before and behind the window file are the expected ones
        // in order.
        Same = W < Got.size() && Got.size() == Want.size() + 1;
        for (size_t I = 0; Same && I < Want.size(); I++) Same = Matches(Got[I < W ? I : I + 1], Want[I]);
      }
      EXPECT_TRUE(Same) << "volume 0 lists" << Describe(Got) << "\nexpected" << Describe(Want);
      EXPECT_EQ(Theirs.Volumes[0].Packing, Expected[0].Packing) << "volume 0";
    }
    // The nested volumes: in order without a window; with one, each expected
    // volume matches a listed one of its own, files in order, type and size.
    std::vector<bool> Taken(Theirs.Volumes.size(), false);
    for (size_t I = 1; I < Expected.size(); I++) {
      const Listed &Want = Expected[I];
      auto Fits = [&](size_t J) {
        const Listed &Got = Theirs.Volumes[J];
        return !Taken[J] && Got.Packing == Want.Packing && Got.Files.size() == Want.Files.size() &&
               std::equal(Got.Files.begin(), Got.Files.end(), Want.Files.begin(), Matches);
      };
      size_t Found = 0;
      if (!WindowKept) Found = Fits(I) ? I : 0;
      else
        for (size_t J = 1; J < Theirs.Volumes.size() && Found == 0; J++)
          if (Fits(J)) Found = J;
      if (Found != 0) Taken[Found] = true;
      const Listed &Shown = Theirs.Volumes[Found == 0 ? I : Found];
      EXPECT_NE(Found, 0u) << "expected volume " << I << " (packing '" << Want.Packing << "')" << Describe(Want.Files)
                           << "\nlisted there" << Describe(Shown.Files);
    }
  }

  // Customises a feature's content and notes it for the oracle.
  void CustomizeNoted(const EFI_GUID &Guid, const Bytes &Data) {
    Customize(Guid, Data);
    CustomisedNames.push_back(GuidText(Guid));
  }

  std::optional<std::vector<std::string>> Baseline;
  std::vector<std::string> CustomisedNames;
};

TEST_F(RebuildInteropTest, ImagesOverAScriptedSessionAgreeWithTheOracle) {
  StartBoard(board::DefaultBoard());
  Check("defaults", ExpectListFile({}), true);

  SetEnabled(board::kDefaultFrench, true);
  SetEnabled(board::kDefaultSplash, true);
  SetEnabled(board::kDefaultStack, true);
  Check("French, splash and stack on", ExpectListFile({}), true);

  CustomizeNoted(board::kDefaultSplash, Bytes(300, 0x3C));
  SetEnabled(board::kDefaultEnglish, false);
  Check("splash customised, English off", true, true);

  UINT8 Zero = 0, Full = 0xFF;
  ASSERT_EQ(Driver.Protocol->AddVariablePatch(Driver.Protocol, const_cast<EFI_GUID *>(&gBadgeBackgroundColorGuid),
                                              const_cast<CHAR16 *>(u"BadgeBackgroundColor"), 1, 1, &Zero, &Full),
            EFI_SUCCESS);
  Check("background colour patched to 0", true, false);

  ASSERT_EQ(Driver.Protocol->ResetFeatureStates(Driver.Protocol), EFI_SUCCESS);
  CustomisedNames.clear();  // the defaults marker ends every customisation
  Check("back to the defaults", false, false);
}

TEST_F(RebuildInteropTest, TheSampleBoardOverAScriptedSession) {
  FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(), "the sample board's OVMF image", "ovmf-ia32");
  StartBoard(host::SampleBoard());
  Check("sample defaults", ExpectListFile({}), true);

  SetEnabled(host::sample::kFrench, false);
  SetEnabled(host::sample::kJapanese, true);
  SetEnabled(host::sample::kUsbStorage, true);
  SetEnabled(host::sample::kNetworkBoot, false);
  CustomizeNoted(host::sample::kOemData, Bytes(512, 0x0E));
  Check("Japanese, USB storage and customised OEM data; no network boot", true, true);

  ASSERT_EQ(Driver.Protocol->ResetFeatureStates(Driver.Protocol), EFI_SUCCESS);
  CustomisedNames.clear();  // the defaults marker ends every customisation
  Check("sample back to the defaults", ExpectListFile({}), true);
}

}  // namespace
