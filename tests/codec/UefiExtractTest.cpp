// Interoperability: compression sections packed by the library through our
// protocols are unpacked by UEFIExtract (Debian uefitool-cli), which must
// name the right algorithm and size and recover the exact bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fvimage/FfsSection.h"
#include "boardlib/FvBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/codec/CodecTestUtil.h"
#include "tests/support/Installed.h"

namespace {

namespace fs = std::filesystem;
using namespace codectest;
using namespace host::fv;

// Packs the test vectors into compression sections, builds one firmware volume from them and lets
// UEFIExtract take it apart. PackedSection makes the sections, the test writes the volume to a
// private temporary folder and runs the tool there, and FileFolder finds each file's part of the
// dump by its GUID. The report text and the extracted bytes are then compared with what went in.
// Without the tool the test is skipped.
bool HaveUefiExtract() { return std::system("command -v UEFIExtract >/dev/null 2>&1") == 0; }

std::string ReadText(const fs::path &P) {
  std::ifstream In(P);
  std::stringstream S;
  // A file that cannot be opened gives an empty string, so the searches in the caller fail with a
  // normal test message.
  S << In.rdbuf();
  return S.str();
}

// The dump folder of the file named Guid (folder names end in the GUID).
fs::path FileFolder(const fs::path &Dump, const EFI_GUID &Guid) {
  const std::string Name = GuidText(Guid);
  for (const auto &E : fs::recursive_directory_iterator(Dump)) {
    const std::string F = E.path().filename().string();
    // The length check comes first because F.size() - Name.size() is unsigned and would wrap for
    // shorter names.
    if (E.is_directory() && F.size() >= Name.size() && F.compare(F.size() - Name.size(), Name.size(), Name) == 0)
      return E.path();
  }
  return {};
}

class UefiExtractTest : public fwtest::FirmwareTest {
 protected:
  void SetUp() override {
    FW_REQUIRE_INSTALLED(HaveUefiExtract(), "UEFIExtract", "uefitool-cli");
    ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
    Dir = fs::temp_directory_path() / ("codec-uefiextract-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override {
    if (!Dir.empty()) fs::remove_all(Dir);
    FirmwareTest::TearDown();
  }

  // A compression section of Type around one raw section holding Data, made
  // by SectionCompress.
  Bytes PackedSection(const Bytes &Data, UINT8 Type, uint32_t *InnerSize) {
    const Bytes Inner = Section::Raw(Data).Data;
    *InnerSize = (uint32_t)Inner.size();
    EFI_COMPRESSION_SECTION *S = nullptr;
    EXPECT_EQ(SectionCompress(Inner.data(), (UINT32)Inner.size(), Type, &S), EFI_SUCCESS);
    if (S == nullptr) return {};
    const uint8_t *B = (const uint8_t *)S;
    // The section header starts with its total size in three little-endian bytes: 34 12 00 means
    // 0x1234. The copy is taken before the pool block is freed.
    const uint32_t Size = B[0] | B[1] << 8 | B[2] << 16;
    Bytes Out(B, B + Size);
    Fw.BootServices()->FreePool(S);
    return Out;
  }

  fs::path Dir;

  // One compression section of the image, and what it must unpack to.
  struct Item {
    std::string Name;
    UINT8 Type;
    EFI_GUID Guid;
    uint32_t InnerSize;
    Bytes Data;
  };

  // Writes the items, each section in a file of its own, into one volume,
  // dumps it with UEFIExtract and checks every section's algorithm, size and
  // unpacked bytes.
  void ExpectUnpacked(const std::vector<Item> &Items, const std::vector<Bytes> &Sections) {
    FvBuilder Fv;
    for (size_t I = 0; I < Items.size(); I++)
      Fv.File(Items[I].Guid, EFI_FV_FILETYPE_FREEFORM, {Section::Verbatim(Sections[I])});
    const Bytes Image = Fv.Build();
    const fs::path ImagePath = Dir / "image.fd";
    {
      std::ofstream Out(ImagePath, std::ios::binary);
      Out.write((const char *)Image.data(), (std::streamsize)Image.size());
    }
    const std::string Cmd = "cd '" + Dir.string() + "' && UEFIExtract image.fd all >uefiextract.log 2>&1";
    ASSERT_EQ(std::system(Cmd.c_str()), 0) << ReadText(Dir / "uefiextract.log");
    const fs::path Dump = Dir / "image.fd.dump";

    for (const Item &It : Items) {
      SCOPED_TRACE(It.Name + " type " + std::to_string(It.Type));
      const fs::path File = FileFolder(Dump, It.Guid);
      ASSERT_FALSE(File.empty()) << "file not in the dump";
      const fs::path Compressed = File / "0 Compressed section";
      const std::string Info = ReadText(Compressed / "info.txt");
      EXPECT_NE(Info.find(It.Type == 1 ? "Compression algorithm: EFI 1.1" : "Compression algorithm: LZMA"),
                std::string::npos)
          << Info;
      std::ostringstream Size;
      Size << "Decompressed size: " << std::uppercase << std::hex << It.InnerSize << "h (" << std::dec
           << It.InnerSize << ")";
      EXPECT_NE(Info.find(Size.str()), std::string::npos) << Info;
      const Bytes Body = fwtest::ReadFileBytes((Compressed / "0 Raw section" / "body.bin").string());
      EXPECT_TRUE(Body == It.Data);
    }
  }
};

TEST_F(UefiExtractTest, UnpacksTypeOneAndTypeTwoSectionsExactly) {
  std::vector<Item> Items;
  std::vector<Bytes> Sections;
  uint32_t Number = 1;
  for (const std::string &Name : VectorNames()) {
    for (UINT8 Type : {1, 2}) {
      Item It{Name, Type, NumberedGuid(Number++), 0, Vector(Name, ".bin")};
      Sections.push_back(PackedSection(It.Data, Type, &It.InnerSize));
      ASSERT_FALSE(Sections.back().empty());
      Items.push_back(It);
    }
  }
  ExpectUnpacked(Items, Sections);
}

// Type-1 sections around streams of the thorough packing.
TEST_F(UefiExtractTest, UnpacksThoroughlyPackedSectionsExactly) {
  std::vector<Item> Items;
  std::vector<Bytes> Sections;
  std::vector<std::pair<std::string, Bytes>> Inputs;
  for (const std::string &Name : VectorNames()) Inputs.emplace_back(Name, Vector(Name, ".bin"));
  Inputs.emplace_back("badge", fwtest::ReadVectorFile("images/bmp3-24bit-320x240.bmp"));
  uint32_t Number = 1;
  for (const auto &[Name, Data] : Inputs) {
    const Bytes Inner = Section::Raw(Data).Data;
    const Bytes Stream = Compress(Inner, fwcodec::EfiPacking::Thorough);
    ASSERT_FALSE(Stream.empty());
    Bytes S(sizeof(EFI_COMPRESSION_SECTION));
    const uint32_t Size = (uint32_t)(S.size() + Stream.size());
    S[0] = (uint8_t)Size, S[1] = (uint8_t)(Size >> 8), S[2] = (uint8_t)(Size >> 16);
    S[3] = EFI_SECTION_COMPRESSION;
    for (int I = 0; I < 4; I++) S[4 + I] = (uint8_t)(Inner.size() >> (8 * I));
    S[8] = EFI_STANDARD_COMPRESSION;
    S.insert(S.end(), Stream.begin(), Stream.end());
    Items.push_back({Name, 1, NumberedGuid(Number++), (uint32_t)Inner.size(), Data});
    Sections.push_back(S);
  }
  ExpectUnpacked(Items, Sections);
}

}  // namespace
