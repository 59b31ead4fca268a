// Helpers shared by the codec tests: reference vectors, data generators and
// a bit writer for hand-made streams.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/EfiCompress.h"
#include "codec/EfiDecompress.h"
#include "tests/support/FirmwareTest.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// Names of the reference vectors (NAME.bin, NAME.efi, NAME.tiano).
inline const std::vector<std::string> &VectorNames() {
  static const std::vector<std::string> Names = {"empty",     "one_byte",    "three_bytes",   "zeros_255", "zeros_64k",
                                                 "random_100k", "text_200k", "x86elf32_300k", "mixed_1m"};
  return Names;
}

inline Bytes Vector(const std::string &Name, const char *Extension) {
  return fwtest::ReadVectorFile("compress/" + Name + Extension);
}

inline Bytes RandomBytes(size_t Size, uint32_t Seed) {
  std::mt19937 Rng(Seed);
  Bytes B(Size);
  for (auto &X : B) X = static_cast<uint8_t>(Rng());
  return B;
}

// Results of the codec on host vectors.
struct Decoded {
  fwcodec::CodecStatus Status;
  Bytes Data;
};

// Decodes with an exactly sized destination and scratch, so that ASan sees
// any access past either.
inline Decoded Decode(const Bytes &Stream, int Variant /* 0 EFI, 1 Tiano, -1 either */, uint32_t OrigSize) {
  Bytes Scratch(fwcodec::EfiDecodeScratchSize());
  Bytes Out(OrigSize);
  const fwcodec::CodecStatus St =
      Variant < 0 ? fwcodec::EfiDecompress(Stream.data(), (uint32_t)Stream.size(), Out.data(), OrigSize, Scratch.data(),
                                           (uint32_t)Scratch.size())
                  : fwcodec::EfiDecode(Variant == 0 ? fwcodec::EfiVariant::Efi : fwcodec::EfiVariant::Tiano,
                                       Stream.data(), (uint32_t)Stream.size(), Out.data(), OrigSize, Scratch.data(),
                                       (uint32_t)Scratch.size());
  return {St, Out};
}

inline uint32_t OrigSizeOf(const Bytes &Stream) {
  return Stream.size() < 8 ? 0 : (uint32_t)Stream[4] | (uint32_t)Stream[5] << 8 | (uint32_t)Stream[6] << 16 | (uint32_t)Stream[7] << 24;
}

inline Bytes Compress(const Bytes &Data, fwcodec::EfiPacking Packing = fwcodec::EfiPacking::Fast) {
  Bytes Scratch(fwcodec::EfiCompressScratchSize(Packing));
  Bytes Out(fwcodec::EfiCompressBound((uint32_t)Data.size()));
  uint32_t Size = (uint32_t)Out.size();
  const fwcodec::CodecStatus St = fwcodec::EfiCompress(Data.data(), (uint32_t)Data.size(), Out.data(), &Size,
                                                       Scratch.data(), (uint32_t)Scratch.size(), Packing);
  if (St != fwcodec::CodecStatus::Success) return {};
  Out.resize(Size);
  return Out;
}

// Codes every segment of Data on its own, in reverse order and with one
// scratch buffer left dirty by the segment before, and joins them.
inline Bytes CompressBySegments(const Bytes &Data, fwcodec::EfiPacking Packing = fwcodec::EfiPacking::Fast) {
  const uint32_t Size = (uint32_t)Data.size();
  const uint32_t Count = fwcodec::EfiCompressSegmentCount(Size);
  Bytes Scratch(fwcodec::EfiCompressScratchSize(Packing), 0xA5);
  std::vector<Bytes> Codes(Count);
  std::vector<fwcodec::EfiSegmentCode> Segments(Count);
  for (uint32_t I = Count; I-- > 0;) {
    Codes[I].resize(fwcodec::EfiCompressBound(fwcodec::kEfiCompressSegment));
    uint32_t CodeSize = (uint32_t)Codes[I].size();
    uint64_t Bits = 0;
    if (fwcodec::EfiCompressSegment(Data.data(), Size, I, Codes[I].data(), &CodeSize, &Bits, Scratch.data(),
                                    (uint32_t)Scratch.size(), Packing) != fwcodec::CodecStatus::Success ||
        CodeSize != (Bits + 7) / 8)
      return {};
    Segments[I] = {Codes[I].data(), Bits};
  }
  Bytes Out(fwcodec::EfiCompressBound(Size));
  uint32_t OutSize = (uint32_t)Out.size();
  if (fwcodec::EfiCompressJoin(Segments.data(), Count, Size, Out.data(), &OutSize) != fwcodec::CodecStatus::Success)
    return {};
  Out.resize(OutSize);
  return Out;
}

// MSB-first bit string builder for hand-made payloads.
class Bits {
 public:
  Bits &Put(uint32_t Value, unsigned Count) {
    for (unsigned I = Count; I-- > 0;) Bits_.push_back(I < 32 ? (Value >> I) & 1 : 0);
    return *this;
  }
  // A T/P code length as the tables send it.
  Bits &Length(uint32_t Len) {
    if (Len < 7) return Put(Len, 3);
    Put(7, 3);
    for (uint32_t I = 7; I < Len; I++) Put(1, 1);
    return Put(0, 1);
  }
  // The three tables in single-symbol form (EFI P fields of PBits bits).
  Bits &SingleTables(uint32_t CSymbol, uint32_t PSymbol = 0, unsigned PBits = 4) {
    return Put(0, 5).Put(0, 5).Put(0, 9).Put(CSymbol, 9).Put(0, PBits).Put(PSymbol, PBits);
  }
  // T code with symbol 2 = "0" and symbol 3 = "1" (zero run of 20+ / length 1).
  Bits &TwoSymbolT() { return Put(4, 5).Length(0).Length(0).Length(1).Put(0, 2).Length(1); }
  size_t Size() const { return Bits_.size(); }

  // Header + payload, zero padded to a byte, CompSize = payload bytes.
  Bytes Stream(uint32_t OrigSize, size_t ExtraZeroBytes = 1) const {
    Bytes Payload((Bits_.size() + 7) / 8 + ExtraZeroBytes, 0);
    for (size_t I = 0; I < Bits_.size(); I++)
      if (Bits_[I]) Payload[I / 8] |= (uint8_t)(0x80 >> (I % 8));
    Bytes S(8);
    const uint32_t Comp = (uint32_t)Payload.size();
    for (int I = 0; I < 4; I++) {
      S[I] = (uint8_t)(Comp >> (8 * I));
      S[4 + I] = (uint8_t)(OrigSize >> (8 * I));
    }
    S.insert(S.end(), Payload.begin(), Payload.end());
    return S;
  }

 private:
  std::vector<uint8_t> Bits_;
};

}  // namespace codectest
