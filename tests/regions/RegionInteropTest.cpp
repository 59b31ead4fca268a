// The default and installed volumes that start-up gathers, read by Debian's
// UEFIExtract: it lists exactly the top-level files our own reader lists (the
// flattened files of every template, nested EFI- and LZMA-compressed volumes
// included) and has nothing to say about checksums, tails or sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/FvReader.h"
#include "host/HostFlash.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/UefiExtract.h"
#include "tests/support/Installed.h"

namespace {

using namespace host::board;

// What UEFIExtract may say about a correct gathered volume: the merged
// volumes carry no volume top file.
const std::vector<std::string> kAllowed = {"not a single Volume Top File is found"};

class RegionInterop : public fwtest::DriverTest {
 protected:
  void SetUp() override {
    FW_REQUIRE_INSTALLED(!fwtest::FindUefiExtract().empty(), "UEFIExtract", "uefitool-cli");
    ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  }

  static void ExpectSameFiles(const uint8_t *Volume, const char *Label) {
    SCOPED_TRACE(Label);
    ASSERT_NE(Volume, nullptr);
    const size_t Length = host::VolumeLength(Volume, SIZE_MAX);
    ASSERT_GT(Length, 0u);
    std::vector<uint8_t> Image(Volume, Volume + Length);
    fwtest::ExtractResult Theirs = fwtest::RunUefiExtract(Image);
    ASSERT_TRUE(Theirs.Finished);
    for (const std::string &M : fwtest::UnexpectedMessages(Theirs, kAllowed)) ADD_FAILURE() << "UEFIExtract says: " << M;

    std::vector<fwtest::ExtractVolume> Volumes = Theirs.FfsVolumes();
    ASSERT_FALSE(Volumes.empty());
    EXPECT_EQ(Volumes[0].Length, Length);
    std::vector<fwtest::ExtractFile> Ours;
    for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume, Length))
      Ours.push_back({host::fv::GuidText(F.Name), F.Type, F.Size});
    EXPECT_EQ(Volumes[0].Files, Ours);
    // The nested volumes stay inside their files, so UEFIExtract opens them
    // as well: packed ones among them.
    bool AnyPacked = false;
    for (const fwtest::ExtractVolume &V : Volumes) AnyPacked = AnyPacked || V.Packed;
    EXPECT_TRUE(AnyPacked) << "the board's nested compressed volumes";
  }
};

TEST_F(RegionInterop, GatheredVolumesReadTheSameToUefiExtract) {
  Board B = DefaultBoard();
  host::HostFlash Flash(Fw, B.Flash);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  ExpectSameFiles(Driver.Private->DefaultVolume, "default volume");
  ExpectSameFiles(Driver.Private->InstalledVolume, "installed volume");
}

}  // namespace
