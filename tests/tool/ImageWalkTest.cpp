// tree and check walk the files the driver's walk reaches, from the volume's
// header length on, whatever a revision-2 extended header claims; and they
// say so when the walk stops at a file the driver rejects as corrupt and
// leaves files behind it unreached.
#include <cstring>

#include "boardlib/FvBuilder.h"
#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;
using namespace host::fv;

const char kFile[] = "3D0C4A7E-1F2B-4C5D-8E9F-A0B1C2D3E4F5";
const char kBehind[] = "4E1D5B8F-2A3C-4D6E-9FA0-B1C2D3E4F506";

// A revision-2 volume as firmware build tools lay it out: a pad file at the
// header length holding the extended header (whose size field here claims
// the whole rest of the volume, so that a reader starting behind it sees
// nothing), then the files.
Bytes Revision2Volume(bool CorruptFile) {
  const uint32_t Ext = 0x48 + 24, ExtSize = 0x4000 - Ext;
  const EFI_GUID Name = ParseGuid("11111111-2222-3333-4444-555555555555");
  Bytes ExtHeader((const uint8_t *)&Name, (const uint8_t *)&Name + 16);
  for (int I = 0; I < 4; I++) ExtHeader.push_back((uint8_t)(ExtSize >> (8 * I)));
  // Revision-2 files: no tail, a real data checksum.
  auto Spec = [](const char *Guid, uint8_t Type, const Bytes &Body) {
    FileSpec F;
    F.Name = ParseGuid(Guid);
    F.Type = Type;
    F.Attributes = FFS_ATTRIB_CHECKSUM;
    F.Body = Body;
    return F;
  };
  FileSpec File = Spec(kFile, EFI_FV_FILETYPE_FREEFORM, SectionStream({Section::Raw(Bytes(64, 0x11))}));
  if (CorruptFile) File.SizeOverride = 0xFFFF00;
  Bytes V = FvBuilder()
                .Revision(2)
                .Blocks(4, 0x1000)
                .File(Spec("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", EFI_FV_FILETYPE_FFS_PAD, ExtHeader))
                .File(File)
                .File(Spec(kBehind, EFI_FV_FILETYPE_FREEFORM, SectionStream({Section::Raw(Bytes(32, 0x22))})))
                .Build();
  V[52] = (uint8_t)Ext;
  V[53] = 0;
  // The header checksum again.
  V[50] = V[51] = 0;
  uint16_t Sum = 0;
  for (size_t I = 0; I < 0x48; I += 2) Sum = (uint16_t)(Sum + (V[I] | V[I + 1] << 8));
  Sum = (uint16_t)(0x10000 - Sum);
  V[50] = (uint8_t)Sum;
  V[51] = (uint8_t)(Sum >> 8);
  return V;
}

class ImageWalkTest : public ToolTest {};

TEST_F(ImageWalkTest, AValidFileBehindAnExtendedHeaderIsReadAsTheDriverReadsIt) {
  WriteBytes(Dir / "good.fv", Revision2Volume(false));
  Result R = Run("check good.fv");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("1 volume, 3 files, no faults"), std::string::npos) << R.Out;
  const Json T = RunJson("tree good.fv");
  const Json &Files = T["volumes"][0]["files"];
  ASSERT_EQ(Files.size(), 3u) << T.dump(1);
  EXPECT_EQ(Files[0]["type"], "PAD");
  EXPECT_TRUE(Files[0]["extended_header"].get<bool>());
  EXPECT_EQ(Files[0]["offset"], 0x48);
  EXPECT_EQ(Files[1]["guid"], kFile);
  EXPECT_EQ(Files[1]["offset"], 0x78);
  EXPECT_TRUE(Files[1]["valid"].get<bool>());
  EXPECT_EQ(Files[2]["guid"], kBehind);
  R = Run("tree good.fv");
  EXPECT_NE(R.Out.find("PAD at 0x48 size 0x2C (holds the volume's extended header)"), std::string::npos) << R.Out;
}

TEST_F(ImageWalkTest, AFileTheDriverRejectsAsCorruptIsAFaultNamingWhatIsNotReached) {
  WriteBytes(Dir / "bad.fv", Revision2Volume(true));
  Result R = Run("check bad.fv");
  EXPECT_EQ(R.Code, 3) << R.Out << R.Err;
  EXPECT_NE(R.Out.find(std::string("file ") + kFile + " at 0x78: file size 0xFFFF00 runs past the end of the volume: "
                       "the driver's walk rejects the volume as corrupt here; 1 file header behind it cannot be reached"),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Err.find("is malformed"), std::string::npos) << R.Err;
  R = Run("tree --json bad.fv");
  ASSERT_EQ(R.Code, 0) << R.Err;
  const Json T = Json::parse(R.Out);
  EXPECT_EQ(T["volumes"][0]["files"].size(), 1u);  // the pad file; nothing the walk does not reach
  EXPECT_EQ(T["faults"].size(), 1u);
  // As a home volume the board is refused for the same reason.
  R = Run("--home bad.fv info");
  EXPECT_EQ(R.Code, 3);
  EXPECT_NE(R.Err.find("rejects the volume as corrupt"), std::string::npos) << R.Err;
}

}  // namespace
