// The unpackings a driver instance keeps: the unpacked data of compression
// sections it has unpacked before, so that a section met again (the same
// template volume at every build, the start-up merges, the badge check) is
// not decoded again. An entry is found by content: the whole compression
// section (header and packed stream) is kept and compared byte for byte, so
// a buffer freed and reused at the same address never answers for other
// bytes.
//
// SectionDecompress and FfsOpenSection consult the cache installed with
// UnpackCacheInstall (the first hands out a copy, the second, which only
// reads, borrows the kept data); with none installed they unpack exactly as
// without this file. The bound (16 MiB) holds a board's large DXE volume,
// packed and unpacked, with room for the small sections beside it. The cache is
// bounded by entry count and by the bytes its entries hold (packed and
// unpacked together); the entry least recently used makes room for a new
// one, and one larger than the whole bound is not kept. Keeping is best
// effort: when pool runs out the data is simply not kept, and the unpacking
// that asked for it is not affected. Everything lives in boot-services pool.
#pragma once

#include "EfiTypes.h"

constexpr UINT32 UNPACK_CACHE_ENTRIES = 8;
constexpr UINT32 UNPACK_CACHE_BYTES = 16u << 20;

struct UNPACK_CACHE_ENTRY {
  UINT8 *Packed;  // the whole compression section, header included; NULL: free
  UINT32 PackedSize;
  UINT8 *Unpacked;
  UINT32 UnpackedSize;
  UINT64 LastUse;
  UINT32 Loans;   // loans out (UnpackLoan): while any is, the entry stays
};

struct UNPACK_CACHE {
  UNPACK_CACHE_ENTRY Entries[UNPACK_CACHE_ENTRIES];
  UINT32 Bytes;    // held by all entries, packed and unpacked
  UINT64 Clock;    // ticks at every find and keep: the order of use
};

// An empty cache in pool; NULL when pool runs out.
UNPACK_CACHE *UnpackCacheCreate();
// Releases every entry and the cache; no loan may be out. A cache that is
// installed is uninstalled first. NULL is accepted.
VOID UnpackCacheFree(UNPACK_CACHE *Cache);
// Releases every entry that is not on loan; the cache stays usable.
VOID UnpackCacheClear(UNPACK_CACHE *Cache);

// The cache SectionDecompress consults from now on; NULL for none.
VOID UnpackCacheInstall(UNPACK_CACHE *Cache);
UNPACK_CACHE *UnpackCacheInstalled();

// The entry kept for the compression section of Size bytes at Section, or
// NULL. Its unpacked data is the UncompressedLength the section itself
// declares long; it stays until the entry is evicted (by a later keep, a
// clear or the free), which a loan prevents.
UNPACK_CACHE_ENTRY *UnpackCacheFind(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size);
// Keeps a copy of the section and of its unpacked data, evicting the entries
// least recently used (and not on loan) as the bounds require. The new
// entry, or NULL when it is not kept.
UNPACK_CACHE_ENTRY *UnpackCacheKeep(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, const UINT8 *Unpacked,
                                    UINT32 UnpackedSize);
// The same, taking over the pool buffer Unpacked instead of copying it: on
// success the entry owns it; on NULL it stays the caller's.
UNPACK_CACHE_ENTRY *UnpackCacheAdopt(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, UINT8 *Unpacked,
                                     UINT32 UnpackedSize);

// A loan of one entry's unpacked data, for a reader that only looks at it
// (an opened section): while it is out the entry is never evicted, so the
// data stays where it is. The loan is returned when its holder goes out of
// scope, or earlier with Return. The cache must outlive it: loans are taken
// and returned within one operation of the driver.
class UnpackLoan {
 public:
  UnpackLoan() = default;
  ~UnpackLoan() { Return(); }
  UnpackLoan(const UnpackLoan &) = delete;
  UnpackLoan &operator=(const UnpackLoan &) = delete;
  UnpackLoan(UnpackLoan &&Other) : Entry_(Other.Entry_) { Other.Entry_ = nullptr; }
  UnpackLoan &operator=(UnpackLoan &&Other) {
    if (this != &Other) {
      Return();
      Entry_ = Other.Entry_;
      Other.Entry_ = nullptr;
    }
    return *this;
  }

  VOID Take(UNPACK_CACHE_ENTRY *Entry) {
    Return();
    Entry->Loans++;
    Entry_ = Entry;
  }
  VOID Return() {
    if (Entry_ != nullptr) Entry_->Loans--;
    Entry_ = nullptr;
  }
  const UINT8 *Data() const { return Entry_ == nullptr ? nullptr : Entry_->Unpacked; }
  explicit operator bool() const { return Entry_ != nullptr; }

 private:
  UNPACK_CACHE_ENTRY *Entry_ = nullptr;
};
