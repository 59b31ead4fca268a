#include "tests/support/DriverHarness.h"

#include <cstring>

#include "Guids.h"
#include "core/CommonHelpers.h"
#include "core/EntryPoint.h"

namespace fwtest {

StartedDriver StartDriver(host::HostFirmware &Fw, const std::vector<uint8_t> &HomeVolume,
                          host::HomeVolumeOptions Options) {
  StartedDriver Driver;
  Driver.Home = std::make_unique<host::HostHomeVolume>(Fw, HomeVolume, Options);
  Driver.Status = DriverEntry(Driver.Home->ImageHandle(), Fw.SystemTable());
  std::vector<VOID *> Found = Fw.InterfacesOf(gFwConfigProtocolGuid);
  if (!Found.empty()) {
    Driver.Protocol = static_cast<FW_CONFIG_PROTOCOL *>(Found.back());
    Driver.Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(Driver.Protocol);
  }
  return Driver;
}

void ReleaseDriver(host::HostFirmware &Fw, StartedDriver &Driver) {
  FW_CONFIG_PRIVATE *Private = Driver.Private;
  if (Private == nullptr) return;
  Fw.UninstallProtocol(Fw.HandlesWith(gFwConfigProtocolGuid).back(), &gFwConfigProtocolGuid, &Private->Protocol);
  PoolFree(Private->WorkingVolume);
  PoolFree(Private->CapsuleHeader);
  PoolFree(Private->DefaultVolume);
  PoolFree(Private->InstalledVolume);
  PoolFree(Private);
  Driver.Private = nullptr;
  Driver.Protocol = nullptr;
}

void DriverTest::TearDown() {
  ReleaseDriver(Fw, Driver);
  FirmwareTest::TearDown();
}

StartedDriver &DriverTest::Start(const std::vector<uint8_t> &HomeVolume, host::HomeVolumeOptions Options) {
  ReleaseDriver(Fw, Driver);
  Driver = StartDriver(Fw, HomeVolume, Options);
  return Driver;
}

bool FileDataIn(const std::vector<uint8_t> &Image, const EFI_GUID &Name, std::vector<uint8_t> *Data) {
  if (Image.size() < FV_OFFSET_BLOCK_MAP) return false;
  bool Polarity = (ReadLe32(&Image[FV_OFFSET_ATTRIBUTES]) & EFI_FVB_ERASE_POLARITY) != 0;
  size_t Offset = (ReadLe16(&Image[FV_OFFSET_HEADER_LENGTH]) + 7u) & ~7u;
  while (Offset + FFS_HEADER_SIZE < Image.size()) {
    const uint8_t *F = &Image[Offset];
    uint8_t State = Polarity ? (uint8_t)~F[FFS_OFFSET_STATE] : F[FFS_OFFSET_STATE];
    uint32_t Size = ReadLe24(F + FFS_OFFSET_SIZE);
    if (!(State & EFI_FILE_HEADER_VALID) || (State & EFI_FILE_HEADER_INVALID)) {
      Offset += 8;
      continue;
    }
    if (Size < FFS_HEADER_SIZE || Size > Image.size() - Offset) return false;
    bool Valid = (State & EFI_FILE_DATA_VALID) && !(State & (EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE));
    EFI_GUID FileName;
    ReadGuid(F, &FileName);
    if (Valid && std::memcmp(&FileName, &Name, sizeof Name) == 0) {
      uint32_t S = FFS_HEADER_SIZE;
      while (S + SECTION_HEADER_SIZE <= Size) {
        uint32_t Z = ReadLe24(F + S);
        if (Z < SECTION_HEADER_SIZE || Z > Size - S) return false;
        if (F[S + 3] == EFI_SECTION_RAW) {
          if (Data) Data->assign(F + S + SECTION_HEADER_SIZE, F + S + Z);
          return true;
        }
        S = (S + Z + 3) & ~3u;
      }
      return false;
    }
    Offset = (Offset + Size + 7) & ~(size_t)7;
  }
  return false;
}

}  // namespace fwtest
