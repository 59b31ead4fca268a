// Internals shared by the EFI encoder's two parsers (EfiCompress.cpp and
// EfiCompressThorough.cpp): the bit writer, the block coder's scratch and the
// symbol sink that cuts parsed symbols into blocks and writes them. Not part
// of the codec's interface.
#pragma once

#include "EfiCompress.h"

namespace fwcodec {
namespace efienc {

constexpr uint32_t kWindow = kEfiWindow;
constexpr uint32_t kWindowMask = kWindow - 1;
constexpr uint32_t kNumP = 14;  // position classes 0..13 (p < 8192)
constexpr unsigned kPCountBits = 4;
// Chains link positions with equal 4-byte hashes; 3-byte matches come from
// a table holding the latest position of each 3-byte hash.
constexpr unsigned kHashBits = 15;
constexpr uint32_t kHashSize = 1u << kHashBits;
constexpr unsigned kHash3Bits = 14;
constexpr uint32_t kHash3Size = 1u << kHash3Bits;
// Stored positions are biased so that an empty slot (0) is always farther
// away than the window; the bias is a multiple of the window so that a
// stored position masked is its slot in prev.
constexpr uint32_t kHeadBias = 2 * kWindow;

// The parser fills a buffer of up to kGroupSymbols symbols, which is then
// cut into blocks at multiples of kGranule symbols where the estimated cost
// drops (see SplitGroup). Every block but the last of a segment therefore
// holds at least kGranule symbols, which the output bound relies on.
constexpr uint32_t kGranule = 1024;
constexpr uint32_t kMaxGranules = 63;
constexpr uint32_t kGroupSymbols = kGranule * kMaxGranules;
constexpr uint32_t kMaxBlockSymbols = 0xFFFF;
static_assert(kGroupSymbols <= kMaxBlockSymbols, "a block must fit the 16-bit BlockSize");
constexpr uint32_t kSplitAlphabet = kNumC + kNumP;
// Estimated table cost of a block: a fixed part and a part per symbol in use
// (in bits).
constexpr uint32_t kTableBaseBits = 100;
constexpr uint32_t kTableBitsPerSymbol = 4;

// Flat block: T single symbol 10 (length 8), C count 256, P single symbol.
constexpr uint32_t kFlatHeaderBits = 16 + 5 + 5 + 9 + kPCountBits * 2;

// Prices (1/16 bit) of the codes of one coded block and the input offset
// where the block ends: the thorough parser prices its next pass with them.
struct BlockPrices {
  uint32_t end;
  uint16_t priceC[kNumC];
  uint16_t priceP[kNumP];
};
struct BlockPriceLog {
  BlockPrices *blocks;
  uint32_t count, capacity;
  const uint8_t *base;  // the input the ends count from
  bool entropy;         // prices from the symbol counts rather than the code lengths
};

struct EncodeScratch {
  uint32_t head[kHashSize];
  uint32_t head3[kHash3Size];
  // prev[p & kWindowMask]: the (biased) position before p with the same
  // 4-byte hash, as head held it when p was inserted.
  uint32_t prev[kWindow];
  uint32_t syms[kGroupSymbols];  // C symbol | p << 9
  uint32_t granuleBytes[kMaxGranules];
  // prefix[g]: symbol counts of granules 0..g-1 (C symbols, then P classes).
  uint16_t prefix[kMaxGranules + 1][kSplitAlphabet];
  bool splitAfter[kMaxGranules + 1];
  // The symbols of the range SplitGroup is cutting (see ListSymbolsUsed).
  uint16_t splitSyms[kSplitAlphabet];
  uint32_t splitNumC, splitNum;
  uint32_t freqC[kNumC];
  uint32_t freqP[kNumP];
  uint32_t freqT[kNumT];
  uint8_t lenC[kNumC];
  uint8_t lenP[kNumP];
  uint8_t lenT[kNumT];
  uint16_t codeC[kNumC];
  uint16_t codeP[kNumP];
  uint16_t codeT[kNumT];
  // Run-length coded C lengths: T symbol and its extra bits.
  uint8_t runSym[kNumC];
  uint16_t runExtra[kNumC];
  CodeLengthWork huffman;
  // Parser's price estimates in 1/16 bit, from the last block's codes.
  uint16_t priceC[kNumC];
  uint16_t priceP[kNumP];
  uint32_t byteBits;  // average cost of an input byte, 1/16 bit
  // When set, every block coded records its end and prices here.
  BlockPriceLog *priceLog;
};

// MSB-first bit writer. With a null buffer it only counts bits.
struct BitWriter {
  uint8_t *p;
  uint8_t *end;
  uint64_t acc;
  unsigned n;  // pending bits in acc (< 32 between calls)
  bool overflow;
  uint64_t bits;  // total bits put

  // nbits <= 32, value < 2^nbits.
  __attribute__((always_inline)) void Put(uint32_t value, unsigned nbits) {
    bits += nbits;
    if (p == nullptr) return;
    acc = (acc << nbits) | value;
    n += nbits;
    if (n >= 32) {
      n -= 32;
      const uint32_t word = (uint32_t)(acc >> n);
      if (end - p >= 4) {
        p[0] = (uint8_t)(word >> 24);
        p[1] = (uint8_t)(word >> 16);
        p[2] = (uint8_t)(word >> 8);
        p[3] = (uint8_t)word;
        p += 4;
      } else {
        overflow = true;
      }
    }
  }
  void PutByte(uint8_t b) { Put(b, 8); }
  // Puts count bits of an MSB-first bit string. With room for all of them
  // and a word more, whole 32-bit words go out shifted by the pending bits.
  void Append(const uint8_t *data, uint64_t count) {
    if (p != nullptr && (uint64_t)(end - p) >= count / 8 + 8) {
      bits += count - count % 32;
      while (n >= 8) {
        n -= 8;
        *p++ = (uint8_t)(acc >> n);
      }
      acc &= (1u << n) - 1;
      // Words loaded and stored whole (big-endian), so that the stores need
      // not be ordered against the loads byte by byte.
      uint64_t carry = acc;
      uint8_t *o = p;
      for (uint64_t words = count / 32; words > 0; words--, data += 4, o += 4) {
        uint32_t word;
        __builtin_memcpy(&word, data, 4);
        carry = (carry << 32) | __builtin_bswap32(word);
        const uint32_t out = __builtin_bswap32((uint32_t)(carry >> n));
        __builtin_memcpy(o, &out, 4);
        carry &= (1u << n) - 1;
      }
      p = o;
      acc = carry;
    } else {
      for (uint64_t words = count / 32; words > 0; words--, data += 4)
        Put((uint32_t)data[0] << 24 | (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 | data[3], 32);
    }
    // The last bits stand at the top of the bytes that hold them.
    const unsigned left = (unsigned)(count % 32);
    uint32_t tail = 0;
    for (unsigned k = 0; k * 8 < left; k++) tail |= (uint32_t)data[k] << (24 - 8 * k);
    if (left != 0) Put(tail >> (32 - left), left);
  }
  // Pads with zero bits to a byte boundary and writes out what is pending.
  void Flush() {
    if (p == nullptr) return;
    if (n % 8 != 0) Put(0, 8 - n % 8);
    while (n >= 8) {
      n -= 8;
      if (p < end)
        *p++ = (uint8_t)(acc >> n);
      else
        overflow = true;
    }
  }
};

inline uint32_t BitLength(uint32_t v) { return v == 0 ? 0 : 32 - (uint32_t)__builtin_clz(v); }

// The match finder reads the input in little-endian words (the first byte
// in the lowest bits), so that a word's lowest differing byte is the first
// one that differs.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the match finder reads little-endian words");

__attribute__((always_inline)) inline uint32_t Load32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

__attribute__((always_inline)) inline uint64_t Load64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

// Length of the common prefix of a and b, at most maxLen.
__attribute__((always_inline)) inline uint32_t CommonLength(const uint8_t *a, const uint8_t *b, uint32_t maxLen) {
  uint32_t len = 0;
  while (len + 8 <= maxLen) {
    const uint64_t x = Load64(a + len) ^ Load64(b + len);
    if (x != 0) return len + ((uint32_t)__builtin_ctzll(x) >> 3);
    len += 8;
  }
  while (len < maxLen && a[len] == b[len]) len++;
  return len;
}

// Collects parsed symbols (C symbol | (distance - 1) << 9) in groups, cuts
// each group into blocks and codes them into w.
struct SymbolSink {
  EncodeScratch &s;
  const uint8_t *src;
  BitWriter &w;
  uint32_t count;       // symbols collected
  uint32_t blockStart;  // input offset of the first collected symbol

  // Splits the collected symbols into blocks and writes them.
  void FlushGroup();
  __attribute__((always_inline)) void Symbol(uint32_t sym, uint32_t bytes) {
    s.granuleBytes[count / kGranule] += bytes;
    s.syms[count++] = sym;
    if (count == kGroupSymbols) FlushGroup();
  }
  __attribute__((always_inline)) void Literal(uint32_t pos) { Symbol(src[pos], 1); }
  __attribute__((always_inline)) void Match(uint32_t len, uint32_t dist) {
    Symbol((len + (256 - kMinMatch)) | ((dist - 1) << 9), len);
  }
  void Finish() {
    if (count != 0) FlushGroup();
  }
};

// Resets the block coder's state for a new segment (prices afresh).
void StartSegment(EncodeScratch &s);

// The fast parse of segment index of the input into w; with a log, the
// prices of every block it codes go there.
void EncodeSegmentFast(EncodeScratch &s, const uint8_t *src, uint32_t sourceSize, uint32_t index, BitWriter &w,
                       BlockPriceLog *log = nullptr);

// Input offsets [*start, *end) of segment index.
inline void SegmentBounds(uint32_t sourceSize, uint32_t index, uint32_t *start, uint32_t *end) {
  *start = index * kEfiCompressSegment;
  *end = sourceSize - *start > kEfiCompressSegment ? *start + kEfiCompressSegment : sourceSize;
}

// The thorough parse: scratch bytes it needs, and the segment coder, which
// writes whichever of its parse and the fast one is shorter.
uint32_t ThoroughScratchBytes();
struct ThoroughScratch;
ThoroughScratch *ThoroughScratchIn(void *scratch, uint32_t scratchSize);
void EncodeSegmentThorough(ThoroughScratch &t, const uint8_t *src, uint32_t sourceSize, uint32_t index, BitWriter &w);

}  // namespace efienc
}  // namespace fwcodec
