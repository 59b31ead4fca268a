// Test-side builder of feature manifests (host code, full C++), so fixtures
// read like the feature sets they describe:
//
//   using namespace host::manifest;
//   Bytes Manifest = ManifestBuilder()
//                        .Feature(Logo, u"Logo", u"Boot logo").Kind(kKindBadge).Replaceable()
//                        .Feature(Lang, u"French", u"fraFrench").Kind(kKindLanguage).DefaultEnabled()
//                        .Feature(Net, u"Network", u"").Requires({Lang})
//                        .Build();
//
// Build() gives the manifest bytes exactly as the firmware build lays them
// out: the 12-byte "CFML" header with Reserved 0 and TotalSize, then the
// entries back to back, byte-packed. HomeVolumeWith() wraps them in the raw
// section of the manifest file of a volume. Header overrides and raw bytes
// make malformed manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EfiTypes.h"
#include "boardlib/FvBuilder.h"

namespace host::manifest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKindBadge = 0;
constexpr uint32_t kKindLanguage = 1;
constexpr uint32_t kKindResolutionChecked = 2;
constexpr uint32_t kKindPlain = 7;

struct Entry {
  EFI_GUID Guid{};
  uint32_t Kind = kKindPlain;
  uint8_t Fixed = 0;
  uint8_t Replaceable = 0;
  uint8_t DefaultEnabled = 0;
  std::u16string Name = {};
  std::u16string Description = {};
  std::vector<EFI_GUID> Required = {};
};

// The bytes of one entry.
Bytes EntryBytes(const Entry &E);

class ManifestBuilder {
 public:
  // A plain feature, all flags 0, no requirements.
  ManifestBuilder &Feature(const EFI_GUID &Guid, const std::u16string &Name, const std::u16string &Description = u"");
  ManifestBuilder &Add(const Entry &E);
  // Modifiers of the entry added last.
  ManifestBuilder &Kind(uint32_t Kind);
  ManifestBuilder &Fixed(uint8_t Byte = 1);
  ManifestBuilder &Replaceable(uint8_t Byte = 1);
  ManifestBuilder &DefaultEnabled(uint8_t Byte = 1);
  ManifestBuilder &Requires(const std::vector<EFI_GUID> &Guids);
  // Bytes appended after the entries (inside TotalSize).
  ManifestBuilder &RawBytes(const Bytes &Data);
  // Header overrides.
  ManifestBuilder &Signature(uint32_t Value);
  ManifestBuilder &Reserved(uint32_t Value);
  ManifestBuilder &TotalSize(uint32_t Value);

  Bytes Build() const;
  const std::vector<Entry> &Entries() const { return Entries_; }

 private:
  Entry &Last();
  std::vector<Entry> Entries_;
  Bytes Tail_;
  uint32_t Signature_ = 0x4C4D4643;  // "CFML"
  uint32_t Reserved_ = 0;
  std::optional<uint32_t> TotalSize_;
};

// A volume holding the manifest as the raw section of file
// gFeatureManifestFileGuid, followed by Extra files.
Bytes HomeVolumeWith(const Bytes &Manifest, host::fv::FvBuilder Extra = host::fv::FvBuilder());

}  // namespace host::manifest
