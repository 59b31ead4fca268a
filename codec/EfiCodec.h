// Common definitions of the EFI / Tiano compression codec.
//
// The codec is freestanding: it uses nothing beyond <stdint.h>/<stddef.h>,
// allocates nothing and works only on buffers handed in by the caller,
// scratch memory included, so that the same code serves the host tools and
// the firmware driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fwcodec {

enum class CodecStatus : uint32_t {
  Success = 0,
  // Bad call: sizes that do not fit, a destination or scratch buffer that is
  // too small, a header that does not fit in the source buffer.
  InvalidParameter,
  // The bit stream itself is malformed.
  Corrupted,
  // Compression only: the destination buffer cannot hold the output.
  BufferTooSmall,
};

// The two variants share one bit stream and differ only in the width of the
// two position-table fields (and in the encoder's window).
enum class EfiVariant : uint8_t { Efi, Tiano };

// Stream header: UINT32 CompSize (payload bytes), UINT32 OrigSize.
constexpr uint32_t kEfiHeaderSize = 8;

// Symbol alphabets.
constexpr uint32_t kNumC = 510;        // 256 literals + match lengths 3..256
constexpr uint32_t kNumT = 19;         // code-length alphabet of the C table
constexpr uint32_t kMaxCodeLength = 16;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 256;
constexpr uint32_t kEfiWindow = 1u << 13;  // largest distance of the EFI variant

// Scratch buffers are used at this alignment; a caller's buffer holds a
// scratch structure T when it has sizeof(T) + kScratchAlign - 1 bytes.
constexpr uint32_t kScratchAlign = 8;
template <typename T>
constexpr uint32_t ScratchBytesFor() {
  return (uint32_t)(sizeof(T) + kScratchAlign - 1);
}

// The T inside the caller's scratch buffer, aligned; null when there is
// none or it is too small.
template <typename T>
T *ScratchIn(void *Scratch, uint32_t ScratchSize) {
  if (Scratch == nullptr) return nullptr;
  const uintptr_t addr = (uintptr_t)Scratch;
  const uintptr_t aligned = (addr + (kScratchAlign - 1)) & ~(uintptr_t)(kScratchAlign - 1);
  if (ScratchSize < (aligned - addr) + sizeof(T)) return nullptr;
  return (T *)aligned;
}

}  // namespace fwcodec
