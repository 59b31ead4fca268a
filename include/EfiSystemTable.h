// The UEFI system table, boot services and runtime services, with their
// members in the order of the UEFI standard. Services the system never calls
// are declared as opaque pointers; they keep their slot so that every later
// member lies at its standard offset.
#pragma once

#include "EfiTypes.h"

// Describes in memory the tables through which firmware and driver reach each other. Control
// starts at EFI_SYSTEM_TABLE, whose pointers lead to the boot and runtime services, and a service
// is called through the function pointer at its offset. This 24-byte header opens all three
// tables, so their slot offsets count from 24. Member order and width are therefore a binary
// contract: inserting, removing or resizing a member makes later calls land in the wrong service.
// The assertions at the end check selected offsets for 32-bit and 64-bit builds.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// As wide as a function pointer on both targets, but not callable, so using such a slot by mistake
// fails to compile. To start using a service, replace the type in its slot with a function type
// and leave the position alone.
typedef VOID *EFI_UNUSED_SERVICE;

// Length is two bytes rather than a UINT16, which keeps the node at 4 bytes with alignment 1, so
// nodes can follow one another at odd addresses. The low byte comes first: a 20-byte node holds
// 20, 0.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

// A callback must be declared EFIAPI too. On x86-64 the firmware passes Event and Context in the
// Microsoft convention's registers, and a plain function would read others.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// ---- Runtime services ------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// Name and GUID are not const because the call reads the previous pair from them and overwrites it
// with the next one.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
// DataSize is passed by value here. EFI_GET_VARIABLE takes a pointer, since there it brings in the
// buffer's capacity and returns the data's size.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID *Data);

// The values follow from the order, 0 to 3, and the fixed underlying type keeps the argument 32
// bits wide.
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);

// GetVariable follows the header and six slots: 24 + 6 * 4 = 48 in 32-bit builds, 24 + 6 * 8 = 72
// in 64-bit builds.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_UNUSED_SERVICE SetVirtualAddressMap;
  EFI_UNUSED_SERVICE ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE QueryVariableInfo;
};

// ---- Boot services ---------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// Handle is a pointer because a null handle behind it asks for a new one, which is returned there.
// Uninstalling needs an existing handle and takes it by value.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// The value returned through Registration is the SearchKey for a later ByRegisterNotify search.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
// The caller supplies Buffer, and BufferSize counts bytes, not handles, on the way in and out.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// The image comes from SourceBuffer when that is given, otherwise from DevicePath.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                              UINT32 Attributes);
// Unlike EFI_LOCATE_HANDLE, this allocates the array itself and counts in handles. The caller
// releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, const VOID *Source, UINTN Length);
// Size comes before Value, the reverse of memset. Swapped arguments can still compile, as both are
// integers.
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);

// Past the header the members are all one pointer wide, so slot n lies at 24 + 4n or 24 + 8n.
// LocateProtocol is slot 37, giving 172 and 320.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  EFI_UNUSED_SERVICE AllocatePages;
  EFI_UNUSED_SERVICE FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Counts as a slot like its neighbours: HandleProtocol is at 88 in 32-bit builds, this at 92 and
  // RegisterProtocolNotify at 96.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_UNUSED_SERVICE CreateEventEx;
};

// ---- Console output (used by test applications only) ----------------------

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
// Has no table header, so OutputString, the second slot, lies one pointer from the start.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_UNUSED_SERVICE Reset;
  EFI_TEXT_STRING OutputString;
  EFI_UNUSED_SERVICE TestString;
  EFI_UNUSED_SERVICE QueryMode;
  EFI_UNUSED_SERVICE SetMode;
  EFI_UNUSED_SERVICE SetAttribute;
  EFI_UNUSED_SERVICE ClearScreen;
  EFI_UNUSED_SERVICE SetCursorPosition;
  EFI_UNUSED_SERVICE EnableCursor;
  // Points to data, not to a function, though it takes a slot of the same width.
  VOID *Mode;
};

// ---- System table ----------------------------------------------------------

struct EFI_CONFIGURATION_TABLE {
  // The GUID's 16 bytes are followed directly by the pointer, so the array stride is 20 bytes in
  // 32-bit builds and 24 in 64-bit builds.
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Stays 32 bits wide in 64-bit builds, where four bytes of padding follow to align the next
  // handle.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  // Array of NumberOfTableEntries elements, with no terminating entry to rely on.
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// ---- Loaded image ----------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // The members before it end at 36 in 32-bit builds. The 8-byte alignment of UINT64 moves it to
  // 40 and rounds the structure from 60 up to 64 bytes; a plain uint64_t under GCC's i386 ABI
  // would sit at 36.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_UNUSED_SERVICE Unload;
};

// ---- HOBs ------------------------------------------------------------------

constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
// Ends a walk over the list, which must test for this type before stepping on by HobLength.
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// HobLength includes this header, so adding it to the HOB's own address gives the next HOB.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};

// The payload starts right after Name, at offset 24. A HobLength of 40 therefore leaves 16 bytes
// for data and any padding.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};

// Layout checks: the 32-bit figures are the firmware's.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header");
// A failure here means a slot was added, lost or resized ahead of the named member; correct the
// structure, not the figure.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "GetVariable at 48");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56, "SetVariable at 56");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "ResetSystem at 64");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "AllocatePool at 44");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76, "InstallProtocolInterface at 76");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "HandleProtocol at 88");
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 112, "LoadImage at 112");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168, "LocateHandleBuffer at 168");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "LocateProtocol at 172");
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 188, "CopyMem at 188");
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 192, "SetMem at 192");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "configuration table entry is 20 bytes");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "RuntimeServices at 56");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "BootServices at 60");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "NumberOfTableEntries at 64");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "DeviceHandle at 12");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "ImageSize 8-aligned at 40");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "loaded image size");
#else
// The header stays at 24 bytes while slots double to 8, so these offsets are not twice the 32-bit
// ones.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72, "GetVariable at 72");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88, "SetVariable at 88");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "configuration table entry is 24 bytes");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320, "LocateProtocol at 320");
#endif
// Outside the conditional because HOB headers hold no pointers and have one layout in both builds.
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header");
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB header");
