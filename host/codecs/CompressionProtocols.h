// The platform's packing and unpacking protocols for the host firmware
// environment: compression type 1 (EFI format, codec/) and type 2 (LZMA,
// LzmaCodec.h), installed in any combination.
#pragma once

#include <cstdint>
#include <vector>

#include "CompressProtocols.h"
#include "codec/EfiCodec.h"
#include "codec/EfiCompress.h"
#include "host/HostFirmware.h"

namespace host::codecs {

enum CompressionProtocolSet : uint32_t {
  kStandardCompress = 1u << 0,      // STANDARD_COMPRESS_PROTOCOL, type 1
  kCustomizedCompress = 1u << 1,    // CUSTOMIZED_COMPRESS_PROTOCOL, type 2
  kStandardDecompress = 1u << 2,    // STANDARD_DECOMPRESS_PROTOCOL, type 1
  kCustomizedDecompress = 1u << 3,  // CUSTOMIZED_DECOMPRESS_PROTOCOL, type 2
  kAllCompressionProtocols = 0xF,
};

// Installs the protocols named in Which on one new handle of Fw (returned
// through Handle when it is not null). The interfaces are shared statics;
// Compress allocates its output with the boot services of the current
// HostFirmware. Every allocation of the codecs, their scratch and liblzma's
// state included, counts as one of that firmware's pool (CodecMemory.h): a
// failed one, injected or real, is answered EFI_OUT_OF_RESOURCES.
EFI_STATUS InstallCompressionProtocols(HostFirmware &Fw, uint32_t Which = kAllCompressionProtocols,
                                       EFI_HANDLE *Handle = nullptr);

// The interfaces themselves, for tests that call them directly.
PLATFORM_COMPRESS_PROTOCOL *StandardCompressProtocol();
PLATFORM_COMPRESS_PROTOCOL *CustomizedCompressProtocol();
EFI_DECOMPRESS_PROTOCOL *StandardDecompressProtocol();
EFI_DECOMPRESS_PROTOCOL *CustomizedDecompressProtocol();

// EFI status of a codec result: bad calls and headers give
// EFI_INVALID_PARAMETER, malformed bit streams EFI_VOLUME_CORRUPTED, a full
// destination EFI_BUFFER_TOO_SMALL.
EFI_STATUS ToEfiStatus(fwcodec::CodecStatus Status);

// Host conveniences over the EFI codec. An input of several segments is
// coded on all the machine's threads, into the same stream as one
// fwcodec::EfiCompress call. The type-1 packing protocol packs through it.
EFI_STATUS EfiCompressBytes(const void *Data, uint32_t Size, std::vector<uint8_t> *Out);
// Threads the type-1 packing codes segments on: 0 (the default) for every
// hardware thread, 1 for the calling thread alone. The stream is the same.
void SetPackingThreads(unsigned Threads);
// How hard the type-1 packing works: Fast (the default) or Thorough (an
// optimal parse, a little smaller and several times slower, never longer
// than the fast stream). Both decode with any EFI decoder.
void SetPacking(fwcodec::EfiPacking Packing);
fwcodec::EfiPacking CurrentPacking();
// EFI variant first, then Tiano, as the type-1 unpacking protocol does.
EFI_STATUS EfiDecompressBytes(const void *Source, uint32_t SourceSize, std::vector<uint8_t> *Out);

}  // namespace host::codecs
