// Test support for the flash access: region protocols of "another driver"
// (fixed name, range and images, with injectable failures) installed beside
// the host flash model, and a fixture that installs the flash access over
// them and withdraws it again before the leak check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Guids.h"
#include "base/CommonHelpers.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "tests/support/UefiExtract.h"
#include "host/HostFlash.h"
#include "regions/RegionFlash.h"
#include "regions/RegionRoles.h"
#include "regions/RegionTable.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/FirmwareTest.h"

namespace flashtest {

using Bytes = std::vector<uint8_t>;

// A recognisable image of Length bytes (never 0xFF, so that erased bytes
// stand out).
inline Bytes Pattern(uint32_t Length, uint8_t Seed) {
  Bytes Out(Length);
  for (uint32_t I = 0; I < Length; I++) Out[I] = (uint8_t)((Seed + I * 7 + (I >> 8)) % 0xFF);
  return Out;
}

// The order in which the flash update tool writes every region, from the
// driver's write plan (regions/RegionRoles.h), as fwcfg flash asks for it:
// the reset-vector region first, then recovery, main and backup recovery.
std::vector<size_t> UpdateOrder(bool Swapped = false, uint32_t BootBlockSize = host::kDefaultBootBlockSize);

// Per region (table order) the image in flash before an update and the one
// the update writes.
struct UpdateImages {
  std::array<Bytes, host::board::kRegionCount> Old, New;
};
// The sample board's region templates as the old images, and new ones that
// carry one more file in every region.
UpdateImages SampleUpdateImages();

// Every line Debian's UEFIExtract prints about Image (the runner of
// tests/support/UefiExtract.h); a run that does not finish fails the test.
using fwtest::FindUefiExtract;
std::vector<std::string> UefiExtractMessages(const Bytes &Image);

// A REGION_PROTOCOL that is not the driver's own: it answers GetName and
// GetRange from its members and hands out a pool copy of its next image.
struct FakeRegion {
  REGION_PROTOCOL Protocol;  // first: the slots step back to the fake
  std::u16string Name = u"fake region";
  UINT64 Base = 0;
  UINT32 Size = 0;
  // BuildImage hands out Images[i] on its i-th call (the last one again
  // once they run out).
  std::vector<Bytes> Images;
  EFI_STATUS BuildStatus = EFI_SUCCESS;
  INT32 FreeSpaceOnFailure = 0;
  // A successful build that hands out no buffer (a misbehaving provider).
  bool HandOutNothing = false;
  // GetRange call (counted from 1) that fails with GetRangeStatus; 0: none.
  uint32_t FailGetRangeCall = 0;
  EFI_STATUS GetRangeStatus = EFI_DEVICE_ERROR;
  uint32_t GetRangeCalls = 0;
  uint32_t BuildCalls = 0;
  EFI_HANDLE Handle = nullptr;

  FakeRegion();
  static FakeRegion *Of(REGION_PROTOCOL *This) { return reinterpret_cast<FakeRegion *>(This); }
};
static_assert(offsetof(FakeRegion, Protocol) == 0, "the interface comes first");

class FlashAccessTest : public fwtest::FirmwareTest {
 protected:
  void TearDown() override;

  // The host flash model (replaces one made earlier).
  host::HostFlash &MakeFlash(host::FlashOptions Options = {}, host::FlashState State = {});
  // A fake region over [Base, Base + Size) installed on a new handle.
  FakeRegion &AddRegion(UINT64 Base, UINT32 Size, std::vector<Bytes> Images = {});
  // Fakes for the four rows of the region table, in table order, each with
  // one image of ImageSizes[row] bytes.
  void AddTableRegions(const std::vector<uint32_t> &ImageSizes = {0x3000, 0x2000, 0x5000, 0x9000});
  FakeRegion &Row(size_t Index) { return *Rows_.at(Index); }
  // Withdraws the flash access and every fake region.
  void ResetRegions();
  // Installs the flash access over every region protocol installed so far.
  void Install();
  // The flash access on a fake's handle.
  REGION_FLASH_PROTOCOL *FlashOf(const FakeRegion &Region);
  REGION_FLASH_PRIVATE *ObjectOf(const FakeRegion &Region) {
    return REGION_FLASH_PRIVATE_FROM_PROTOCOL(FlashOf(Region));
  }
  // PrepareImage and WriteImage on one region.
  EFI_STATUS PrepareAndWrite(FakeRegion &Region);

  std::unique_ptr<host::HostFlash> Flash;
  std::deque<FakeRegion> Regions;

 private:
  std::vector<FakeRegion *> Rows_;
};

// The driver started on a board's home volume: its start-up publishes the
// region objects and the flash access on each. Withdraw() (or the
// destructor) releases the driver.
class DriverRegions {
 public:
  DriverRegions(host::HostFirmware &Fw, const Bytes &HomeVolume);
  ~DriverRegions();
  EFI_STATUS Status() const { return Driver_.Status; }
  // The flash access of the region object of a table row.
  REGION_FLASH_PROTOCOL *Flash(size_t Row);
  void Withdraw();

 private:
  host::HostFirmware &Fw_;
  fwtest::StartedDriver Driver_;
  bool Withdrawn_ = false;
};

// The images the driver's rebuild makes of every region of Board (table
// order), through PrepareImage on a driver started on the board.
std::array<Bytes, host::board::kRegionCount> BuiltImages(host::HostFirmware &Fw, const host::board::Board &Board);

}  // namespace flashtest
