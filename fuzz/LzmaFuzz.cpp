// libFuzzer target: the firmware-LZMA wrapper on arbitrary streams, with a
// small memory limit.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "host/codecs/LzmaCodec.h"

FUZZ_TARGET(lzma) {
  using namespace host::codecs;
  if (Size > 0xFFFFFFFFu) return 0;
  uint32_t Orig = 0;
  std::vector<uint8_t> Source(Data, Data + Size);
  if (EFI_ERROR(LzmaGetInfo(Source.data(), (uint32_t)Size, &Orig)) || Orig > (4u << 20)) return 0;
  std::vector<uint8_t> Out(Orig);
  const EFI_STATUS St = LzmaDecompress(Source.data(), (uint32_t)Size, Out.data(), Orig, 16u << 20);
  if (St != EFI_SUCCESS && St != EFI_VOLUME_CORRUPTED && St != EFI_OUT_OF_RESOURCES) __builtin_trap();
  return 0;
}
