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

// How hard the encoder works on the parse. Both write the same format, in the
// same independent segments (so either can be coded on threads and joined).
//   Fast: a lazy parse priced with the previous block's codes.
//   Thorough: an optimal parse of each segment under the codes of the blocks
//   it is cut into, refined over a few passes; several times slower, and
//   each segment is the shorter of this parse and the fast one, so that its
//   stream is never longer than the fast stream of the same input.
enum class EfiPacking : uint8_t { Fast, Thorough };

// Scratch bytes EfiCompress and EfiCompressSegment need for a packing (a
// constant per packing: about 550 KiB fast, 11 MiB thorough).
uint32_t EfiCompressScratchSize(EfiPacking Packing = EfiPacking::Fast);

// The encoder codes its input in segments of this many bytes (the last one
// shorter), each parsed as if the input ended there, with the window before
// it as history. A segment's code depends on nothing else, so segments can
// be coded apart, in any order or at once, and joined into the very stream
// EfiCompress writes.
constexpr uint32_t kEfiCompressSegment = 256 * 1024;

// Number of segments of SourceSize input bytes (0 for an empty input).
uint32_t EfiCompressSegmentCount(uint32_t SourceSize);

// Compresses Source into Destination. On entry *DestinationSize is the
// destination's capacity, on success the stream's length.
// BufferTooSmall: the stream does not fit the capacity (never when it is at
// least EfiCompressBound). InvalidParameter: null pointers, scratch too small
// for the packing, input too large.
CodecStatus EfiCompress(const void *Source, uint32_t SourceSize, void *Destination, uint32_t *DestinationSize,
                        void *Scratch, uint32_t ScratchSize, EfiPacking Packing = EfiPacking::Fast);

// Codes segment Index of Source (all SourceSize bytes, for the history
// before the segment) as a bit string, first bit in the top bit of the first
// byte, into Destination: *DestinationSize is its capacity on entry, the
// bytes used on success (the last one padded with zero bits); *Bits is the
// string's exact length. EfiCompressBound(kEfiCompressSegment) bytes always
// suffice. InvalidParameter: null pointers, an index past the last segment,
// scratch too small, input too large; BufferTooSmall: the bits do not fit.
CodecStatus EfiCompressSegment(const void *Source, uint32_t SourceSize, uint32_t Index, void *Destination,
                               uint32_t *DestinationSize, uint64_t *Bits, void *Scratch, uint32_t ScratchSize,
                               EfiPacking Packing = EfiPacking::Fast);

// One coded segment: its bytes and exact length in bits.
struct EfiSegmentCode {
  const uint8_t *Data;
  uint64_t Bits;
};

// Joins the codes of all EfiCompressSegmentCount(SourceSize) segments, in
// order, into the stream EfiCompress writes for that input (header
// included), whichever packing coded them. *DestinationSize as for EfiCompress. InvalidParameter: null
// pointers or a segment count that does not fit SourceSize.
CodecStatus EfiCompressJoin(const EfiSegmentCode *Segments, uint32_t SegmentCount, uint32_t SourceSize,
                            void *Destination, uint32_t *DestinationSize);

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
