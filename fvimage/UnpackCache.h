// The unpackings a driver instance keeps: the unpacked data of compression
// sections it has unpacked before, so that a section met again (the same
// template volume at every build, the start-up merges, the badge check) is
// not decoded again. An entry is found by content: the whole compression
// section (header and packed stream) is kept and compared byte for byte, so
// a buffer freed and reused at the same address never answers for other
// bytes.
//
// SectionDecompress consults the cache installed with UnpackCacheInstall;
// with none installed it unpacks exactly as without this file. The cache is
// bounded by entry count and by the bytes its entries hold (packed and
// unpacked together); the entry least recently used makes room for a new
// one, and one larger than the whole bound is not kept. Keeping is best
// effort: when pool runs out the data is simply not kept, and the unpacking
// that asked for it is not affected. Everything lives in boot-services pool.
#pragma once

#include "EfiTypes.h"

constexpr UINT32 UNPACK_CACHE_ENTRIES = 8;
constexpr UINT32 UNPACK_CACHE_BYTES = 24u << 20;

struct UNPACK_CACHE_ENTRY {
  UINT8 *Packed;  // the whole compression section, header included
  UINT32 PackedSize;
  UINT8 *Unpacked;
  UINT32 UnpackedSize;
  UINT64 LastUse;
};

struct UNPACK_CACHE {
  UNPACK_CACHE_ENTRY Entries[UNPACK_CACHE_ENTRIES];
  UINT32 Bytes;    // held by all entries, packed and unpacked
  UINT64 Clock;    // ticks at every find and keep: the order of use
};

// An empty cache in pool; NULL when pool runs out.
UNPACK_CACHE *UnpackCacheCreate();
// Releases every entry and the cache. A cache that is installed is
// uninstalled first. NULL is accepted.
VOID UnpackCacheFree(UNPACK_CACHE *Cache);
// Releases every entry; the cache stays usable.
VOID UnpackCacheClear(UNPACK_CACHE *Cache);

// The cache SectionDecompress consults from now on; NULL for none.
VOID UnpackCacheInstall(UNPACK_CACHE *Cache);
UNPACK_CACHE *UnpackCacheInstalled();

// The unpacked data kept for the compression section of Size bytes at
// Section (UnpackedSize bytes: the UncompressedLength the section itself
// declares), or NULL. The data belongs to the cache and stays valid until the
// next keep, clear or free.
const UINT8 *UnpackCacheFind(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, UINT32 *UnpackedSize);
// Keeps a copy of the section and of its unpacked data, evicting the entries
// least recently used as the bounds require. Returns whether it was kept.
BOOLEAN UnpackCacheKeep(UNPACK_CACHE *Cache, const UINT8 *Section, UINT32 Size, const UINT8 *Unpacked,
                        UINT32 UnpackedSize);
