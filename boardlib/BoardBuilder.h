// Boards: a home volume and the flash image (FlashState) that belongs to it,
// made in a few lines. The sample board is made with it, and the tests'
// default board (tests/support/DefaultBoard.h).
//
// The home volume carries the feature manifest, the feature files, CONFIG_FILE
// when asked, and the four region templates: one file per region, named by
// the region GUID, of type FIRMWARE_VOLUME_IMAGE (or FREEFORM, or any type a
// caller chooses) holding a firmware volume image section whose volume is the
// template. The flash image holds, per region at its base address, the
// template itself, a volume given by the caller, the template with customised
// feature files and a GUID list file, pseudo-random garbage, or nothing
// (erased); everything else is 0xFF.
//
//   using namespace host::board;
//   Board C = BoardBuilder()
//                 .Manifest(M)
//                 .TemplateFileType(kMemoryInit, EFI_FV_FILETYPE_FREEFORM)
//                 .NoRegion(kRecovery)                       // no template file
//                 .Customize(kMain, Badge, NewBmp)           // flash: customised badge
//                 .FlashErased(kBackupRecovery)
//                 .Build();
//
// Overlap: row 0 (backup recovery, 0xFFE20000) lies inside row 3 (main
// firmware, 0xFFDE0000..0xFFFC0000). The flash image is written in the order
// rows 2, 3, 1, 0, so row 0's content overwrites whatever row 3's content
// put at offset 0x40000 and beyond of the main region. The default main
// template is far smaller than 0x40000 bytes, so both fit.
//
// Template files are described as VolumeFile values (a name, a type and its
// sections), so that volumes can be nested (VolumeFile::Volume, packed with
// no compression, EFI compression (type 1) or LZMA (type 2), by the host
// encoders of host/codecs) and so that customised flash content can be made
// from the template's file list; a test may instead give a whole template
// volume made with FvBuilder (TemplateVolume).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EfiTypes.h"
#include "boardlib/FvBuilder.h"
#include "host/HostFlash.h"
#include "boardlib/ManifestBuilder.h"
#include "regions/RegionTable.h"

namespace host::board {

using Bytes = std::vector<uint8_t>;

// ---- The platform's regions: the driver's region table -----------------------

enum RegionRow : size_t { kBackupRecovery = 0, kMemoryInit = 1, kRecovery = 2, kMain = 3 };
constexpr size_t kRegionCount = REGION_TABLE_MAX_ROWS;

// A row of the driver's table (gRegionTable): GUID, base, size and name.
using RegionInfo = REGION_TABLE_ROW;
const RegionInfo &Region(size_t Row);

// ---- Files and volumes ---------------------------------------------------------

enum class Packing { None, Efi, Lzma };

struct VolumeFile {
  EFI_GUID Name{};
  uint8_t Type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<fv::Section> Sections;

  // A freeform file with one raw section.
  static VolumeFile Raw(const EFI_GUID &Name, const Bytes &Data);
  // A file (type 0x0B unless given) holding a volume of Files: a firmware
  // volume image section, or with Packing a compression section of that type
  // whose unpacked data is the firmware volume image section.
  static VolumeFile Volume(const EFI_GUID &Name, const std::vector<VolumeFile> &Files,
                           Packing Pack = Packing::None, uint8_t Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE);
};

// A complete volume (erase polarity 1, 0x1000-byte blocks as needed) of Files.
Bytes VolumeOf(const std::vector<VolumeFile> &Files);
// A compression section of type Efi or Lzma (None: type 0) around Sections.
fv::Section PackedSection(Packing Pack, const std::vector<fv::Section> &Sections);
// The GUID list file: a freeform file whose raw section holds the GUIDs.
VolumeFile GuidListFile(const std::vector<EFI_GUID> &Guids);
// A 16 x 16 24-bit BMP whose two reserved header words are Word6 and Word8
// (badge colour and attribute word; for a kind-2 feature the class width and
// class height plus the background colour).
Bytes SmallBmp(uint16_t Word6 = 0, uint16_t Word8 = 0, uint8_t Fill = 0x40);

// ---- Boards -------------------------------------------------------------------

enum class RegionFlash {
  Template,    // the template volume
  Volume,      // the bytes given (a modified copy, another volume, anything)
  Customized,  // the template's files with customised feature files and a GUID list file
  Garbage,     // pseudo-random bytes over the whole region
  Erased,      // 0xFF
};

struct RegionSpec {
  bool Present = true;  // a template file in the home volume
  uint8_t FileType = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  std::vector<VolumeFile> Files;  // the template's files
  std::optional<Bytes> Volume;    // a whole template volume instead of Files
  RegionFlash Flash = RegionFlash::Template;
  Bytes FlashBytes;  // RegionFlash::Volume
  // RegionFlash::Customized: feature GUID and the data of its customised
  // file (a freeform file with one raw section), in GUID list order.
  std::vector<std::pair<EFI_GUID, Bytes>> Customized;
};

struct Board {
  Bytes HomeVolume;
  FlashState Flash;
  // Per region: the template volume (empty when the region has none) and
  // the bytes written at its base (empty for Erased).
  std::array<Bytes, kRegionCount> Templates;
  std::array<Bytes, kRegionCount> FlashVolumes;
  // The manifest entries, in manifest order.
  std::vector<manifest::Entry> Features;

  std::vector<EFI_GUID> FeatureGuids() const;
  // The first feature of that kind; aborts when there is none.
  const EFI_GUID &FeatureOfKind(uint32_t Kind) const;
};

class BoardBuilder {
 public:
  // Four regions, each template holding one small file of its own; no
  // features; every region's flash content is its template.
  BoardBuilder();

  // ---- Home volume ----------------------------------------------------------
  BoardBuilder &Manifest(const manifest::ManifestBuilder &Manifest);
  // CONFIG_FILE with this record stream as its raw data.
  BoardBuilder &ConfigFile(const Bytes &Stream);
  // Any further file of the home volume (a feature's file, for one).
  BoardBuilder &HomeFile(const VolumeFile &File);
  // A feature's file (freeform, one raw section of Data) in the home volume
  // and, when InRow is given, also at the top of that region's template.
  BoardBuilder &FeatureFile(const EFI_GUID &Feature, const Bytes &Data, std::optional<size_t> InRow = std::nullopt);

  // ---- Region templates --------------------------------------------------------
  RegionSpec &Spec(size_t Row) { return Regions_.at(Row); }
  BoardBuilder &TemplateFiles(size_t Row, const std::vector<VolumeFile> &Files);  // replaces the files
  BoardBuilder &TemplateFile(size_t Row, const VolumeFile &File);                 // adds one
  BoardBuilder &TemplateVolume(size_t Row, const Bytes &Volume);
  BoardBuilder &TemplateFileType(size_t Row, uint8_t Type);
  // No template file for Row in the home volume; its flash content stays as
  // chosen (the template volume unless told otherwise).
  BoardBuilder &NoRegion(size_t Row);
  // The template volume the board will carry for Row.
  Bytes TemplateOf(size_t Row) const;

  // ---- Flash content -------------------------------------------------------------
  BoardBuilder &FlashTemplate(size_t Row);
  BoardBuilder &FlashVolume(size_t Row, const Bytes &Data);
  BoardBuilder &FlashGarbage(size_t Row);
  BoardBuilder &FlashErased(size_t Row);
  // The region in flash: its template with Feature's file holding Data (in
  // place of the template's top-level file of that name, else added) and a
  // GUID list file naming every feature customised so in that region.
  BoardBuilder &Customize(size_t Row, const EFI_GUID &Feature, const Bytes &Data);
  BoardBuilder &SwapState(bool Swapped);

  Board Build() const;

 private:
  manifest::ManifestBuilder Manifest_;
  std::optional<Bytes> ConfigFile_;
  std::vector<VolumeFile> HomeFiles_;
  std::array<RegionSpec, kRegionCount> Regions_;
  bool Swapped_ = false;
};

// The raw file of the template of row R (the one small file each template
// holds unless told otherwise) is kDefaultRowFile with Data1 + R.
inline constexpr EFI_GUID kDefaultRowFile = {0x6B1D0F00, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}};
EFI_GUID RowFileGuid(size_t Row);


}  // namespace host::board
