// Seeds of the driver's fuzz targets, made at run time from real material:
// the firmware volumes of the OVMF images installed on this machine and the
// files they hold, the badge images beside the reference vectors, and
// volumes, manifests, record streams and HOB lists built with the host
// builders.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Guids.h"
#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "fuzz/DriverBoard.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "boardlib/FvBuilder.h"
#include "host/HostHobs.h"
#include "boardlib/ManifestBuilder.h"
#include "boardlib/RecordBuilder.h"
#include "boardlib/SampleBoard.h"
#include "host/codecs/CompressionProtocols.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using host::fv::FvBuilder;
using host::fv::NumberedGuid;
using host::fv::Section;

namespace {

int gCount = 0;

Bytes ReadAll(const fs::path &P) {
  std::ifstream In(P, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

void Put(const fs::path &Dir, const std::string &Name, const Bytes &B) {
  fs::create_directories(Dir);
  std::ofstream Out(Dir / Name, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(B.data()), (std::streamsize)B.size());
  gCount++;
}

Bytes Le16(size_t V) { return {(uint8_t)V, (uint8_t)(V >> 8)}; }

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// The firmware volumes inside a flash image, each cut to its measured length.
std::vector<Bytes> VolumesIn(const Bytes &Flash) {
  std::vector<Bytes> Out;
  for (size_t At = 0; At + 0x48 <= Flash.size(); At += 16) {
    if (std::memcmp(&Flash[At + FV_OFFSET_SIGNATURE], "_FVH", 4) != 0) continue;
    const uint8_t *Image = &Flash[At];
    if (ReadLe16(Image + FV_OFFSET_HEADER_LENGTH) > Flash.size() - At) continue;
    UINT32 Length = 0;
    if (FvImageLength(Image, &Length) != EFI_SUCCESS || Length > Flash.size() - At) continue;
    Out.emplace_back(Image, Image + Length);
    At += Length - 16;
  }
  return Out;
}

}  // namespace

int MakeDriverSeeds(const fs::path &ImageDir, const fs::path &Out) {
  host::HostFirmware Fw;
  Fw.Activate();
  host::codecs::InstallCompressionProtocols(Fw);

  // OVMF volumes and their files.
  int Volumes = 0, Files = 0;
  for (const char *Dir : {"/usr/share/OVMF", "/usr/share/ovmf"}) {
    if (!fs::is_directory(Dir)) continue;
    for (const auto &E : fs::directory_iterator(Dir)) {
      if (E.path().extension() != ".fd" || fs::is_symlink(E.path())) continue;
      for (const Bytes &V : VolumesIn(ReadAll(E.path()))) {
        Put(Out / "fv_image", "ovmf_" + std::to_string(Volumes++), V);
        UINT32 Key = 0;
        EFI_FFS_FILE_HEADER *File = nullptr;
        while (FvNextFile(V.data(), &Key, &File) == EFI_SUCCESS && Files < 400) {
          const uint32_t Size = ReadLe24(File->Size);
          if (Size > (1u << 20)) continue;
          const uint8_t *B = reinterpret_cast<const uint8_t *>(File);
          Put(Out / "ffs_sections", "ovmf_" + std::to_string(Files++), Bytes(B, B + Size));
        }
      }
    }
  }

  // Built files and volumes: raw, nested, and packed with both codecs.
  const Bytes Payload = {'b', 'o', 'a', 'r', 'd', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<Section> Packed;
  for (UINT8 Type : {1, 2}) {
    const Bytes Stream = Cat({Section::Raw(Payload).Data, Section::Ui(u"Packed").Data});
    EFI_COMPRESSION_SECTION *S = nullptr;
    if (SectionCompress(Stream.data(), (UINT32)Stream.size(), Type, &S) == EFI_SUCCESS) {
      const uint8_t *B = reinterpret_cast<const uint8_t *>(S);
      Packed.push_back(Section::Verbatim(Bytes(B, B + ReadLe24(B))));
      PoolFree(S);
    }
  }
  FvBuilder Built;
  Built.Blocks(16, 0x1000)
      .File(NumberedGuid(1), EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Payload)})
      .File(NumberedGuid(2), EFI_FV_FILETYPE_DRIVER, {Section::Ui(u"Driver"), Section::Raw(Payload)})
      .File(NumberedGuid(3), EFI_FV_FILETYPE_FREEFORM, {Section::Uncompressed({Section::Raw(Payload)})})
      .RawFile(NumberedGuid(4), Payload);
  for (size_t I = 0; I < Packed.size(); I++) Built.File(NumberedGuid(10 + (uint32_t)I), EFI_FV_FILETYPE_FREEFORM, {Packed[I]});
  const Bytes Volume = Built.Build();
  Put(Out / "fv_image", "built", Volume);
  {
    UINT32 Key = 0;
    EFI_FFS_FILE_HEADER *File = nullptr;
    int N = 0;
    while (FvNextFile(Volume.data(), &Key, &File) == EFI_SUCCESS) {
      const uint8_t *B = reinterpret_cast<const uint8_t *>(File);
      Put(Out / "ffs_sections", "built_" + std::to_string(N++), Bytes(B, B + ReadLe24(File->Size)));
    }
  }
  const Bytes Home = fwfuzz::HomeVolume(fwfuzz::SampleManifest(), host::records::Feature(NumberedGuid(0x7003), 1, 1));
  Put(Out / "fv_image", "home", Home);

  // GUID lists: the variable and a volume with two list files.
  const Bytes Three = Cat({host::records::GuidBytes(NumberedGuid(0x7001)), host::records::GuidBytes(NumberedGuid(0x7002)),
                           host::records::GuidBytes(NumberedGuid(0x7001))});
  const Bytes ListVolume = FvBuilder()
                               .Blocks(4, 0x1000)
                               .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Three)})
                               .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(Three.begin(), Three.begin() + 16))})
                               .Build();
  Put(Out / "guid_list", "both", Cat({Le16(Three.size()), Three, ListVolume}));

  // HOB lists.
  Put(Out / "hob_walk", "variable_services",
      host::HobListBuilder().Guid(NumberedGuid(9), {1, 2, 3}).Other(3, 16).VariableServices(Fw.HobVariableServicesTable()).Build());

  // Badge images.
  if (fs::is_directory(ImageDir))
    for (const auto &E : fs::directory_iterator(ImageDir))
      if (E.path().extension() != ".txt" && fs::file_size(E.path()) <= (1u << 20))
        Put(Out / "badge_image", E.path().filename().string(), ReadAll(E.path()));

  // Manifests, record streams, variables.
  Put(Out / "feature_manifest", "sample", fwfuzz::SampleManifest());
  const Bytes Stream = Cat({host::records::Feature(NumberedGuid(0x7003), 1, 1), host::records::Marker(),
                            host::records::Patch(gGuidListGuid, u"Setup", 8, {0xFF, 0, 0xFF, 0}, {1, 2, 3, 4}),
                            host::records::Feature(NumberedGuid(0x7001), 0, 0)});
  Put(Out / "config_file", "sample", Cat({Le16(Stream.size()), Stream, Le16(Three.size()), Three, {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1}}));
  const std::u16string Dmi = u"DmiData";
  Bytes Name(reinterpret_cast<const uint8_t *>(Dmi.data()), reinterpret_cast<const uint8_t *>(Dmi.data()) + 2 * Dmi.size());
  Put(Out / "var_patch", "dmi", Cat({Le16(Name.size()), Name, Le16(0), {0x07}, {'N', 'a', 'm', 'e', 0}}));
  // Boards for the region and badge targets: the default board and small
  // variations of it (its nested volumes packed with both codecs), each
  // with a script that rebuilds every region, changes features and
  // rebuilds again.
  namespace board = host::board;
  const Bytes Script = {0x00, 0, 0x00, 1, 0x00, 2, 0x00, 3, 0x01, 1, 0, 1, 0, 1, 0, 1, 0x00, 3, 0x02, 3, 0x04, 0x07};
  const Bytes Late = Cat({{0x00, 3, 0x03, 0x00, 3}, Script});
  const Bytes Badge = board::SmallBmp(3, 0x8001, 0x11);
  struct Variant {
    const char *Name;
    board::BoardBuilder Builder;
    uint8_t Flags;
    Bytes Script;
  };
  std::vector<Variant> Boards;
  Boards.push_back({"default", board::DefaultBoardBuilder(), 0, Script});
  Boards.push_back({"late_readers", board::DefaultBoardBuilder(), fwfuzz::kBoardReadersLate, Late});
  Boards.push_back({"swapped", board::DefaultBoardBuilder().SwapState(true), fwfuzz::kBoardSwapped, Script});
  Boards.push_back({"customized", board::DefaultBoardBuilder().Customize(board::kMain, board::kDefaultBadge, Badge), 0, Script});
  Boards.push_back({"garbage_erased", board::DefaultBoardBuilder().FlashGarbage(board::kRecovery).FlashErased(board::kMemoryInit), 0, Script});
  Boards.push_back({"odd_templates", board::DefaultBoardBuilder().TemplateFileType(board::kMemoryInit, EFI_FV_FILETYPE_DRIVER).NoRegion(board::kRecovery), 0, Script});
  Boards.push_back({"no_codecs", board::DefaultBoardBuilder(), fwfuzz::kBoardNoCompression, Script});
  Boards.push_back({"plain", board::BoardBuilder(), 0, Script});
  for (Variant &V : Boards) Put(Out / "region_board", V.Name, fwfuzz::BoardInput(V.Builder.Build(), V.Flags, V.Script));
  // The sample board's string sections, one seed per driver file.
  if (host::sample::SampleSourcesAvailable()) {
    host::sample::SampleContents Contents;
    host::sample::SampleBoardBuilder(&Contents);
    for (const auto &[Name, Packs] : Contents.StringDrivers) {
      const Bytes Section = host::sample::StringPackData(Packs);
      const Bytes Codes = {2, 'e', 0, 'n', 0, 'g', 0, 'j', 0, 'p', 0, 'n', 0};
      Put(Out / "string_packs", "sample_" + host::fv::GuidText(Name).substr(0, 8), Cat({Codes, Section}));
    }
  }
  {
    const Bytes Section = host::sample::StringPackData({{u"eng", u"English", {u"Yes", u"No"}}, {u"fra", u"Fran\u00e7ais", {u"Oui"}}});
    Put(Out / "string_packs", "two", Cat({{2, 'f', 0, 'r', 0, 'a', 0, 'e', 0, 'n', 0, 'g', 0}, Section}));
  }

  // The badge target: the plain and the marked JPEG and BMP images of the
  // reference vectors as the badge, with a panel picture, and a script over
  // every slot.
  const Bytes BadgeScript = {0, 1, 0x34, 0x12, 2, 3, 0xFF, 0x7F, 4, 5, 1, 6, 7, 0x16, 0x17, 0x26, 12, 8, 0, 0x10, 0, 9, 0, 11, 13};
  const Bytes Panel = board::SmallBmp(640, 480 + 1, 0x20);
  auto BadgeSeed = [&](const std::string &Name, uint8_t Flags, const Bytes &Image) {
    if (Image.size() > 0xFFFF) return;
    Put(Out / "badge_protocol", Name, Cat({{Flags}, Le16(Image.size()), Image, Le16(Panel.size()), Panel, BadgeScript}));
  };
  BadgeSeed("small_bmp", 0, Badge);
  BadgeSeed("small_bmp_flash", 1, Badge);
  if (fs::is_directory(ImageDir))
    for (const auto &E : fs::directory_iterator(ImageDir))
      if (E.path().extension() != ".txt") BadgeSeed(E.path().filename().string(), 0, ReadAll(E.path()));

  // The tool's checks: the volumes seeded above, as an image, as a single
  // volume and as a board's home volume with a variable store.
  const Bytes Vars = Cat({{'F', 'W', 'V', 'A', 'R', 'S', '1', '\n'}, {4, 0, 0, 0}, {'S', 0, 'e', 0, 't', 0, 'u', 0},
                          host::records::GuidBytes(NumberedGuid(5)), {7, 0, 0, 0}, {2, 0, 0, 0}, {1, 2}});
  auto Le32 = [](size_t V) { return Bytes{(uint8_t)V, (uint8_t)(V >> 8), (uint8_t)(V >> 16), (uint8_t)(V >> 24)}; };
  int Tool = 0;
  for (const Bytes &V : {Volume, Home, ListVolume, board::DefaultBoard().HomeVolume}) {
    Put(Out / "tool_image", "image_" + std::to_string(Tool), Cat({{0}, V}));
    Put(Out / "tool_image", "volume_" + std::to_string(Tool), Cat({{1}, V}));
    Put(Out / "tool_image", "board_" + std::to_string(Tool++), Cat({{2}, Le32(V.size()), V, Le32(Vars.size()), Vars}));
  }

  // The configuration-file target with the capsule operations.
  Bytes Header(64, 0);
  Put(Out / "config_file", "capsule", Cat({Le16(Stream.size()), Stream, Le16(0), {0, 9}, Le16(Header.size()), Header, {10, 6, 1, 10, 9, 0, 0, 10}}));
  return gCount;
}
