// A driver session: the host firmware environment with the board's home
// volume and variable store, the driver started on it as the dispatcher
// would, and the protocols it published, found by GUID as a configuration
// tool in firmware finds them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BadgeProtocol.h"
#include "FeatureProtocol.h"
#include "FwConfigProtocol.h"
#include "VariablePatchProtocol.h"
#include "host/HostFirmware.h"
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

class Session {
 public:
  // Starts the driver on Home with the variables of VarsFile (empty: none).
  Session(const Bytes &Home, const Bytes &VarsFile);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  host::HostFirmware &Firmware() { return *Fw_; }
  FW_CONFIG_PROTOCOL *Config() const { return Config_; }
  VARIABLE_PATCH_PROTOCOL *Patch() const { return Patch_; }
  const std::vector<SessionFeature> &Features() const { return Features_; }

  // A feature by name (case-insensitive) or GUID; Fail()s with kExitUsage
  // naming the known features when there is none.
  const SessionFeature &Find(const std::string &NameOrGuid) const;

  // The working volume as a capsule would install it, laid out again in the
  // home volume's own geometry when it still fits there.
  Bytes WorkingVolume();
  // The variable store in its file form.
  Bytes VariablesFile();

  void FreePool(VOID *Buffer);

 private:
  Bytes Original_;
  std::unique_ptr<host::HostFirmware> Fw_;
  std::unique_ptr<host::HostHomeVolume> Home_;
  FW_CONFIG_PROTOCOL *Config_ = nullptr;
  VARIABLE_PATCH_PROTOCOL *Patch_ = nullptr;
  std::vector<SessionFeature> Features_;
};

// True when both volumes hold the same files in the same order.
bool SameFiles(const Bytes &A, const Bytes &B);

}  // namespace fwcfg
