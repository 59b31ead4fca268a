// The configuration service: FW_CONFIG_PRIVATE, the hub through which every
// subsystem reaches the working, default and installed volumes.
#pragma once

#include "EfiSystemTable.h"
#include "FirmwareVolumeProtocols.h"
#include "FvLayout.h"
#include "FwConfigProtocol.h"
#include "BuildSettings.h"
#include "core/CommonHelpers.h"

struct FW_CONFIG_PRIVATE;

typedef EFI_STATUS (*FW_CONFIG_FIND_FILE_COPY)(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **FileCopy);
typedef EFI_STATUS (*FW_CONFIG_REPLACE_FILE)(FW_CONFIG_PRIVATE *Private, const EFI_FFS_FILE_HEADER *File);
typedef EFI_STATUS (*FW_CONFIG_READ_FILE_DATA)(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data,
                                               UINT32 *Size);
typedef EFI_STATUS (*FW_CONFIG_WRITE_FILE_DATA)(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, const VOID *Data,
                                                UINT32 Size);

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
};

#define FW_CONFIG_PRIVATE_FROM_PROTOCOL(This) FROM_INTERFACE(FW_CONFIG_PRIVATE, Protocol, This)

// The build identifier, as UCS-2 (32 characters).
inline constexpr CHAR16 kBuildIdWide[] = FW_BUILD_ID_WIDE;
constexpr UINTN kBuildIdBufferBytes = 68;

// Start-up.
EFI_STATUS ConfigServiceStart(EFI_HANDLE ImageHandle);
EFI_STATUS LocateHomeVolume(EFI_HANDLE ImageHandle, EFI_FIRMWARE_VOLUME_PROTOCOL **FvProtocol, EFI_HANDLE *FvHandle,
                            EFI_PHYSICAL_ADDRESS *PhysicalAddress);
EFI_STATUS LoadWorkingVolume(FW_CONFIG_PRIVATE *Private, const UINT8 *Image);
// Withdraws every protocol this instance of the driver installed and releases
// what it holds, the private structure last. Used when start-up fails after
// the protocol was published: the platform unloads a driver whose entry point
// fails, and no interface may be left behind that points into its image.
// When an interface cannot be withdrawn (the handle database cannot be
// searched), the objects it reaches are kept rather than left dangling, and
// the result is FALSE.
BOOLEAN ConfigServiceStop(FW_CONFIG_PRIVATE *Private);
// Fills a zeroed private structure with its signature, counters and
// operation tables.
VOID ConfigServiceInit(FW_CONFIG_PRIVATE *Private, EFI_FIRMWARE_VOLUME_PROTOCOL *FvProtocol, EFI_HANDLE FvHandle);

// Internal operations (also reachable through the private structure).
EFI_STATUS FindFileCopy(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **FileCopy);
EFI_STATUS ReplaceFile(FW_CONFIG_PRIVATE *Private, const EFI_FFS_FILE_HEADER *File);
EFI_STATUS ReadFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data, UINT32 *Size);
EFI_STATUS WriteFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, const VOID *Data, UINT32 Size);
EFI_STATUS ReadDefaultFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data, UINT32 *Size);

// Gives replaceable, not customised features the content installed in flash.
EFI_STATUS AdoptInstalledContent(FW_CONFIG_PRIVATE *Private);
