// What the many queries of one region build may reuse: a name index of the
// installed volume (a feature's default state and its installed file are
// looked up there once per feature file), the parsed feature state
// records of CONFIG_FILE (read by every state query), and the feature
// handles the state queries' dependency walk goes over.
//
// The cache exists only while a QueryCacheScope is open, and everything in
// it is released when the scope ends, on every path; outside a scope every
// query reads afresh. Inside, the records are reused only while ChangeCount
// (which every change of the working volume moves) and the working volume
// stay as they were, so a state read during a build is the one current at
// that query; the index is used only while it is the index of the installed
// volume the service holds. The answers are those of the queries without a
// cache; only a lack of pool to make it fails its opener.
#pragma once

#include "base/PoolBuffer.h"
#include "fvimage/FvNameIndex.h"
#include "service/ConfigFile.h"
#include "service/ConfigService.h"

// FvFindFile (Private->InstalledVolume, Name, File). Inside a scope the
// first lookup indexes the installed volume and the others use the index;
// EFI_OUT_OF_RESOURCES when there is no pool for it.
EFI_STATUS InstalledFindFile(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, EFI_FFS_FILE_HEADER **File);
// To be called by whoever changes or replaces the installed volume: an open
// scope drops its index of it (the next lookup indexes the volume anew).
VOID QueryCacheInstalledChanged(FW_CONFIG_PRIVATE *Private);

// Whether a scope holds the cache on Private now.
inline BOOLEAN QueryCacheOpen(const FW_CONFIG_PRIVATE *Private) { return Private->QueryCache != nullptr; }

// The answer of ConfigFeatureStatesRead for the configuration as it is now:
// the scope's records when they are current (*Entries then stays good until
// the configuration changes or the scope ends), otherwise a fresh read that
// *Owned takes.
EFI_STATUS QueryFeatureStates(FW_CONFIG_PRIVATE *Private, const CONFIG_STATE_ENTRY **Entries, UINT32 *Count,
                              PoolPtr<CONFIG_STATE_ENTRY> *Owned);

// The FEATURE_PROTOCOL handles as the state queries' dependency walk reads
// them, read once per scope: the first call has Read make them (a pool
// buffer of *Count entries, which the cache then holds) and every later call
// of the scope gets the same buffer and status. Feature protocols are not
// installed or removed while a region is built. A read that ran out of pool
// is not kept. Only to be called while a scope is open.
typedef EFI_STATUS (*QUERY_CACHE_READ)(VOID **Buffer, UINTN *Count);
EFI_STATUS QueryFeatureHandles(FW_CONFIG_PRIVATE *Private, QUERY_CACHE_READ Read, const VOID **Buffer, UINTN *Count);

// Holds the cache on Private from Open() to the scope's end; a scope opened
// while one is open (a build inside a build) uses the outer one.
class QueryCacheScope {
 public:
  explicit QueryCacheScope(FW_CONFIG_PRIVATE *Private) : Private_(Private) {}
  ~QueryCacheScope();
  // Makes the cache; EFI_OUT_OF_RESOURCES (and nothing made) without pool
  // for it.
  EFI_STATUS Open();
  QueryCacheScope(const QueryCacheScope &) = delete;
  QueryCacheScope &operator=(const QueryCacheScope &) = delete;

 private:
  FW_CONFIG_PRIVATE *Private_;
  QUERY_CACHE *Owned_ = nullptr;  // the cache this scope opened
};
