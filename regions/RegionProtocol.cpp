// The region objects: one REGION_PROTOCOL per row of the region table, the
// default volume gathered from the templates, and the regions as read from
// flash gathered into the installed volume, at start-up or when a flash read
// protocol is installed later.
#include "regions/RegionProtocol.h"

#include "Guids.h"
#include "PlatformFlashProtocols.h"
#include "base/Globals.h"
#include "base/ProtocolWalk.h"
#include "base/PoolBuffer.h"
#include "features/ContentAdoption.h"
#include "fvimage/FvImage.h"
#include "regions/RegionFlash.h"
#include "regions/RegionRebuild.h"
#include "regions/RegionRoles.h"
#include "regions/VolumeMerge.h"
#include "service/QueryCache.h"

namespace {

VOID RegionInit(REGION_PRIVATE *Region, const REGION_TABLE_ROW *Row, FW_CONFIG_PRIVATE *Owner) {
  Region->Signature = REGION_PRIVATE_SIGNATURE;
  Region->Protocol.GetName = RegionGetName;
  Region->Protocol.GetRange = RegionGetRange;
  Region->Protocol.BuildImage = RegionBuildImage;
  Region->Row = Row;
  Region->Name = Row->Name;
  Region->Base = Row->Base;
  Region->Size = Row->Size;
  Region->KeepTemplate = Row->KeepTemplate != 0;
  Region->Optional = Row->Optional != 0;
  Region->Owner = Owner;
  Region->Content = nullptr;
  Region->Loaded = FALSE;
  Region->InstalledList = nullptr;
  Region->BuiltList = nullptr;
  Region->Handle = nullptr;
  Region->NotifyEvent = nullptr;
  Region->NextRegion = nullptr;
}

// Reads the region into Content from the first FLASH_READ_PROTOCOL instance
// that succeeds, in handle order; Content stays NULL when none did. Fails
// only when no instance can be listed or the buffer cannot be had.
EFI_STATUS ReadFromFlash(REGION_PRIVATE *Region, PoolPtr<UINT8> *Content) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gFlashReadProtocolGuid, nullptr, &Count, Handles.Out());
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<UINT8> Buffer(PoolAlloc(Region->Size));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count; Index++) {
    FLASH_READ_PROTOCOL *Reader = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles.Get()[Index], &gFlashReadProtocolGuid,
                                      reinterpret_cast<VOID **>(&Reader))))
      continue;
    if (!EFI_ERROR(Reader->Read(Reader, (UINT32)Region->Base, Region->Size, Buffer.Get()))) {
      *Content = Move(Buffer);
      break;
    }
  }
  return EFI_SUCCESS;
}

// Takes what was read: the GUID list files at its top level become the
// installed list and its files join the installed volume, both or neither.
// Content that is no volume fitting the region is kept as read but lists
// nothing and joins nothing: walking it would read past the buffer.
EFI_STATUS TakeContent(REGION_PRIVATE *Region, PoolPtr<UINT8> *Content) {
  UINT32 Length = 0;
  const BOOLEAN Fits = !EFI_ERROR(FvImageLengthWithin(Content->Get(), Region->Size, &Length));
  GUID_LIST_PROTOCOL *List = nullptr;
  EFI_STATUS Status = Fits ? GuidListFromVolume(Content->Get(), &List) : GuidListCreate(&List);
  if (EFI_ERROR(Status)) return Status;
  if (Fits) {
    QueryCacheInstalledChanged(Region->Owner);
    Status = MergeVolumeFilesWhole(Content->Get(), &Region->Owner->InstalledVolume);
    if (EFI_ERROR(Status)) {
      List->Free(List);
      return Status;
    }
  }
  if (Region->InstalledList != nullptr) Region->InstalledList->Free(Region->InstalledList);
  Region->InstalledList = List;
  Region->Content = Content->Release();
  Region->Loaded = TRUE;
  return EFI_SUCCESS;
}

// Has the region read when a FLASH_READ_PROTOCOL instance is installed.
EFI_STATUS WatchForFlashRead(REGION_PRIVATE *Region) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RegionContentNotify, Region, &Event);
  if (EFI_ERROR(Status)) return Status;
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(&gFlashReadProtocolGuid, Event, &Registration);
  if (EFI_ERROR(Status)) {
    // An event nothing signals is of no use.
    (VOID) gBS->CloseEvent(Event);
    return Status;
  }
  Region->NotifyEvent = Event;
  return EFI_SUCCESS;
}

// Takes a region out of the chain and releases it with everything it holds;
// its protocol must be withdrawn already.
VOID RegionRelease(REGION_PRIVATE *Region) {
  if (Region->NotifyEvent != nullptr) (VOID) gBS->CloseEvent(Region->NotifyEvent);
  if (Region->InstalledList != nullptr) Region->InstalledList->Free(Region->InstalledList);
  if (Region->BuiltList != nullptr) Region->BuiltList->Free(Region->BuiltList);
  PoolFree(Region->Content);
  RegionChainRemove(Region);
  PoolFree(Region);
}

}  // namespace

EFI_STATUS RegionStartup(FW_CONFIG_PRIVATE *Owner) {
  // The service below reports the main region's room by its address, which
  // only the table knows.
  for (UINT32 Row = 0; Row < gRegionTableCount; Row++)
    if (RegionRolesOf(gRegionTable[Row].Base, gRegionTable[Row].Size) & REGION_ROLE_MAIN)
      Owner->MainRegionBase = gRegionTable[Row].Base;
  for (UINT32 Row = 0; Row < gRegionTableCount; Row++) {
    // A region that cannot be made is left out; the others still come.
    REGION_PRIVATE *Region = static_cast<REGION_PRIVATE *>(PoolAlloc(sizeof(REGION_PRIVATE)));
    if (Region == nullptr) continue;
    RegionInit(Region, &gRegionTable[Row], Owner);
    RegionChainAdd(Region);

    // A region without a template adds nothing to the default volume.
    VOID *Template = nullptr;
    if (!EFI_ERROR(FindRegionTemplate(Region, &Template)))
      (VOID) MergeVolumeFilesWhole(Template, &Owner->DefaultVolume);

    if (!EFI_ERROR(GuidListCreate(&Region->InstalledList))) {
      (VOID) LoadRegionContent(Region);
      if (!Region->Loaded) (VOID) WatchForFlashRead(Region);
    }

    // Published even when its template or content is missing.
    (VOID) gBS->InstallProtocolInterface(&Region->Handle, &gRegionProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Region->Protocol);
  }
  return InstallRegionFlashProtocols();
}

BOOLEAN RegionStop(FW_CONFIG_PRIVATE *Owner) {
  BOOLEAN All = TRUE;
  REGION_PRIVATE *Region = RegionFirst();
  while (Region != nullptr) {
    REGION_PRIVATE *Next = Region->NextRegion;
    if (Region->Owner == Owner) {
      // An object that may still be reached through the handle database is
      // kept, and so is its event.
      if (WithdrawInstalled(Region->Handle, &gRegionProtocolGuid, &Region->Protocol))
        RegionRelease(Region);
      else
        All = FALSE;
    }
    Region = Next;
  }
  return All;
}

EFI_STATUS EFIAPI RegionGetName(REGION_PROTOCOL *This, CHAR16 **Name) {
  REGION_PRIVATE *Region = REGION_PRIVATE_FROM_PROTOCOL(This);
  CHAR16 *Copy = static_cast<CHAR16 *>(PoolAllocZeroed(WideStrLen(Region->Name) * sizeof(CHAR16) + sizeof(CHAR16)));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  WideStrCopy(Copy, Region->Name);
  *Name = Copy;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegionGetRange(REGION_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
  REGION_PRIVATE *Region = REGION_PRIVATE_FROM_PROTOCOL(This);
  if (Base != nullptr) *Base = Region->Base;
  if (Size != nullptr) *Size = Region->Size;
  return EFI_SUCCESS;
}

EFI_STATUS LoadRegionContent(REGION_PRIVATE *Region) {
  if (Region->Loaded) return EFI_SUCCESS;
  // Without a flash read protocol the region stays unloaded, to be read on
  // notification.
  PoolPtr<UINT8> Content;
  EFI_STATUS Status = ReadFromFlash(Region, &Content);
  if (EFI_ERROR(Status)) return Status;
  // When every read failed the region stays unloaded too; a region that
  // cannot take what it read stays as it was and is read again on the next
  // notification.
  if (Content) {
    Status = TakeContent(Region, &Content);
    if (EFI_ERROR(Status)) return Status;
  }
  return AdoptInstalledContent(Region->Owner);
}

VOID EFIAPI RegionContentNotify(EFI_EVENT Event, VOID *Context) {
  REGION_PRIVATE *Region = static_cast<REGION_PRIVATE *>(Context);
  if (Region->Loaded) return;
  (VOID) LoadRegionContent(Region);
}
