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

// Building block of the encoder, public for its tests: lengths (at most 16)
// of a complete prefix code for NumSyms <= 510 frequencies (each below
// 2^23), minimum-redundancy unless that needs longer codes. Returns the number of symbols in use; with fewer than two
// all lengths are 0 and *Single names the symbol to send in single-symbol
// form (the used one, or 0).
struct CodeLengthWork {
  uint32_t keys[kNumC];
  uint16_t syms[kNumC];
  uint16_t counts[kNumC + 1];
};
uint32_t EfiCodeLengths(const uint32_t *Freq, uint32_t NumSyms, uint8_t *Lens, uint32_t *Single,
                        CodeLengthWork *Work);

}  // namespace fwcodec
