// A driver session: the host firmware environment with the board's home
// volume and variable store, the driver started on it as the dispatcher
// would, and the protocols it published, found by GUID as a configuration
// tool in firmware finds them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BadgeProtocol.h"
#include "FeatureProtocol.h"
#include "FwConfigProtocol.h"
#include "RegionProtocol.h"
#include "VariablePatchProtocol.h"
#include "host/HostFirmware.h"
#include "host/HostFlash.h"
#include "host/HostHomeVolume.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

struct SessionFeature {
  FEATURE_PROTOCOL *Protocol = nullptr;
  BADGE_PROTOCOL *Badge = nullptr;  // kind-0 features only
  EFI_GUID Guid{};
  std::string Name, Description;
  UINT32 Kind = 0;
};

// One flash region as the driver publishes it: its REGION_PROTOCOL, the
// REGION_FLASH_PROTOCOL on the same handle, and what GetName and GetRange
// answer. Row, Guid and Roles come from the driver's region table and region
// roles, matched by range (Row -1 and Guid zero for a region the table does
// not know; the address roles hold for any range).
struct SessionRegion {
  REGION_PROTOCOL *Protocol = nullptr;
  REGION_FLASH_PROTOCOL *Flash = nullptr;
  std::string Name;
  UINT64 Base = 0;
  UINT32 Size = 0;
  int Row = -1;
  EFI_GUID Guid{};
  UINT32 Roles = 0;  // REGION_ROLE_* of regions/RegionRoles.h
};

// What BuildImage answered for a region.
struct RegionBuild {
  EFI_STATUS Status = EFI_SUCCESS;
  Bytes Image;         // empty unless Status is EFI_SUCCESS
  int64_t Used = 0;    // image length; on overflow the region size plus the shortfall
  int64_t Free = 0;    // FreeSpace: negative when the image overflows (or BlockedBy's does)
  // EFI_BAD_BUFFER_SIZE: the region lying inside it whose image overflows
  // its window (so that no image of this one can keep it).
  const struct SessionRegion *BlockedBy = nullptr;

  bool Fits() const { return Status == EFI_SUCCESS; }
};

class Session {
 public:
  // Starts the driver on Home with the variables of VarsFile (empty: none).
  // With Flash, the platform flash model holds it (bytes and swap state)
  // before the driver starts, so the regions read their installed content
  // from it; without, no flash protocol is installed.
  Session(const Bytes &Home, const Bytes &VarsFile, std::optional<host::FlashState> Flash = std::nullopt);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  host::HostFirmware &Firmware() { return *Fw_; }
  FW_CONFIG_PROTOCOL *Config() const { return Config_; }
  VARIABLE_PATCH_PROTOCOL *Patch() const { return Patch_; }
  const std::vector<SessionFeature> &Features() const { return Features_; }
  const std::vector<SessionRegion> &Regions() const { return Regions_; }
  // The flash model; NULL when the session has no flash.
  host::HostFlash *Flash() { return Flash_.get(); }

  // A feature by name (case-insensitive) or GUID; Fail()s with kExitUsage
  // naming the known features when there is none.
  const SessionFeature &Find(const std::string &NameOrGuid) const;
  // A region by name (case-insensitive; '-' and '_' stand for spaces) or
  // GUID; Fail()s with kExitUsage naming the regions when there is none.
  const SessionRegion &FindRegion(const std::string &NameOrGuid) const;
  // Builds the region's image (REGION_PROTOCOL BuildImage). Fail()s on any
  // answer but success, EFI_VOLUME_FULL and EFI_BAD_BUFFER_SIZE for a region
  // lying inside it that overflows. A region that does not fit with the
  // fast packing is built again with the thorough one (saying so), and the
  // run packs thoroughly from then on.
  RegionBuild Build(const SessionRegion &Region);
  // The same answer through the region's REGION_FLASH_PROTOCOL PrepareImage:
  // the image built there is the one its WriteImage will write, so a run
  // that writes builds each region once. Fail()s as Build does, and when the
  // region has no flash access; falls back to the thorough packing as Build.
  RegionBuild Prepare(const SessionRegion &Region);
  // The regions lying inside Outer (their windows are kept in its image), and
  // the region Inner lies inside (NULL: none), by the driver's region roles.
  std::vector<const SessionRegion *> Inside(const SessionRegion &Outer) const;
  const SessionRegion *Around(const SessionRegion &Inner) const;

  // The working volume as a capsule would install it, laid out again in the
  // home volume's own geometry when it still fits there.
  Bytes WorkingVolume();
  // The variable store in its file form.
  Bytes VariablesFile();

  void FreePool(VOID *Buffer);

 private:
  RegionBuild BuildOnce(const SessionRegion &Region);
  RegionBuild PrepareOnce(const SessionRegion &Region);
  // Once(Region), and when the region does not fit with the fast packing,
  // once more with the thorough one.
  RegionBuild WithThoroughFallback(const SessionRegion &Region, RegionBuild (Session::*Once)(const SessionRegion &));
  // The answer of a build that did not succeed (Status and FreeSpace as the
  // driver gave them).
  RegionBuild Unbuilt(const SessionRegion &Region, EFI_STATUS Status, INT32 Free);

  // What laying the working volume out again needs of the home volume: its
  // header (up to its header length) and its length.
  Bytes OriginalHeader_;
  size_t OriginalLength_ = 0;
  std::unique_ptr<host::HostFirmware> Fw_;
  std::unique_ptr<host::HostFlash> Flash_;
  std::unique_ptr<host::HostHomeVolume> Home_;
  FW_CONFIG_PROTOCOL *Config_ = nullptr;
  VARIABLE_PATCH_PROTOCOL *Patch_ = nullptr;
  std::vector<SessionFeature> Features_;
  std::vector<SessionRegion> Regions_;
};

// True when both volumes hold the same files in the same order.
bool SameFiles(const Bytes &A, const Bytes &B);

}  // namespace fwcfg
