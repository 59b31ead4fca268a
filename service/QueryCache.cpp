#include "service/QueryCache.h"

#include "fvimage/FvImage.h"

struct QUERY_CACHE {
  // The index of the installed volume, made at the first lookup; NULL before
  // it and after the volume changed.
  FV_NAME_INDEX *Installed;
  // The parsed records, and the configuration they were parsed from.
  BOOLEAN StatesRead;
  UINT64 StatesChangeCount;
  const UINT8 *StatesVolume;
  EFI_STATUS StatesStatus;
  CONFIG_STATE_ENTRY *States;
  UINT32 StateCount;
  // The feature handles of the dependency walk, once read.
  BOOLEAN HandlesRead;
  EFI_STATUS HandlesStatus;
  VOID *Handles;
  UINTN HandleCount;
};

EFI_STATUS InstalledFindFile(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, EFI_FFS_FILE_HEADER **File) {
  QUERY_CACHE *Cache = Private->QueryCache;
  if (Cache == nullptr || Private->InstalledVolume == nullptr) return FvFindFile(Private->InstalledVolume, Name, File);
  // An index of another buffer is of a volume no longer installed.
  if (Cache->Installed != nullptr && FvNameIndexImage(Cache->Installed) != Private->InstalledVolume)
    QueryCacheInstalledChanged(Private);
  if (Cache->Installed == nullptr) {
    EFI_STATUS Status = FvNameIndexBuild(Private->InstalledVolume, &Cache->Installed);
    if (EFI_ERROR(Status)) return Status;
  }
  return FvNameIndexFind(Cache->Installed, Name, File);
}

VOID QueryCacheInstalledChanged(FW_CONFIG_PRIVATE *Private) {
  QUERY_CACHE *Cache = Private->QueryCache;
  if (Cache == nullptr || Cache->Installed == nullptr) return;
  FvNameIndexFree(Cache->Installed);
  Cache->Installed = nullptr;
}

EFI_STATUS QueryFeatureStates(FW_CONFIG_PRIVATE *Private, const CONFIG_STATE_ENTRY **Entries, UINT32 *Count,
                              PoolPtr<CONFIG_STATE_ENTRY> *Owned) {
  QUERY_CACHE *Cache = Private->QueryCache;
  if (Cache == nullptr) {
    CONFIG_STATE_ENTRY *Read = nullptr;
    EFI_STATUS Status = ConfigFeatureStatesRead(Private, &Read, Count);
    Owned->Reset(Read);
    *Entries = Read;
    return Status;
  }
  if (!Cache->StatesRead || Cache->StatesChangeCount != Private->ChangeCount ||
      Cache->StatesVolume != Private->WorkingVolume) {
    PoolFree(Cache->States);
    Cache->States = nullptr;
    Cache->StateCount = 0;
    Cache->StatesRead = FALSE;
    EFI_STATUS Status = ConfigFeatureStatesRead(Private, &Cache->States, &Cache->StateCount);
    // A read that ran out of pool is no answer: the next query tries again.
    if (Status == EFI_OUT_OF_RESOURCES) return Status;
    Cache->StatesRead = TRUE;
    Cache->StatesChangeCount = Private->ChangeCount;
    Cache->StatesVolume = Private->WorkingVolume;
    Cache->StatesStatus = Status;
  }
  *Entries = Cache->States;
  *Count = Cache->StateCount;
  return Cache->StatesStatus;
}

EFI_STATUS QueryFeatureHandles(FW_CONFIG_PRIVATE *Private, QUERY_CACHE_READ Read, const VOID **Buffer, UINTN *Count) {
  QUERY_CACHE *Cache = Private->QueryCache;
  if (!Cache->HandlesRead) {
    VOID *Made = nullptr;
    UINTN MadeCount = 0;
    EFI_STATUS Status = Read(&Made, &MadeCount);
    if (Status == EFI_OUT_OF_RESOURCES) {
      PoolFree(Made);
      return Status;
    }
    Cache->HandlesRead = TRUE;
    Cache->HandlesStatus = Status;
    Cache->Handles = Made;
    Cache->HandleCount = MadeCount;
  }
  *Buffer = Cache->Handles;
  *Count = Cache->HandleCount;
  return Cache->HandlesStatus;
}

EFI_STATUS QueryCacheScope::Open() {
  if (Owned_ != nullptr || Private_->QueryCache != nullptr) return EFI_SUCCESS;
  Owned_ = static_cast<QUERY_CACHE *>(PoolAllocZeroed(sizeof(QUERY_CACHE)));
  if (Owned_ == nullptr) return EFI_OUT_OF_RESOURCES;
  Private_->QueryCache = Owned_;
  return EFI_SUCCESS;
}

QueryCacheScope::~QueryCacheScope() {
  if (Owned_ == nullptr) return;
  Private_->QueryCache = nullptr;
  if (Owned_->Installed != nullptr) FvNameIndexFree(Owned_->Installed);
  PoolFree(Owned_->States);
  PoolFree(Owned_->Handles);
  PoolFree(Owned_);
}
