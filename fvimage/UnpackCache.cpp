// The kept unpackings of a driver instance: a small table of entries, each a
// copy of a compression section and of what it unpacked to, replaced least
// recently used first.
#include "fvimage/UnpackCache.h"

#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"

namespace {

// The cache of the driver instance that started last and is still running;
// a constant-initialised pointer, so the driver carries no constructor.
UNPACK_CACHE *gInstalledCache = nullptr;

VOID Evict(UNPACK_CACHE *Cache, UNPACK_CACHE_ENTRY *Entry) {
  if (Entry->Packed == nullptr) return;
  Cache->Bytes -= Entry->PackedSize + Entry->UnpackedSize;
  PoolFree(Entry->Packed);
  PoolFree(Entry->Unpacked);
  *Entry = UNPACK_CACHE_ENTRY{};
}

// The entry used least recently of those that may go; NULL when none may.
UNPACK_CACHE_ENTRY *Oldest(UNPACK_CACHE *Cache) {
  UNPACK_CACHE_ENTRY *Found = nullptr;
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries)
    if (Entry.Packed != nullptr && Entry.Loans == 0 && (Found == nullptr || Entry.LastUse < Found->LastUse))
      Found = &Entry;
  return Found;
}

UNPACK_CACHE_ENTRY *FreeEntry(UNPACK_CACHE *Cache) {
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries)
    if (Entry.Packed == nullptr) return &Entry;
  return nullptr;
}

// Makes room for an entry of Cost bytes: a free slot within both bounds,
// evicting what may go, least recently used first. NULL when that is not
// enough (the entries left are on loan, or Cost exceeds the whole bound).
UNPACK_CACHE_ENTRY *MakeRoom(UNPACK_CACHE *Cache, UINT64 Cost) {
  if (Cost > UNPACK_CACHE_BYTES) return nullptr;
  for (;;) {
    UNPACK_CACHE_ENTRY *Slot = FreeEntry(Cache);
    if (Slot != nullptr && Cache->Bytes + Cost <= UNPACK_CACHE_BYTES) return Slot;
    UNPACK_CACHE_ENTRY *Victim = Oldest(Cache);
    if (Victim == nullptr) return nullptr;
    Evict(Cache, Victim);
  }
}

// Fills a slot MakeRoom gave with a copy of the section and the unpacked
// data it takes over.
UNPACK_CACHE_ENTRY *Fill(UNPACK_CACHE *Cache, UNPACK_CACHE_ENTRY *Slot, UINT8 *Packed, UINT32 Size, UINT8 *Unpacked,
                         UINT32 UnpackedSize) {
  Slot->Packed = Packed;
  Slot->PackedSize = Size;
  Slot->Unpacked = Unpacked;
  Slot->UnpackedSize = UnpackedSize;
  Slot->LastUse = ++Cache->Clock;
  Slot->Loans = 0;
  Cache->Bytes += Size + UnpackedSize;
  return Slot;
}

}  // namespace

UNPACK_CACHE *UnpackCacheCreate() { return static_cast<UNPACK_CACHE *>(PoolAllocZeroed(sizeof(UNPACK_CACHE))); }

VOID UnpackCacheClear(UNPACK_CACHE *Cache) {
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries)
    if (Entry.Loans == 0) Evict(Cache, &Entry);
}

VOID UnpackCacheFree(UNPACK_CACHE *Cache) {
  if (Cache == nullptr) return;
  if (gInstalledCache == Cache) gInstalledCache = nullptr;
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries) Evict(Cache, &Entry);
  PoolFree(Cache);
}

VOID UnpackCacheInstall(UNPACK_CACHE *Cache) { gInstalledCache = Cache; }

UNPACK_CACHE *UnpackCacheInstalled() { return gInstalledCache; }

UNPACK_CACHE_ENTRY *UnpackCacheFind(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size) {
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries) {
    if (Entry.Packed == nullptr || Entry.PackedSize != Size || BytesCompare(Entry.Packed, Section, Size) != 0)
      continue;
    Entry.LastUse = ++Cache->Clock;
    return &Entry;
  }
  return nullptr;
}

UNPACK_CACHE_ENTRY *UnpackCacheKeep(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, const UINT8 *Unpacked,
                                    UINT32 UnpackedSize) {
  // Both sizes are below 4 GiB; their sum is taken in 64 bits. Room first,
  // so that the copies can use what the evicted entries held.
  UNPACK_CACHE_ENTRY *Slot = MakeRoom(Cache, (UINT64)Size + UnpackedSize);
  if (Slot == nullptr) return nullptr;
  PoolPtr<UINT8> Packed(PoolDuplicate(Size, Section));
  if (!Packed) return nullptr;
  PoolPtr<UINT8> Data(PoolDuplicate(UnpackedSize, Unpacked));
  if (!Data) return nullptr;
  return Fill(Cache, Slot, Packed.Release(), Size, Data.Release(), UnpackedSize);
}

UNPACK_CACHE_ENTRY *UnpackCacheAdopt(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, UINT8 *Unpacked,
                                     UINT32 UnpackedSize) {
  UNPACK_CACHE_ENTRY *Slot = MakeRoom(Cache, (UINT64)Size + UnpackedSize);
  if (Slot == nullptr) return nullptr;
  PoolPtr<UINT8> Packed(PoolDuplicate(Size, Section));
  if (!Packed) return nullptr;
  return Fill(Cache, Slot, Packed.Release(), Size, Unpacked, UnpackedSize);
}
