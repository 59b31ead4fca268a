/*
 * Builds a small home volume in memory for a sample board. The manifest is built first, because it
 * goes into the volume as the raw section of its own file, next to a driver file and two feature
 * files with filler contents.
 */
#include "tools/fwcfg/SampleBoard.h"

#include "Guids.h"
#include "host/FvBuilder.h"
#include "host/ManifestBuilder.h"

namespace fwcfg {

Bytes SampleHomeVolume() {
  using namespace host::fv;
  using namespace host::manifest;
  // Network and Shell each name both a manifest entry and a file in the volume, so both uses must
  // keep the same GUID. Logo, Secure and English appear in the manifest only.
  const EFI_GUID Network = ParseGuid("6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");
  const EFI_GUID Shell = ParseGuid("7A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
  const EFI_GUID Logo = ParseGuid("5C8F2E61-0B3A-4D7E-9A41-2F6B8C0D1E23");
  const EFI_GUID Secure = ParseGuid("91D3A0B4-6C2E-4F85-B7A9-0E1F2A3B4C5D");
  const EFI_GUID English = ParseGuid("A4B5C6D7-E8F9-4A0B-8C1D-2E3F4A5B6C7D");
  // The calls after a Feature describe that feature, so their order matters. Shell is the one
  // entry not enabled by default, and it requires Network.
  std::vector<uint8_t> Manifest = ManifestBuilder()
                                      .Feature(Network, u"Network", u"Network stack")
                                      .DefaultEnabled()
                                      .Feature(Shell, u"Shell", u"Built-in shell")
                                      .Requires({Network})
                                      .Feature(Logo, u"Logo", u"Boot logo badge")
                                      .Kind(0)
                                      .Replaceable()
                                      .DefaultEnabled()
                                      .Feature(Secure, u"SecureBoot", u"Secure boot")
                                      .Kind(3)
                                      .Fixed()
                                      .DefaultEnabled()
                                      .Feature(English, u"English", u"eng English strings")
                                      .Kind(1)
                                      .DefaultEnabled()
                                      .Build();
  // 64 blocks of 0x1000 bytes make a volume of 0x40000 bytes, 256 KiB.
  return FvBuilder()
      .Blocks(64, 0x1000)
      .File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Manifest)})
      .File(ParseGuid("3C1DE39F-D207-408A-AACC-731CFB7F1DD7"), EFI_FV_FILETYPE_DRIVER,
            {Section::Ui(u"FwConfigDxe"), Section::Of(EFI_SECTION_PE32, std::vector<uint8_t>(512, 0xCC))})
      .File(Network, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(std::vector<uint8_t>(256, 0x42))})
      .File(Shell, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(std::vector<uint8_t>(128, 0x43))})
      .Build();
}

}  // namespace fwcfg
