// Thorough parse of the EFI encoder.
//
// Each segment is parsed as a whole: a binary-tree match finder lists, for
// every position, the nearest match of each length it can reach (the
// window before the segment as history), and a shortest-path pass over the
// positions picks the literals and matches of least total price. The
// prices are those of the codes of the blocks the previous pass was cut
// into (the first pass takes those of the fast parse), each position priced
// with the codes of the block it falls in; the symbols of the last pass are
// cut into blocks and coded by the block coder that the fast parse uses.
// The segment is then written in whichever of the two parses is shorter, so
// that no segment, and no stream, is longer than the fast one.
#include "EfiEncoder.h"

namespace fwcodec {
namespace efienc {
namespace {

constexpr uint32_t kSegment = kEfiCompressSegment;
// Every block but the last of a segment holds at least kGranule symbols, so
// at least kGranule bytes.
constexpr uint32_t kMaxBlocks = kSegment / kGranule + 2;

// Match finder: the latest position of each 3-byte hash, and trees of the
// positions with equal 4-byte hashes over the window; the tree holds twice
// the window, so that a node a whole window back is still its own.
constexpr unsigned kHead3Bits = 16;
constexpr uint32_t kHead3Size = 1u << kHead3Bits;
constexpr unsigned kChainHashBits = 16;
constexpr uint32_t kChainHashSize = 1u << kChainHashBits;
constexpr uint32_t kTreeMask = 2 * kWindow - 1;
// Nodes visited per position at most.
constexpr uint32_t kTreeSteps = 64;
// Matches listed for the whole segment: on average this many per position
// (a position lists only matches longer than its nearer ones, rarely more
// than a few); when the list runs short, positions keep only their longest.
constexpr uint32_t kMatchCapacity = 4 * kSegment;
// Lengths above this are priced only at the match's full length.
constexpr uint32_t kEveryLength = 64;
// Shortest-path passes, each priced with the blocks of the one before.
constexpr uint32_t kPasses = 6;

// The first passes after the first are priced with the information content
// of the symbols, the later ones with the code lengths.
constexpr uint32_t kEntropyPasses = 3;

constexpr uint32_t kNoPath = 0xFFFFFFFFu;
constexpr uint32_t kNoParse = 0xFFFFFFFFu;

}  // namespace

struct ThoroughScratch {
  EncodeScratch coder;
  // Biased positions, as in the fast parser.
  uint32_t head3[kHead3Size];
  uint32_t head[kChainHashSize];
  // tree[2 * (p & kTreeMask)], [.. + 1]: the subtrees of the positions
  // smaller and greater than position p (biased positions).
  uint32_t tree[4 * kWindow];
  // matchFirst[i]..matchFirst[i + 1]: the matches at segment offset i, each
  // length | (distance - 1) << 9, lengths increasing.
  uint32_t matchFirst[kSegment + 1];
  uint32_t matches[kMatchCapacity];
  // Price of the cheapest path to each offset and its last step (a symbol
  // as the sink takes it, with the step's length for a match).
  uint32_t cost[kSegment + 1];
  uint32_t step[kSegment + 1];
  uint32_t syms[kSegment];
  uint32_t best[kSegment];
  // Block prices of the pass before (pricing the next) and of this one.
  BlockPrices blocks[2][kMaxBlocks];
};

namespace {

// Hashes of the 3 and 4 bytes at p.
inline uint32_t Hash3(const uint8_t *p) {
  const uint32_t word = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
  return (word * 2654435761u) >> (32 - kHead3Bits);
}
inline uint32_t Hash4(const uint8_t *p) { return (Load32(p) * 2654435761u) >> (32 - kChainHashBits); }

// Binary-tree match finder: the positions of equal 4-byte hashes form a
// tree ordered by the bytes that follow them, newest at the root; inserting
// a position walks down from the root towards it, meeting its longest
// matches nearest first.
struct MatchFinder {
  ThoroughScratch &t;
  const uint8_t *src;
  uint32_t end;  // the segment's end: no match runs past it

  // Lists a match at pos. The list keeps room for one match at every
  // position after pos; short of more room, the match replaces the last one
  // listed at pos (which it is longer than).
  __attribute__((always_inline)) void Add(uint32_t pos, uint32_t len, uint32_t d, uint32_t *n) {
    const uint32_t entry = len | (d - 1) << 9;
    if (*n + (end - pos - 1) < kMatchCapacity)
      t.matches[(*n)++] = entry;
    else
      t.matches[*n - 1] = entry;
  }

  // Inserts pos (with at least 4 bytes before end) into its tree; with
  // record, lists the matches longer than best met on the way.
  __attribute__((always_inline)) void Tree(uint32_t pos, uint32_t best, bool record, uint32_t *n) {
    const uint32_t maxLen = end - pos < kMaxMatch ? end - pos : kMaxMatch;
    const uint8_t *cur = src + pos;
    const uint32_t h = Hash4(cur);
    uint32_t at = t.head[h];
    t.head[h] = pos + kHeadBias;
    // Where the next node smaller, and the next node greater, than pos
    // goes (pos's own two links at first).
    uint32_t *smaller = &t.tree[2 * (pos & kTreeMask)];
    uint32_t *greater = &t.tree[2 * (pos & kTreeMask) + 1];
    uint32_t lenSmaller = 0, lenGreater = 0;  // bytes known equal on either side
    for (uint32_t steps = kTreeSteps;; steps--) {
      const uint32_t d = pos + kHeadBias - at;
      if (d > kWindow || steps == 0) {
        *smaller = *greater = 0;
        return;
      }
      uint32_t *pair = &t.tree[2 * (at & kTreeMask)];
      const uint8_t *m = cur - d;
      uint32_t len = lenSmaller < lenGreater ? lenSmaller : lenGreater;
      if (m[len] == cur[len]) {
        len = len + CommonLength(m + len, cur + len, maxLen - len);
        if (len > best) {
          best = len;
          if (record) Add(pos, len, d, n);
        }
        if (len == maxLen) {
          // Equal as far as matches go: pos takes the node's place.
          *smaller = pair[0];
          *greater = pair[1];
          return;
        }
      }
      if (m[len] < cur[len]) {
        *smaller = at;
        smaller = &pair[1];
        at = *smaller;
        lenSmaller = len;
      } else {
        *greater = at;
        greater = &pair[0];
        at = *greater;
        lenGreater = len;
      }
    }
  }

  // Needs 3 bytes at pos.
  void Insert(uint32_t pos) {
    t.head3[Hash3(src + pos)] = pos + kHeadBias;
    uint32_t n = 0;
    if (end - pos >= 4) Tree(pos, kMaxMatch, false, &n);
  }

  // Lists the matches of every position of [start, end): the nearest
  // 3-byte match (the cheapest there is of that length), then those the
  // tree walk meets, each longer than those before it.
  void Run(uint32_t start) {
    for (uint32_t i = 0; i < kChainHashSize; i++) t.head[i] = 0;
    for (uint32_t i = 0; i < kHead3Size; i++) t.head3[i] = 0;
    if (start != 0)
      for (uint32_t q = start - kWindow; q < start && q + kMinMatch <= end; q++) Insert(q);
    uint32_t n = 0;  // matches listed
    for (uint32_t pos = start; pos < end; pos++) {
      t.matchFirst[pos - start] = n;
      if (end - pos < kMinMatch) continue;
      const uint32_t maxLen = end - pos < kMaxMatch ? end - pos : kMaxMatch;
      const uint8_t *cur = src + pos;
      uint32_t best = kMinMatch - 1;
      const uint32_t h3 = Hash3(cur);
      const uint32_t d3 = pos + kHeadBias - t.head3[h3];
      t.head3[h3] = pos + kHeadBias;
      if (d3 <= kWindow && cur[-(int32_t)d3] == cur[0] && cur[1 - (int32_t)d3] == cur[1] &&
          cur[2 - (int32_t)d3] == cur[2]) {
        best = CommonLength(cur - d3, cur, maxLen);
        Add(pos, best, d3, &n);
      }
      if (maxLen >= 4) Tree(pos, best, true, &n);
    }
    t.matchFirst[end - start] = n;
  }
};

// The cheapest path through [start, end) under the prices of log (blocks
// ending at increasing offsets, the last at or past end). Leaves its
// symbols in t.syms[first, end - start) and returns first.
uint32_t ShortestPath(ThoroughScratch &t, const uint8_t *src, uint32_t start, uint32_t end, const BlockPrices *log,
                      uint32_t logCount) {
  const uint32_t n = end - start;
  t.cost[0] = 0;
  for (uint32_t i = 1; i <= n; i++) t.cost[i] = kNoPath;
  uint32_t b = 0;
  const uint8_t *data = src + start;
  for (uint32_t i = 0; i < n; i++) {
    while (b + 1 < logCount && start + i >= log[b].end) b++;
    const uint16_t *priceC = log[b].priceC;
    const uint16_t *priceP = log[b].priceP;
    const uint32_t here = t.cost[i];
    const uint32_t lit = here + priceC[data[i]];
    if (lit < t.cost[i + 1]) {
      t.cost[i + 1] = lit;
      t.step[i + 1] = data[i];
    }
    uint32_t shorter = kMinMatch - 1;
    for (uint32_t k = t.matchFirst[i]; k < t.matchFirst[i + 1]; k++) {
      const uint32_t m = t.matches[k];
      const uint32_t len = m & 0x1FF;
      const uint32_t p = m >> 9;
      const uint32_t cls = BitLength(p);
      const uint32_t base = here + priceP[cls] + (cls >= 2 ? (cls - 1) * 16 : 0);
      const uint32_t dense = len < kEveryLength ? len : kEveryLength;
      for (uint32_t l = shorter + 1; l <= dense; l++) {
        const uint32_t c = base + priceC[l + (256 - kMinMatch)];
        if (c < t.cost[i + l]) {
          t.cost[i + l] = c;
          t.step[i + l] = (l + (256 - kMinMatch)) | p << 9;
        }
      }
      if (len > dense) {
        const uint32_t c = base + priceC[len + (256 - kMinMatch)];
        if (c < t.cost[i + len]) {
          t.cost[i + len] = c;
          t.step[i + len] = (len + (256 - kMinMatch)) | p << 9;
        }
      }
      shorter = len;
    }
  }
  uint32_t first = n;
  for (uint32_t i = n; i > 0;) {
    const uint32_t sym = t.step[i];
    const uint32_t c = sym & 0x1FF;
    t.syms[--first] = sym;
    i -= c >= 256 ? c - (256 - kMinMatch) : 1;
  }
  return first;
}

// Codes count symbols that cover the input from start into w; with a log,
// the prices of its blocks go there.
void CodeSymbols(ThoroughScratch &t, const uint8_t *src, uint32_t start, const uint32_t *syms, uint32_t count,
                 BitWriter &w, BlockPriceLog *log) {
  StartSegment(t.coder);
  t.coder.priceLog = log;
  SymbolSink out{t.coder, src, w, 0, start};
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t sym = syms[i];
    const uint32_t c = sym & 0x1FF;
    out.Symbol(sym, c >= 256 ? c - (256 - kMinMatch) : 1);
  }
  out.Finish();
  t.coder.priceLog = nullptr;
}

}  // namespace

uint32_t ThoroughScratchBytes() { return ScratchBytesFor<ThoroughScratch>(); }

ThoroughScratch *ThoroughScratchIn(void *scratch, uint32_t scratchSize) {
  return ScratchIn<ThoroughScratch>(scratch, scratchSize);
}

void EncodeSegmentThorough(ThoroughScratch &t, const uint8_t *src, uint32_t sourceSize, uint32_t index, BitWriter &w) {
  uint32_t start, end;
  SegmentBounds(sourceSize, index, &start, &end);
  const uint32_t n = end - start;

  // The fast parse, counted: its length to beat and its block prices.
  BlockPriceLog log{t.blocks[0], 0, kMaxBlocks, src, false};
  BitWriter counter{nullptr, nullptr, 0, 0, false, 0};
  EncodeSegmentFast(t.coder, src, sourceSize, index, counter, &log);
  const uint64_t fastBits = counter.bits;

  MatchFinder{t, src, end}.Run(start);
  // The best parse so far is kept in t.best.
  uint64_t bestBits = fastBits;
  uint32_t bestFirst = kNoParse;
  for (uint32_t pass = 0; pass < kPasses; pass++) {
    const uint32_t first = ShortestPath(t, src, start, end, log.blocks, log.count);
    BlockPriceLog next{t.blocks[(pass + 1) % 2], 0, kMaxBlocks, src, pass + 1 < kEntropyPasses};
    BitWriter passCounter{nullptr, nullptr, 0, 0, false, 0};
    CodeSymbols(t, src, start, t.syms + first, n - first, passCounter, &next);
    if (passCounter.bits < bestBits) {
      bestBits = passCounter.bits;
      bestFirst = first;
      for (uint32_t i = first; i < n; i++) t.best[i] = t.syms[i];
    }
    log = next;
  }
  if (bestFirst != kNoParse)
    CodeSymbols(t, src, start, t.best + bestFirst, n - bestFirst, w, nullptr);
  else
    EncodeSegmentFast(t.coder, src, sourceSize, index, w);
}

}  // namespace efienc
}  // namespace fwcodec
