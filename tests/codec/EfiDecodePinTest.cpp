// The decoder's answers over a large family of damaged streams, pinned.
//
// Each group makes a few hundred streams from a reference stream
// (truncations, announced sizes cut short, bit flips, an intact start
// followed by garbage) or from nothing (garbage headers and payloads), and
// decodes each one as EFI, as Tiano and with the variant fallback. The
// status of every call, and the output of every call that succeeds, go into
// one CRC-64 per group (liblzma's, which every test program links already);
// the CRC, the number of calls and the number of successes are pinned. A
// change of the decoder that alters the status or any output byte of one of
// these streams shows up here.
//
// When a group's pin must change on purpose, the failure message prints the
// new line of the table.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "tests/codec/CodecTestUtil.h"

namespace {

using namespace codectest;
using fwcodec::CodecStatus;

// Streams that announce more than this are checked by GetInfo only.
constexpr uint32_t kMaxDecodedOutput = 8u << 20;

struct Tally {
  uint64_t Crc = 0;
  uint32_t Calls = 0;
  uint32_t Successes = 0;

  void Feed(const void *Data, size_t Size) { Crc = lzma_crc64((const uint8_t *)Data, Size, Crc); }
  void FeedStatus(CodecStatus St) {
    const uint8_t B = (uint8_t)St;
    Feed(&B, 1);
  }

  // GetInfo, then the three ways of decoding, into exactly sized buffers.
  void Run(const Bytes &Stream) {
    uint32_t Orig = 0, ScratchSize = 0;
    const CodecStatus Info = fwcodec::EfiGetInfo(Stream.data(), (uint32_t)Stream.size(), &Orig, &ScratchSize);
    FeedStatus(Info);
    Calls++;
    if (Info != CodecStatus::Success || Orig > kMaxDecodedOutput) return;
    for (int Variant : {0, 1, -1}) {
      const Decoded D = Decode(Stream, Variant, Orig);
      FeedStatus(D.Status);
      Calls++;
      if (D.Status != CodecStatus::Success) continue;
      Successes++;
      Feed(D.Data.data(), D.Data.size());
    }
  }
};

void SetLe32(Bytes &S, size_t At, uint32_t V) {
  for (int I = 0; I < 4; I++) S[At + I] = (uint8_t)(V >> (8 * I));
}

uint32_t PayloadSize(const Bytes &S) { return (uint32_t)(S.size() - 8); }

// Payload cut to L bytes, CompSize saying so: every length in the first
// 96 bytes (the tables), then 24 lengths spread over the rest.
void Truncations(const Bytes &Base, Tally &T) {
  const uint32_t Payload = PayloadSize(Base);
  auto Cut = [&](uint32_t L) {
    Bytes S(Base.begin(), Base.begin() + 8 + L);
    SetLe32(S, 0, L);
    T.Run(S);
  };
  for (uint32_t L = 0; L < Payload && L < 96; L++) Cut(L);
  for (uint32_t I = 1; I <= 24 && Payload > 96; I++) Cut(96 + (uint32_t)((uint64_t)(Payload - 96) * I / 25));
  // The source buffer shorter than CompSize says.
  for (uint32_t L : {0u, 1u, Payload / 2, Payload - 1}) {
    if (L >= Payload) continue;
    T.Run(Bytes(Base.begin(), Base.begin() + 8 + L));
  }
}

// OrigSize cut short: decoding stops inside a block, at many points.
void ShortSizes(const Bytes &Base, Tally &T) {
  const uint32_t Orig = OrigSizeOf(Base);
  for (uint32_t K = 0; K < 24 && K < Orig; K++) {
    Bytes S = Base;
    SetLe32(S, 4, K);
    T.Run(S);
  }
  for (uint32_t I = 1; I <= 24 && Orig > 24; I++) {
    Bytes S = Base;
    SetLe32(S, 4, 24 + (uint32_t)((uint64_t)(Orig - 24) * I / 25));
    T.Run(S);
  }
  // More announced than the stream holds.
  for (uint32_t Extra : {1u, 300u}) {
    Bytes S = Base;
    SetLe32(S, 4, Orig + Extra);
    T.Run(S);
  }
}

// Single bit flips: every bit of the header and of the first 48 payload
// bytes, then 160 random bits of the first 4 KiB of payload, all with the
// output cut to 6 KiB and the payload to 8 KiB so that each call stays
// short; then 8 random bits anywhere in the whole stream.
void BitFlips(const Bytes &Base, Tally &T, uint32_t Seed) {
  const uint32_t Payload = PayloadSize(Base);
  const uint32_t Orig = OrigSizeOf(Base);
  const uint32_t ShortOrig = Orig < 6144 ? Orig : 6144;
  const uint32_t ShortPayload = Payload < 8192 ? Payload : 8192;
  auto Flip = [&](size_t Bit, bool Short) {
    Bytes S = Base;
    if (Short) {
      S.resize(8 + ShortPayload);
      SetLe32(S, 0, ShortPayload);
      SetLe32(S, 4, ShortOrig);
    }
    S[Bit / 8] ^= (uint8_t)(0x80 >> (Bit % 8));
    T.Run(S);
  };
  const size_t Head = 8 + (Payload < 48 ? Payload : 48);
  for (size_t Bit = 0; Bit < Head * 8; Bit++) Flip(Bit, true);
  std::mt19937 Rng(Seed);
  const uint32_t Near = Payload < 4096 ? Payload : 4096;
  for (int I = 0; I < 160 && Near > 0; I++) Flip(64 + (size_t)(Rng() % (Near * 8)), true);
  for (int I = 0; I < 8 && Payload > 0; I++) Flip(64 + (size_t)(Rng() % ((uint64_t)Payload * 8)), false);
}

// An intact start, then garbage: the table readers and the symbol loop
// meet arbitrary codes, some after a good part of a block.
void GarbageAfterStart(const Bytes &Base, Tally &T, uint32_t Seed) {
  const uint32_t Payload = PayloadSize(Base);
  const uint32_t Orig = OrigSizeOf(Base);
  std::mt19937 Rng(Seed);
  for (int I = 0; I < 96; I++) {
    const uint32_t Keep = I < 32 ? 8 + Rng() % 120 : 64 + Rng() % 4096;
    const uint32_t Kept = Keep < Payload ? Keep : Payload;
    Bytes S(Base.begin(), Base.begin() + 8 + Kept);
    const uint32_t Length = Kept + 1 + Rng() % 512;
    while (S.size() < 8 + Length) S.push_back((uint8_t)Rng());
    SetLe32(S, 0, PayloadSize(S));
    const uint32_t Want = 1 + Rng() % (4 * Kept + 4096);
    SetLe32(S, 4, Want < Orig ? Want : Orig);
    T.Run(S);
  }
}

// Garbage headers and payloads of every small size.
void Garbage(Tally &T) {
  std::mt19937 Rng(7);
  for (int I = 0; I < 256; I++) {
    const uint32_t Length = (uint32_t)(I < 64 ? I : Rng() % 2048);
    Bytes S(8 + Length);
    for (auto &B : S) B = (uint8_t)Rng();
    if (I % 4 != 0) SetLe32(S, 0, Length);              // mostly a CompSize that fits
    if (I % 2 == 0) SetLe32(S, 4, 1 + Rng() % 65536);  // and a size worth decoding
    T.Run(S);
  }
  // Sparse garbage: mostly zero bits, so that blocks and tables get further.
  for (int I = 0; I < 128; I++) {
    const uint32_t Length = 16 + Rng() % 512;
    Bytes S(8 + Length, 0);
    for (uint32_t J = 0; J < Length; J++)
      if (Rng() % 4 == 0) S[8 + J] = (uint8_t)(1u << (Rng() % 8));
    SetLe32(S, 0, Length);
    SetLe32(S, 4, 1 + Rng() % 4096);
    T.Run(S);
  }
}

struct Pin {
  const char *Group;
  uint32_t Calls;
  uint32_t Successes;
  uint64_t Crc;
};

// Regenerate a line by running the test: a failing group prints its own.
const Pin kPins[] = {
    {"reference", 72, 42, 0x07c39be7a2f17b79u},
    {"text_200k.efi cut", 463, 0, 0x3cca21b4fcfbb3f6u},
    {"text_200k.efi short", 200, 51, 0xd836d42164577588u},
    {"text_200k.efi flip", 2341, 16, 0xe0e210bc6cd7cf44u},
    {"text_200k.efi garbage", 384, 16, 0x2364be2caf5e9294u},
    {"x86elf32_300k.tiano cut", 463, 0, 0x3cca21b4fcfbb3f6u},
    {"x86elf32_300k.tiano short", 200, 43, 0xd5dce1087031975du},
    {"x86elf32_300k.tiano flip", 2341, 352, 0xeff2a9d76cc3645au},
    {"x86elf32_300k.tiano garbage", 384, 18, 0xb7e967e249618540u},
    {"x86elf32_300k.efi cut", 463, 0, 0x3cca21b4fcfbb3f6u},
    {"x86elf32_300k.efi short", 200, 45, 0x7323afb30481e0d4u},
    {"x86elf32_300k.efi flip", 2341, 340, 0x43d7ce70e21e7756u},
    {"x86elf32_300k.efi garbage", 384, 12, 0xafb7d0a32fbc1ceeu},
    {"mixed_1m.tiano short", 200, 77, 0xd74f7d969363f699u},
    {"mixed_1m.tiano flip", 2341, 22, 0xd9e40bde1cdbb253u},
    {"mixed_1m.tiano garbage", 384, 8, 0xa8e3816c619e6a55u},
    {"zeros_64k.efi cut", 155, 2, 0x4b5ebde01946ece4u},
    {"zeros_64k.efi short", 200, 5, 0x15bc6da56fd3a1d1u},
    {"zeros_64k.efi flip", 2193, 4, 0x2666cf832b2e8296u},
    {"zeros_64k.efi garbage", 384, 2, 0x5cbf1c34975c7951u},
    {"three_bytes.tiano cut", 27, 3, 0x3dc9aa7a3bfba111u},
    {"three_bytes.tiano short", 20, 9, 0xfd20269432effc37u},
    {"three_bytes.tiano flip", 1163, 297, 0x9e2dce25355087a4u},
    {"three_bytes.tiano garbage", 384, 285, 0x3f209d128f514a88u},
    {"one_byte.efi cut", 15, 3, 0xe95b517d8c450fc0u},
    {"one_byte.efi short", 12, 3, 0xb2879a49d9d11b5fu},
    {"one_byte.efi flip", 1061, 499, 0xad92986bff32fbf3u},
    {"one_byte.efi garbage", 384, 288, 0x533715dcd1eea4e1u},
    {"garbage", 954, 52, 0x99b2f86777b55fffu},
};

struct Group {
  std::string Name;
  std::function<void(Tally &)> Make;
};

const std::vector<Group> &Groups() {
  static const std::vector<Group> All = [] {
    std::vector<Group> G;
    G.push_back({"reference", [](Tally &T) {
                   for (const std::string &Name : VectorNames())
                     for (const char *Ext : {".efi", ".tiano"}) T.Run(Vector(Name, Ext));
                 }});
    uint32_t Seed = 100;
    for (const char *Name : {"text_200k.efi", "x86elf32_300k.tiano", "x86elf32_300k.efi", "mixed_1m.tiano",
                             "zeros_64k.efi", "three_bytes.tiano", "one_byte.efi"}) {
      const std::string File(Name);
      const std::string Stem = File.substr(0, File.find('.'));
      const std::string Ext = File.substr(File.find('.'));
      auto Base = std::make_shared<Bytes>(Vector(Stem, Ext.c_str()));
      const bool Big = Base->size() > 200000;
      if (!Big) G.push_back({File + " cut", [Base](Tally &T) { Truncations(*Base, T); }});
      G.push_back({File + " short", [Base](Tally &T) { ShortSizes(*Base, T); }});
      G.push_back({File + " flip", [Base, Seed](Tally &T) { BitFlips(*Base, T, Seed); }});
      G.push_back({File + " garbage", [Base, Seed](Tally &T) { GarbageAfterStart(*Base, T, Seed + 1); }});
      Seed += 2;
    }
    G.push_back({"garbage", [](Tally &T) { Garbage(T); }});
    return G;
  }();
  return All;
}

class EfiDecoderPinTest : public ::testing::TestWithParam<size_t> {};

TEST_P(EfiDecoderPinTest, DamagedStreamsKeepTheirPinnedResults) {
  const Group &G = Groups()[GetParam()];
  Tally T;
  G.Make(T);
  const Pin *Found = nullptr;
  for (const Pin &P : kPins)
    if (G.Name == P.Group) Found = &P;
  const bool Same = Found && Found->Calls == T.Calls && Found->Successes == T.Successes && Found->Crc == T.Crc;
  char Line[160];
  std::snprintf(Line, sizeof Line, "    {\"%s\", %" PRIu32 ", %" PRIu32 ", 0x%016" PRIx64 "u},", G.Name.c_str(),
                T.Calls, T.Successes, T.Crc);
  EXPECT_TRUE(Same) << "results changed; today's line:\n" << Line;
}

INSTANTIATE_TEST_SUITE_P(Groups, EfiDecoderPinTest, ::testing::Range<size_t>(0, Groups().size()),
                         [](const auto &Info) {
                           std::string Name = Groups()[Info.param].Name;
                           for (char &C : Name)
                             if (!std::isalnum((unsigned char)C)) C = '_';
                           return Name;
                         });

// Matches are copied in whole words where the output leaves room: the
// announced size still bounds every write, even into a larger destination,
// wherever the output ends inside a match or a run.
TEST(EfiDecoderBoundsTest, WritesNothingPastTheAnnouncedSize) {
  constexpr size_t kGuard = 32;
  for (const char *Name : {"zeros_64k", "text_200k", "x86elf32_300k"}) {
    SCOPED_TRACE(Name);
    const Bytes Orig = Vector(Name, ".bin");
    Bytes Stream = Vector(Name, ".efi");
    int Successes = 0;
    for (uint32_t Cut = 1; Cut < 4096 && Cut <= Orig.size(); Cut += Cut < 64 ? 1 : 37) {
      SetLe32(Stream, 4, Cut);
      Bytes Scratch(fwcodec::EfiDecodeScratchSize());
      Bytes Out(Cut + kGuard, 0xA5);
      // A size inside a match is refused; one between symbols decodes.
      const CodecStatus St = fwcodec::EfiDecode(fwcodec::EfiVariant::Efi, Stream.data(), (uint32_t)Stream.size(),
                                                Out.data(), (uint32_t)Out.size(), Scratch.data(),
                                                (uint32_t)Scratch.size());
      if (St == CodecStatus::Success) {
        Successes++;
        EXPECT_TRUE(std::equal(Orig.begin(), Orig.begin() + Cut, Out.begin())) << Cut;
      }
      EXPECT_EQ(std::count(Out.begin() + Cut, Out.end(), 0xA5), (long)kGuard) << Cut;
    }
    EXPECT_GT(Successes, 0);
  }
}

}  // namespace
