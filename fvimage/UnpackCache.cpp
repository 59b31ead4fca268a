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

// The entry in use least recently; NULL when all are free.
UNPACK_CACHE_ENTRY *Oldest(UNPACK_CACHE *Cache) {
  UNPACK_CACHE_ENTRY *Found = nullptr;
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries)
    if (Entry.Packed != nullptr && (Found == nullptr || Entry.LastUse < Found->LastUse)) Found = &Entry;
  return Found;
}

UNPACK_CACHE_ENTRY *FreeEntry(UNPACK_CACHE *Cache) {
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries)
    if (Entry.Packed == nullptr) return &Entry;
  return nullptr;
}

}  // namespace

UNPACK_CACHE *UnpackCacheCreate() { return static_cast<UNPACK_CACHE *>(PoolAllocZeroed(sizeof(UNPACK_CACHE))); }

VOID UnpackCacheClear(UNPACK_CACHE *Cache) {
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries) Evict(Cache, &Entry);
}

VOID UnpackCacheFree(UNPACK_CACHE *Cache) {
  if (Cache == nullptr) return;
  if (gInstalledCache == Cache) gInstalledCache = nullptr;
  UnpackCacheClear(Cache);
  PoolFree(Cache);
}

VOID UnpackCacheInstall(UNPACK_CACHE *Cache) { gInstalledCache = Cache; }

UNPACK_CACHE *UnpackCacheInstalled() { return gInstalledCache; }

const UINT8 *UnpackCacheFind(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, UINT32 *UnpackedSize) {
  for (UNPACK_CACHE_ENTRY &Entry : Cache->Entries) {
    if (Entry.Packed == nullptr || Entry.PackedSize != Size || BytesCompare(Entry.Packed, Section, Size) != 0)
      continue;
    Entry.LastUse = ++Cache->Clock;
    *UnpackedSize = Entry.UnpackedSize;
    return Entry.Unpacked;
  }
  return nullptr;
}

BOOLEAN UnpackCacheKeep(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, const UINT8 *Unpacked,
                        UINT32 UnpackedSize) {
  // Both sizes are below 4 GiB; their sum is taken in 64 bits.
  const UINT64 Cost = (UINT64)Size + UnpackedSize;
  if (Cost > UNPACK_CACHE_BYTES) return FALSE;
  // Room first, so that the copies can use what the evicted entries held.
  while (FreeEntry(Cache) == nullptr || Cache->Bytes + Cost > UNPACK_CACHE_BYTES) {
    UNPACK_CACHE_ENTRY *Victim = Oldest(Cache);
    if (Victim == nullptr) return FALSE;
    Evict(Cache, Victim);
  }
  PoolPtr<UINT8> Packed(PoolDuplicate(Size, Section));
  if (!Packed) return FALSE;
  PoolPtr<UINT8> Data(PoolDuplicate(UnpackedSize, Unpacked));
  if (!Data) return FALSE;
  UNPACK_CACHE_ENTRY *Entry = FreeEntry(Cache);
  Entry->Packed = Packed.Release();
  Entry->PackedSize = Size;
  Entry->Unpacked = Data.Release();
  Entry->UnpackedSize = UnpackedSize;
  Entry->LastUse = ++Cache->Clock;
  Cache->Bytes += (UINT32)Cost;
  return TRUE;
}
