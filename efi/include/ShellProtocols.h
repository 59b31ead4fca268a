// What a shell application needs beyond include/: the shell's parameters
// protocol (arguments and standard handles), the simple file system of a
// device and its file protocol. Written from the UEFI layouts; only the
// members the applications call are typed, every other keeps its slot.
#pragma once

#include "EfiSystemTable.h"

// EFI_SHELL_PARAMETERS_PROTOCOL, installed by the shell on the image handle
// of every application it starts.
inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = {0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
// EFI_FILE_INFO_ID: GetInfo / SetInfo information type of EFI_FILE_INFO.
inline constexpr EFI_GUID gEfiFileInfoGuid = {0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;  // Argv[0] is the application's own name
  UINTN Argc;
  VOID *StdIn;    // SHELL_FILE_HANDLE
  VOID *StdOut;
  VOID *StdErr;
};

struct EFI_FILE_PROTOCOL;

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
// SetPosition to this places the position at the end of the file.
constexpr UINT64 EFI_FILE_POSITION_END = 0xFFFFFFFFFFFFFFFFull;

typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                              UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                              UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute, Second, Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight, Pad2;
};

// EFI_FILE_INFO: fixed members, then the file's name (CHAR16, terminated);
// Size counts both.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
constexpr UINTN EFI_FILE_INFO_NAME_OFFSET = 80;

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                               EFI_FILE_PROTOCOL **Root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_OPEN_VOLUME OpenVolume;
};

static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");
static_assert(offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_NAME_OFFSET, "name behind 80 fixed bytes");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 20, "shell parameters");
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "Open behind the 64-bit revision");
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 44, "Flush in slot 10");
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "OpenVolume behind the revision");
#endif
