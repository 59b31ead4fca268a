#include "fuzz/DriverBoard.h"

#include "Guids.h"
#include "FeatureProtocol.h"
#include "base/CommonHelpers.h"
#include "host/FvBuilder.h"
#include "host/ManifestBuilder.h"

namespace fwfuzz {

using host::fv::FvBuilder;
using host::fv::NumberedGuid;
using host::fv::Section;

std::vector<uint8_t> SampleManifest() {
  using host::manifest::ManifestBuilder;
  return ManifestBuilder()
      .Feature(NumberedGuid(0x7001), u"Logo", u"Boot logo")
      .Kind(host::manifest::kKindBadge)
      .Replaceable()
      .Feature(NumberedGuid(0x7002), u"French", u"fraFrench")
      .Kind(host::manifest::kKindLanguage)
      .DefaultEnabled()
      .Feature(NumberedGuid(0x7003), u"Network", u"")
      .Requires({NumberedGuid(0x7002)})
      .Feature(NumberedGuid(0x7004), u"Fixed", u"")
      .Fixed()
      .Build();
}

std::vector<uint8_t> HomeVolume(const std::vector<uint8_t> &Manifest, const std::vector<uint8_t> &Stream) {
  FvBuilder Files;
  Files.Blocks(64, 0x1000);
  if (!Stream.empty()) Files.File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Stream)});
  return host::manifest::HomeVolumeWith(Manifest, Files);
}

void ExerciseFeatures(host::HostFirmware &Fw, Input *Script) {
  for (VOID *Interface : Fw.InterfacesOf(gFeatureProtocolGuid)) {
    auto *F = static_cast<FEATURE_PROTOCOL *>(Interface);
    BOOLEAN Value = FALSE;
    F->GetLocked(F, &Value);
    F->GetDefaultEnabled(F, &Value);
    F->GetEnabled(F, &Value);
    F->GetReplaceable(F, &Value);
    F->GetCustomized(F, &Value);
    CHAR16 *Text = nullptr;
    if (F->GetName(F, &Text) == EFI_SUCCESS) PoolFree(Text);
    Text = nullptr;
    if (F->GetDescription(F, &Text) == EFI_SUCCESS) PoolFree(Text);
    if (Script != nullptr && !Script->Empty()) F->SetEnabled(F, (Script->Byte() & 1) != 0);
  }
}

}  // namespace fwfuzz
