// The feature manifest of a home volume, read on the host side: the facts
// that the feature protocol does not tell (fixed flag, required features).
#pragma once

#include <string>
#include <vector>

#include "tools/fwcfg/Tool.h"

namespace fwcfg {

struct ManifestEntry {
  EFI_GUID Guid{};
  uint32_t Kind = 0;
  bool Fixed = false, Replaceable = false, DefaultEnabled = false;
  std::string Name, Description;
  std::vector<EFI_GUID> Required;
};

// The entries the driver would read (it stops at the first malformed one).
std::vector<ManifestEntry> ReadManifest(const Bytes &HomeVolume);

}  // namespace fwcfg
