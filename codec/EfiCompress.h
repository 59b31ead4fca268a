// Encoder of the EFI variant of the format (8 KiB window).
//
// Works entirely in caller-provided memory: a destination of at least
// EfiCompressBound(SourceSize) bytes always suffices, and the scratch buffer
// must hold EfiCompressScratchSize() bytes.
#pragma once

#include "EfiCodec.h"

namespace fwcodec {

// Largest stream EfiCompress can produce for SourceSize input bytes, header
// included; 0 when SourceSize is too large for the format's 32-bit sizes.
uint32_t EfiCompressBound(uint32_t SourceSize);

// Scratch bytes EfiCompress needs (a constant).
uint32_t EfiCompressScratchSize();

// Compresses Source into Destination. On entry *DestinationSize is the
// destination's capacity, on success the stream's length.
// BufferTooSmall: the stream does not fit the capacity (never when it is at
// least EfiCompressBound). InvalidParameter: null pointers, scratch too small,
// input too large.
CodecStatus EfiCompress(const void *Source, uint32_t SourceSize, void *Destination, uint32_t *DestinationSize,
                        void *Scratch, uint32_t ScratchSize);

}  // namespace fwcodec
