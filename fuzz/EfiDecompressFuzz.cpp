// libFuzzer target: the EFI / Tiano decoder on arbitrary streams.
//
// Every input is decoded with each variant and with the EFI-then-Tiano
// fallback into an exactly sized destination and scratch buffer, so that
// AddressSanitizer sees any access outside them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "codec/EfiDecompress.h"

namespace {
// Outputs larger than this are validated by GetInfo but not decoded, to
// keep each run short.
constexpr uint32_t kMaxOutput = 4u << 20;
}  // namespace

FUZZ_TARGET(efi_decompress) {
  using namespace fwcodec;
  if (Size > 0xFFFFFFFFu) return 0;
  uint32_t Orig = 0, ScratchSize = 0;
  if (EfiGetInfo(Data, (uint32_t)Size, &Orig, &ScratchSize) != CodecStatus::Success || Orig > kMaxOutput) return 0;
  // A private copy of exactly Size bytes: reads past it are caught.
  std::vector<uint8_t> Source(Data, Data + Size);
  std::vector<uint8_t> Scratch(ScratchSize);
  std::vector<uint8_t> Out(Orig);
  for (int Mode = 0; Mode < 3; Mode++) {
    CodecStatus St;
    if (Mode == 2)
      St = EfiDecompress(Source.data(), (uint32_t)Size, Out.data(), Orig, Scratch.data(), ScratchSize);
    else
      St = EfiDecode(Mode == 0 ? EfiVariant::Efi : EfiVariant::Tiano, Source.data(), (uint32_t)Size, Out.data(),
                     Orig, Scratch.data(), ScratchSize);
    if (St != CodecStatus::Success && St != CodecStatus::Corrupted) __builtin_trap();
  }
  return 0;
}
