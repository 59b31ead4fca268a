// Builds the home volume that the platform shim serves in real firmware, with
// the test-side volume builder: a Framework volume of 4 KiB blocks, erase
// polarity 1, with room left behind its files.
//
//   MakeHomeVolume OUT [--driver GUID IMAGE UI-NAME]... [--freeform GUID DATA-FILE]... [--probe GUID]
//                      [--sample-manifest] [--regions FLASH-OUT]
//
// --driver   a driver file: the PE32 image and a user-interface section
// --freeform a freeform file whose raw section holds the data file
// --probe    a freeform file of a fixed pseudo-random pattern
// --sample-manifest  the feature manifest file with the sample feature set
//            (SampleFeatures.h): "Network" (enabled by default), "Shell",
//            which requires it, the badge "Logo" with its BMP file, and the
//            fixed "Recovery"
// --regions  the four region templates (one small raw file each, the main
//            one also the "Network" feature's file; named by the region GUID
//            as firmware volume image files), and FLASH-OUT:
//            the platform flash image (0x260000 bytes up to 4 GiB) holding
//            each template at its region's address
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Guids.h"
#include "SampleFeatures.h"
#include "boardlib/BoardBuilder.h"
#include "boardlib/FvBuilder.h"
#include "boardlib/ManifestBuilder.h"

namespace {

using host::fv::Bytes;
using host::fv::FvBuilder;
using host::fv::ParseGuid;
using host::fv::Section;

constexpr uint32_t kBlockLength = 0x1000;
constexpr uint32_t kFreeBlocks = 4;
// Read and write enabled and enabled now, memory mapped (the polarity bit
// comes from the builder).
constexpr uint32_t kAttributes = 0x0002 | 0x0004 | 0x0010 | 0x0020 | 0x0400;

struct FileArg {
  EFI_GUID Name;
  uint8_t Type;
  std::vector<Section> Sections;
};

bool ReadFile(const char *Path, Bytes *Data) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Data->assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return true;
}

// A pattern in which a misplaced or truncated copy shows.
Bytes ProbeBytes() {
  Bytes Out(3000);
  uint32_t X = 0x2545F491;
  for (uint8_t &B : Out) {
    X = X * 1103515245u + 12345u;
    B = (uint8_t)(X >> 24);
  }
  return Out;
}

Bytes Build(const std::vector<FileArg> &Files, uint32_t Blocks) {
  FvBuilder Builder;
  Builder.Polarity(1).Attributes(kAttributes);
  if (Blocks != 0) Builder.Blocks(Blocks, kBlockLength);
  for (const FileArg &F : Files) Builder.File(F.Name, F.Type, F.Sections);
  return Builder.Build();
}

int Usage() {
  std::fprintf(stderr,
               "usage: MakeHomeVolume OUT [--driver GUID IMAGE UI]... [--freeform GUID DATA]... [--probe GUID] "
               "[--sample-manifest] [--regions FLASH-OUT]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  std::vector<FileArg> Files;
  for (int I = 2; I < argc; I++) {
    std::string Option = argv[I];
    if (Option == "--driver" && I + 3 < argc) {
      Bytes Image;
      if (!ReadFile(argv[I + 2], &Image)) return std::fprintf(stderr, "cannot read %s\n", argv[I + 2]), 1;
      std::string Ui = argv[I + 3];
      Files.push_back({ParseGuid(argv[I + 1]), EFI_FV_FILETYPE_DRIVER,
                       {Section::Of(EFI_SECTION_PE32, Image), Section::Ui(std::u16string(Ui.begin(), Ui.end()))}});
      I += 3;
    } else if (Option == "--freeform" && I + 2 < argc) {
      Bytes Data;
      if (!ReadFile(argv[I + 2], &Data)) return std::fprintf(stderr, "cannot read %s\n", argv[I + 2]), 1;
      Files.push_back({ParseGuid(argv[I + 1]), EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Data)}});
      I += 2;
    } else if (Option == "--sample-manifest") {
      using host::manifest::kKindBadge;
      Bytes Manifest = host::manifest::ManifestBuilder()
                           .Feature(gSampleNetworkGuid, u"Network", u"Network stack")
                           .Kind(kSamplePlainKind)
                           .DefaultEnabled()
                           .Feature(gSampleShellGuid, u"Shell", u"Built-in shell")
                           .Kind(kSamplePlainKind)
                           .Requires({gSampleNetworkGuid})
                           .Feature(gSampleLogoGuid, u"Logo", u"Boot logo")
                           .Kind(kKindBadge)
                           .Replaceable()
                           .Feature(gSampleRecoveryGuid, u"Recovery", u"Recovery console")
                           .Kind(kSamplePlainKind)
                           .Fixed()
                           .Build();
      Files.push_back({gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Manifest)}});
      Bytes Logo(SampleBmpSize(kSampleLogoWidth, kSampleLogoHeight));
      SampleBmpWrite(Logo.data(), kSampleLogoWidth, kSampleLogoHeight, kSampleLogoColor, kSampleLogoAttribute);
      Files.push_back({gSampleLogoGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Logo)}});
    } else if (Option == "--regions" && I + 1 < argc) {
      // The main region also carries the "Network" feature's file, so that
      // the flash copy read at start-up decides that feature's state.
      const host::board::Board Regions =
          host::board::BoardBuilder()
              .TemplateFile(host::board::kMain, host::board::VolumeFile::Raw(gSampleNetworkGuid, {0x4E, 0x45, 0x54}))
              .Build();
      for (size_t Row = 0; Row < host::board::kRegionCount; Row++)
        Files.push_back({host::board::Region(Row).Guid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                         {Section::Volume(Regions.Templates[Row])}});
      std::ofstream Flash(argv[I + 1], std::ios::binary);
      Flash.write(reinterpret_cast<const char *>(Regions.Flash.Bytes.data()),
                  (std::streamsize)Regions.Flash.Bytes.size());
      if (!Flash) return std::fprintf(stderr, "cannot write %s\n", argv[I + 1]), 1;
      I += 1;
    } else if (Option == "--probe" && I + 1 < argc) {
      Files.push_back({ParseGuid(argv[I + 1]), EFI_FV_FILETYPE_FREEFORM, {Section::Raw(ProbeBytes())}});
      I += 1;
    } else {
      return Usage();
    }
  }

  // As many blocks as the files need, and a few more.
  const uint32_t Needed = (uint32_t)(Build(Files, 0).size() / kBlockLength);
  const Bytes Image = Build(Files, Needed + kFreeBlocks);
  std::ofstream Out(argv[1], std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Image.data()), (std::streamsize)Image.size());
  return Out ? 0 : 1;
}
