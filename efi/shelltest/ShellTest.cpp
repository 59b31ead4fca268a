// ShellTest.efi: the test side of the shell session in real firmware.
//
//   ShellTest.efi start-driver          starts the driver it carries from the
//                                       platform shim's home volume (loaded
//                                       with the shim's volume path, so that
//                                       the driver finds its home volume)
//   ShellTest.efi flash-holds FILE ADDRESS
//                                       compares FILE with the shim's flash
//                                       copy at ADDRESS (hex)
//
// Each prints one "SHELLTEST ..." line and returns its status to the shell.
#include "Console.h"
#include "EmbeddedImages.h"
#include "Guids.h"
#include "PlatformShimProtocol.h"
#include "ShellFiles.h"
#include "base/Globals.h"

namespace {

bool Same(const CHAR16 *A, const CHAR16 *B) {
  UINTN I = 0;
  for (; A[I] != 0 && A[I] == B[I]; I++) {
  }
  return A[I] == B[I];
}

bool ParseHex(const CHAR16 *Text, UINT64 *Value) {
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) Text += 2;
  if (*Text == 0) return false;
  UINT64 V = 0;
  for (; *Text != 0; Text++) {
    const CHAR16 C = *Text;
    const INT32 D = C >= u'0' && C <= u'9' ? C - u'0' : C >= u'A' && C <= u'F' ? C - u'A' + 10 : C >= u'a' && C <= u'f' ? C - u'a' + 10 : -1;
    if (D < 0 || V >> 60 != 0) return false;
    V = V << 4 | (UINT32)D;
  }
  *Value = V;
  return true;
}

EFI_STATUS Shim(PLATFORM_SHIM_PROTOCOL **Out) {
  EFI_STATUS Status = gBS->LocateProtocol(&gPlatformShimProtocolGuid, nullptr, reinterpret_cast<VOID **>(Out));
  if (EFI_ERROR(Status)) return Status;
  return (*Out)->Revision == PLATFORM_SHIM_REVISION ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS StartDriver(EFI_HANDLE ImageHandle) {
  PLATFORM_SHIM_PROTOCOL *Platform = nullptr;
  EFI_STATUS Status = Shim(&Platform);
  if (EFI_ERROR(Status)) {
    PrintLine("SHELLTEST start-driver FAIL no platform shim %r", Status);
    return Status;
  }
  EFI_HANDLE Driver = nullptr;
  Status = gBS->LoadImage(FALSE, ImageHandle, Platform->VolumeDevicePath, const_cast<UINT8 *>(kDriverImage),
                          kDriverImageSize, &Driver);
  if (!EFI_ERROR(Status)) Status = gBS->StartImage(Driver, nullptr, nullptr);
  PrintLine("SHELLTEST start-driver %a %r", EFI_ERROR(Status) ? "FAIL" : "PASS", Status);
  return Status;
}

EFI_STATUS FlashHolds(EFI_HANDLE ImageHandle, const CHAR16 *File, const CHAR16 *AddressText) {
  PLATFORM_SHIM_PROTOCOL *Platform = nullptr;
  UINT64 Address = 0;
  if (!ParseHex(AddressText, &Address)) {
    PrintLine("SHELLTEST flash-holds FAIL address %s", AddressText);
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = Shim(&Platform);
  if (EFI_ERROR(Status)) {
    PrintLine("SHELLTEST flash-holds FAIL no platform shim %r", Status);
    return Status;
  }
  FileHandle Root;
  PoolPtr<UINT8> Data;
  UINT32 Size = 0;
  Status = OpenImageVolume(ImageHandle, &Root);
  if (!EFI_ERROR(Status)) Status = ReadWholeFile(Root.Get(), File, PLATFORM_FLASH_SIZE, &Data, &Size);
  if (EFI_ERROR(Status)) {
    PrintLine("SHELLTEST flash-holds FAIL %s not read %r", File, Status);
    return Status;
  }
  if (Address < PLATFORM_FLASH_BASE || Address - PLATFORM_FLASH_BASE > Platform->FlashSize ||
      Size > Platform->FlashSize - (Address - PLATFORM_FLASH_BASE)) {
    PrintLine("SHELLTEST flash-holds FAIL %s does not fit the flash at %lx", File, Address);
    return EFI_BAD_BUFFER_SIZE;
  }
  const UINT8 *Flash = Platform->Flash + (UINTN)(Address - PLATFORM_FLASH_BASE);
  for (UINT32 I = 0; I < Size; I++) {
    if (Flash[I] != Data.Get()[I]) {
      PrintLine("SHELLTEST flash-holds FAIL %s differs at %lx", File, Address + I);
      return EFI_DEVICE_ERROR;
    }
  }
  PrintLine("SHELLTEST flash-holds PASS %s %u bytes at %lx", File, Size, Address);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ShellTestEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  ConsoleInit(SystemTable);
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  EFI_STATUS Status = ShellArguments(ImageHandle, &Argv, &Argc);
  if (EFI_ERROR(Status)) {
    PrintLine("SHELLTEST FAIL no shell arguments %r", Status);
    return Status;
  }
  if (Argc == 2 && Same(Argv[1], u"start-driver")) return StartDriver(ImageHandle);
  if (Argc == 4 && Same(Argv[1], u"flash-holds")) return FlashHolds(ImageHandle, Argv[2], Argv[3]);
  PrintLine("SHELLTEST FAIL usage: start-driver | flash-holds FILE ADDRESS");
  return EFI_INVALID_PARAMETER;
}
