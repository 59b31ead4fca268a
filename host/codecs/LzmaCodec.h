// LZMA in the form firmware stores it in customized compression sections:
// a 13-byte header (the 5 property bytes: lc/lp/pb byte and 32-bit
// dictionary size, then the 64-bit little-endian uncompressed size) followed
// by the raw LZMA stream. Host only, over liblzma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "EfiTypes.h"

namespace host::codecs {

constexpr uint32_t kLzmaHeaderSize = 13;
// Default ceiling on the memory the decoder may take for its dictionary and
// state.
constexpr uint64_t kLzmaDecodeMemLimit = 256ull << 20;

// Packs Size bytes. The stream carries no end marker (the header holds the
// size); the dictionary is no larger than the input needs.
// EFI_OUT_OF_RESOURCES when an allocation fails (the output's or liblzma's;
// see CodecMemory.h).
EFI_STATUS LzmaCompress(const void *Data, size_t Size, std::vector<uint8_t> *Out);

// Validates the header against SourceSize and reports the unpacked size.
// EFI_INVALID_PARAMETER: shorter than a header, unknown or 32-bit
// overflowing size; EFI_VOLUME_CORRUPTED: invalid properties;
// EFI_OUT_OF_RESOURCES: no memory to decode the properties.
EFI_STATUS LzmaGetInfo(const void *Source, uint32_t SourceSize, uint32_t *DestinationSize);

// Unpacks into exactly the header's size (DestinationSize must be at least
// that). EFI_VOLUME_CORRUPTED for damaged or truncated data,
// EFI_OUT_OF_RESOURCES when decoding would need more than MemLimit bytes or
// an allocation fails.
EFI_STATUS LzmaDecompress(const void *Source, uint32_t SourceSize, void *Destination, uint32_t DestinationSize,
                          uint64_t MemLimit = kLzmaDecodeMemLimit);

}  // namespace host::codecs
