/*
 * Runs the driver's entry point against a host-side firmware and home volume and keeps track of
 * what it published. StartDriver serves the volume and calls RunDriverEntry, which looks the
 * protocol up in the firmware and derives the private state from it; ReleaseDriver tears that
 * state down. DriverTest ties these to a test's life: it releases one driver before starting the
 * next, and the last before the leak check.
 */
#include "tests/support/DriverHarness.h"

#include <cstring>

#include "Guids.h"
#include "base/CommonHelpers.h"
#include "startup/EntryPoint.h"
#include "host/FvReader.h"
#include "boardlib/ManifestBuilder.h"

namespace fwtest {

EFI_STATUS RunDriverEntry(host::HostFirmware &Fw, host::HostHomeVolume &Home, StartedDriver &Driver) {
  Driver.Status = DriverEntry(Home.ImageHandle(), Fw.SystemTable());
  std::vector<VOID *> Found = Fw.InterfacesOf(gFwConfigProtocolGuid);
  Driver.Protocol = Found.empty() ? nullptr : static_cast<FW_CONFIG_PROTOCOL *>(Found.back());
  Driver.Private = Driver.Protocol ? FW_CONFIG_PRIVATE_FROM_PROTOCOL(Driver.Protocol) : nullptr;
  return Driver.Status;
}

StartedDriver StartDriver(host::HostFirmware &Fw, const std::vector<uint8_t> &HomeVolume,
                          host::HomeVolumeOptions Options) {
  StartedDriver Driver;
  // Held by pointer, so the volume object keeps its address when Driver is returned or moved.
  Driver.Home = std::make_unique<host::HostHomeVolume>(Fw, HomeVolume, Options);
  RunDriverEntry(Fw, *Driver.Home, Driver);
  return Driver;
}

host::fv::FvBuilder &WithManifest(host::fv::FvBuilder &Builder, const std::vector<uint8_t> &Manifest) {
  std::vector<uint8_t> Bytes = Manifest.empty() ? host::manifest::ManifestBuilder().Build() : Manifest;
  return Builder.File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {host::fv::Section::Raw(Bytes)});
}

void ReleaseDriver(host::HostFirmware &Fw, StartedDriver &Driver) {
  FW_CONFIG_PRIVATE *Private = Driver.Private;
  // Reached when nothing was published or the driver was already released, which makes a repeated
  // call harmless.
  if (Private == nullptr) return;
  // The driver's own tear-down, the one a failed start-up uses.
  ConfigServiceStop(Private);
  Driver.Private = nullptr;
  Driver.Protocol = nullptr;
}

void DriverTest::TearDown() {
  ReleaseDriver(Fw, Driver);
  FirmwareTest::TearDown();
}

StartedDriver &DriverTest::Start(const std::vector<uint8_t> &HomeVolume, host::HomeVolumeOptions Options) {
  ReleaseDriver(Fw, Driver);
  // The previous Home is destroyed only by this assignment, after the new driver has started.
  Driver = StartDriver(Fw, HomeVolume, Options);
  return Driver;
}

bool FileDataIn(const std::vector<uint8_t> &Image, const EFI_GUID &Name, std::vector<uint8_t> *Data) {
  return host::ReadFileData(Image, Name, Data);
}

}  // namespace fwtest
