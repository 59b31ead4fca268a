// Decoder of EFI / Tiano compressed streams.
//
// Every malformed stream is rejected with CodecStatus::Corrupted; the decoder
// never reads outside [Source, Source + SourceSize) or writes outside
// [Destination, Destination + OrigSize).
#pragma once

#include "EfiCodec.h"

namespace fwcodec {

// Validates the 8-byte header against SourceSize and reports the size of the
// decoded data and of the scratch buffer the decoder needs. A header whose
// OrigSize could not possibly be produced from CompSize payload bytes is
// rejected here, before a caller allocates a destination on its word.
CodecStatus EfiGetInfo(const void *Source, uint32_t SourceSize, uint32_t *DestinationSize,
                       uint32_t *ScratchSize);

// Scratch bytes EfiDecode / EfiDecompress need (a constant).
uint32_t EfiDecodeScratchSize();

// Decodes one variant. DestinationSize must be at least OrigSize; exactly
// OrigSize bytes are written.
CodecStatus EfiDecode(EfiVariant Variant, const void *Source, uint32_t SourceSize, void *Destination,
                      uint32_t DestinationSize, void *Scratch, uint32_t ScratchSize);

// Decodes a stream of unknown variant: reads it as the EFI variant first and,
// when that reading is malformed, as the Tiano variant.
CodecStatus EfiDecompress(const void *Source, uint32_t SourceSize, void *Destination,
                          uint32_t DestinationSize, void *Scratch, uint32_t ScratchSize);

}  // namespace fwcodec
