// EFI / Tiano codec: reference vectors, encoder round trips and edge inputs,
// header validation and hand-made corrupt streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/codec/CodecTestUtil.h"

namespace {

using namespace codectest;
using fwcodec::CodecStatus;

// These values go to Decode as its Variant argument. A negative one calls EfiDecompress, which is
// not told the variant; 0 picks EfiVariant::Efi in EfiDecode, and any other non-negative value
// picks Tiano.
constexpr int kEfi = 0, kTiano = 1, kEither = -1;

// ---- Reference vectors ---------------------------------------------------

class ReferenceVectorTest : public ::testing::TestWithParam<std::string> {};

// Runs once per name in VectorNames. Both packed forms of a vector must decode to the same .bin,
// first with the variant named and then with the decoder left to find it.
TEST_P(ReferenceVectorTest, DecodesBothVariantsExactly) {
  const Bytes Orig = Vector(GetParam(), ".bin");
  for (const char *Ext : {".efi", ".tiano"}) {
    SCOPED_TRACE(Ext);
    const Bytes Stream = Vector(GetParam(), Ext);
    uint32_t Size = 0, Scratch = 0;
    // This has to succeed before going on, because Size becomes the length of the destination that
    // Decode allocates.
    ASSERT_EQ(fwcodec::EfiGetInfo(Stream.data(), (uint32_t)Stream.size(), &Size, &Scratch), CodecStatus::Success);
    EXPECT_EQ(Size, Orig.size());
    EXPECT_EQ(Scratch, fwcodec::EfiDecodeScratchSize());
    // The extension decides the variant. Forcing it matters because the two variants differ in the
    // width of their P fields, 4 bits for EFI and 5 for Tiano.
    const Decoded Own = Decode(Stream, std::strcmp(Ext, ".efi") == 0 ? kEfi : kTiano, Size);
    ASSERT_EQ(Own.Status, CodecStatus::Success);
    EXPECT_TRUE(Own.Data == Orig);
    // Type-1 sections do not say which variant they hold.
    const Decoded Either = Decode(Stream, kEither, Size);
    ASSERT_EQ(Either.Status, CodecStatus::Success);
    EXPECT_TRUE(Either.Data == Orig);
  }
}

// Compares sizes, not bytes, with the reference: another choice of matches or blocks is allowed as
// long as the stream is no longer than the .efi vector and decodes to the input.
TEST_P(ReferenceVectorTest, EncoderRoundTripsNoLargerThanTheReference) {
  const Bytes Orig = Vector(GetParam(), ".bin");
  const Bytes Ours = Compress(Orig);
  // Compress returns an empty vector on failure. A real stream has at least its 8 header bytes,
  // even for empty input, so emptiness is a reliable sign of an error.
  ASSERT_FALSE(Ours.empty());
  EXPECT_LE(Ours.size(), Vector(GetParam(), ".efi").size());
  EXPECT_LE(Ours.size(), fwcodec::EfiCompressBound((uint32_t)Orig.size()));
  const Decoded Back = Decode(Ours, kEfi, (uint32_t)Orig.size());
  ASSERT_EQ(Back.Status, CodecStatus::Success);
  EXPECT_TRUE(Back.Data == Orig);
  const Decoded Either = Decode(Ours, kEither, (uint32_t)Orig.size());
  ASSERT_EQ(Either.Status, CodecStatus::Success);
  EXPECT_TRUE(Either.Data == Orig);
}

// The vector name becomes the test name suffix. GoogleTest accepts letters, digits and underscores
// there and needs unique names, so a new entry in VectorNames has to keep to that.
INSTANTIATE_TEST_SUITE_P(Vectors, ReferenceVectorTest, ::testing::ValuesIn(VectorNames()),
                         [](const auto &Info) { return Info.param; });

// Small streams whose every field is fixed: the encoder makes them bit for
// bit as the reference does.
TEST(EfiEncoderTest, SmallStreamsMatchTheReferenceBitForBit) {
  for (const char *Name : {"empty", "one_byte", "zeros_255"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(Compress(Vector(Name, ".bin")) == Vector(Name, ".efi"));
  }
  // The header says 8 payload bytes and 1 output byte. The payload is BlockSize 1 in 16 bits, then
  // 19 zero bits (T count and symbol, C count), the 9-bit C symbol 0x41 that shows up as 04 10,
  // and 8 zero bits for P. That makes 52 bits, padded to 7 bytes, plus one extra zero byte.
  EXPECT_TRUE(Compress({0x41}) ==
              (Bytes{0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00, 0x00}));
}

// ---- Encoder edge inputs ---------------------------------------------------

Bytes Repeat(const Bytes &Part, int Times) {
  Bytes Out;
  // The copies are joined without a gap, so the result has a period of Part.size() bytes. The
  // window tests rely on this: the distance back to the previous copy is exactly the length of
  // Part.
  for (int I = 0; I < Times; I++) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}

// Bytes with geometrically falling frequencies: byte k about twice as rare
// as byte k - 1, down to a few occurrences.
Bytes SkewedBytes(size_t Size, uint32_t Seed) {
  // The standard fixes the output sequence of mt19937 for a given seed, so the data is the same on
  // each run and platform.
  std::mt19937 Rng(Seed);
  Bytes B(Size);
  for (auto &X : B) {
    const uint32_t R = Rng();
    // The count of trailing zero bits is k with probability 1 / 2^(k+1): R = 12 (binary 1100)
    // gives 2. __builtin_ctz is undefined for 0, so that value is mapped to 31 by hand.
    X = R == 0 ? 31 : static_cast<uint8_t>(__builtin_ctz(R));
  }
  return B;
}

TEST(EfiEncoderTest, EdgeInputsRoundTrip) {
  // 8192 bytes is the farthest distance the encoder is expected to reach, so repeats of R8k can be
  // matched to the copy before, while those of R8k1 lie one byte too far back.
  const Bytes R8k = RandomBytes(8192, 1);
  const Bytes R8k1 = RandomBytes(8193, 2);
  // What is the label shown on failure. The lengths sit next to limits of the format: the longest
  // match is 256 bytes, so 259 equal bytes are one literal, one full match and 2 bytes left over.
  struct Case {
    const char *What;
    Bytes Data;
  } Cases[] = {
      {"two bytes", {1, 2}},
      {"run just over one match", Bytes(259, 'a')},
      {"run of many maximal matches", Bytes(300000, 0x5A)},
      {"period 2", Repeat({1, 2}, 5000)},
      {"repeats at exactly the window", Repeat(R8k, 4)},
      {"repeats one past the window", Repeat(R8k1, 3)},
      {"incompressible", RandomBytes(300000, 3)},
      {"all byte values", [] {
         Bytes B;
         // 7 is odd, so stepping by it modulo 256 visits each byte value once before the sequence
         // repeats. The 10240 bytes hold every value exactly 40 times.
         for (int I = 0; I < 256 * 40; I++) B.push_back((uint8_t)(I * 7));
         return B;
       }()},
      {"skewed byte frequencies", SkewedBytes(400000, 4)},
      {"text then noise then text", [] {
         // Builds 50000 bytes of text, 70000 of noise and 80000 of text, so the byte statistics
         // change twice within one input. The vector must hold at least 180000 bytes, or the
         // iterators below run past its end.
         Bytes T = Vector("text_200k", ".bin");
         Bytes B(T.begin(), T.begin() + 50000);
         const Bytes N = RandomBytes(70000, 5);
         B.insert(B.end(), N.begin(), N.end());
         B.insert(B.end(), T.begin() + 100000, T.begin() + 180000);
         return B;
       }()},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    const Bytes Packed = Compress(C.Data);
    ASSERT_FALSE(Packed.empty());
    // Compress sizes its buffer with the same bound, so an input that broke the bound would
    // already have come back empty above.
    EXPECT_LE(Packed.size(), fwcodec::EfiCompressBound((uint32_t)C.Data.size()));
    const Decoded Back = Decode(Packed, kEfi, (uint32_t)C.Data.size());
    ASSERT_EQ(Back.Status, CodecStatus::Success);
    EXPECT_TRUE(Back.Data == C.Data);
  }
}

TEST(EfiEncoderTest, UsesDistancesUpToTheWindowAndNoFurther) {
  // The second copy of 8192 random bytes lies exactly one window back and
  // costs almost nothing; one byte more and it is out of reach.
  const Bytes AtEdge = Repeat(RandomBytes(8192, 6), 2);
  // The first copy is random and costs about its own 8192 bytes. The second needs 8192 / 256 = 32
  // matches of the longest length, and the 400 bytes of slack cover these together with the header
  // and code tables.
  EXPECT_LT(Compress(AtEdge).size(), 8192u + 400u);
  const Bytes PastEdge = Repeat(RandomBytes(8193, 7), 2);
  // With the earlier copy out of reach both halves are coded as fresh random data, and header and
  // tables come on top, so the stream exceeds the 16386 input bytes.
  EXPECT_GT(Compress(PastEdge).size(), 2u * 8193u);
}

// A badge of large plain areas is mostly matches of the longest length; a
// search that stopped short of it (at 160 bytes) cost about 5 % here, and
// the stream came out longer than the reference encoder's (about 1241 bytes).
TEST(EfiEncoderTest, LongRepeatsAreCoveredByMatchesOfTheLongestLength) {
  const Bytes Badge = fwtest::ReadVectorFile("images/jfif-baseline-1280x1024.jpg");
  EXPECT_LE(Compress(Badge).size(), 1240u);
}

TEST(EfiEncoderTest, ReportsAFullDestinationWithoutWritingPastIt) {
  const Bytes Data = Vector("text_200k", ".bin");
  // Measured with ample room, this is the exact size the same input needs again below. The
  // comparison with Capacity relies on the encoder giving the same stream for the same input.
  const size_t Needed = Compress(Data).size();
  Bytes Scratch(fwcodec::EfiCompressScratchSize());
  // 0 and 7 cannot hold the 8-byte header, 8 holds the header and no payload, and half the size
  // runs out in the middle. Needed - 1 and Needed stand on either side of the limit.
  for (size_t Capacity : {size_t(0), size_t(7), size_t(8), Needed / 2, Needed - 1, Needed}) {
    SCOPED_TRACE(Capacity);
    Bytes Out(std::max<size_t>(Capacity, 1));  // exact size: ASan catches any write beyond it
    // Size carries the capacity in and the stream length out, so it has to be set afresh for each
    // call.
    uint32_t Size = (uint32_t)Capacity;
    const CodecStatus St = fwcodec::EfiCompress(Data.data(), (uint32_t)Data.size(), Out.data(), &Size,
                                                Scratch.data(), (uint32_t)Scratch.size());
    EXPECT_EQ(St, Capacity >= Needed ? CodecStatus::Success : CodecStatus::BufferTooSmall);
  }
}

TEST(EfiEncoderTest, RejectsBadCalls) {
  const Bytes Data(100, 1);
  Bytes Out(fwcodec::EfiCompressBound(100));
  Bytes Scratch(fwcodec::EfiCompressScratchSize());
  uint32_t Size = (uint32_t)Out.size();
  // The scratch size is checked against what EfiCompressScratchSize asks for; 64 bytes less is
  // refused up front instead of being used as far as it goes.
  EXPECT_EQ(fwcodec::EfiCompress(Data.data(), 100, Out.data(), &Size, Scratch.data(), (uint32_t)Scratch.size() - 64),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiCompress(nullptr, 100, Out.data(), &Size, Scratch.data(), (uint32_t)Scratch.size()),
            CodecStatus::InvalidParameter);
  // The capacity is passed through this pointer, so without it the call cannot know how much it
  // may write.
  EXPECT_EQ(fwcodec::EfiCompress(Data.data(), 100, Out.data(), nullptr, Scratch.data(), (uint32_t)Scratch.size()),
            CodecStatus::InvalidParameter);
  // The bound has to exceed the input size, since incompressible data still needs header and
  // tables. For the largest 32-bit size it would not fit the return type, and 0 is expected in its
  // place.
  EXPECT_EQ(fwcodec::EfiCompressBound(0xFFFFFFFFu), 0u);
}

// ---- Encoder: segments coded apart ------------------------------------------

TEST(EfiEncoderTest, SegmentsCodedApartJoinIntoTheStreamOfOneCall) {
  // The case sizes derive from the segment constant, so that they stay on its boundaries if it
  // changes. The vector below must then still be longer than one segment and a byte.
  constexpr size_t Seg = fwcodec::kEfiCompressSegment;
  const Bytes Text = Vector("mixed_1m", ".bin");
  struct Case {
    const char *Name;
    Bytes Data;
  };
  // Sizes fall just below, on and just above a boundary. The repeat count for the 5000-byte period
  // is rounded up, so that input passes three segments and its period crosses each boundary.
  const Case Cases[] = {
      {"empty", {}},
      {"one segment less a byte", RandomBytes(Seg - 1, 1)},
      // Random data in blocks sent as plain literals, and a last segment of
      // one byte: the bound holds with a short block closing every segment.
      {"random over two segments and a byte", RandomBytes(2 * Seg + 1, 5)},
      {"exactly one segment", Bytes(Text.begin(), Text.begin() + Seg)},
      {"a segment and a byte", Bytes(Text.begin(), Text.begin() + Seg + 1)},
      {"a segment and two bytes", Repeat({7, 8, 9}, (int)(Seg / 3 + 1))},
      // Matches that reach back across every boundary.
      {"period of 5000 over three segments", Repeat(RandomBytes(5000, 2), (int)(3 * Seg / 5000 + 1))},
      {"zeros over two segments and a bit", Bytes(2 * Seg + 4096, 0)},
      {"four segments of mixed data", Text},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Bytes Whole = Compress(C.Data);
    ASSERT_FALSE(Whole.empty());
    // The helper codes the last segment first into dirty scratch. Equality therefore means that a
    // segment's code depends on Data and its index, not on call order or leftovers. A failed
    // helper call returns an empty vector, which cannot equal Whole after the check above.
    EXPECT_TRUE(CompressBySegments(C.Data) == Whole);
    ASSERT_LE(Whole.size(), fwcodec::EfiCompressBound((uint32_t)C.Data.size()));
    const Decoded D = Decode(Whole, 0, (uint32_t)C.Data.size());
    ASSERT_EQ(D.Status, CodecStatus::Success);
    EXPECT_TRUE(D.Data == C.Data);
  }
}

TEST(EfiEncoderTest, ASegmentTakesItsMatchesFromTheWindowBeforeIt) {
  // The second segment repeats 4096 random bytes that lie just before it:
  // with that history it is all long matches (about 1.4 KiB); without, its
  // first 4096 bytes alone would cost more than 4 KiB.
  constexpr uint32_t Seg = fwcodec::kEfiCompressSegment;
  // The data is two segments long with a period of 4096, half the 8192-byte window, so the copy
  // before any position in the second segment is within reach.
  const Bytes Data = Repeat(RandomBytes(4096, 3), (int)(2 * Seg / 4096));
  Bytes Scratch(fwcodec::EfiCompressScratchSize());
  Bytes Code(fwcodec::EfiCompressBound(Seg));
  uint32_t CodeSize = (uint32_t)Code.size();
  // In this scope the name hides the class codectest::Bits.
  uint64_t Bits = 0;
  // The call gets the whole input and a segment index, not a pointer to the segment. That is how
  // the bytes before segment 1 are there for it to match against.
  ASSERT_EQ(fwcodec::EfiCompressSegment(Data.data(), (uint32_t)Data.size(), 1, Code.data(), &CodeSize, &Bits,
                                        Scratch.data(), (uint32_t)Scratch.size()),
            CodecStatus::Success);
  // CodeSize now holds the bytes written. The limit lies between the two sizes given above, so it
  // fails if the history is lost but leaves room for small changes in coding.
  EXPECT_LT(CodeSize, 2000u);
}

TEST(EfiEncoderTest, SegmentCallsRejectBadArgumentsAndFullDestinations) {
  constexpr uint32_t Seg = fwcodec::kEfiCompressSegment;
  // Ten bytes more than a segment make two segments, the second very short, so 2 is the first
  // index out of range.
  const Bytes Data = RandomBytes(Seg + 10, 4);
  const uint32_t Size = (uint32_t)Data.size();
  Bytes Scratch(fwcodec::EfiCompressScratchSize());
  Bytes Code(fwcodec::EfiCompressBound(Seg));
  uint64_t Bits = 0;
  uint32_t CodeSize = (uint32_t)Code.size();
  EXPECT_EQ(fwcodec::EfiCompressSegmentCount(0), 0u);
  EXPECT_EQ(fwcodec::EfiCompressSegmentCount(Size), 2u);
  EXPECT_EQ(fwcodec::EfiCompressSegment(Data.data(), Size, 2, Code.data(), &CodeSize, &Bits, Scratch.data(),
                                        (uint32_t)Scratch.size()),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiCompressSegment(Data.data(), Size, 0, Code.data(), &CodeSize, nullptr, Scratch.data(),
                                        (uint32_t)Scratch.size()),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiCompressSegment(Data.data(), Size, 0, Code.data(), &CodeSize, &Bits, Scratch.data(),
                                        (uint32_t)Scratch.size() - 64),
            CodecStatus::InvalidParameter);
  // Random data codes to about its own size: half the room is too little.
  CodeSize = Seg / 2;
  Bytes Small(CodeSize);
  EXPECT_EQ(fwcodec::EfiCompressSegment(Data.data(), Size, 0, Small.data(), &CodeSize, &Bits, Scratch.data(),
                                        (uint32_t)Scratch.size()),
            CodecStatus::BufferTooSmall);

  const Bytes Whole = Compress(Data);
  // The pointer is valid and the bit count small, so what is wrong in the next call is the number
  // of segments: Size needs two and one is given.
  const fwcodec::EfiSegmentCode One{Whole.data(), 8};
  Bytes Out(Whole.size());
  uint32_t OutSize = (uint32_t)Out.size();
  EXPECT_EQ(fwcodec::EfiCompressJoin(&One, 1, Size, Out.data(), &OutSize), CodecStatus::InvalidParameter);
  // Here the count agrees with Size, which leaves the null segment array as the reason for
  // refusal.
  EXPECT_EQ(fwcodec::EfiCompressJoin(nullptr, 2, Size, Out.data(), &OutSize), CodecStatus::InvalidParameter);
  // The joined stream in a destination a byte short of it.
  const Bytes Joined = CompressBySegments(Data);
  // The short destination below is sized from Whole. This check makes sure the joined stream has
  // that very length, so that one byte less is really too little.
  ASSERT_TRUE(Joined == Whole);
  // The segments are coded again because CompressBySegments returns nothing but the joined stream.
  // Segments holds raw pointers into Codes, so Codes must stay alive and unresized until the join
  // is done.
  std::vector<Bytes> Codes(2);
  std::vector<fwcodec::EfiSegmentCode> Segments(2);
  for (uint32_t I = 0; I < 2; I++) {
    Codes[I].resize(fwcodec::EfiCompressBound(Seg));
    // Each call replaces CodeSize with the length it produced, so the capacity is restored before
    // the next one.
    CodeSize = (uint32_t)Codes[I].size();
    ASSERT_EQ(fwcodec::EfiCompressSegment(Data.data(), Size, I, Codes[I].data(), &CodeSize, &Bits, Scratch.data(),
                                          (uint32_t)Scratch.size()),
              CodecStatus::Success);
    // The length is kept in bits because a segment need not end on a byte boundary: one of 13 bits
    // fills 2 bytes, and the join must go on after bit 13, not after bit 16.
    Segments[I] = {Codes[I].data(), Bits};
  }
  Bytes Short(Whole.size() - 1);
  OutSize = (uint32_t)Short.size();
  EXPECT_EQ(fwcodec::EfiCompressJoin(Segments.data(), 2, Size, Short.data(), &OutSize), CodecStatus::BufferTooSmall);
}

// ---- Decoder: header and call checks -----------------------------------------

Bytes WithHeader(uint32_t Comp, uint32_t Orig, size_t PayloadBytes) {
  // An empty bit string gives a payload of PayloadBytes zero bytes, as the extra bytes are added
  // to a length of 0.
  Bits B;
  Bytes S = B.Stream(Orig, PayloadBytes);
  // Overwrites the little-endian CompSize that Stream worked out, which lets the header disagree
  // with the real payload. OrigSize in bytes 4 to 7 stays.
  for (int I = 0; I < 4; I++) S[I] = (uint8_t)(Comp >> (8 * I));
  return S;
}

TEST(EfiDecoderTest, GetInfoValidatesTheHeaderAgainstTheSource) {
  // CompSize 9 with 8 payload bytes needs 17 bytes of a 16-byte buffer. 0xFFFFFFFF + 8 would wrap
  // to 7 in 32 bits and seem to fit. For the size limit, a 52-bit block of single-symbol tables
  // can stand for 65535 matches of 256 bytes, 16776960 in all: 8 payload bytes have room for one,
  // short of 17 MiB, while 2000 have room for 307, enough for 0xFFFFFFFF.
  struct Case {
    const char *What;
    Bytes Stream;
    CodecStatus Status;
  } Cases[] = {
      {"shorter than a header", Bytes(7, 0), CodecStatus::InvalidParameter},
      {"payload past the buffer", WithHeader(9, 1, 8), CodecStatus::InvalidParameter},
      {"CompSize that would wrap", WithHeader(0xFFFFFFFFu, 1, 8), CodecStatus::InvalidParameter},
      {"CompSize of exactly the buffer", WithHeader(8, 1, 8), CodecStatus::Success},
      {"size beyond what the payload can hold", WithHeader(8, 17 * 1024 * 1024, 8), CodecStatus::InvalidParameter},
      {"large size from a large enough payload", WithHeader(2000, 0xFFFFFFFFu, 2000), CodecStatus::Success},
      {"empty output from no payload", WithHeader(0, 0, 0), CodecStatus::Success},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    uint32_t Size = 0, Scratch = 0;
    EXPECT_EQ(fwcodec::EfiGetInfo(C.Stream.data(), (uint32_t)C.Stream.size(), &Size, &Scratch), C.Status);
  }
  uint32_t Size, Scratch;
  // A length of 16 would be enough for a header, so the null source is what gets the call refused.
  EXPECT_EQ(fwcodec::EfiGetInfo(nullptr, 16, &Size, &Scratch), CodecStatus::InvalidParameter);
}

// The needed size stands in the header, so a short destination is refused as a bad parameter
// before decoding. The encoder learns its size as it goes and reports BufferTooSmall instead.
TEST(EfiDecoderTest, RefusesTooSmallDestinationOrScratch) {
  const Bytes Stream = Vector("text_200k", ".efi");
  const uint32_t Orig = OrigSizeOf(Stream);
  Bytes Out(Orig), Scratch(fwcodec::EfiDecodeScratchSize());
  EXPECT_EQ(fwcodec::EfiDecompress(Stream.data(), (uint32_t)Stream.size(), Out.data(), Orig - 1, Scratch.data(),
                                   (uint32_t)Scratch.size()),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiDecompress(Stream.data(), (uint32_t)Stream.size(), Out.data(), Orig, Scratch.data(),
                                   (uint32_t)Scratch.size() - 8),
            CodecStatus::InvalidParameter);
  EXPECT_EQ(fwcodec::EfiDecompress(Stream.data(), (uint32_t)Stream.size(), Out.data(), Orig, nullptr, 0),
            CodecStatus::InvalidParameter);
  // Misaligned scratch is fine.
  Bytes Bigger(Scratch.size() + 1);
  // Vector storage is aligned for the basic types, so data() + 1 is an odd address. The extra byte
  // in Bigger leaves the full scratch size behind it.
  EXPECT_EQ(fwcodec::EfiDecompress(Stream.data(), (uint32_t)Stream.size(), Out.data(), Orig, Bigger.data() + 1,
                                   (uint32_t)Scratch.size()),
            CodecStatus::Success);
}

TEST(EfiDecoderTest, ReadsNothingPastCompSizeAndToleratesNonzeroPadding) {
  // Bytes behind the payload are ignored.
  Bytes Stream = Vector("one_byte", ".efi");
  // CompSize in the header is left alone, so the 16 added bytes are in the source buffer but
  // outside the payload.
  Stream.insert(Stream.end(), 16, 0xFF);
  Decoded D = Decode(Stream, kEither, 1);
  ASSERT_EQ(D.Status, CodecStatus::Success);
  EXPECT_EQ(D.Data, Bytes{0x41});
  // Nonzero padding inside the payload (seen from some packers) still
  // decodes as the EFI variant.
  Stream = Vector("one_byte", ".efi");
  // The single block takes 52 bits and ends inside the seventh payload byte. The eighth and last
  // byte is thus pure padding that CompSize still counts.
  Stream.back() = 0xFF;
  D = Decode(Stream, kEither, 1);
  ASSERT_EQ(D.Status, CodecStatus::Success);
  EXPECT_EQ(D.Data, Bytes{0x41});
}

// ---- Decoder: corrupt streams ------------------------------------------------

struct CorruptCase {
  // Each case names the variant to decode with, since the stream is built for one width of P
  // fields and could mean something else at the other. The announced size travels in the stream's
  // own header.
  const char *What;
  Bytes Stream;
  int Variant;
};

// One literal 'A' in a first block, for cases whose second block matters.
Bits &LiteralBlock(Bits &B, unsigned PBits = 4) { return B.Put(1, 16).SingleTables('A', 0, PBits); }

std::vector<CorruptCase> CorruptCases() {
  std::vector<CorruptCase> Cases;
  auto Add = [&](const char *What, const Bits &B, uint32_t Orig, int Variant = kEfi) {
    // The stream is built at once, so passing a reference to a Bits temporary is fine: it lives
    // until the end of the Add call. Stream adds a spare zero byte after the padding.
    Cases.push_back({What, B.Stream(Orig), Variant});
  };
  Bits B;

  // Code-length tables.
  Add("T count above 19", Bits().Put(1, 16).Put(20, 5).Put(0, 60), 1);
  // A count of 0 announces the single-symbol form, with the symbol in the next field. The T
  // alphabet has symbols 0 to 18, so 19 is the first one outside it.
  Add("T single symbol out of range", Bits().Put(1, 16).Put(0, 5).Put(19, 5).Put(0, 18).Put(0, 8), 1);
  // One code of length 1 uses half of the code space, leaving the bit 1 without a symbol.
  Add("T code incomplete", Bits().Put(1, 16).Put(1, 5).Length(1).Put(0, 40), 1);
  // Three codes of length 1 claim 3/2 of the code space. The two zero bits after the third length
  // are the skip field that the T table has at that place.
  Add("T code over-subscribed", Bits().Put(1, 16).Put(3, 5).Length(1).Length(1).Length(1).Put(0, 2).Put(0, 40), 1);
  // A prefix of 7 followed by ten 1 bits means 7 + 10 = 17, one more than the longest length
  // allowed.
  Add("T length above 16", Bits().Put(1, 16).Put(2, 5).Put(7, 3).Put(0x3FF, 10).Put(0, 40), 1);
  // Length 16 is itself legal. Two such codes fill 2 / 65536 of the code space, so the refusal has
  // to come from the completeness check.
  Add("T length 16 still accepted, code incomplete",
      Bits().Put(1, 16).Put(2, 5).Length(16).Length(16).Put(0, 40), 1);
  Add("C count above 510", Bits().Put(1, 16).Put(0, 10).Put(511, 9).Put(0, 40), 1);
  Add("C single symbol out of range", Bits().Put(1, 16).Put(0, 10).Put(0, 9).Put(510, 9).Put(0, 8), 1);
  // The T code 0 selects the long zero run, and its 9-bit field of 0 gives the shortest one, 20.
  // That is more than the 5 lengths announced.
  Add("C zero run past its count", Bits().Put(1, 16).TwoSymbolT().Put(5, 9).Put(0, 1).Put(0, 9).Put(0, 40), 1);
  Add("C code incomplete", Bits().Put(1, 16).TwoSymbolT().Put(1, 9).Put(1, 1).Put(0, 8), 1);
  // With T in single-symbol form each C length is read without using a bit. Symbol 0 makes all ten
  // lengths zero, so no C symbol has a code.
  Add("C lengths all zero", Bits().Put(1, 16).Put(0, 5).Put(0, 5).Put(10, 9).Put(0, 8), 1);
  // The single T symbol 3 stands for length 1, so three C symbols get length 1 and overfill the
  // code.
  Add("C code over-subscribed", Bits().Put(1, 16).Put(0, 5).Put(3, 5).Put(3, 9).Put(0, 8), 1);
  Add("P code incomplete", Bits().Put(1, 16).Put(0, 10).Put(0, 9).Put('A', 9).Put(1, 4).Length(1), 1);
  Add("P length above 16", Bits().Put(1, 16).Put(0, 10).Put(0, 9).Put('A', 9).Put(2, 4).Put(7, 3).Put(0x3FF, 10), 1);
  // The 5-bit field can express 31, but the highest P symbol is 30, the one used for the 2^30
  // distance below.
  Add("P single symbol out of range (Tiano)", Bits().Put(1, 16).Put(0, 10).Put(0, 9).Put('A', 9).Put(0, 5).Put(31, 5),
      1, kTiano);

  // Matches.
  Add("match before the start of the output", Bits().Put(1, 16).SingleTables(256), 3);
  B = Bits();
  // P symbol 13 brings 12 extra bits. With these at zero the distance is 2^12 + 1 = 4097, while a
  // single byte has been written.
  LiteralBlock(B).Put(1, 16).SingleTables(256, 13).Put(0, 12);
  Add("distance beyond the bytes written", B, 4);
  B = Bits();
  // Symbol 30 has 29 extra bits, here all ones: 2^29 + (2^29 - 1) + 1 = 2^30. It needs the 5-bit P
  // fields, hence PBits 5 in both blocks.
  LiteralBlock(B, 5).Put(1, 16).SingleTables(256, 30, 5).Put(0x1FFFFFFF, 29);
  Add("distance of 2^30 (Tiano)", B, 4, kTiano);
  B = Bits();
  // C symbol 509 is a match of 509 - 256 + 3 = 256 bytes. After the literal it would end at byte
  // 257, far past the 10 announced.
  LiteralBlock(B).Put(1, 16).SingleTables(509);
  Add("match past the announced size", B, 10);

  // Block structure and input length.
  Add("BlockSize 0", Bits().Put(0, 16).SingleTables('A'), 1);
  B = Bits();
  // After the 52 bits of this block 12 zero bits remain, fewer than the 16 of another BlockSize
  // field, while one more byte is still owed.
  LiteralBlock(B);
  Add("more output announced than blocks follow", B, 2);
  return Cases;
}

TEST(EfiDecoderTest, RejectsCorruptStreams) {
  for (const CorruptCase &C : CorruptCases()) {
    SCOPED_TRACE(C.What);
    // The destination gets exactly the announced size, so the refusal cannot come from a size
    // mismatch and has to come from the payload itself.
    const uint32_t Orig = OrigSizeOf(C.Stream);
    EXPECT_EQ(Decode(C.Stream, C.Variant, Orig).Status, CodecStatus::Corrupted);
  }
}

TEST(EfiDecoderTest, AcceptsTheValidNeighboursOfTheCorruptCases) {
  // The same shapes with the one wrong field put right.
  Bits B;
  // The same bits as the match past the announced size, now with the right size: 1 literal and 256
  // matched bytes make 257.
  LiteralBlock(B).Put(1, 16).SingleTables(509);
  Decoded D = Decode(B.Stream(257), kEfi, 257);
  ASSERT_EQ(D.Status, CodecStatus::Success);
  EXPECT_EQ(D.Data, Bytes(257, 'A'));

  B = Bits();
  LiteralBlock(B).Put(1, 16).SingleTables(256, 1);  // distance 2 after one byte: too far
  EXPECT_EQ(Decode(B.Stream(4), kEfi, 4).Status, CodecStatus::Corrupted);
  B = Bits();
  LiteralBlock(B).Put(1, 16).SingleTables(256, 0);  // distance 1
  // C symbol 256 is the shortest match, 3 bytes. At distance 1 the source overlaps the output, so
  // the copy has to go forward byte by byte to repeat the one 'A'.
  D = Decode(B.Stream(4), kEfi, 4);
  ASSERT_EQ(D.Status, CodecStatus::Success);
  EXPECT_EQ(D.Data, Bytes(4, 'A'));

  // A T table using its skip field, lengths up to 16 and a complete code.
  B = Bits();
  // The count of 5 includes symbols passed over by the skip field. After three lengths the field
  // value 1 gives symbol 3 a zero length, so the last length belongs to symbol 4.
  B.Put(1, 16).Put(5, 5).Length(0).Length(0).Length(1).Put(1, 2).Length(1);
  // T: symbol 2 = "0", symbol 4 = "1" (length 2 for C symbols).
  B.Put(4, 9).Put(1, 1).Put(1, 1).Put(1, 1).Put(1, 1);  // C lengths 2,2,2,2: symbols 0..3
  B.Put(0, 8);                                           // P single
  // Four codes of length 2 are handed out in symbol order as 00, 01, 10 and 11, so the bits 11
  // mean symbol 3.
  B.Put(3, 2);                                           // C symbol 3: literal 0x03
  D = Decode(B.Stream(1), kEfi, 1);
  ASSERT_EQ(D.Status, CodecStatus::Success);
  EXPECT_EQ(D.Data, Bytes{3});
}

TEST(EfiDecoderTest, RejectsStreamsCutShort) {
  // Bits that would lie past CompSize are not made up.
  Bits B;
  // LiteralBlock returns the builder it was given, so the nested call appends two blocks to the
  // same B.
  LiteralBlock(LiteralBlock(B));
  Bytes Stream = B.Stream(2, 0);  // two blocks of 52 bits: 13 payload bytes
  ASSERT_EQ(Decode(Stream, kEfi, 2).Status, CodecStatus::Success);
  // 9 payload bytes are 72 bits: the first block is whole and the second breaks off after 20 of
  // its 52 bits.
  Stream.resize(8 + 9);
  // Writing the lowest byte is enough, since CompSize was 13 and its upper three bytes are already
  // zero.
  Stream[0] = 9;
  EXPECT_EQ(Decode(Stream, kEither, 2).Status, CodecStatus::Corrupted);
  // With less payload than the smallest block the header alone is refused.
  Stream.resize(8 + 6);
  Stream[0] = 6;
  EXPECT_EQ(Decode(Stream, kEither, 2).Status, CodecStatus::InvalidParameter);

  for (const char *Name : {"text_200k", "x86elf32_300k"}) {
    SCOPED_TRACE(Name);
    Bytes Cut = Vector(Name, ".efi");
    const uint32_t Comp = (uint32_t)(Cut.size() - 8) / 2;
    Cut.resize(8 + Comp);
    // CompSize is rewritten to fit the cut, so that the header check passes and the decoder itself
    // has to notice the missing input. OrigSize still announces the full output.
    for (int I = 0; I < 4; I++) Cut[I] = (uint8_t)(Comp >> (8 * I));
    EXPECT_EQ(Decode(Cut, kEither, OrigSizeOf(Cut)).Status, CodecStatus::Corrupted);
  }
}

TEST(EfiDecoderTest, DamagedReferenceStreamsFailCleanly) {
  // Flip bytes all over real streams: whatever the result, no access goes
  // outside the buffers (ASan) and success means the full size was written.
  const Bytes Orig = Vector("x86elf32_300k", ".bin");
  for (const char *Ext : {".efi", ".tiano"}) {
    const Bytes Good = Vector("x86elf32_300k", Ext);
    std::mt19937 Rng(11);
    for (int Trial = 0; Trial < 40; Trial++) {
      Bytes Bad = Good;
      // Positions start after the 8-byte header, so both sizes stay valid and damage falls on the
      // coded data. InvalidParameter is therefore not among the accepted results.
      const size_t At = 8 + Rng() % (Bad.size() - 8);
      // The value XORed in lies between 1 and 255, so the chosen byte is sure to change.
      Bad[At] ^= (uint8_t)(1 + Rng() % 255);
      const Decoded D = Decode(Bad, kEither, OrigSizeOf(Bad));
      // A flipped bit can still give a well-formed stream with other contents, so Success is
      // allowed and the data is not compared.
      EXPECT_TRUE(D.Status == CodecStatus::Success || D.Status == CodecStatus::Corrupted);
    }
  }
}

}  // namespace

namespace {

// ---- Code lengths ----------------------------------------------------------

TEST(EfiCodeLengthsTest, LimitsLengthsTo16AndKeepsTheCodeComplete) {
  // Yields 1, 1, 2, 3, 5 and so on. Such weights make a Huffman tree as deep as it can get, N - 1
  // levels for N symbols, so 22 and 30 symbols would need 21 and 29 bits without a limit.
  auto Fib = [](uint32_t N) {
    std::vector<uint32_t> F(N);
    uint32_t A = 1, B = 1;
    for (auto &X : F) {
      X = A;
      const uint32_t T = A + B;
      A = B;
      B = T;
    }
    return F;
  };
  // 300 equal weights do not fit into the 256 codes of 8 bits, so some take 9: 212 codes of length
  // 8 and 88 of length 9 fill the code space exactly.
  std::vector<uint32_t> Uniform(300, 7);
  std::vector<uint32_t> Sparse(510, 0);
  // The weights 1 and 40 are joined first and then meet 1000, giving lengths 2, 2 and 1. The
  // symbols are far apart and not in order of weight.
  Sparse[3] = 1000;
  Sparse[500] = 1;
  Sparse[200] = 40;
  struct Case {
    const char *What;
    std::vector<uint32_t> Freq;
    uint32_t MaxLen;  // expected longest code
  } Cases[] = {
      {"Fibonacci weights (depth 21 unlimited)", Fib(22), 16},
      {"Fibonacci weights over 30 symbols", Fib(30), 16},
      {"uniform", Uniform, 9},
      {"sparse", Sparse, 2},
      {"two symbols", {5, 0, 9}, 1},
  };
  // One work area serves all calls and is not cleared between them, so results must not depend on
  // what an earlier case left there.
  fwcodec::CodeLengthWork Work;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<uint8_t> Lens(C.Freq.size());
    uint32_t Single = 99;
    const uint32_t Used = fwcodec::EfiCodeLengths(C.Freq.data(), (uint32_t)C.Freq.size(), Lens.data(), &Single, &Work);
    uint64_t Kraft = 0;
    uint32_t Max = 0, Present = 0;
    for (size_t I = 0; I < Lens.size(); I++) {
      // A symbol that occurs must get a code and an absent one must not, since length 0 is how
      // absence is told.
      EXPECT_EQ(Lens[I] != 0, C.Freq[I] != 0) << I;
      if (Lens[I] == 0) continue;
      Present++;
      // Adds up the code space in units of 2^-16, so length L counts 2^(16 - L). The min keeps the
      // shift from going negative on a length over 16, which the check on Max then reports.
      Kraft += 1u << (16 - std::min<uint32_t>(Lens[I], 16));
      Max = std::max<uint32_t>(Max, Lens[I]);
    }
    EXPECT_EQ(Used, Present);
    // Exactly 65536 means a complete code: the sparse case gives 32768 + 16384 + 16384. Less would
    // leave bit patterns without a symbol, more would be ambiguous.
    EXPECT_EQ(Kraft, 1u << 16);
    EXPECT_EQ(Max, C.MaxLen);
  }
  // Fewer than two symbols: single-symbol form.
  std::vector<uint32_t> One(19, 0);
  One[7] = 3;
  // Filled with 5 beforehand, so the count of zeros at the end shows that the call clears the
  // lengths itself.
  std::vector<uint8_t> Lens(19, 5);
  uint32_t Single = 0;
  EXPECT_EQ(fwcodec::EfiCodeLengths(One.data(), 19, Lens.data(), &Single, &Work), 1u);
  // The lone symbol is reported by its index and gets no code length, which fits the table form
  // that sends a count of 0 and then the symbol.
  EXPECT_EQ(Single, 7u);
  EXPECT_EQ(std::count(Lens.begin(), Lens.end(), 0), 19);
}

}  // namespace
