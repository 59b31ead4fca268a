// Encoder of the EFI variant: the fast parse, the block coder both parses
// share, and the calls of the interface (the thorough parse is in
// EfiCompressThorough.cpp).
//
// Fast parsing: a hash-chain match finder over the 8 KiB window (chains linking
// the positions of equal 4-byte hashes, plus the latest position of each
// 3-byte hash for the shortest matches) with lazy evaluation: a match found at one
// position is emitted only if the next position does not offer a cheaper
// cover, judged with the symbol prices of the previous block.
// The input is parsed in segments of kEfiCompressSegment bytes, each as if
// the input ended at its end, with the window before it as history and the
// parser's prices started afresh, so that segments can be coded apart (in
// parallel where the platform has threads) and joined bit for bit.
// Symbols are collected in groups that are cut into blocks where the
// estimated cost drops; each block gets its own length-limited Huffman codes
// for literals/lengths (C), positions (P) and the C code lengths (T). A block
// whose coded size would exceed that of plain 8-bit literals by more than a
// byte is sent as plain literals instead, which bounds the output size.
#include "EfiEncoder.h"

namespace fwcodec {
namespace {

using namespace efienc;

// Match finder effort.
constexpr uint32_t kMaxChain = 96;
constexpr uint32_t kGoodLength = 32;   // search a shorter chain when the lazy candidate is this long
constexpr uint32_t kNiceLength = kMaxMatch;  // stop searching at a match this long (none is longer)
constexpr uint32_t kMaxLazy = 128;     // take a match this long without a lazy look
// Matches up to this long are checked against the price of the literals
// they replace.
constexpr uint32_t kShortMatch = 5;


void SortKeys(uint32_t *a, uint32_t n) {
  static constexpr uint32_t kGaps[] = {132, 57, 23, 10, 4, 1};
  for (uint32_t g = 0; g < sizeof(kGaps) / sizeof(kGaps[0]); g++) {
    const uint32_t gap = kGaps[g];
    for (uint32_t i = gap; i < n; i++) {
      const uint32_t v = a[i];
      uint32_t j = i;
      while (j >= gap && a[j - gap] > v) {
        a[j] = a[j - gap];
        j -= gap;
      }
      a[j] = v;
    }
  }
}

}  // namespace

// Minimum-redundancy code lengths; codes longer than 16 bits are then
// shortened by moving leaves up the tree, which keeps the code complete.

uint32_t EfiCodeLengths(const uint32_t *freq, uint32_t numSyms, uint8_t *lens, uint32_t *single,
                        CodeLengthWork *w) {
  uint32_t *work = w->keys;
  uint32_t used = 0;
  *single = 0;
  for (uint32_t i = 0; i < numSyms; i++) {
    lens[i] = 0;
    if (freq[i] != 0) {
      work[used++] = (freq[i] << 9) | i;
      *single = i;
    }
  }
  if (used < 2) return used;
  SortKeys(work, used);

  // In-place minimum-redundancy code lengths over the ascending frequencies
  // (Moffat and Katajainen).
  uint16_t *symOf = w->syms;
  uint32_t *a = work;
  for (uint32_t i = 0; i < used; i++) {
    symOf[i] = (uint16_t)(a[i] & 0x1FF);
    a[i] >>= 9;
  }
  const uint32_t n = used;
  a[0] += a[1];
  uint32_t root = 0, leaf = 2;
  for (uint32_t next = 1; next < n - 1; next++) {
    if (leaf >= n || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = next;
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= n || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = next;
    } else {
      a[next] += a[leaf++];
    }
  }
  a[n - 2] = 0;
  for (uint32_t next = n - 2; next-- > 0;) a[next] = a[a[next]] + 1;
  {
    uint32_t avail = 1, usedNodes = 0, depth = 0;
    int32_t r = (int32_t)n - 2;
    int32_t next = (int32_t)n - 1;
    while (avail > 0) {
      while (r >= 0 && a[r] == depth) {
        usedNodes++;
        r--;
      }
      while (avail > usedNodes) {
        a[next--] = depth;
        avail--;
      }
      avail = 2 * usedNodes;
      depth++;
      usedNodes = 0;
    }
  }
  // a[i] is now the length of the i-th least frequent symbol (non-increasing).
  if (a[0] > kMaxCodeLength) {
    uint16_t *count = w->counts;
    const uint32_t maxLen = a[0];
    for (uint32_t l = 0; l <= maxLen; l++) count[l] = 0;
    for (uint32_t i = 0; i < n; i++) count[a[i]]++;
    // Move pairs of over-long leaves up while keeping the code complete.
    for (uint32_t l = maxLen; l > kMaxCodeLength; l--) {
      while (count[l] > 0) {
        uint32_t j = l - 2;
        while (count[j] == 0) j--;
        count[l] -= 2;
        count[l - 1]++;
        count[j + 1] += 2;
        count[j]--;
      }
    }
    uint32_t i = 0;
    for (uint32_t l = kMaxCodeLength; l >= 1; l--)
      for (uint32_t c = 0; c < count[l]; c++) a[i++] = l;
  }
  for (uint32_t i = 0; i < n; i++) lens[symOf[i]] = (uint8_t)a[i];
  return used;
}

namespace {

uint32_t BuildLengths(const uint32_t *freq, uint32_t numSyms, uint8_t *lens, uint32_t *single, EncodeScratch &s) {
  return EfiCodeLengths(freq, numSyms, lens, single, &s.huffman);
}

void BuildCodes(const uint8_t *lens, uint32_t numSyms, uint16_t *codes) {
  uint32_t count[kMaxCodeLength + 1];
  for (uint32_t l = 0; l <= kMaxCodeLength; l++) count[l] = 0;
  for (uint32_t i = 0; i < numSyms; i++) count[lens[i]]++;
  count[0] = 0;
  uint32_t next[kMaxCodeLength + 1];
  uint32_t code = 0;
  for (uint32_t l = 1; l <= kMaxCodeLength; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  for (uint32_t i = 0; i < numSyms; i++) codes[i] = lens[i] != 0 ? (uint16_t)next[lens[i]]++ : 0;
}

// Code length as sent in the T and P tables: 3 bits for 0..6, else
// 111, (len - 7) ones, 0.
void PutPtLength(BitWriter &w, uint32_t len) {
  if (len < 7)
    w.Put(len, 3);
  else
    w.Put(((1u << (len - 4)) - 1) << 1, len - 3);
}

uint32_t TrimmedCount(const uint8_t *lens, uint32_t n) {
  while (n > 0 && lens[n - 1] == 0) n--;
  return n;
}

// T or P table.
void PutPtTable(BitWriter &w, const uint8_t *lens, uint32_t numSyms, uint32_t used, uint32_t single,
                unsigned countBits, bool skipField) {
  if (used < 2) {
    w.Put(0, countBits);
    w.Put(single, countBits);
    return;
  }
  const uint32_t n = TrimmedCount(lens, numSyms);
  w.Put(n, countBits);
  uint32_t i = 0;
  while (i < n) {
    PutPtLength(w, lens[i++]);
    if (skipField && i == 3) {
      uint32_t z = 0;
      while (z < 3 && i + z < n && lens[i + z] == 0) z++;
      w.Put(z, 2);
      i += z;
    }
  }
}

// State of one block ready to be written.
struct BlockPlan {
  uint32_t usedC, singleC, usedP, singleP, usedT, singleT;
  uint32_t numRuns;
  uint32_t nC;
};

// Run-length codes the C lengths into T symbols and counts them.
void PlanCLengths(EncodeScratch &s, BlockPlan &plan) {
  for (uint32_t i = 0; i < kNumT; i++) s.freqT[i] = 0;
  plan.numRuns = 0;
  plan.nC = 0;
  if (plan.usedC < 2) return;
  const uint32_t n = TrimmedCount(s.lenC, kNumC);
  plan.nC = n;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n;) {
    if (s.lenC[i] != 0) {
      s.runSym[k] = (uint8_t)(s.lenC[i] + 2);
      s.runExtra[k++] = 0;
      i++;
      continue;
    }
    uint32_t run = 1;
    while (i + run < n && s.lenC[i + run] == 0) run++;
    i += run;
    if (run <= 2) {
      for (uint32_t j = 0; j < run; j++) {
        s.runSym[k] = 0;
        s.runExtra[k++] = 0;
      }
    } else if (run <= 18) {
      s.runSym[k] = 1;
      s.runExtra[k++] = (uint16_t)(run - 3);
    } else if (run == 19) {
      s.runSym[k] = 0;
      s.runExtra[k++] = 0;
      s.runSym[k] = 1;
      s.runExtra[k++] = 15;
    } else {
      s.runSym[k] = 2;
      s.runExtra[k++] = (uint16_t)(run - 20);
    }
  }
  plan.numRuns = k;
  for (uint32_t i = 0; i < k; i++) s.freqT[s.runSym[i]]++;
}

void PutTables(BitWriter &w, EncodeScratch &s, const BlockPlan &plan) {
  PutPtTable(w, s.lenT, kNumT, plan.usedT, plan.singleT, 5, true);
  if (plan.usedC < 2) {
    w.Put(0, 9);
    w.Put(plan.singleC, 9);
  } else {
    w.Put(plan.nC, 9);
    for (uint32_t i = 0; i < plan.numRuns; i++) {
      const uint32_t t = s.runSym[i];
      w.Put(s.codeT[t], s.lenT[t]);
      if (t == 1)
        w.Put(s.runExtra[i], 4);
      else if (t == 2)
        w.Put(s.runExtra[i], 9);
    }
  }
  PutPtTable(w, s.lenP, kNumP, plan.usedP, plan.singleP, kPCountBits, false);
}

void PutSymbols(BitWriter &w, const EncodeScratch &s, const uint32_t *syms, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t v = syms[i];
    const uint32_t c = v & 0x1FF;
    w.Put(s.codeC[c], s.lenC[c]);
    if (c >= 256) {
      const uint32_t pos = v >> 9;
      const uint32_t k = BitLength(pos);
      w.Put(s.codeP[k], s.lenP[k]);
      if (k >= 2) w.Put(pos & ((1u << (k - 1)) - 1), k - 1);
    }
  }
}

// A symbol takes at most 16 + 16 + 12 bits.
constexpr uint32_t kMaxSymbolBytes = 6;

// PutSymbols for a writer with room for every symbol at the longest and a
// word more: whole bytes go out after each symbol as one 8-byte store, and
// a match's position code and extra bits go in together.
void PutSymbolsRoomy(BitWriter &w, const EncodeScratch &s, const uint32_t *syms, uint32_t count) {
  // Per position class (and a last entry for literals, which send none):
  // code shifted over the extra bits, their number and the extra bits' mask.
  uint32_t pCode[kNumP + 1], pBits[kNumP + 1], pMask[kNumP + 1];
  for (uint32_t k = 0; k < kNumP; k++) {
    const uint32_t extra = k >= 2 ? k - 1 : 0;
    pCode[k] = (uint32_t)s.codeP[k] << extra;
    pBits[k] = s.lenP[k] + extra;
    pMask[k] = (1u << extra) - 1;
  }
  pCode[kNumP] = pBits[kNumP] = pMask[kNumP] = 0;
  uint8_t *p = w.p;
  uint64_t acc = w.acc;
  unsigned n = w.n;
  const uint8_t *const start = p;
  const unsigned startN = n;
  // Fewer than 8 bits pending from here on, so a symbol fits the 64 bits.
  uint64_t out = __builtin_bswap64((acc << 1) << (63 - n));
  __builtin_memcpy(p, &out, 8);
  p += n >> 3;
  n &= 7;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t v = syms[i];
    const uint32_t c = v & 0x1FF;
    const uint32_t pos = v >> 9;
    const uint32_t k = c >= 256 ? BitLength(pos) : kNumP;
    acc = (acc << s.lenC[c]) | s.codeC[c];
    acc = (acc << pBits[k]) | pCode[k] | (pos & pMask[k]);
    n += s.lenC[c] + pBits[k];
    out = __builtin_bswap64((acc << 1) << (63 - n));
    __builtin_memcpy(p, &out, 8);
    p += n >> 3;
    n &= 7;
  }
  w.bits += (uint64_t)(p - start) * 8 + n - startN;
  w.p = p;
  w.acc = acc;
  w.n = n;
}

// Prices of symbols the last block did not use: a little above its longest
// code.
void UpdatePrices(EncodeScratch &s, const BlockPlan &plan, uint64_t blockBits, uint32_t bytes) {
  uint32_t maxC = 0, maxP = 0;
  for (uint32_t i = 0; i < kNumC; i++) maxC = s.lenC[i] > maxC ? s.lenC[i] : maxC;
  for (uint32_t i = 0; i < kNumP; i++) maxP = s.lenP[i] > maxP ? s.lenP[i] : maxP;
  const uint32_t missC = (plan.usedC < 2 ? 8 : maxC + 1) * 16;
  const uint32_t missP = (plan.usedP < 2 ? 4 : maxP + 1) * 16;
  for (uint32_t i = 0; i < kNumC; i++) s.priceC[i] = (uint16_t)(s.lenC[i] != 0 ? s.lenC[i] * 16 : missC);
  for (uint32_t i = 0; i < kNumP; i++) s.priceP[i] = (uint16_t)(s.lenP[i] != 0 ? s.lenP[i] * 16 : missP);
  if (plan.usedC < 2) s.priceC[plan.singleC] = 0;
  if (plan.usedP < 2) s.priceP[plan.singleP] = 0;
  // A block holds under 2^22 bits, so 32 bits suffice (and need no 64-bit
  // division helper on 32-bit targets).
  s.byteBits = bytes != 0 ? (uint32_t)blockBits * 16 / bytes : 16 * 8;
}

void InitPrices(EncodeScratch &s) {
  for (uint32_t i = 0; i < 256; i++) s.priceC[i] = 8 * 16;
  for (uint32_t i = 256; i < kNumC; i++) s.priceC[i] = (uint16_t)((7 + (i - 256) / 32) * 16);
  for (uint32_t i = 0; i < kNumP; i++) s.priceP[i] = 4 * 16;
  s.byteBits = 4 * 16;
}

uint64_t FlatBits(uint32_t bytes) {
  const uint32_t chunks = bytes / kMaxBlockSymbols + (bytes % kMaxBlockSymbols != 0 ? 1 : 0);
  return (uint64_t)chunks * kFlatHeaderBits + (uint64_t)bytes * 8;
}

void PutFlat(BitWriter &w, const uint8_t *data, uint32_t bytes) {
  while (bytes > 0) {
    const uint32_t chunk = bytes < kMaxBlockSymbols ? bytes : kMaxBlockSymbols;
    w.Put(chunk, 16);
    w.Put(0, 5);
    w.Put(10, 5);  // T single symbol 10: every C length is 8
    w.Put(256, 9);
    w.Put(0, kPCountBits);
    w.Put(0, kPCountBits);
    for (uint32_t i = 0; i < chunk; i++) w.PutByte(data[i]);
    data += chunk;
    bytes -= chunk;
  }
}

void LogBlockPrices(EncodeScratch &s, const uint8_t *blockEnd);

// Codes the symbols of granules [ga, gb) of the group (count symbols from
// syms, the input's bytes data..data + bytes) as one block.
void EncodeBlock(BitWriter &w, EncodeScratch &s, uint32_t ga, uint32_t gb, const uint32_t *syms, uint32_t count,
                 const uint8_t *data, uint32_t bytes) {
  const uint16_t *lo = s.prefix[ga];
  const uint16_t *hi = s.prefix[gb];
  for (uint32_t i = 0; i < kNumC; i++) s.freqC[i] = (uint32_t)(hi[i] - lo[i]);
  for (uint32_t i = 0; i < kNumP; i++) s.freqP[i] = (uint32_t)(hi[kNumC + i] - lo[kNumC + i]);
  BlockPlan plan;
  plan.usedC = BuildLengths(s.freqC, kNumC, s.lenC, &plan.singleC, s);
  plan.usedP = BuildLengths(s.freqP, kNumP, s.lenP, &plan.singleP, s);
  PlanCLengths(s, plan);
  plan.usedT = BuildLengths(s.freqT, kNumT, s.lenT, &plan.singleT, s);
  BuildCodes(s.lenC, kNumC, s.codeC);
  BuildCodes(s.lenP, kNumP, s.codeP);
  BuildCodes(s.lenT, kNumT, s.codeT);

  uint64_t dataBits = 0;
  for (uint32_t i = 0; i < kNumC; i++) dataBits += (uint64_t)s.freqC[i] * s.lenC[i];
  for (uint32_t k = 0; k < kNumP; k++) dataBits += (uint64_t)s.freqP[k] * (s.lenP[k] + (k >= 2 ? k - 1 : 0));
  BitWriter counter{nullptr, nullptr, 0, 0, false, 0};
  PutTables(counter, s, plan);
  const uint64_t blockBits = 16 + counter.bits + dataBits;

  UpdatePrices(s, plan, blockBits, bytes);
  if (s.priceLog != nullptr) LogBlockPrices(s, data + bytes);
  // Plain literals only when they save more than a byte: ties keep the
  // coded form, which the reference encoder would write.
  if (blockBits > FlatBits(bytes) + 8) {
    PutFlat(w, data, bytes);
    return;
  }
  w.Put(count, 16);
  PutTables(w, s, plan);
  if (w.p != nullptr && !w.overflow && (uint64_t)(w.end - w.p) >= (uint64_t)count * kMaxSymbolBytes + 8)
    PutSymbolsRoomy(w, s, syms, count);
  else
    PutSymbols(w, s, syms, count);
}

// log2(x) in 16.16 fixed point for x in 1..4096, computed at compile time
// by repeated squaring of the mantissa.
constexpr uint32_t kLog2TableBits = 12;
struct Log2Table {
  uint32_t v[(1u << kLog2TableBits) + 1];
  constexpr Log2Table() : v() {
    for (uint32_t x = 1; x <= (1u << kLog2TableBits); x++) {
      uint32_t ip = 0;
      while ((x >> (ip + 1)) != 0) ip++;
      uint64_t m = ((uint64_t)x << 30) >> ip;  // mantissa in [1, 2), 2.30 fixed point
      uint32_t frac = 0;
      for (int i = 0; i < 16; i++) {
        m = (m * m) >> 30;
        frac <<= 1;
        if (m >= (2ull << 30)) {
          m >>= 1;
          frac |= 1;
        }
      }
      v[x] = (ip << 16) | frac;
    }
  }
};
constexpr Log2Table kLog2;

// x * log2(x), 16.16 fixed point.
inline uint64_t XLog2X(uint32_t x) {
  if (x <= (1u << kLog2TableBits)) return (uint64_t)x * kLog2.v[x];
  const uint32_t shift = BitLength(x) - kLog2TableBits;
  return (uint64_t)x * (kLog2.v[x >> shift] + (shift << 16));
}

inline uint32_t Log2(uint32_t x) {
  if (x <= (1u << kLog2TableBits)) return kLog2.v[x];
  const uint32_t shift = BitLength(x) - kLog2TableBits;
  return kLog2.v[x >> shift] + (shift << 16);
}

// Records the block just planned in s.priceLog: where it ends and the
// prices of its symbols: their code lengths as UpdatePrices set them, or
// (log.entropy) for the symbols it used their information content, which
// lets a parse move further from the codes it was priced with.
void LogBlockPrices(EncodeScratch &s, const uint8_t *blockEnd) {
  BlockPriceLog &log = *s.priceLog;
  if (log.count == log.capacity) return;
  BlockPrices &b = log.blocks[log.count++];
  b.end = (uint32_t)(blockEnd - log.base);
  uint32_t totalC = 0, totalP = 0;
  for (uint32_t i = 0; i < kNumC; i++) totalC += s.freqC[i];
  for (uint32_t i = 0; i < kNumP; i++) totalP += s.freqP[i];
  const uint32_t logC = Log2(totalC), logP = Log2(totalP);
  for (uint32_t i = 0; i < kNumC; i++)
    b.priceC[i] = s.freqC[i] != 0 && log.entropy ? (uint16_t)((logC - Log2(s.freqC[i])) >> 12) : s.priceC[i];
  for (uint32_t i = 0; i < kNumP; i++)
    b.priceP[i] = s.freqP[i] != 0 && log.entropy ? (uint16_t)((logP - Log2(s.freqP[i])) >> 12) : s.priceP[i];
}

// Estimated cost (16.16 bits) of coding granules [a, b) as one block: the
// entropy of its C and P symbols plus an estimate of its tables. Extra
// position bits are left out: they do not depend on the split.
uint64_t EstimateCost(const EncodeScratch &s, uint32_t a, uint32_t b) {
  const uint16_t *lo = s.prefix[a];
  const uint16_t *hi = s.prefix[b];
  uint64_t sum = 0;
  uint32_t totalC = 0, totalP = 0, used = 0;
  const uint16_t *sym = s.splitSyms;
  for (uint32_t j = 0; j < s.splitNumC; j++) {
    const uint32_t f = (uint32_t)(hi[sym[j]] - lo[sym[j]]);
    totalC += f;
    used += f != 0 ? 1 : 0;
    sum += XLog2X(f);  // 0 for f = 0
  }
  for (uint32_t j = s.splitNumC; j < s.splitNum; j++) {
    const uint32_t f = (uint32_t)(hi[sym[j]] - lo[sym[j]]);
    totalP += f;
    used += f != 0 ? 1 : 0;
    sum += XLog2X(f);  // 0 for f = 0
  }
  return XLog2X(totalC) + XLog2X(totalP) - sum +
         ((uint64_t)(kTableBaseBits + kTableBitsPerSymbol * used) << 16);
}

// Lists in s.splitSyms the symbols (C symbols, then P classes) that occur in
// granules [a, b): no part of that range holds any other.
void ListSymbolsUsed(EncodeScratch &s, uint32_t a, uint32_t b) {
  const uint16_t *lo = s.prefix[a];
  const uint16_t *hi = s.prefix[b];
  uint32_t n = 0;
  for (uint32_t i = 0; i < kNumC; i++)
    if (hi[i] != lo[i]) s.splitSyms[n++] = (uint16_t)i;
  s.splitNumC = n;
  for (uint32_t i = kNumC; i < kSplitAlphabet; i++)
    if (hi[i] != lo[i]) s.splitSyms[n++] = (uint16_t)i;
  s.splitNum = n;
}

// Chooses block boundaries (at granule boundaries) for the collected
// symbols by recursive best two-way splits while a split lowers the
// estimated cost. Sets s.splitAfter[g] for every block that ends at
// granule g.
void SplitGroup(EncodeScratch &s, uint32_t numGranules) {
  struct Range {
    uint8_t a, b;
  };
  Range stack[kMaxGranules + 1];
  uint32_t depth = 0;
  for (uint32_t g = 0; g <= numGranules; g++) s.splitAfter[g] = false;
  stack[depth++] = Range{0, (uint8_t)numGranules};
  while (depth > 0) {
    const Range r = stack[--depth];
    s.splitAfter[r.b] = true;
    if (r.b - r.a < 2) continue;
    ListSymbolsUsed(s, r.a, r.b);
    uint64_t best = EstimateCost(s, r.a, r.b);
    uint32_t bestK = 0;
    for (uint32_t k = r.a + 1u; k < r.b; k++) {
      const uint64_t c = EstimateCost(s, r.a, k) + EstimateCost(s, k, r.b);
      if (c < best) {
        best = c;
        bestK = k;
      }
    }
    if (bestK == 0) continue;
    stack[depth++] = Range{r.a, (uint8_t)bestK};
    stack[depth++] = Range{(uint8_t)bestK, r.b};
  }
}

// Hashes of the 3 and 4 bytes at a position, from the word holding them.
__attribute__((always_inline)) inline uint32_t Hash3Of(uint32_t word) {
  return ((word & 0xFFFFFFu) * 2654435761u) >> (32 - kHash3Bits);
}
__attribute__((always_inline)) inline uint32_t Hash4Of(uint32_t word) { return (word * 2654435761u) >> (32 - kHashBits); }

struct Parser {
  EncodeScratch &s;
  const uint8_t *src;
  uint32_t size;  // end of the segment: the parse treats it as the input's end
  SymbolSink &out;

  // The hashes of one position: at least 3 bytes there; h4 only with 4.
  struct Hashes {
    uint32_t h3, h4;
  };
  __attribute__((always_inline)) Hashes HashesAt(uint32_t pos) const {
    if (size - pos >= 4) {
      const uint32_t word = Load32(src + pos);
      return {Hash3Of(word), Hash4Of(word)};
    }
    const uint32_t word = (uint32_t)src[pos] | ((uint32_t)src[pos + 1] << 8) | ((uint32_t)src[pos + 2] << 16);
    return {Hash3Of(word), 0};
  }

  // Needs at least 3 bytes at pos.
  __attribute__((always_inline)) void Insert(uint32_t pos, Hashes h) {
    s.head3[h.h3] = pos + kHeadBias;
    if (size - pos < 4) return;
    s.prev[pos & kWindowMask] = s.head[h.h4];
    s.head[h.h4] = pos + kHeadBias;
  }

  // Runs of one byte value at least this long are inserted in bulk.
  static constexpr uint32_t kLongRun = 64;

  // Inserts q and the positions behind it, below wordEnd, that hold the
  // same word as q - 1 (inserted just before): they have its hashes, so each
  // links to the one before it. Returns the last of them.
  __attribute__((noinline)) uint32_t InsertRun(uint32_t q, uint32_t wordEnd, uint32_t word) {
    uint32_t runEnd = q + 1;
    while (runEnd < wordEnd && Load32(src + runEnd) == word) runEnd++;
    for (uint32_t t = q; t < runEnd;) {
      const uint32_t slot = t & kWindowMask;
      const uint32_t stop = runEnd - t < kWindow - slot ? runEnd : t + (kWindow - slot);
      uint32_t *link = s.prev + slot;
      for (uint32_t i = t; i < stop; i++) *link++ = i - 1 + kHeadBias;
      t = stop;
    }
    s.head3[Hash3Of(word)] = runEnd - 1 + kHeadBias;
    s.head[Hash4Of(word)] = runEnd - 1 + kHeadBias;
    return runEnd - 1;
  }

  // Inserts the positions a match covers behind its first two, [from, end).
  // Inside runs of one byte value every position has the hashes of the one
  // before it, whose head is then known without reading the table back.
  __attribute__((always_inline)) void InsertCovered(uint32_t from, uint32_t end) {
    if (end > size - (kMinMatch - 1)) end = size - (kMinMatch - 1);  // positions with 3 bytes left
    uint32_t q = from;
    const uint32_t wordEnd = end < size - 3 ? end : size - 3;  // positions with 4 bytes left
    uint32_t lastWord = 0;
    bool haveLast = false;
    for (; q < wordEnd; q++) {
      const uint32_t word = Load32(src + q);
      if (haveLast && word == lastWord) {
        if (__builtin_expect(wordEnd - q >= kLongRun, 0)) {
          q = InsertRun(q, wordEnd, word);
          continue;
        }
        // Same hashes as q - 1, inserted just before.
        s.head3[Hash3Of(word)] = q + kHeadBias;
        s.head[Hash4Of(word)] = q + kHeadBias;
        s.prev[q & kWindowMask] = q - 1 + kHeadBias;
        continue;
      }
      Insert(q, {Hash3Of(word), Hash4Of(word)});
      lastWord = word;
      haveLast = true;
    }
    for (; q < end; q++) Insert(q, HashesAt(q));
  }

  // Longest match at pos that is longer than `beat` (pos itself not yet
  // inserted). Returns 0 if none. Needs at least 3 bytes at pos.
  __attribute__((always_inline)) uint32_t Search(uint32_t pos, Hashes h, uint32_t beat, uint32_t chain,
                                                 uint32_t *dist) {
    uint32_t maxLen = size - pos;
    if (maxLen > kMaxMatch) maxLen = kMaxMatch;
    if (beat >= maxLen) return 0;
    const uint8_t *cur = src + pos;
    uint32_t best = beat;
    uint32_t bestDist = 0;
    if (beat < kMinMatch) {
      const uint32_t d3 = pos + kHeadBias - s.head3[h.h3];
      if (maxLen >= 8) {
        // The first 8 bytes compared without a branch on the outcome (which
        // is hard to predict); only matches of 8 bytes and more go on.
        const bool inWindow = d3 <= kWindow;
        const uint8_t *m = cur - (inWindow ? d3 : 0);
        const uint64_t x = Load64(m) ^ Load64(cur);
        const uint32_t len = x != 0 ? (uint32_t)__builtin_ctzll(x) >> 3 : 8;
        const bool hit = inWindow && len >= kMinMatch;
        best = hit ? len : best;
        bestDist = hit ? d3 : 0;
        if (hit && len == 8) {
          best = CommonLength(m, cur, maxLen);
          if (best >= kNiceLength || best == maxLen) chain = 0;
        }
      } else if (d3 <= kWindow) {
        const uint8_t *m = cur - d3;
        const bool three = maxLen >= 4 ? ((Load32(m) ^ Load32(cur)) & 0xFFFFFFu) == 0
                                        : m[0] == cur[0] && m[1] == cur[1] && m[2] == cur[2];
        if (three) {
          best = CommonLength(m, cur, maxLen);
          bestDist = d3;
          if (best >= kNiceLength || best == maxLen) chain = 0;
        }
      }
    }
    if (maxLen < 4 || chain == 0) return Finish(cur, best, bestDist, dist);
    uint32_t at = s.head[h.h4];  // biased position of the candidate
    uint32_t d = pos + kHeadBias - at;
    // A candidate can only be longer than best if the 4 bytes ending at
    // index best agree (the first 3 bytes while best is 2); only those are
    // measured. Every read stays below cur + maxLen.
    uint32_t probeAt = best >= 3 ? best - 3 : 0;
    uint32_t probeMask = best >= 3 ? 0xFFFFFFFFu : 0xFFFFFFu;
    uint32_t probe = Load32(cur + probeAt) & probeMask;
    while (d <= kWindow) {
      const uint8_t *m = cur - d;
      if ((Load32(m + probeAt) & probeMask) == probe) {
        const uint32_t len = CommonLength(m, cur, maxLen);
        if (len > best) {
          best = len;
          bestDist = d;
          if (len >= kNiceLength || len == maxLen) break;
          if (len >= kGoodLength && chain > kMaxChain / 4) chain = kMaxChain / 4;
          probeAt = best - 3;
          probeMask = 0xFFFFFFFFu;
          probe = Load32(cur + probeAt);
        }
      }
      if (--chain == 0) break;
      at = s.prev[at & kWindowMask];
      d = pos + kHeadBias - at;
    }
    return Finish(cur, best, bestDist, dist);
  }

  // A short match is kept only if it is cheaper than the literals it covers.
  __attribute__((always_inline)) uint32_t Finish(const uint8_t *cur, uint32_t best, uint32_t bestDist,
                                                 uint32_t *dist) const {
    if (bestDist == 0) return 0;
    if (best <= kShortMatch) {
      uint32_t literals = 0;
      for (uint32_t i = 0; i < best; i++) literals += s.priceC[cur[i]];
      if (MatchPrice(best, bestDist) >= literals) return 0;
    }
    *dist = bestDist;
    return best;
  }

  __attribute__((always_inline)) uint32_t MatchPrice(uint32_t len, uint32_t dist) const {
    const uint32_t k = BitLength(dist - 1);
    return s.priceC[len + (256 - kMinMatch)] + s.priceP[k] + (k >= 2 ? (k - 1) * 16 : 0);
  }

  void Run() {
    uint32_t pos = out.blockStart;
    bool pending = false;  // a literal or match candidate at pos - 1 awaits its decision
    uint32_t prevLen = 0, prevDist = 0;
    Hashes next{};  // hashes of pos when nextValid, computed one step ahead for the prefetch
    bool nextValid = false;
    while (pos < size) {
      uint32_t curLen = 0, curDist = 0;
      const bool hashable = size - pos >= kMinMatch;
      nextValid = nextValid && hashable;
      if (hashable) {
        const Hashes h = nextValid ? next : HashesAt(pos);
        nextValid = size - pos > 4;
        if (nextValid) {
          next = HashesAt(pos + 1);
          __builtin_prefetch(&s.head[next.h4]);
          __builtin_prefetch(&s.head3[next.h3]);
        }
        if (!pending || prevLen < kMaxLazy) {
          const uint32_t chain = prevLen >= kGoodLength ? kMaxChain / 4 : kMaxChain;
          curLen = Search(pos, h, pending && prevLen >= kMinMatch ? prevLen : kMinMatch - 1, chain, &curDist);
        }
        Insert(pos, h);
      }
      // A longer match at pos is taken (after a literal for pos - 1) only if
      // it is cheaper than the match at pos - 1 plus the bytes it leaves
      // uncovered at the average rate.
      if (pending && prevLen >= kMinMatch &&
          (curLen <= prevLen || MatchPrice(prevLen, prevDist) + s.byteBits * (curLen + 1 - prevLen) <=
                                    s.priceC[src[pos - 1]] + MatchPrice(curLen, curDist))) {
        out.Match(prevLen, prevDist);
        const uint32_t end = pos - 1 + prevLen;
        InsertCovered(pos + 1, end);
        pos = end;
        pending = false;
        prevLen = 0;
        nextValid = false;
        continue;
      }
      if (pending) out.Literal(pos - 1);
      pending = true;
      prevLen = curLen;
      prevDist = curDist;
      pos++;
    }
    if (pending) out.Literal(pos - 1);
    out.Finish();
  }
};

void WriteLe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Inputs above this could make the bound wrap around 32 bits.
constexpr uint32_t kMaxInput = 0xFE000000u;

// The end of every stream: padding to a byte, the trailing zero byte the
// reference streams carry (decoders that read ahead find zero bits) and
// the header. Fails when the destination was too small.
CodecStatus FinishStream(BitWriter &w, uint8_t *out, uint32_t sourceSize, uint32_t *destinationSize) {
  w.Flush();
  if (w.p < w.end)
    *w.p++ = 0;
  else
    w.overflow = true;
  if (w.overflow) return CodecStatus::BufferTooSmall;
  const uint32_t total = (uint32_t)(w.p - out);
  WriteLe32(out, total - kEfiHeaderSize);
  WriteLe32(out + 4, sourceSize);
  *destinationSize = total;
  return CodecStatus::Success;
}

// The stream of an empty input: one block of zero symbols with
// single-symbol tables.
void PutEmptyBlock(BitWriter &w) {
  w.Put(0, 16);
  w.Put(0, 10);
  w.Put(0, 18);
  w.Put(0, 2 * kPCountBits);
}


}  // namespace

namespace efienc {

void SymbolSink::FlushGroup() {
  const uint32_t numGranules = (count + kGranule - 1) / kGranule;
  uint16_t *run = s.prefix[0];
  for (uint32_t i = 0; i < kSplitAlphabet; i++) run[i] = 0;
  for (uint32_t g = 0; g < numGranules; g++) {
    uint16_t *next = s.prefix[g + 1];
    for (uint32_t i = 0; i < kSplitAlphabet; i++) next[i] = s.prefix[g][i];
    const uint32_t end = (g + 1) * kGranule < count ? (g + 1) * kGranule : count;
    for (uint32_t i = g * kGranule; i < end; i++) {
      const uint32_t v = s.syms[i];
      const uint32_t c = v & 0x1FF;
      next[c]++;
      if (c >= 256) next[kNumC + BitLength(v >> 9)]++;
    }
  }
  SplitGroup(s, numGranules);
  uint32_t first = 0;
  for (uint32_t g = 1; g <= numGranules; g++) {
    if (!s.splitAfter[g]) continue;
    uint32_t bytes = 0;
    for (uint32_t i = first; i < g; i++) bytes += s.granuleBytes[i];
    const uint32_t symEnd = g * kGranule < count ? g * kGranule : count;
    EncodeBlock(w, s, first, g, s.syms + first * kGranule, symEnd - first * kGranule, src + blockStart, bytes);
    blockStart += bytes;
    first = g;
  }
  for (uint32_t g = 0; g < kMaxGranules; g++) s.granuleBytes[g] = 0;
  count = 0;
}

// Codes segment index of the input: tables and prices start afresh, the
// window before the segment is inserted as history, and the parse ends at
// the segment's end.
void EncodeSegmentFast(EncodeScratch &s, const uint8_t *src, uint32_t sourceSize, uint32_t index, BitWriter &w,
                       BlockPriceLog *log) {
  uint32_t start, end;
  SegmentBounds(sourceSize, index, &start, &end);
  for (uint32_t i = 0; i < kHashSize; i++) s.head[i] = 0;
  for (uint32_t i = 0; i < kHash3Size; i++) s.head3[i] = 0;
  StartSegment(s);
  s.priceLog = log;
  SymbolSink out{s, src, w, 0, start};
  Parser parser{s, src, end, out};
  if (start != 0) parser.InsertCovered(start - kWindow, start);
  parser.Run();
}

void StartSegment(EncodeScratch &s) {
  for (uint32_t g = 0; g < kMaxGranules; g++) s.granuleBytes[g] = 0;
  InitPrices(s);
  s.priceLog = nullptr;
}

}  // namespace efienc

namespace {

// The segment coder of one packing, in the caller's scratch.
struct SegmentCoder {
  EncodeScratch *fast;
  ThoroughScratch *thorough;
  bool Valid() const { return fast != nullptr || thorough != nullptr; }
  void Code(const uint8_t *src, uint32_t sourceSize, uint32_t index, BitWriter &w) const {
    if (thorough != nullptr)
      EncodeSegmentThorough(*thorough, src, sourceSize, index, w);
    else
      EncodeSegmentFast(*fast, src, sourceSize, index, w);
  }
};

SegmentCoder CoderIn(void *scratch, uint32_t scratchSize, EfiPacking packing) {
  if (packing == EfiPacking::Thorough) return {nullptr, ThoroughScratchIn(scratch, scratchSize)};
  if (packing == EfiPacking::Fast) return {ScratchIn<EncodeScratch>(scratch, scratchSize), nullptr};
  return {nullptr, nullptr};
}

}  // namespace

uint32_t EfiCompressBound(uint32_t SourceSize) {
  if (SourceSize > kMaxInput) return 0;
  // Each block costs at most one byte more than its bytes as flat literal
  // blocks (43 bits per 65535 bytes plus 8 bits a byte), and every block but
  // the last of a segment holds at least kGranule symbols, so at least
  // kGranule bytes: at most 1/160 of the input, plus under 7 bytes for the
  // short last block of each segment (under 1/40000 of the input beyond the
  // first). See EncodeBlock.
  static_assert(kGranule >= 1024, "the bound assumes blocks of at least 1024 bytes");
  static_assert(kEfiCompressSegment >= 64 * 1024, "the bound assumes segments of at least 64 KiB");
  return SourceSize + SourceSize / 128 + 32;
}

uint32_t EfiCompressScratchSize(EfiPacking Packing) {
  return Packing == EfiPacking::Thorough ? ThoroughScratchBytes() : ScratchBytesFor<EncodeScratch>();
}

uint32_t EfiCompressSegmentCount(uint32_t SourceSize) {
  return SourceSize / kEfiCompressSegment + (SourceSize % kEfiCompressSegment != 0 ? 1 : 0);
}

CodecStatus EfiCompress(const void *Source, uint32_t SourceSize, void *Destination, uint32_t *DestinationSize,
                        void *Scratch, uint32_t ScratchSize, EfiPacking Packing) {
  if (DestinationSize == nullptr || Destination == nullptr || (Source == nullptr && SourceSize != 0) ||
      SourceSize > kMaxInput)
    return CodecStatus::InvalidParameter;
  const SegmentCoder coder = CoderIn(Scratch, ScratchSize, Packing);
  if (!coder.Valid()) return CodecStatus::InvalidParameter;

  const uint32_t capacity = *DestinationSize;
  if (capacity < kEfiHeaderSize) return CodecStatus::BufferTooSmall;
  uint8_t *const out = (uint8_t *)Destination;
  BitWriter w{out + kEfiHeaderSize, out + capacity, 0, 0, false, 0};
  if (SourceSize == 0) PutEmptyBlock(w);
  const uint32_t segments = EfiCompressSegmentCount(SourceSize);
  for (uint32_t i = 0; i < segments; i++) coder.Code((const uint8_t *)Source, SourceSize, i, w);
  return FinishStream(w, out, SourceSize, DestinationSize);
}

CodecStatus EfiCompressSegment(const void *Source, uint32_t SourceSize, uint32_t Index, void *Destination,
                               uint32_t *DestinationSize, uint64_t *Bits, void *Scratch, uint32_t ScratchSize,
                               EfiPacking Packing) {
  if (DestinationSize == nullptr || Destination == nullptr || Bits == nullptr || Source == nullptr ||
      SourceSize > kMaxInput || Index >= EfiCompressSegmentCount(SourceSize))
    return CodecStatus::InvalidParameter;
  const SegmentCoder coder = CoderIn(Scratch, ScratchSize, Packing);
  if (!coder.Valid()) return CodecStatus::InvalidParameter;
  uint8_t *const out = (uint8_t *)Destination;
  BitWriter w{out, out + *DestinationSize, 0, 0, false, 0};
  coder.Code((const uint8_t *)Source, SourceSize, Index, w);
  const uint64_t bits = w.bits;
  w.Flush();
  if (w.overflow) return CodecStatus::BufferTooSmall;
  *DestinationSize = (uint32_t)(w.p - out);
  *Bits = bits;
  return CodecStatus::Success;
}

CodecStatus EfiCompressJoin(const EfiSegmentCode *Segments, uint32_t SegmentCount, uint32_t SourceSize,
                            void *Destination, uint32_t *DestinationSize) {
  if (DestinationSize == nullptr || Destination == nullptr || SourceSize > kMaxInput ||
      SegmentCount != EfiCompressSegmentCount(SourceSize) || (Segments == nullptr && SegmentCount != 0))
    return CodecStatus::InvalidParameter;
  const uint32_t capacity = *DestinationSize;
  if (capacity < kEfiHeaderSize) return CodecStatus::BufferTooSmall;
  uint8_t *const out = (uint8_t *)Destination;
  BitWriter w{out + kEfiHeaderSize, out + capacity, 0, 0, false, 0};
  if (SourceSize == 0) PutEmptyBlock(w);
  for (uint32_t i = 0; i < SegmentCount; i++) {
    if (Segments[i].Data == nullptr && Segments[i].Bits != 0) return CodecStatus::InvalidParameter;
    w.Append(Segments[i].Data, Segments[i].Bits);
  }
  return FinishStream(w, out, SourceSize, DestinationSize);
}

}  // namespace fwcodec
