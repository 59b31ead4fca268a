// The configuration service: FW_CONFIG_PRIVATE, the hub through which every
// subsystem reaches the working, default and installed volumes.
#pragma once

#include "EfiSystemTable.h"
#include "FirmwareVolumeProtocols.h"
#include "FvLayout.h"
#include "FwConfigProtocol.h"
#include "BuildSettings.h"
#include "base/CommonHelpers.h"
#include "fvimage/UnpackCache.h"

struct FW_CONFIG_PRIVATE;
struct QUERY_CACHE;

typedef EFI_STATUS (*FW_CONFIG_FIND_FILE_COPY)(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **FileCopy);
typedef EFI_STATUS (*FW_CONFIG_REPLACE_FILE)(FW_CONFIG_PRIVATE *Private, const EFI_FFS_FILE_HEADER *File);
typedef EFI_STATUS (*FW_CONFIG_READ_FILE_DATA)(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data,
                                               UINT32 *Size);
typedef EFI_STATUS (*FW_CONFIG_WRITE_FILE_DATA)(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, const VOID *Data,
                                                UINT32 Size);
typedef EFI_STATUS (*FW_CONFIG_ADOPT_CONTENT)(FW_CONFIG_PRIVATE *Private);

constexpr UINT32 FW_CONFIG_PRIVATE_SIGNATURE = SignatureOf("fcps");

struct FW_CONFIG_PRIVATE {
  UINT32 Signature;
  FW_CONFIG_PROTOCOL Protocol;
  EFI_FIRMWARE_VOLUME_PROTOCOL *FvProtocol;
  EFI_HANDLE FvHandle;
  UINT8 *WorkingVolume;
  UINT32 WorkingVolumeSize;
  UINT8 *CapsuleHeader;
  UINT32 CapsuleHeaderSize;
  UINT8 *DefaultVolume;
  UINT8 *InstalledVolume;
  INT32 FreeSpace;
  UINT64 FreeSpaceCount;
  UINT64 ChangeCount;
  FW_CONFIG_FIND_FILE_COPY FindFileCopy;
  FW_CONFIG_REPLACE_FILE ReplaceFile;
  FW_CONFIG_READ_FILE_DATA ReadFileData;
  FW_CONFIG_WRITE_FILE_DATA WriteFileData;
  FW_CONFIG_READ_FILE_DATA ReadDefaultFileData;

  // Behind the published members: how ResetConfiguration gives the installed
  // content back to replaceable features. The features set it when they
  // start (the service itself sits below them); NULL until then.
  FW_CONFIG_ADOPT_CONTENT AdoptContent;
  // The address of the main firmware region, whose room GetFreeSpace
  // reports. The region table lies above the service: the region start-up
  // sets it from the table; 0 until then (no region counts as main).
  UINT64 MainRegionBase;
  // The unpackings this instance keeps (fvimage/UnpackCache.h): made and
  // installed by the start-up composition, released by its tear-down; NULL
  // when there is none.
  UNPACK_CACHE *UnpackCache;
  // What the queries of a region build may reuse, while one runs (opened and
  // dropped by QueryCacheScope, service/QueryCache.h); NULL otherwise.
  QUERY_CACHE *QueryCache;
};

#define FW_CONFIG_PRIVATE_FROM_PROTOCOL(This) FROM_INTERFACE(FW_CONFIG_PRIVATE, Protocol, This)

// The build identifier, as UCS-2 (32 characters).
inline constexpr CHAR16 kBuildIdWide[] = FW_BUILD_ID_WIDE;
constexpr UINTN kBuildIdBufferBytes = 68;

// The service's own part of the start-up: locates the home volume, makes
// the private structure, installs FW_CONFIG_PROTOCOL on a new handle and
// copies the home volume into the working volume. On failure nothing of it
// is left behind. The subsystems start on top of it (startup/).
EFI_STATUS ConfigServiceCreate(EFI_HANDLE ImageHandle, FW_CONFIG_PRIVATE **Private);
EFI_STATUS LocateHomeVolume(EFI_HANDLE ImageHandle, EFI_FIRMWARE_VOLUME_PROTOCOL **FvProtocol, EFI_HANDLE *FvHandle,
                            EFI_PHYSICAL_ADDRESS *PhysicalAddress);
// Copies the memory-mapped home volume into the working volume.
EFI_STATUS LoadWorkingVolume(FW_CONFIG_PRIVATE *Private, const UINT8 *Image);
// Withdraws this service's FW_CONFIG_PROTOCOL; FALSE when it may still be
// installed (the handle database could not be searched or refused).
BOOLEAN ConfigServiceWithdraw(FW_CONFIG_PRIVATE *Private);
// Releases the private structure with the volumes and the capsule header it
// holds; only once the protocol is withdrawn and every subsystem object that
// names Private as its owner is gone.
VOID ConfigServiceFree(FW_CONFIG_PRIVATE *Private);
// Fills a zeroed private structure with its signature, counters and
// operation tables.
VOID ConfigServiceInit(FW_CONFIG_PRIVATE *Private, EFI_FIRMWARE_VOLUME_PROTOCOL *FvProtocol, EFI_HANDLE FvHandle);

// Internal operations (also reachable through the private structure).
EFI_STATUS FindFileCopy(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **FileCopy);
EFI_STATUS ReplaceFile(FW_CONFIG_PRIVATE *Private, const EFI_FFS_FILE_HEADER *File);
EFI_STATUS ReadFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data, UINT32 *Size);
EFI_STATUS WriteFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, const VOID *Data, UINT32 Size);
// Deletes the file of that name from the working volume (FvDeleteFile, so
// EFI_NOT_FOUND when there is none); a deletion moves ChangeCount like every
// other change of the working volume.
EFI_STATUS DeleteWorkingFile(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name);
EFI_STATUS ReadDefaultFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data, UINT32 *Size);

