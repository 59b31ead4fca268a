#include "host/codecs/LzmaCodec.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>

#include "host/codecs/CodecMemory.h"

namespace host::codecs {
namespace {

// The smallest dictionary liblzma's encoder accepts, and a power of two, so doubling it gives
// powers of two.
constexpr uint32_t kMinDictionary = 4096;
constexpr uint32_t kEncoderPreset = 6;

uint64_t ReadLe64(const uint8_t *P) {
  uint64_t V = 0;
  for (int I = 7; I >= 0; I--) V = (V << 8) | P[I];
  return V;
}

// Smallest dictionary that holds Size bytes of history, within the
// preset's.
uint32_t DictionaryFor(uint64_t Size, uint32_t Preset) {
  uint32_t Dict = kMinDictionary;
  while (Dict < Size && Dict < Preset) Dict <<= 1;
  // Doubling can step past a preset that is not a power of two, hence the cut. Size 10000 goes
  // 4096, 8192, 16384; a preset of 8 MiB returns 16384, one of 12288 returns 12288.
  return Dict < Preset ? Dict : Preset;
}

struct Header {
  lzma_options_lzma Options;
  uint64_t Size;
};

EFI_STATUS ParseHeader(const void *Source, uint32_t SourceSize, Header *H) {
  if (Source == nullptr || SourceSize < kLzmaHeaderSize) return EFI_INVALID_PARAMETER;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Source);
  H->Size = ReadLe64(Bytes + 5);
  // The protocols work with 32-bit sizes; an unknown size (all ones) needs
  // an end marker and cannot be announced by GetInfo either.
  if (H->Size > UINT32_MAX) return EFI_INVALID_PARAMETER;
  // The property bytes are those of plain LZMA1. Decoding them allocates
  // the options: running out of memory is no corruption.
  lzma_filter Filter{LZMA_FILTER_LZMA1, nullptr};
  const lzma_ret Ret = lzma_properties_decode(&Filter, CodecLzmaAllocator(), Bytes, 5);
  if (Ret == LZMA_MEM_ERROR) return EFI_OUT_OF_RESOURCES;
  if (Ret != LZMA_OK) return EFI_VOLUME_CORRUPTED;
  std::memcpy(&H->Options, Filter.options, sizeof H->Options);
  std::free(Filter.options);  // the allocator's blocks are malloc's
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LzmaCompress(const void *Data, size_t Size, std::vector<uint8_t> *Out) {
  if (Out == nullptr || (Data == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  lzma_options_lzma Options;
  if (lzma_lzma_preset(&Options, kEncoderPreset)) return EFI_UNSUPPORTED;
  Options.dict_size = DictionaryFor(Size, Options.dict_size);
  // No end marker: the header carries the size.
  Options.ext_flags = 0;
  Options.ext_size_low = 0;
  Options.ext_size_high = 0;
  lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};

  // Every allocation answers through the status: the output grows through
  // CodecResize, liblzma's state comes from CodecLzmaAllocator.
  Out->clear();
  if (!CodecResize(Out, kLzmaHeaderSize)) return EFI_OUT_OF_RESOURCES;
  // The property bytes are those of plain LZMA1.
  const lzma_filter Props = {LZMA_FILTER_LZMA1, &Options};
  uint32_t PropsSize = 0;
  if (lzma_properties_size(&PropsSize, &Props) != LZMA_OK || PropsSize != 5 ||
      lzma_properties_encode(&Props, Out->data()) != LZMA_OK)
    return EFI_UNSUPPORTED;
  for (int I = 0; I < 8; I++) (*Out)[5 + I] = static_cast<uint8_t>(static_cast<uint64_t>(Size) >> (8 * I));

  lzma_stream Strm = LZMA_STREAM_INIT;
  Strm.allocator = CodecLzmaAllocator();
  lzma_ret Ret = lzma_raw_encoder(&Strm, Filters);
  if (Ret != LZMA_OK) {
    lzma_end(&Strm);
    Out->clear();
    return Ret == LZMA_MEM_ERROR ? EFI_OUT_OF_RESOURCES : EFI_UNSUPPORTED;
  }
  if (!CodecResize(Out, kLzmaHeaderSize + Size + Size / 16 + 4096)) {
    lzma_end(&Strm);
    Out->clear();
    return EFI_OUT_OF_RESOURCES;
  }
  Strm.next_in = static_cast<const uint8_t *>(Data);
  Strm.avail_in = Size;
  Strm.next_out = Out->data() + kLzmaHeaderSize;
  Strm.avail_out = Out->size() - kLzmaHeaderSize;
  for (;;) {
    Ret = lzma_code(&Strm, LZMA_FINISH);
    if (Ret == LZMA_STREAM_END) break;
    if (Ret != LZMA_OK) {
      lzma_end(&Strm);
      Out->clear();
      return Ret == LZMA_MEM_ERROR ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
    }
    if (Strm.avail_out == 0) {
      const size_t Used = Out->size();
      if (!CodecResize(Out, Used * 2)) {
        lzma_end(&Strm);
        Out->clear();
        return EFI_OUT_OF_RESOURCES;
      }
      Strm.next_out = Out->data() + Used;
      Strm.avail_out = Out->size() - Used;
    }
  }
  Out->resize(kLzmaHeaderSize + Strm.total_out);
  lzma_end(&Strm);
  return EFI_SUCCESS;
}

// Reads the header alone, so success says nothing about the stream behind it. DestinationSize is
// left untouched on failure.
EFI_STATUS LzmaGetInfo(const void *Source, uint32_t SourceSize, uint32_t *DestinationSize) {
  if (DestinationSize == nullptr) return EFI_INVALID_PARAMETER;
  Header H;
  const EFI_STATUS Status = ParseHeader(Source, SourceSize, &H);
  if (EFI_ERROR(Status)) return Status;
  *DestinationSize = static_cast<uint32_t>(H.Size);
  return EFI_SUCCESS;
}

EFI_STATUS LzmaDecompress(const void *Source, uint32_t SourceSize, void *Destination, uint32_t DestinationSize,
                          uint64_t MemLimit) {
  Header H;
  const EFI_STATUS Status = ParseHeader(Source, SourceSize, &H);
  if (EFI_ERROR(Status)) return Status;
  if (H.Size == 0) return EFI_SUCCESS;
  if (Destination == nullptr || DestinationSize < H.Size) return EFI_INVALID_PARAMETER;

  // A valid stream never reaches back beyond the bytes it produced, so a
  // dictionary of the output's size is enough whatever the header asks for.
  H.Options.dict_size =
      DictionaryFor(H.Size, H.Options.dict_size > kMinDictionary ? H.Options.dict_size : kMinDictionary);
  lzma_set_ext_size(H.Options, H.Size);
  H.Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1EXT, &H.Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t Needed = lzma_raw_decoder_memusage(Filters);
  if (Needed == UINT64_MAX) return EFI_VOLUME_CORRUPTED;
  if (Needed > MemLimit) return EFI_OUT_OF_RESOURCES;

  lzma_stream Strm = LZMA_STREAM_INIT;
  Strm.allocator = CodecLzmaAllocator();
  lzma_ret Ret = lzma_raw_decoder(&Strm, Filters);
  if (Ret != LZMA_OK) {
    lzma_end(&Strm);
    return Ret == LZMA_MEM_ERROR ? EFI_OUT_OF_RESOURCES : EFI_VOLUME_CORRUPTED;
  }
  Strm.next_in = static_cast<const uint8_t *>(Source) + kLzmaHeaderSize;
  Strm.avail_in = SourceSize - kLzmaHeaderSize;
  Strm.next_out = static_cast<uint8_t *>(Destination);
  Strm.avail_out = static_cast<size_t>(H.Size);
  do {
    Ret = lzma_code(&Strm, LZMA_FINISH);
  } while (Ret == LZMA_OK);
  const uint64_t Produced = Strm.total_out;
  lzma_end(&Strm);
  if (Ret == LZMA_MEM_ERROR) return EFI_OUT_OF_RESOURCES;
  if (Ret != LZMA_STREAM_END || Produced != H.Size) return EFI_VOLUME_CORRUPTED;
  return EFI_SUCCESS;
}

}  // namespace host::codecs
