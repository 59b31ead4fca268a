// Starts the whole driver on a home volume in the host firmware environment,
// as the platform's dispatcher would, and gives tests the configuration
// service it published.
#pragma once

#include <memory>
#include <vector>

#include "startup/DriverStartup.h"
#include "boardlib/FvBuilder.h"
#include "host/HostFirmware.h"
#include "host/HostHomeVolume.h"
#include "tests/support/FirmwareTest.h"

namespace fwtest {

struct StartedDriver {
  std::unique_ptr<host::HostHomeVolume> Home;
  EFI_STATUS Status = EFI_NOT_STARTED;
  FW_CONFIG_PROTOCOL *Protocol = nullptr;  // NULL when start-up withdrew it
  FW_CONFIG_PRIVATE *Private = nullptr;
};

// Runs DriverEntry on a home volume that is already served and records in
// Driver the status and the configuration service it published (none when
// start-up withdrew it). Returns the status.
EFI_STATUS RunDriverEntry(host::HostFirmware &Fw, host::HostHomeVolume &Home, StartedDriver &Driver);

// Serves HomeVolume as the home volume and runs DriverEntry on it.
StartedDriver StartDriver(host::HostFirmware &Fw, const std::vector<uint8_t> &HomeVolume,
                          host::HomeVolumeOptions Options = {});

// Adds the feature manifest file to a home volume being built: Manifest as
// given, or a manifest without features when it is empty. Start-up needs one.
host::fv::FvBuilder &WithManifest(host::fv::FvBuilder &Builder, const std::vector<uint8_t> &Manifest = {});

// Releases what the started driver holds for its lifetime (in firmware it is
// never released), so that the pool's accounting can prove that operations
// leaked nothing. Each subsystem's long-lived objects are released here.
void ReleaseDriver(host::HostFirmware &Fw, StartedDriver &Driver);

// A fixture for tests that start the driver: it releases the driver's
// lifetime objects before the leak check.
class DriverTest : public FirmwareTest {
 protected:
  void TearDown() override;
  StartedDriver &Start(const std::vector<uint8_t> &HomeVolume, host::HomeVolumeOptions Options = {});
  StartedDriver Driver;
};

// The firmware file data (contents of the first raw section) of a freeform
// file in an image, read independently of the driver's library; empty
// optional-like flag when absent.
bool FileDataIn(const std::vector<uint8_t> &Image, const EFI_GUID &Name, std::vector<uint8_t> *Data);

}  // namespace fwtest
