// Start-up in real firmware: the shim, the driver's image, its start, the
// variable takeover and the variable store.
#include "AppChecks.h"
#include "Console.h"
#include "EfiDevicePath.h"
#include "EmbeddedImages.h"
#include "Guids.h"
#include "LittleEndian.h"
#include "TestVariables.h"

namespace {

constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Operands the optimiser cannot see through, so that the divisions below
// reach the runtime helpers.
volatile UINT64 gDividend = 0xF123456789ABCDEFull;
volatile UINT64 gDivisor = 0x00000001FEDCBA98ull;
volatile UINT64 gSmallDivisor = 10;

typedef EFI_STATUS(EFIAPI *CALCULATE_CRC32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);

// Whether a table's header CRC32 still matches its contents.
bool TableCrcHolds(APP_CONTEXT *Context, const EFI_TABLE_HEADER *Header) {
  UINT8 Copy[sizeof(EFI_RUNTIME_SERVICES)];
  if (Header->HeaderSize > sizeof(Copy)) return false;
  for (UINT32 I = 0; I < Header->HeaderSize; I++) Copy[I] = reinterpret_cast<const UINT8 *>(Header)[I];
  reinterpret_cast<EFI_TABLE_HEADER *>(Copy)->CRC32 = 0;
  UINT32 Crc = 0;
  CALCULATE_CRC32 Calculate = reinterpret_cast<CALCULATE_CRC32>(Context->BootServices->CalculateCrc32);
  return !EFI_ERROR(Calculate(Copy, Header->HeaderSize, &Crc)) && Crc == Header->CRC32;
}

}  // namespace

// The 64-bit division helpers of our runtime (Microsoft ABI, callee pops)
// against results the compiler folded at build time.
VOID CheckRuntimeHelpers(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  constexpr UINT64 A = 0xF123456789ABCDEFull, B = 0x00000001FEDCBA98ull;
  constexpr INT64 SignedA = -(INT64)(A >> 4);
  bool Ok = gDividend / gDivisor == A / B && gDividend % gDivisor == A % B &&
            gDividend / gSmallDivisor == A / 10 && gDividend % gSmallDivisor == A % 10;
  INT64 S = -(INT64)(gDividend >> 4);
  INT64 D = (INT64)gDivisor;
  Ok = Ok && S / D == SignedA / (INT64)B && S % D == SignedA % (INT64)B && S / -D == SignedA / -(INT64)B;
  if (!Ok) return Fail(Result, "64-bit division gives wrong results");
  Pass(Result, "64-bit division and remainder");
}

VOID CheckShimStart(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_BOOT_SERVICES *BS = Context->BootServices;
  EFI_STATUS Status = BS->LoadImage(FALSE, Context->ImageHandle, nullptr, const_cast<UINT8 *>(kShimImage),
                                    kShimImageSize, &Context->ShimImage);
  if (EFI_ERROR(Status)) return Fail(Result, "LoadImage %r", Status);
  Status = BS->StartImage(Context->ShimImage, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Fail(Result, "StartImage %r", Status);
  PLATFORM_SHIM_PROTOCOL *Shim = nullptr;
  Status = BS->HandleProtocol(Context->ShimImage, &gPlatformShimProtocolGuid, reinterpret_cast<VOID **>(&Shim));
  if (EFI_ERROR(Status)) return Fail(Result, "no shim protocol %r", Status);
  if (Shim->Revision != PLATFORM_SHIM_REVISION) return Fail(Result, "shim revision %u", Shim->Revision);
  Context->Shim = Shim;
  Pass(Result, "home volume %u bytes at %p", Shim->HomeVolumeSize, Shim->HomeVolume);
}

// The configuration table's HOB list is the shim's copy, and a walk over it
// meets the VARIABLE_SERVICES_HOB behind the firmware's own HOBs.
VOID CheckShimHobList(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr) return Fail(Result, "no shim");
  UINT8 *List = static_cast<UINT8 *>(FindConfigurationTable(Context->SystemTable, &gEfiHobListGuid));
  if (List != Context->Shim->HobList) return Fail(Result, "HOB list %p, shim's %p", List, Context->Shim->HobList);
  UINT32 Before = 0;
  for (UINT8 *Hob = List; ReadLe16(Hob) != EFI_HOB_TYPE_END_OF_HOB_LIST; Hob += ReadLe16(Hob + 2)) {
    if (ReadLe16(Hob + 2) < sizeof(EFI_HOB_GENERIC_HEADER)) return Fail(Result, "HOB of length 0");
    EFI_GUID Name;
    ReadGuid(Hob + sizeof(EFI_HOB_GENERIC_HEADER), &Name);
    if (ReadLe16(Hob) == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(&Name, &gVariableServicesHobGuid)) {
      UINTN Table = 0;
      for (UINTN I = 0; I < sizeof(UINTN); I++) Table |= (UINTN)Hob[sizeof(EFI_HOB_GUID_TYPE) + I] << (8 * I);
      if (Table != reinterpret_cast<UINTN>(Context->Shim->VariableServices))
        return Fail(Result, "HOB names table %p", (VOID *)Table);
      if (Before == 0) return Fail(Result, "no firmware HOB before it");
      return Pass(Result, "variable HOB behind %u firmware HOBs", Before);
    }
    Before++;
  }
  Fail(Result, "no VARIABLE_SERVICES_HOB");
}

// A second instance loaded without a device path has no home volume: its
// start fails and adds no FW_CONFIG_PROTOCOL (the firmware unloads the
// image, so an interface left installed would point into freed memory).
// Runs last: its variable takeover rewrites the runtime table once more.
VOID CheckDriverWithoutHomeVolume(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_BOOT_SERVICES *BS = Context->BootServices;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = BS->LoadImage(FALSE, Context->ImageHandle, nullptr, const_cast<UINT8 *>(kDriverImage),
                                    kDriverImageSize, &Image);
  if (EFI_ERROR(Status)) return Fail(Result, "LoadImage %r", Status);
  Status = BS->StartImage(Image, nullptr, nullptr);
  if (!EFI_ERROR(Status)) return Fail(Result, "DriverEntry %r without a home volume", Status);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Located = BS->LocateHandleBuffer(ByProtocol, &gFwConfigProtocolGuid, nullptr, &Count, &Handles);
  if (!EFI_ERROR(Located)) BS->FreePool(Handles);
  UINTN Expected = Context->DriverStarted ? 1 : 0;
  if (Count != Expected) return Fail(Result, "%u FW_CONFIG_PROTOCOL, not %u", (UINT32)Count, (UINT32)Expected);
  Pass(Result, "DriverEntry %r, nothing installed", Status);
}

// LoadImage from a buffer with the shim's device path gives the image the
// shim's volume handle as its device.
VOID CheckDriverLoad(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr) return Fail(Result, "no shim");
  EFI_BOOT_SERVICES *BS = Context->BootServices;
  EFI_STATUS Status = BS->LoadImage(FALSE, Context->ImageHandle, Context->Shim->VolumeDevicePath,
                                    const_cast<UINT8 *>(kDriverImage), kDriverImageSize, &Context->DriverImage);
  if (EFI_ERROR(Status)) return Fail(Result, "LoadImage %r", Status);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = BS->HandleProtocol(Context->DriverImage, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) return Fail(Result, "no loaded image %r", Status);
  if (Loaded->DeviceHandle != Context->Shim->VolumeHandle)
    return Fail(Result, "DeviceHandle %p, volume %p", Loaded->DeviceHandle, Context->Shim->VolumeHandle);
  if (Loaded->ImageCodeType != EfiBootServicesCode || Loaded->ImageDataType != EfiBootServicesData)
    return Fail(Result, "memory types %u/%u", (UINT32)Loaded->ImageCodeType, (UINT32)Loaded->ImageDataType);
  Pass(Result, "%u bytes at %p", (UINT32)Loaded->ImageSize, Loaded->ImageBase);
}

VOID CheckDriverStart(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->DriverImage == nullptr) return Fail(Result, "driver not loaded");
  PLATFORM_SHIM_PROTOCOL *Shim = Context->Shim;
  Context->RuntimeBeforeDriver = *Context->Runtime;
  Context->GetVariableCallsBefore = Shim->GetVariableCalls;
  Context->SetVariableCallsBefore = Shim->SetVariableCalls;
  Context->DriverStartStatus = Context->BootServices->StartImage(Context->DriverImage, nullptr, nullptr);
  Context->GetVariableCallsAfter = Shim->GetVariableCalls;
  Context->SetVariableCallsAfter = Shim->SetVariableCalls;
  Context->DriverStarted = !EFI_ERROR(Context->DriverStartStatus);
  PrintLine("INFO driver start: GetVariable %u, SetVariable %u calls",
            Context->GetVariableCallsAfter - Context->GetVariableCallsBefore,
            Context->SetVariableCallsAfter - Context->SetVariableCallsBefore);
  if (!Context->DriverStarted) return Fail(Result, "DriverEntry %r", Context->DriverStartStatus);
  Pass(Result, "DriverEntry %r", Context->DriverStartStatus);
}

// The driver found its home volume through the loaded image, the volume
// protocol and the block protocol of the volume's parent handle.
VOID CheckHomeVolumeLocated(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr) return Fail(Result, "no shim");
  UINT32 Calls = Context->Shim->GetPhysicalAddressCalls;
  if (Calls == 0) return Fail(Result, "GetPhysicalAddress never called");
  Pass(Result, "GetPhysicalAddress %u, ReadSection %u calls", Calls, Context->Shim->ReadSectionCalls);
}

// The runtime services table's GetVariable and SetVariable are the ones the
// VARIABLE_SERVICES_HOB handed over; nothing else of the table changed.
VOID CheckVariableTakeover(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr || !Context->DriverStarted) return Fail(Result, "driver not started");
  EFI_RUNTIME_SERVICES *Now = Context->Runtime;
  EFI_RUNTIME_SERVICES *Table = Context->Shim->VariableServices;
  if (Now->GetVariable != Table->GetVariable || Now->SetVariable != Table->SetVariable)
    return Fail(Result, "GetVariable %p SetVariable %p", (VOID *)Now->GetVariable, (VOID *)Now->SetVariable);
  EFI_RUNTIME_SERVICES Expected = Context->RuntimeBeforeDriver;
  Expected.GetVariable = Table->GetVariable;
  Expected.SetVariable = Table->SetVariable;
  if (!SameBytes(&Expected, Now, sizeof(Expected))) return Fail(Result, "other runtime entries changed");
  PrintLine("INFO runtime table CRC32 before the driver %a, after %a",
            TableCrcHolds(Context, &Context->RuntimeBeforeDriver.Hdr) ? "valid" : "stale",
            TableCrcHolds(Context, &Now->Hdr) ? "valid" : "stale");
  Pass(Result, "GetVariable %p SetVariable %p", (VOID *)Now->GetVariable, (VOID *)Now->SetVariable);
}

// A variable write and read through the runtime table reach the wrappers
// (counted once each) and the firmware's store behind them.
VOID CheckWrappedVariableCalls(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Shim == nullptr) return Fail(Result, "no shim");
  PLATFORM_SHIM_PROTOCOL *Shim = Context->Shim;
  EFI_RUNTIME_SERVICES *RT = Context->Runtime;
  UINT32 Gets = Shim->GetVariableCalls, Sets = Shim->SetVariableCalls;
  UINT32 Value = 0x5EED0000u | Context->BootNumber, Read = 0;
  UINTN Size = sizeof(Read);
  UINT32 Attributes = 0;
  EFI_STATUS Status = RT->SetVariable(kProbeVariableName, &gFwConfigTestVariableGuid, kVolatileAttributes,
                                      sizeof(Value), &Value);
  if (EFI_ERROR(Status)) return Fail(Result, "SetVariable %r", Status);
  Status = RT->GetVariable(kProbeVariableName, &gFwConfigTestVariableGuid, &Attributes, &Size, &Read);
  if (EFI_ERROR(Status)) return Fail(Result, "GetVariable %r", Status);
  if (Read != Value || Size != sizeof(Value) || Attributes != kVolatileAttributes)
    return Fail(Result, "read back %x size %u attributes %x", Read, (UINT32)Size, Attributes);
  UINT32 CountedGets = Shim->GetVariableCalls - Gets, CountedSets = Shim->SetVariableCalls - Sets;
  if (CountedGets != 1 || CountedSets != 1) return Fail(Result, "counted %u gets, %u sets", CountedGets, CountedSets);
  Pass(Result, "one get and one set counted");
}

// The boot counter, written non-volatile: the host test sees the second
// boot of the same store report BOOT 2.
VOID CheckNonVolatileVariable(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_RUNTIME_SERVICES *RT = Context->Runtime;
  UINT32 Value = Context->BootNumber, Read = 0;
  UINTN Size = sizeof(Read);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      RT->SetVariable(kBootCounterName, &gFwConfigTestVariableGuid, FW_VARIABLE_ATTRIBUTES, sizeof(Value), &Value);
  if (EFI_ERROR(Status)) return Fail(Result, "SetVariable %r", Status);
  Status = RT->GetVariable(kBootCounterName, &gFwConfigTestVariableGuid, &Attributes, &Size, &Read);
  if (EFI_ERROR(Status)) return Fail(Result, "GetVariable %r", Status);
  if (Read != Value || Attributes != FW_VARIABLE_ATTRIBUTES)
    return Fail(Result, "read back %u attributes %x", Read, Attributes);
  Pass(Result, "boot %u recorded", Value);
}
