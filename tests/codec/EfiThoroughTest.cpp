// The thorough EFI packing: its streams decode exactly, are never longer than
// the fast packing's, beat the reference encoder by a clear margin on code and
// text, and keep the segment structure (segments coded apart join into the
// stream of one call).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "boardlib/SampleBoard.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "tests/codec/CodecTestUtil.h"
#include "tests/support/Installed.h"

namespace {

using namespace codectest;
using fwcodec::CodecStatus;
using fwcodec::EfiPacking;

constexpr uint32_t kSeg = fwcodec::kEfiCompressSegment;

// Packs Data both ways and checks what holds for every input: the thorough
// stream decodes to Data (under the EFI variant and with the variant left
// open), fits the bound and is no longer than the fast stream.
Bytes CheckThorough(const Bytes &Data) {
  const Bytes Fast = Compress(Data);
  const Bytes Thorough = Compress(Data, EfiPacking::Thorough);
  EXPECT_FALSE(Thorough.empty());
  EXPECT_LE(Thorough.size(), Fast.size());
  EXPECT_LE(Thorough.size(), fwcodec::EfiCompressBound((uint32_t)Data.size()));
  for (int Variant : {0, -1}) {
    const Decoded Back = Decode(Thorough, Variant, (uint32_t)Data.size());
    EXPECT_EQ(Back.Status, CodecStatus::Success);
    EXPECT_TRUE(Back.Data == Data);
  }
  return Thorough;
}

TEST(EfiThoroughTest, ReferenceVectorsRoundTripWellBelowTheReferenceSize) {
  // Largest size as a share of the reference encoder's stream. mixed_1m is
  // close to half random bytes, which no parse shortens: its bound is the
  // ratio reached, a little above that of the code and text.
  const std::map<std::string, double> Bound = {
      {"x86elf32_300k", 0.98}, {"mixed_1m", 0.985}, {"text_200k", 0.96}, {"random_100k", 0.997}};
  for (const std::string &Name : VectorNames()) {
    SCOPED_TRACE(Name);
    const Bytes Reference = Vector(Name, ".efi");
    const Bytes Thorough = CheckThorough(Vector(Name, ".bin"));
    const auto It = Bound.find(Name);
    EXPECT_LE((double)Thorough.size(), (It != Bound.end() ? It->second : 1.0) * (double)Reference.size());
  }
}

// Pieces of random bytes, text, zero runs and copies from up to a little
// more than the window back, laid out from a seed.
Bytes Structured(size_t Size, uint32_t Seed) {
  std::mt19937 Rng(Seed);
  const Bytes Text = Vector("text_200k", ".bin");
  Bytes B;
  B.reserve(Size);
  while (B.size() < Size) {
    const size_t Piece = 1 + Rng() % 6000;
    switch (Rng() % 4) {
      case 0:
        for (size_t I = 0; I < Piece; I++) B.push_back((uint8_t)Rng());
        break;
      case 1: {
        const size_t From = Rng() % (Text.size() - Piece);
        B.insert(B.end(), Text.begin() + (long)From, Text.begin() + (long)(From + Piece));
        break;
      }
      case 2:
        B.insert(B.end(), Piece, (uint8_t)(Rng() % 3));
        break;
      default:
        if (B.empty()) break;
        const size_t Back = 1 + Rng() % std::min<size_t>(B.size(), 9000);
        for (size_t I = 0; I < Piece; I++) B.push_back(B[B.size() - Back]);
    }
  }
  B.resize(Size);
  return B;
}

TEST(EfiThoroughTest, SegmentsCodedApartJoinIntoTheStreamOfOneCall) {
  struct Case {
    const char *Name;
    Bytes Data;
  };
  const Case Cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"one segment less a byte", Structured(kSeg - 1, 1)},
      {"exactly one segment", Structured(kSeg, 2)},
      // A last segment of one byte, which has no room for a match.
      {"a segment and a byte", Structured(kSeg + 1, 3)},
      {"random over a segment and a bit", RandomBytes(kSeg + 3000, 4)},
      {"zeros over a segment and a bit", Bytes(kSeg + 4096, 0)},
      {"structured over three segments", Structured(2 * kSeg + 12345, 5)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Bytes Whole = CheckThorough(C.Data);
    EXPECT_TRUE(CompressBySegments(C.Data, EfiPacking::Thorough) == Whole);
  }
}

TEST(EfiThoroughTest, StructuredInputsRoundTripNoLongerThanTheFastPacking) {
  for (uint32_t Seed = 10; Seed < 16; Seed++) {
    SCOPED_TRACE(Seed);
    CheckThorough(Structured(1000 + Seed * 7919, Seed));
  }
}

TEST(EfiThoroughTest, BadgeImagesRoundTripNoLongerThanTheFastPacking) {
  for (const char *Name : {"bmp2-core-64x48.bmp", "bmp3-24bit-320x240.bmp", "bmp3-rle-320x240.bmp",
                           "bmp5-32bit-64x48.bmp", "jfif-baseline-320x240.jpg", "jfif-progressive-320x240.jpg"}) {
    SCOPED_TRACE(Name);
    CheckThorough(fwtest::ReadVectorFile(std::string("images/") + Name));
  }
}

// The volume the issue is about: the DXE volume of the sample board's main
// region, which the thorough packing makes markedly smaller.
TEST(EfiThoroughTest, TheSampleBoardDxeVolumeShrinks) {
  std::string Missing;
  FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(&Missing), Missing, "ovmf-ia32");
  const Bytes &Main = host::SampleBoard().Templates[host::board::kMain];
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  ASSERT_EQ(FvFindFile(Main.data(), &host::sample::kDxeVolumeFile, &File), EFI_SUCCESS);
  ASSERT_EQ(FfsFindSection(File, EFI_SECTION_COMPRESSION, &Section), EFI_SUCCESS);
  const uint8_t *S = reinterpret_cast<const uint8_t *>(Section);
  const uint32_t SectionSize = (uint32_t)S[0] | (uint32_t)S[1] << 8 | (uint32_t)S[2] << 16;
  const Bytes Packed(S + sizeof(EFI_COMPRESSION_SECTION), S + SectionSize);
  const Decoded Dxe = Decode(Packed, -1, OrigSizeOf(Packed));
  ASSERT_EQ(Dxe.Status, CodecStatus::Success);
  const Bytes Thorough = CheckThorough(Dxe.Data);
  EXPECT_LE((double)Thorough.size(), 0.99 * (double)Compress(Dxe.Data).size());
  EXPECT_TRUE(CompressBySegments(Dxe.Data, EfiPacking::Thorough) == Thorough);
}

TEST(EfiThoroughTest, RejectsTheFastScratchAndUnknownPackings) {
  const Bytes Data(1000, 7);
  Bytes Out(fwcodec::EfiCompressBound(1000));
  const uint32_t Need = fwcodec::EfiCompressScratchSize(EfiPacking::Thorough);
  EXPECT_GT(Need, fwcodec::EfiCompressScratchSize(EfiPacking::Fast));
  Bytes Scratch(Need);
  uint32_t Size = (uint32_t)Out.size();
  uint64_t Bits = 0;
  EXPECT_EQ(fwcodec::EfiCompress(Data.data(), 1000, Out.data(), &Size, Scratch.data(),
                                 fwcodec::EfiCompressScratchSize(EfiPacking::Fast), EfiPacking::Thorough),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiCompress(Data.data(), 1000, Out.data(), &Size, Scratch.data(), Need - 64,
                                 EfiPacking::Thorough),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiCompressSegment(Data.data(), 1000, 0, Out.data(), &Size, &Bits, Scratch.data(), Need - 64,
                                        EfiPacking::Thorough),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiCompress(Data.data(), 1000, Out.data(), &Size, Scratch.data(), Need, (EfiPacking)7),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiCompress(Data.data(), 1000, Out.data(), &Size, Scratch.data(), Need, EfiPacking::Thorough),
            CodecStatus::Success);
}

TEST(EfiThoroughTest, ReportsAFullDestinationWithoutWritingPastIt) {
  const Bytes Data = Vector("x86elf32_300k", ".bin");
  const size_t Needed = Compress(Data, EfiPacking::Thorough).size();
  Bytes Scratch(fwcodec::EfiCompressScratchSize(EfiPacking::Thorough));
  for (size_t Capacity : {size_t(7), Needed / 2, Needed - 1, Needed}) {
    SCOPED_TRACE(Capacity);
    Bytes Out(Capacity);  // exact size: ASan catches any write beyond it
    uint32_t Size = (uint32_t)Capacity;
    EXPECT_EQ(fwcodec::EfiCompress(Data.data(), (uint32_t)Data.size(), Out.data(), &Size, Scratch.data(),
                                   (uint32_t)Scratch.size(), EfiPacking::Thorough),
              Capacity >= Needed ? CodecStatus::Success : CodecStatus::BufferTooSmall);
  }
}

}  // namespace
