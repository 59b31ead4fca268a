// The resolution check of a resolution-checked feature's image against the
// class of the installed badges and "BadgeBackgroundColor". The badges are
// stand-ins installed under the badge GUID: the check reaches them only
// through the protocol.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "Guids.h"
#include "badge/BadgeResolution.h"
#include "boardlib/BoardBuilder.h"
#include "boardlib/FvBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "include/BadgeProtocol.h"
#include "tests/support/FirmwareTest.h"

namespace {

using host::fv::Bytes;
using host::fv::FileSpec;
using host::fv::Section;

// Protocol has to stay the first member, because Of() turns a pointer to it straight back into a
// pointer to the whole FakeBadge.
struct FakeBadge {
  BADGE_PROTOCOL Protocol{};
  UINT32 Width = 0;
  UINT32 Height = 0;
  BOOLEAN Flag = FALSE;
  EFI_STATUS DimensionsStatus = EFI_SUCCESS;
};

// Works only for pointers to the Protocol member of a FakeBadge, which is what Install()
// registers.
FakeBadge *Of(BADGE_PROTOCOL *This) { return reinterpret_cast<FakeBadge *>(This); }

EFI_STATUS EFIAPI FakeGetFlag(BADGE_PROTOCOL *This, BOOLEAN *Flag) {
  *Flag = Of(This)->Flag;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeGetDimensions(BADGE_PROTOCOL *This, UINT32 *Width, UINT32 *Height) {
  // A failing badge returns before Width and Height are written, so the caller's outputs keep
  // their old values.
  if (EFI_ERROR(Of(This)->DimensionsStatus)) return Of(This)->DimensionsStatus;
  *Width = Of(This)->Width;
  *Height = Of(This)->Height;
  return EFI_SUCCESS;
}

struct Badge {
  UINT32 Width;
  UINT32 Height;
  bool Flag;
};

// The type defaults to freeform, so a case that passes another type differs from the others in
// that respect alone.
Bytes FileWith(const std::vector<Section> &Sections, uint8_t Type = EFI_FV_FILETYPE_FREEFORM) {
  FileSpec Spec;
  Spec.Name = host::fv::NumberedGuid(1);
  Spec.Type = Type;
  Spec.Body = host::fv::SectionStream(Sections);
  return host::fv::FileBytes(Spec);
}

Bytes BmpFile(uint16_t Word6, uint16_t Word8) { return FileWith({Section::Raw(host::board::SmallBmp(Word6, Word8))}); }

class BadgeResolution : public fwtest::FirmwareTest {
 protected:
  // Adds to the badges already installed instead of replacing them; a test that wants a fresh set
  // has to uninstall and clear Fakes first.
  void Install(const std::vector<Badge> &Badges) {
    for (const Badge &B : Badges) {
      auto Fake = std::make_unique<FakeBadge>();
      Fake->Protocol.GetFlag = FakeGetFlag;
      Fake->Protocol.GetDimensions = FakeGetDimensions;
      Fake->Width = B.Width;
      Fake->Height = B.Height;
      Fake->Flag = B.Flag ? TRUE : FALSE;
      // A null handle asks for a new one, so each badge sits on its own handle instead of
      // colliding with the same GUID on a shared one.
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(Fw.InstallProtocol(&Handle, &gBadgeProtocolGuid, &Fake->Protocol), EFI_SUCCESS);
      Fakes.push_back(std::move(Fake));
    }
  }
  void SetColor(std::optional<uint8_t> Color) {
    // Erasing first makes nullopt mean a missing variable, whatever an earlier case stored.
    Fw.Variables().Erase(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid);
    if (Color) Fw.Variables().Put(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid, {*Color}, 0x7);
  }
  // Valid, or nullopt when the check failed.
  std::optional<bool> Check(const Bytes &File, EFI_STATUS *Status = nullptr) {
    // 2 is neither TRUE nor FALSE, so a check that succeeds without writing its output is caught
    // by the expectation below.
    BOOLEAN Valid = 2;
    EFI_STATUS S = CheckBadgeResolution(reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data()), &Valid);
    if (Status) *Status = S;
    // nullopt equals neither true nor false, so an unexpected error fails a comparison with either
    // one.
    if (EFI_ERROR(S)) return std::nullopt;
    EXPECT_TRUE(Valid == TRUE || Valid == FALSE);
    return Valid == TRUE;
  }
  // Owns the badges while the firmware holds raw pointers into them; unique_ptr keeps those
  // addresses stable when the vector grows.
  std::vector<std::unique_ptr<FakeBadge>> Fakes;
};

struct ClassCase {
  std::vector<Badge> Badges;
  uint16_t ClassWidth;
  uint16_t ClassHeight;
};

TEST_F(BadgeResolution, ClassOfTheLargestWidthAndHeight) {
  // Largest width and largest height are taken independently: 600x400 with 200x500 gives 600x500,
  // and 500 exceeds 480, so the class is 800x600. One pixel over a class in either direction moves
  // to the next, and sizes beyond the last class stay at 1280x800.
  const std::vector<ClassCase> Cases = {
      {{{16, 16, true}}, 640, 480},
      {{{640, 480, true}}, 640, 480},
      {{{641, 480, true}}, 800, 600},
      {{{640, 481, true}}, 800, 600},
      {{{600, 400, true}, {200, 500, false}}, 800, 600},  // no single badge exceeds 640 x 480
      {{{800, 600, false}, {1, 1, true}}, 800, 600},      // every badge counts, whatever its flag
      {{{1024, 768, true}}, 1024, 768},
      {{{1025, 768, true}}, 1280, 800},
      {{{1024, 769, true}}, 1280, 800},
      {{{4000, 3000, true}}, 1280, 800},
  };
  for (const ClassCase &C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Badges[0].Width << "x" << C.Badges[0].Height << " -> " << C.ClassWidth
                                      << "x" << C.ClassHeight);
    Fw.Variables().Erase(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid);
    // Which badge sits on which handle is not recorded, so every pair is tried and the results of
    // mismatches are ignored. This must come before Fakes.clear(), or the firmware would keep
    // pointers to freed badges.
    for (EFI_HANDLE H : Fw.HandlesWith(gBadgeProtocolGuid))
      for (auto &F : Fakes) Fw.UninstallProtocol(H, &gBadgeProtocolGuid, &F->Protocol);
    Fakes.clear();
    Install(C.Badges);
    SetColor(0);
    // With colour 0 the height word must equal the class height exactly; one more stands for
    // colour 1, and a wrong width or a smaller height fits neither.
    EXPECT_EQ(Check(BmpFile(C.ClassWidth, C.ClassHeight)), true);
    EXPECT_EQ(Check(BmpFile(C.ClassWidth, C.ClassHeight + 1)), false) << "colour 1 named, 0 set";
    EXPECT_EQ(Check(BmpFile(C.ClassWidth + 1, C.ClassHeight)), false);
    EXPECT_EQ(Check(BmpFile(C.ClassWidth, C.ClassHeight - 1)), false);
  }
}

struct ColorCase {
  std::optional<uint8_t> Color;  // nullopt: variable missing
  uint16_t HeightWord;           // against class height 600
  bool Valid;
};

TEST_F(BadgeResolution, ColourRules) {
  // The largest sides are 600 and 500, which selects the 800x600 class used by all the cases.
  Install({{600, 400, true}, {200, 500, false}});
  // The height word minus 600 has to match the colour, 0 or 1. A missing variable acts like 1,
  // while a stored 2 rejects even 602.
  const std::vector<ColorCase> Cases = {
      {0, 600, true},  {0, 601, false},       {1, 600, false},       {1, 601, true},
      {2, 600, false}, {2, 601, false},       {2, 602, false},       {std::nullopt, 601, true},
      {std::nullopt, 600, false}, {0, 602, false}, {1, 602, false},
  };
  for (const ColorCase &C : Cases) {
    SCOPED_TRACE(::testing::Message() << "colour " << (C.Color ? (int)*C.Color : -1) << " word " << C.HeightWord);
    SetColor(C.Color);
    EXPECT_EQ(Check(BmpFile(800, C.HeightWord)), C.Valid);
  }
}

TEST_F(BadgeResolution, ImagesThatAreNotJudgedValid) {
  // A 16x16 badge selects 640x480, and colour 1 then makes 481 the height word that passes.
  Install({{16, 16, true}});
  SetColor(1);
  // The cases with packed sections need these protocols to be unpacked.
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  const Bytes Bmp = host::board::SmallBmp(640, 481);
  Bytes Jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9};
  struct Case {
    const char *Label;
    Bytes File;
    bool Valid;
  };
  // In the handwritten headers the words are little-endian at offsets 6 and 8: 0x80, 2 is 640 and
  // 0xE1, 1 is 481. Ten bytes are therefore just enough. In the Lzma case the plain image carries
  // 480 and the packed one 481, so false shows that the plain one was judged.
  const std::vector<Case> Cases = {
      {"BMP in a raw section", BmpFile(640, 481), true},
      {"behind other sections", FileWith({Section::Ui(u"Panel"), Section::Raw(Bmp)}), true},
      {"compressed, unpacked data begins with a raw section",
       FileWith({host::board::PackedSection(host::board::Packing::Efi, {Section::Raw(Bmp)})}), true},
      {"compressed, unpacked data begins otherwise: the plain raw section judges",
       FileWith({host::board::PackedSection(host::board::Packing::Lzma, {Section::Ui(u"x"), Section::Raw(Bmp)}),
                 Section::Raw(host::board::SmallBmp(640, 480))}),
       false},
      {"RAW file type", FileWith({Section::Raw(Bmp)}, EFI_FV_FILETYPE_RAW), false},
      {"no raw section", FileWith({Section::Ui(u"Panel")}), false},
      {"JPEG", FileWith({Section::Raw(Jpeg)}), false},
      {"not BM", FileWith({Section::Raw(Bytes{'B', 'N', 0, 0, 0, 0, 0x80, 2, 0xE1, 1})}), false},
      {"ten bytes of BMP words", FileWith({Section::Raw(Bytes{'B', 'M', 0, 0, 0, 0, 0x80, 2, 0xE1, 1})}), true},
      {"nine bytes: the height word is cut", FileWith({Section::Raw(Bytes{'B', 'M', 0, 0, 0, 0, 0x80, 2, 0xE1})}),
       false},
      {"two bytes", FileWith({Section::Raw(Bytes{'B', 'M'})}), false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Label);
    EXPECT_EQ(Check(C.File), C.Valid);
  }
}

TEST_F(BadgeResolution, FlagsAndFailures) {
  const Bytes File = BmpFile(640, 481);
  SetColor(1);
  // Comparing with false also requires a success status, so having no badges is a negative verdict
  // and not an error.
  EXPECT_EQ(Check(File), false) << "no badge installed";

  Install({{16, 16, false}, {20, 20, false}});
  EXPECT_EQ(Check(File), false) << "no badge has its flag set";

  // Joins the two unflagged badges; one set flag among the three is enough, and the largest,
  // 20x20, still belongs to 640x480.
  Install({{16, 16, true}});
  EXPECT_EQ(Check(File), true);

  // This badge's own flag is clear, yet its failure ends the whole check although another badge is
  // flagged.
  Fakes[0]->DimensionsStatus = EFI_NOT_FOUND;
  // Starts as TRUE so that the FALSE expected below must have been written by the failing check.
  BOOLEAN Valid = TRUE;
  EXPECT_EQ(CheckBadgeResolution(reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data()), &Valid), EFI_NOT_FOUND);
  EXPECT_EQ(Valid, FALSE);

  // A handle database that cannot be searched: its status, Valid untouched.
  Fw.Pool().FailAfter(0);
  // 7 is a value the check would not write, so any store to Valid would show. The first badge
  // still reports EFI_NOT_FOUND, so EFI_OUT_OF_RESOURCES also shows that the search failed before
  // that badge was asked.
  Valid = 7;
  EXPECT_EQ(CheckBadgeResolution(reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data()), &Valid),
            EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(Valid, 7);
}

}  // namespace
