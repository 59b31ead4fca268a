// The flash regions of the platform: the built-in region table, the list of
// files whose nested volumes the merge leaves closed, and the region object
// (REGION_PRIVATE with its REGION_PROTOCOL) made for every table row.
#pragma once

#include "include/RegionProtocol.h"
#include "base/CommonHelpers.h"
#include "features/GuidList.h"
#include "service/ConfigService.h"

struct REGION_TABLE_ROW {
  EFI_GUID Guid;          // region GUID; also the name of its template file
  UINT64 Base;            // physical address of the region's first byte
  UINT32 Size;            // bytes
  UINT8 KeepTemplate;     // 1: the image is always the unchanged template
  UINT8 Optional;         // 1: writing it without a covering flash device succeeds without effect
  const CHAR16 *Name;     // UCS-2 name
};

// Four rows, in table order; every walk is bounded by the count word.
constexpr UINT32 REGION_TABLE_MAX_ROWS = 4;
extern const REGION_TABLE_ROW gRegionTable[];
extern const UINT32 gRegionTableCount;

// Files copied by the merge like any other whose nested volumes it does not
// open.
extern const EFI_GUID gFileSkipList[];
extern const UINT32 gFileSkipListCount;
BOOLEAN FileSkipListContains(const EFI_GUID *Name);

constexpr UINT32 REGION_PRIVATE_SIGNATURE = SignatureOf("ffps");

struct REGION_PRIVATE {
  UINT32 Signature;                 // "ffps"
  REGION_PROTOCOL Protocol;         // the installed interface
  const REGION_TABLE_ROW *Row;      // gives the region GUID
  const CHAR16 *Name;               // the row's name (shared, not a copy)
  UINT64 Base;
  UINT32 Size;
  BOOLEAN KeepTemplate;
  BOOLEAN Optional;
  FW_CONFIG_PRIVATE *Owner;         // the configuration service
  VOID *Content;                    // the region as read from flash, Size bytes; NULL until read
  BOOLEAN Loaded;                   // TRUE once Content has been read; never returns to FALSE
  GUID_LIST_PROTOCOL *InstalledList;  // GUID list files of Content; NULL or empty until read
  GUID_LIST_PROTOCOL *BuiltList;      // features taken from the working or installed volume by the last build

  // Bookkeeping of this driver, behind the published members: the handle the
  // protocol went on, the flash read notification, and the chain of every
  // region object the driver made (so that an interface is recognised as one
  // of ours by its address alone, and the tear-down of a failed start finds
  // them all).
  EFI_HANDLE Handle;
  EFI_EVENT NotifyEvent;
  REGION_PRIVATE *NextRegion;
};

#define REGION_PRIVATE_FROM_PROTOCOL(This) FROM_INTERFACE(REGION_PRIVATE, Protocol, This)

// The first of the driver's region objects in the order they were made
// (follow NextRegion).
REGION_PRIVATE *RegionFirst();
// Enters a region object into the chain / takes it out again.
VOID RegionChainAdd(REGION_PRIVATE *Region);
VOID RegionChainRemove(REGION_PRIVATE *Region);
// The region object behind a REGION_PROTOCOL interface when it is one of this
// driver's (decided by address; nothing behind Interface is read); NULL
// otherwise.
REGION_PRIVATE *RegionFromOwnProtocol(const REGION_PROTOCOL *Interface);
