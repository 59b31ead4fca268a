// Decoder of EFI / Tiano compressed streams.
//
// Layout of the payload (MSB-first bit string): blocks of
//   BlockSize:16, T table (code lengths of the C table's length alphabet),
//   C table (literals and match lengths), P table (position classes),
//   BlockSize symbols.
// All tables are canonical prefix codes of at most 16 bits. Decoding uses a
// direct lookup table for short codes and a canonical walk for the rest.
//
// Hardening: every count, length, run and symbol read from the stream is
// range-checked before it is used, every non-trivial table must be a complete
// prefix code, every match must lie inside the output written so far and end
// inside the announced size, and a stream that needs more bits than its
// payload holds is rejected.
#include "EfiDecompress.h"

namespace fwcodec {
namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
typedef uint64_t BitWord;
#else
typedef uint32_t BitWord;
#endif
constexpr unsigned kWordBits = sizeof(BitWord) * 8;

constexpr unsigned kCFastBits = 12;
constexpr unsigned kPtFastBits = 8;
constexpr uint32_t kNumPEfi = 15;    // what a 4-bit count can describe
constexpr uint32_t kNumPTiano = 31;  // what a 5-bit count can describe
constexpr uint32_t kNumPMax = 31;
// A single-symbol P table may name any symbol below this.
constexpr uint32_t kPSingleLimit = 31;

// Lookup entry: code length in bits 0..5, symbol in bits 6..15. The length
// sits at the bottom so that it is the shift count of the bit word as it is
// loaded (shifts use only the low bits of their count), which keeps the
// dependency from one code to the next short. Length 0 means "single-symbol
// table, consume nothing"; kLongEntry means the code is longer than the
// direct table and needs the canonical walk.
constexpr uint16_t kLongEntry = 0xFFFF;
constexpr unsigned kEntrySymShift = 6;
constexpr uint32_t kEntryLenMask = (1u << kEntrySymShift) - 1;

struct CanonicalMeta {
  uint32_t limit[kMaxCodeLength + 1];  // 16-bit left-aligned end of the codes of length <= L
  uint32_t first[kMaxCodeLength + 1];  // first code of length L
  uint16_t base[kMaxCodeLength + 1];   // index in `sorted` of the first symbol of length L
};

template <uint32_t NumSyms, unsigned FastBits>
struct Table {
  uint16_t fast[1u << FastBits];
  CanonicalMeta meta;
  uint16_t sorted[NumSyms];
};

struct DecodeScratch {
  Table<kNumC, kCFastBits> c;
  Table<kNumT, kPtFastBits> t;
  Table<kNumPMax, kPtFastBits> p;
  uint8_t lens[kNumC];
};

// Fills the lookup structures of a prefix code from its code lengths
// (each 0..16). Returns false unless the lengths form a complete code.
bool BuildTable(const uint8_t *lens, uint32_t numSyms, unsigned fastBits, uint16_t *fast,
                CanonicalMeta *meta, uint16_t *sorted) {
  // Four histograms, so that runs of equal lengths do not wait on each other.
  uint16_t counts[4][kMaxCodeLength + 1];
  for (unsigned h = 0; h < 4; h++)
    for (unsigned len = 0; len <= kMaxCodeLength; len++) counts[h][len] = 0;
  uint32_t s = 0;
  for (; s + 4 <= numSyms; s += 4) {
    counts[0][lens[s]]++;
    counts[1][lens[s + 1]]++;
    counts[2][lens[s + 2]]++;
    counts[3][lens[s + 3]]++;
  }
  for (; s < numSyms; s++) counts[0][lens[s]]++;
  uint16_t count[kMaxCodeLength + 1];
  for (unsigned len = 0; len <= kMaxCodeLength; len++)
    count[len] = (uint16_t)(counts[0][len] + counts[1][len] + counts[2][len] + counts[3][len]);
  uint32_t kraft = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; len++) kraft += (uint32_t)count[len] << (kMaxCodeLength - len);
  if (kraft != (1u << kMaxCodeLength)) return false;

  uint16_t next[kMaxCodeLength + 1];
  uint16_t index = 0;
  uint32_t code = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; len++) {
    meta->base[len] = index;
    next[len] = index;
    index = (uint16_t)(index + count[len]);
    meta->first[len] = code;
    code += count[len];
    meta->limit[len] = code << (kMaxCodeLength - len);
    code <<= 1;
  }
  for (uint32_t sym = 0; sym < numSyms; sym++)
    if (lens[sym] != 0) sorted[next[lens[sym]]++] = (uint16_t)sym;

  // Canonical codes ascend with their length, so the codes of up to
  // fastBits bits fill the direct table from its start, in order, and the
  // rest of it belongs to longer codes.
  const uint32_t fastSize = 1u << fastBits;
  uint32_t at = 0;
  for (unsigned len = 1; len <= fastBits; len++) {
    const uint32_t span = 1u << (fastBits - len);
    for (uint32_t i = 0; i < count[len]; i++) {
      const uint16_t sym = sorted[meta->base[len] + i];
      const uint16_t entry = (uint16_t)((sym << kEntrySymShift) | len);
      if (span >= 4) {
        const uint64_t four = entry * 0x0001000100010001ull;
        for (uint32_t j = 0; j < span; j += 4) __builtin_memcpy(fast + at + j, &four, 8);
      } else {
        for (uint32_t j = 0; j < span; j++) fast[at + j] = entry;
      }
      at += span;
    }
  }
  for (; at < fastSize; at++) fast[at] = kLongEntry;
  return true;
}

void BuildSingle(uint16_t sym, unsigned fastBits, uint16_t *fast) {
  const uint32_t fastSize = 1u << fastBits;
  for (uint32_t i = 0; i < fastSize; i++) fast[i] = (uint16_t)(sym << kEntrySymShift);
}

// MSB-first bit reader. Past the end of the payload it supplies zero bytes
// and counts them, so that a stream that consumed any of them can be
// rejected as truncated.
struct BitReader {
  const uint8_t *p;
  const uint8_t *end;
  BitWord buf;      // unread bits, left-aligned
  unsigned avail;   // number of valid bits in buf
  uint32_t zeroFill;  // zero bytes appended past the end

  // Afterwards more than kWordBits - 8 bits are available.
  __attribute__((always_inline)) void Refill() {
    if (avail > kWordBits - 8) return;
    if (end - p >= (ptrdiff_t)sizeof(BitWord)) {
      // One big-endian word; only its bytes that fit whole are counted. The
      // bits past `avail` may already hold these same bytes from an earlier
      // load; OR-ing them in again changes nothing.
      BitWord v = 0;
      for (unsigned i = 0; i < sizeof(BitWord); i++) v = (v << 8) | p[i];
      const unsigned bytes = (kWordBits - avail) >> 3;
      buf |= v >> avail;
      p += bytes;
      avail += bytes * 8;
      return;
    }
    while (avail <= kWordBits - 8) {
      BitWord byte = 0;
      if (p < end)
        byte = *p++;
      else
        zeroFill++;
      buf |= byte << (kWordBits - 8 - avail);
      avail += 8;
    }
  }
  // 1 <= n <= 16, n <= avail.
  __attribute__((always_inline)) uint32_t Peek(unsigned n) const { return (uint32_t)(buf >> (kWordBits - n)); }
  // 0 <= n <= avail.
  __attribute__((always_inline)) void Skip(unsigned n) {
    buf <<= n;
    avail -= n;
  }
  // 1 <= n <= 16, n <= avail.
  __attribute__((always_inline)) uint32_t Get(unsigned n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  uint32_t RefillGet(unsigned n) {
    Refill();
    return Get(n);
  }
  // True once bits past the payload have been consumed.
  bool Overrun() const { return zeroFill > (avail >> 3); }
  // True when every payload bit not consumed yet is zero (the padding a
  // conforming encoder writes).
  bool RestIsZero() const {
    if (avail != 0 && (buf >> (kWordBits - avail)) != 0) return false;
    for (const uint8_t *q = p; q < end; q++)
      if (*q != 0) return false;
    return true;
  }
};

__attribute__((always_inline)) inline void Copy8(uint8_t *to, const uint8_t *from) {
  uint64_t chunk;
  __builtin_memcpy(&chunk, from, 8);
  __builtin_memcpy(to, &chunk, 8);
}

// Copies a match of len (3..256) bytes from dist (1..pos) bytes back; room
// is the number of output bytes behind the match. With room for it, the copy
// goes in whole 8-byte words and may write up to 7 bytes past the match's
// end: those bytes lie inside the output, and the symbols that follow write
// them again before the decoding can succeed.
__attribute__((always_inline)) inline void CopyMatch(uint8_t *o, uint32_t dist, uint32_t len, uint32_t room) {
  const uint8_t *from = o - dist;
  if (room >= 7) {
    uint32_t i = 0;
    if (dist >= 8) {
      // A word never overlaps the bytes it is copied from.
      do {
        Copy8(o + i, from + i);
        i += 8;
      } while (i < len);
      return;
    }
    // A short distance repeats its dist bytes: one word of that pattern,
    // stored every `step` bytes, the largest multiple of dist up to 8.
    static constexpr uint8_t kStep[8] = {0, 8, 8, 6, 8, 5, 6, 7};
    uint8_t pattern[8];
    for (uint32_t j = 0; j < 8; j++) pattern[j] = j < dist ? from[j] : pattern[j - dist];
    uint64_t word;
    __builtin_memcpy(&word, pattern, 8);
    const uint32_t step = kStep[dist];
    do {
      __builtin_memcpy(o + i, &word, 8);
      i += step;
    } while (i < len);
    return;
  }
  // At the end of the output: nothing past the match may be written.
  uint32_t i = 0;
  if (dist >= 8)
    for (; i + 8 <= len; i += 8) Copy8(o + i, from + i);
  for (; i < len; i++) o[i] = from[i];
}

// The canonical walk for a code longer than the direct table. Needs at
// least 16 available bits.
inline uint32_t DecodeLong(BitReader &br, unsigned fastBits, const CanonicalMeta &meta, const uint16_t *sorted) {
  const uint32_t v = br.Peek(kMaxCodeLength);
  for (unsigned len = fastBits + 1;; len++) {
    // The code is complete, so limit[16] == 0x10000 ends the walk.
    if (v < meta.limit[len]) {
      br.Skip(len);
      return sorted[meta.base[len] + (v >> (kMaxCodeLength - len)) - meta.first[len]];
    }
  }
}

// Needs at least 16 available bits.
__attribute__((always_inline)) inline uint32_t DecodeSymbol(BitReader &br, const uint16_t *fast, unsigned fastBits,
                                                            const CanonicalMeta &meta, const uint16_t *sorted) {
  const uint16_t entry = fast[br.Peek(fastBits)];
  if (entry != kLongEntry) {
    br.Skip(entry & kEntryLenMask);
    return entry >> kEntrySymShift;
  }
  return DecodeLong(br, fastBits, meta, sorted);
}

// Reads a T or P table: a count, then 3-bit lengths with a unary extension
// for 7..16, and for the T table a 2-bit zero skip after the third length.
template <uint32_t NumSyms>
bool ReadPtTable(BitReader &br, unsigned countBits, uint32_t capacity, uint32_t singleLimit, bool skipField,
                 uint8_t *lens, Table<NumSyms, kPtFastBits> &table) {
  const uint32_t n = br.RefillGet(countBits);
  if (n == 0) {
    const uint32_t sym = br.Get(countBits);
    if (sym >= singleLimit) return false;
    BuildSingle((uint16_t)sym, kPtFastBits, table.fast);
    return true;
  }
  if (n > capacity) return false;
  for (uint32_t i = 0; i < capacity; i++) lens[i] = 0;
  uint32_t i = 0;
  while (i < n) {
    br.Refill();
    uint32_t len = br.Get(3);
    if (len == 7) {
      while (br.Get(1) != 0) {
        if (++len > kMaxCodeLength) return false;
      }
    }
    lens[i++] = (uint8_t)len;
    if (skipField && i == 3) i += br.Get(2);  // the skipped lengths stay 0
  }
  return BuildTable(lens, capacity, kPtFastBits, table.fast, &table.meta, table.sorted);
}

bool ReadCTable(BitReader &br, DecodeScratch &s) {
  const uint32_t n = br.RefillGet(9);
  if (n == 0) {
    const uint32_t sym = br.Get(9);
    if (sym >= kNumC) return false;
    BuildSingle((uint16_t)sym, kCFastBits, s.c.fast);
    return true;
  }
  if (n > kNumC) return false;
  uint8_t *lens = s.lens;
  uint32_t i = 0;
  while (i < n) {
    br.Refill();
    const uint32_t t = DecodeSymbol(br, s.t.fast, kPtFastBits, s.t.meta, s.t.sorted);
    if (t > 2) {
      lens[i++] = (uint8_t)(t - 2);
      continue;
    }
    uint32_t run = 1;
    if (t == 1)
      run = br.Get(4) + 3;
    else if (t == 2)
      run = br.Get(9) + 20;
    if (run > n - i) return false;
    for (uint32_t j = 0; j < run; j++) lens[i + j] = 0;
    i += run;
  }
  for (; i < kNumC; i++) lens[i] = 0;
  return BuildTable(lens, kNumC, kCFastBits, s.c.fast, &s.c.meta, s.c.sorted);
}

uint32_t ReadLe32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Smallest possible block: BlockSize and three single-symbol tables.
constexpr uint32_t kMinBlockBits = 16 + 5 + 5 + 9 + 9 + 4 + 4;
constexpr uint32_t kMaxBlockBytes = 0xFFFFu * kMaxMatch;

CodecStatus CheckHeader(const void *source, uint32_t sourceSize, uint32_t *compSize, uint32_t *origSize) {
  if (source == nullptr || sourceSize < kEfiHeaderSize) return CodecStatus::InvalidParameter;
  const uint8_t *src = (const uint8_t *)source;
  const uint32_t comp = ReadLe32(src);
  const uint32_t orig = ReadLe32(src + 4);
  if (comp > sourceSize - kEfiHeaderSize) return CodecStatus::InvalidParameter;
  // Every block costs at least kMinBlockBits of payload and yields at most
  // 65535 matches of 256 bytes. Beyond 255 blocks any 32-bit size is possible.
  const uint32_t maxBlocks = comp < 0x10000000u ? comp * 8 / kMinBlockBits : 0xFFFFFFFFu;
  if (maxBlocks < 256 && orig > maxBlocks * kMaxBlockBytes) return CodecStatus::InvalidParameter;
  *compSize = comp;
  *origSize = orig;
  return CodecStatus::Success;
}

}  // namespace

uint32_t EfiDecodeScratchSize() { return ScratchBytesFor<DecodeScratch>(); }

CodecStatus EfiGetInfo(const void *Source, uint32_t SourceSize, uint32_t *DestinationSize,
                       uint32_t *ScratchSize) {
  if (DestinationSize == nullptr || ScratchSize == nullptr) return CodecStatus::InvalidParameter;
  uint32_t comp, orig;
  const CodecStatus st = CheckHeader(Source, SourceSize, &comp, &orig);
  if (st != CodecStatus::Success) return st;
  *DestinationSize = orig;
  *ScratchSize = EfiDecodeScratchSize();
  return CodecStatus::Success;
}

// Decodes one variant; *cleanEnd tells whether the payload bits after the
// last symbol are all zero.
static CodecStatus Decode(EfiVariant Variant, const void *Source, uint32_t SourceSize, void *Destination,
                          uint32_t DestinationSize, void *Scratch, uint32_t ScratchSize, bool *cleanEnd) {
  *cleanEnd = true;
  uint32_t comp, orig;
  const CodecStatus st = CheckHeader(Source, SourceSize, &comp, &orig);
  if (st != CodecStatus::Success) return st;
  if (orig == 0) return CodecStatus::Success;
  if (Destination == nullptr || DestinationSize < orig) return CodecStatus::InvalidParameter;
  DecodeScratch *s = ScratchIn<DecodeScratch>(Scratch, ScratchSize);
  if (s == nullptr) return CodecStatus::InvalidParameter;

  const unsigned pBits = Variant == EfiVariant::Tiano ? 5 : 4;
  const uint32_t pCapacity = Variant == EfiVariant::Tiano ? kNumPTiano : kNumPEfi;

  const uint8_t *payload = (const uint8_t *)Source + kEfiHeaderSize;
  BitReader br{payload, payload + comp, 0, 0, 0};
  uint8_t *const out = (uint8_t *)Destination;
  uint32_t pos = 0;

  while (pos < orig) {
    br.Refill();
    if (br.Overrun()) return CodecStatus::Corrupted;
    uint32_t blockSize = br.Get(16);
    if (blockSize == 0) return CodecStatus::Corrupted;
    if (!ReadPtTable(br, 5, kNumT, kNumT, true, s->lens, s->t)) return CodecStatus::Corrupted;
    if (!ReadCTable(br, *s)) return CodecStatus::Corrupted;
    if (!ReadPtTable(br, pBits, pCapacity, kPSingleLimit, false, s->lens, s->p)) return CodecStatus::Corrupted;

    while (blockSize != 0 && pos < orig) {
      if (br.avail < kMaxCodeLength) br.Refill();
      uint32_t c = DecodeSymbol(br, s->c.fast, kCFastBits, s->c.meta, s->c.sorted);
      // Literal runs decode without a refill while 16 bits are left.
      while (c < 256) {
        out[pos++] = (uint8_t)c;
        if (--blockSize == 0 || pos == orig) break;
        if (br.avail < kMaxCodeLength) br.Refill();
        c = DecodeSymbol(br, s->c.fast, kCFastBits, s->c.meta, s->c.sorted);
      }
      if (c < 256) continue;
      blockSize--;
      const uint32_t len = c - (256 - kMinMatch);
      // The word is refilled only when it runs short of the next field.
      if (br.avail < kMaxCodeLength) br.Refill();
      const uint32_t k = DecodeSymbol(br, s->p.fast, kPtFastBits, s->p.meta, s->p.sorted);
      uint32_t dist = k;  // coded position p, distance p + 1
      if (k >= 2) {
        unsigned extra = k - 1;
        dist = 1u;
        if (extra > 16) {
          if (br.avail < extra - 16) br.Refill();
          dist = (dist << (extra - 16)) | br.Get(extra - 16);
          extra = 16;
        }
        if (br.avail < extra) br.Refill();
        dist = (dist << extra) | br.Get(extra);
      }
      if (dist >= pos) return CodecStatus::Corrupted;  // reaches before the output
      if (len > orig - pos) return CodecStatus::Corrupted;  // runs past the announced size
      CopyMatch(out + pos, dist + 1, len, orig - pos - len);
      pos += len;
    }
  }
  if (br.Overrun()) return CodecStatus::Corrupted;
  *cleanEnd = br.RestIsZero();
  return CodecStatus::Success;
}

CodecStatus EfiDecode(EfiVariant Variant, const void *Source, uint32_t SourceSize, void *Destination,
                      uint32_t DestinationSize, void *Scratch, uint32_t ScratchSize) {
  bool cleanEnd;
  return Decode(Variant, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize, &cleanEnd);
}

// The variants cannot be told apart from the header. A Tiano stream read as
// EFI usually breaks a table or distance check; when it happens to decode, it
// ends at the wrong bit, which leaves part of the real symbol data where
// zero padding should be. So an EFI reading that is valid but leaves nonzero
// padding is checked against the Tiano reading, and the Tiano result is kept
// only if it ends cleanly. (Streams padded with nonzero bytes do exist, so
// nonzero padding alone never rejects a stream.)
CodecStatus EfiDecompress(const void *Source, uint32_t SourceSize, void *Destination, uint32_t DestinationSize,
                          void *Scratch, uint32_t ScratchSize) {
  bool efiClean, tianoClean;
  const CodecStatus efi =
      Decode(EfiVariant::Efi, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize, &efiClean);
  if (efi == CodecStatus::InvalidParameter || (efi == CodecStatus::Success && efiClean)) return efi;
  const CodecStatus tiano = Decode(EfiVariant::Tiano, Source, SourceSize, Destination, DestinationSize, Scratch,
                                   ScratchSize, &tianoClean);
  if (efi == CodecStatus::Corrupted) return tiano;
  if (tiano == CodecStatus::Success && tianoClean) return tiano;
  // Both readings end unclean, or only the EFI one is valid: keep the EFI one.
  return Decode(EfiVariant::Efi, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize, &efiClean);
}

}  // namespace fwcodec
