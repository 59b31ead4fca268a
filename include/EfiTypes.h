// Base UEFI types, calling convention, status codes and GUIDs.
//
// Declared here by the project itself so that the driver builds freestanding,
// with only <stdint.h>/<stddef.h>-level headers. The layouts follow the UEFI
// and Framework conventions of the 32-bit x86 target: pointers and UINTN are
// 32 bits there, and 64-bit members are 8-byte aligned inside structures, as
// the firmware compiler lays them out.
#pragma once

#include <stddef.h>
#include <stdint.h>

// UEFI functions use the Microsoft x64 convention on x86-64 and the plain C
// convention on 32-bit x86.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
// GCC's i386 ABI aligns 64-bit integers to 4 inside structures; the firmware
// aligns them to 8. The attribute gives every shared structure the firmware's
// layout in all builds.
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef UINT8 BOOLEAN;
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINTN EFI_TPL;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define IN
#define OUT
#define OPTIONAL

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Status codes. Errors carry the top bit of UINTN; OEM errors carry the top
// two bits.
constexpr UINTN EFI_ERROR_BIT = (UINTN)1 << (sizeof(UINTN) * 8 - 1);
constexpr UINTN EFI_OEM_ERROR_BIT = (UINTN)1 << (sizeof(UINTN) * 8 - 2);
constexpr EFI_STATUS EfiError(UINTN Code) { return EFI_ERROR_BIT | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiError(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiError(20);
constexpr EFI_STATUS EFI_ABORTED = EfiError(21);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiError(26);

// Warnings carry no top bit.
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// The first OEM error code (both top bits set, code 0). Reserved protocol
// operations return it, and so do operations whose prerequisite object (the
// working volume, a capsule header) does not exist yet.
constexpr EFI_STATUS EFI_OEM_ERROR = EFI_ERROR_BIT | EFI_OEM_ERROR_BIT;

static_assert(sizeof(EFI_STATUS) == sizeof(void *), "EFI_STATUS is UINTN wide");
static_assert(EFI_OEM_ERROR >> (sizeof(UINTN) * 8 - 4) == 0xC, "OEM error has the top two bits");

// Pool and allocation types.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiMaxMemoryType = 15
};

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;

constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;

// Variable attributes.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
// What every variable written by the driver carries.
constexpr UINT32 FW_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
