// The prepared state that every allocation-failure walk starts from, and the
// observable state that a failing operation must leave as it was.
//
// The board is the default test board with a second badge feature: the
// driver starts on it with the flash model and the compression protocols
// installed, then a configuration session gives the operations real work:
// a feature enabled and one disabled, the first badge customised and
// recoloured, a capsule header set, two variable patches recorded (a plain
// variable and a DMI field). The second
// badge stays plain; the flash holds customised content for it, which
// ResetConfiguration adopts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "EfiTypes.h"
#include "include/BadgeProtocol.h"
#include "include/FeatureProtocol.h"
#include "include/FwConfigProtocol.h"
#include "include/RegionProtocol.h"
#include "include/VariablePatchProtocol.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/HostFlash.h"
#include "tests/support/DriverHarness.h"

namespace allocwalk {

using Bytes = std::vector<uint8_t>;

// The second badge feature of the walk board (plain in the working volume,
// customised in flash).
inline constexpr EFI_GUID kSecondBadge = {0x6B1D0C08, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x08}};
// Vendor of the plain variable that a recorded patch changes.
inline constexpr EFI_GUID kPatchVendor = {0x3C0FFEE1, 0x5A5A, 0x4B4B, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
inline constexpr char16_t kPatchedName[] = u"WalkSetting";

// The board the walks run on, built once.
const host::board::Board &WalkBoard();

// Variables of one store, by name and GUID bytes.
struct StoredVariable {
  uint32_t Attributes = 0;
  Bytes Data;
  bool operator==(const StoredVariable &) const = default;
};
using VariableKey = std::tuple<int, std::u16string, std::string>;  // store (0 runtime, 1 HOB), name, GUID bytes
using VariableMap = std::map<VariableKey, StoredVariable>;
// Every variable of both stores, and how a key shows in a failure.
VariableMap ReadAllVariables(host::HostFirmware &Fw);
std::string Describe(const VariableKey &Key);

// What an outside observer can see of the driver and the platform.
struct Snapshot {
  Bytes WorkingVolume;
  std::optional<Bytes> ConfigFile;
  VariableMap Variables;
  Bytes Flash;
  bool Swapped = false;
  uint64_t ChangeCount = 0;
  Bytes CapsuleHeader;
  int32_t FreeSpace = 0;
  uint64_t FreeSpaceCount = 0;
  // The interfaces published under each of the driver's protocol GUIDs.
  std::vector<std::vector<void *>> Published;
  // Per region object in the order made: the GUIDs of its BuiltList (none
  // before the first build).
  std::vector<std::optional<std::vector<std::string>>> BuiltLists;
  // Per flash access object in the order made: the image it keeps (empty
  // when none).
  std::vector<Bytes> KeptImages;
};

// How a part of the state may look after a failing run.
enum class May {
  Stay,      // exactly as before the operation
  SameFiles, // the same files with the same bytes, wherever they lie (volumes only)
  SameOtherFiles,  // as SameFiles for every file but CONFIG_FILE, which ConfigFile rules (volumes only)
  Finish,    // as before, or as after the successful run (per variable for variables)
  FinishOrGone,  // as Finish, or absent (CONFIG_FILE only)
  Become,    // as after the successful run
  Anything,  // not compared (the general consistency checks still apply)
};

struct Allowed {
  May WorkingVolume = May::Stay;  // also covers CONFIG_FILE and WorkingVolumeSize
  May ConfigFile = May::Stay;     // compared on its own when the volume is not Stay
  May Variables = May::Stay;
  May Flash = May::Stay;
  May Counters = May::Stay;  // ChangeCount, capsule header, cached free space
  // ChangeCount may stop anywhere from before to after success: the
  // operation makes several changes, each moving it, and may fail between.
  bool CountStopsBetween = false;
  May Built = May::Stay;     // the regions' BuiltLists
  May Kept = May::Stay;      // the images the flash access objects keep
};

class WalkTest : public fwtest::DriverTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // Starts the driver afresh on the walk board and runs the configuration
  // session; variables and flash are first put back as they were before the
  // first start.
  void Prepare();
  // Only the platform part of Prepare: variables and flash back, driver
  // released, a new home volume served (for the start-up walk).
  void PreparePlatform();

  Snapshot Take();
  // Compares a failing run's state with the one before it and with the
  // state the successful run left.
  void ExpectAllowed(const Snapshot &Before, const Snapshot &After, const Snapshot &Success, const Allowed &Rules,
                     const std::string &Where);
  // Checks that hold after every run: the working volume is a well-formed
  // volume of the length recorded, every feature answers its state queries
  // (no corrupt configuration), ChangeCount did not go back.
  void ExpectConsistent(const Snapshot &Before, const Snapshot &After, const std::string &Where);

  // Reaching the driver's objects of the current start.
  FW_CONFIG_PROTOCOL *Config() { return Driver.Protocol; }
  FEATURE_PROTOCOL *Feature(const EFI_GUID &Guid);
  BADGE_PROTOCOL *Badge(const EFI_GUID &Guid);
  VARIABLE_PATCH_PROTOCOL *VariablePatch();
  // The region protocols in installation order (none until the regions are
  // published).
  std::vector<REGION_PROTOCOL *> Regions();
  std::vector<REGION_FLASH_PROTOCOL *> RegionFlashes();

  // Releases what the regions and flash access objects hold after a build:
  // the BuiltLists and the kept images (driver state that the next build
  // replaces), so that the pool accounting sees only real leaks.
  void ReleaseBuildState();

  // Buffers an operation handed out; released after each run.
  void Keep(void *Buffer) {
    if (Buffer != nullptr) HandedOut.push_back(Buffer);
  }
  void ReleaseHandedOut();

  std::unique_ptr<host::HostFlash> Flash;
  std::unique_ptr<host::HostHomeVolume> SpareHome;
  VariableMap InitialVariables;
  host::FlashState InitialFlash;
  std::vector<void *> HandedOut;

 private:
  void RestorePlatform();
  VariableMap ReadVariables();
};

// The driver's protocol GUIDs, in the order Snapshot::Published lists them.
const std::vector<const EFI_GUID *> &DriverProtocolGuids();

}  // namespace allocwalk
