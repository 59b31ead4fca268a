// libFuzzer target: the EFI encoder on arbitrary data, in both packings.
// Each stream must fit the announced bound and decode back to the input, and
// the thorough stream must be no longer than the fast one.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "codec/EfiCompress.h"
#include "codec/EfiDecompress.h"

FUZZ_TARGET(efi_roundtrip) {
  using namespace fwcodec;
  if (Size > (1u << 20)) return 0;
  const uint32_t N = (uint32_t)Size;
  const std::vector<uint8_t> Input(Data, Data + Size);
  // The scratch of each packing is reused across runs, dirty.
  static std::vector<uint8_t> FastScratch(EfiCompressScratchSize(EfiPacking::Fast));
  static std::vector<uint8_t> ThoroughScratch(EfiCompressScratchSize(EfiPacking::Thorough));
  uint32_t Sizes[2] = {};
  for (const EfiPacking Packing : {EfiPacking::Fast, EfiPacking::Thorough}) {
    std::vector<uint8_t> &Scratch = Packing == EfiPacking::Fast ? FastScratch : ThoroughScratch;
    std::vector<uint8_t> Packed(EfiCompressBound(N));
    uint32_t PackedSize = (uint32_t)Packed.size();
    if (EfiCompress(Input.data(), N, Packed.data(), &PackedSize, Scratch.data(), (uint32_t)Scratch.size(),
                    Packing) != CodecStatus::Success)
      __builtin_trap();
    Sizes[Packing == EfiPacking::Fast ? 0 : 1] = PackedSize;
    std::vector<uint8_t> DecodeScratch(EfiDecodeScratchSize());
    std::vector<uint8_t> Out(N);
    if (EfiDecode(EfiVariant::Efi, Packed.data(), PackedSize, Out.data(), N, DecodeScratch.data(),
                  (uint32_t)DecodeScratch.size()) != CodecStatus::Success ||
        Out != Input)
      __builtin_trap();
  }
  if (Sizes[1] > Sizes[0]) __builtin_trap();
  return 0;
}
