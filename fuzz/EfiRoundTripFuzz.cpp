// libFuzzer target: the EFI encoder on arbitrary data. Its output must fit
// the announced bound and decode back to the input.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "codec/EfiCompress.h"
#include "codec/EfiDecompress.h"

FUZZ_TARGET(efi_roundtrip) {
  using namespace fwcodec;
  if (Size > (1u << 20)) return 0;
  const uint32_t N = (uint32_t)Size;
  std::vector<uint8_t> Input(Data, Data + Size);
  std::vector<uint8_t> Scratch(EfiCompressScratchSize());
  std::vector<uint8_t> Packed(EfiCompressBound(N));
  uint32_t PackedSize = (uint32_t)Packed.size();
  if (EfiCompress(Input.data(), N, Packed.data(), &PackedSize, Scratch.data(), (uint32_t)Scratch.size()) !=
      CodecStatus::Success)
    __builtin_trap();
  Packed.resize(PackedSize);
  std::vector<uint8_t> DecodeScratch(EfiDecodeScratchSize());
  std::vector<uint8_t> Out(N);
  if (EfiDecode(EfiVariant::Efi, Packed.data(), PackedSize, Out.data(), N, DecodeScratch.data(),
                (uint32_t)DecodeScratch.size()) != CodecStatus::Success ||
      Out != Input)
    __builtin_trap();
  return 0;
}
