/*
 * Gathers a description of a board through chained setters and turns it into a home volume and a
 * flash image. The setters store their settings, per region row or for the home volume, and hand
 * the builder back; Build() then lays out the home volume first and the flash regions after it.
 * Both take a region's template from TemplateOf(), so an unmodified region holds the same bytes in
 * flash as in its template file. Volumes are put together by FvBuilder, and customised ones are
 * rebuilt from the file list of the template. Bad input prints a message and aborts, so callers
 * get no status to check.
 */
#include "boardlib/BoardBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FvLayout.h"
#include "Guids.h"
#include "host/FvReader.h"
#include "boardlib/RecordBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "host/codecs/LzmaCodec.h"

namespace host::board {

using fv::FvBuilder;
using fv::Section;
using fv::operator==;

namespace {

// Being noreturn lets a function such as FeatureOfKind() end in this call without a return value.
[[noreturn]] void Fail(const std::string &What) {
  fprintf(stderr, "BoardBuilder: %s\n", What.c_str());
  abort();
}

// The order in which region contents are written: row 0 last, over row 3.
constexpr size_t kWriteOrder[kRegionCount] = {kRecovery, kMain, kMemoryInit, kBackupRecovery};

FvBuilder &AddFile(FvBuilder &B, const VolumeFile &F) { return B.File(F.Name, F.Type, F.Sections); }

// Gives a file as finished bytes for Prebuilt(), which copies them as they are. The polarity has
// to match the volume the file goes into, because it decides whether the state byte is stored
// inverted.
Bytes FileBytesOf(const VolumeFile &F, int Polarity) {
  fv::FileSpec Spec;
  Spec.Name = F.Name;
  Spec.Type = F.Type;
  Spec.Body = fv::SectionStream(F.Sections);
  return fv::FileBytes(Spec, Polarity);
}

Bytes Garbage(size_t Row, uint32_t Size) {
  Bytes Out(Size);
  // The seed depends on the row alone, so a row gets the same bytes on every run and the rows
  // differ from each other. Row + 1 keeps row 0 from seeding with 0, a value the xorshift steps
  // below would never leave.
  uint32_t X = 0x9E3779B9u * (uint32_t)(Row + 1);
  for (uint8_t &B : Out) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    B = (uint8_t)X;
  }
  return Out;
}

void CheckRow(size_t Row) {
  if (Row >= kRegionCount) Fail("no region row " + std::to_string(Row));
}

}  // namespace

const RegionInfo &Region(size_t Row) {
  CheckRow(Row);
  return gRegionTable[Row];
}

// ---- Files and volumes ------------------------------------------------------------

VolumeFile VolumeFile::Raw(const EFI_GUID &Name, const Bytes &Data) {
  return {Name, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Data)}};
}

VolumeFile VolumeFile::Volume(const EFI_GUID &Name, const std::vector<VolumeFile> &Files, Packing Pack,
                              uint8_t Type) {
  Section Image = Section::Volume(VolumeOf(Files));
  // Returning here leaves the volume section bare; PackedSection() with None would instead wrap it
  // in a compression section of type 0.
  if (Pack == Packing::None) return {Name, Type, {Image}};
  return {Name, Type, {PackedSection(Pack, {Image})}};
}

Bytes VolumeOf(const std::vector<VolumeFile> &Files) {
  FvBuilder B;
  for (const VolumeFile &F : Files) AddFile(B, F);
  return B.Build();
}

Section PackedSection(Packing Pack, const std::vector<Section> &Sections) {
  if (Pack == Packing::None) return Section::Uncompressed(Sections);
  // The sections are joined, padding included, before packing, and the length of that stream is
  // what the header records as the unpacked size.
  const Bytes Stream = fv::SectionStream(Sections);
  Bytes Packed;
  EFI_STATUS Status = Pack == Packing::Efi ? codecs::EfiCompressBytes(Stream.data(), (uint32_t)Stream.size(), &Packed)
                                           : codecs::LzmaCompress(Stream.data(), Stream.size(), &Packed);
  if (Status != EFI_SUCCESS) Fail("compression failed");
  return Section::Packed(Pack == Packing::Efi ? EFI_STANDARD_COMPRESSION : EFI_CUSTOMIZED_COMPRESSION,
                         (uint32_t)Stream.size(), Packed);
}

VolumeFile GuidListFile(const std::vector<EFI_GUID> &Guids) {
  Bytes Data;
  // The GUIDs stand back to back with no count or terminator, so the section's size tells how many
  // there are. An empty list still gives a file, with an empty raw section.
  for (const EFI_GUID &G : Guids) {
    Bytes B = records::GuidBytes(G);
    Data.insert(Data.end(), B.begin(), B.end());
  }
  return VolumeFile::Raw(gGuidListGuid, Data);
}

Bytes SmallBmp(uint16_t Word6, uint16_t Word8, uint8_t Fill) {
  // A row is 16 * 3 = 48 bytes, already a multiple of 4, so the BMP rows need no padding. The
  // whole file is 54 + 48 * 16 = 822 bytes.
  constexpr uint32_t kSide = 16, kRow = kSide * 3, kHeader = 14 + 40;
  Bytes B(kHeader + kRow * kSide, Fill);
  std::fill(B.begin(), B.begin() + kHeader, 0);
  B[0] = 'B';
  B[1] = 'M';
  WriteLe32(&B[2], (uint32_t)B.size());
  WriteLe16(&B[6], Word6);
  WriteLe16(&B[8], Word8);
  WriteLe32(&B[10], kHeader);
  WriteLe32(&B[14], 40);
  WriteLe32(&B[18], kSide);
  WriteLe32(&B[22], kSide);
  WriteLe16(&B[26], 1);
  WriteLe16(&B[28], 24);
  WriteLe32(&B[34], kRow * kSide);
  return B;
}

// ---- Board ---------------------------------------------------------------------------

std::vector<EFI_GUID> Board::FeatureGuids() const {
  std::vector<EFI_GUID> Out;
  for (const manifest::Entry &E : Features) Out.push_back(E.Guid);
  return Out;
}

// The reference points into Features, so it is good only while this board lives and its list is
// left unchanged.
const EFI_GUID &Board::FeatureOfKind(uint32_t Kind) const {
  for (const manifest::Entry &E : Features)
    if (E.Kind == Kind) return E.Guid;
  Fail("no feature of kind " + std::to_string(Kind));
}

// ---- BoardBuilder ------------------------------------------------------------------

EFI_GUID RowFileGuid(size_t Row) {
  EFI_GUID G = kDefaultRowFile;
  // Row 2, for example, gets Data1 0x6B1D0F02; the other GUID fields are the same for every row.
  G.Data1 += (uint32_t)Row;
  return G;
}

BoardBuilder::BoardBuilder() {
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    // Both the file name and the fill byte (0x10 for row 0, 0x13 for row 3) differ per row, so the
    // default templates can be told apart.
    Bytes Data(64, (uint8_t)(0x10 + Row));
    Regions_[Row].Files = {VolumeFile::Raw(RowFileGuid(Row), Data)};
  }
}

BoardBuilder &BoardBuilder::Manifest(const manifest::ManifestBuilder &Manifest) {
  Manifest_ = Manifest;
  return *this;
}

BoardBuilder &BoardBuilder::ConfigFile(const Bytes &Stream) {
  ConfigFile_ = Stream;
  return *this;
}

BoardBuilder &BoardBuilder::HomeFile(const VolumeFile &File) {
  HomeFiles_.push_back(File);
  return *this;
}

BoardBuilder &BoardBuilder::FeatureFile(const EFI_GUID &Feature, const Bytes &Data, std::optional<size_t> InRow) {
  HomeFiles_.push_back(VolumeFile::Raw(Feature, Data));
  // The template gets its own copy of the file, added after those already there. This aborts when
  // the row was given a whole volume, and a later TemplateFiles() for the row drops the copy
  // again.
  if (InRow) TemplateFile(*InRow, VolumeFile::Raw(Feature, Data));
  return *this;
}

BoardBuilder &BoardBuilder::TemplateFiles(size_t Row, const std::vector<VolumeFile> &Files) {
  CheckRow(Row);
  Regions_[Row].Files = Files;
  // TemplateOf() prefers a whole volume over the file list, so an earlier TemplateVolume() would
  // hide the new files if it stayed set.
  Regions_[Row].Volume.reset();
  return *this;
}

BoardBuilder &BoardBuilder::TemplateFile(size_t Row, const VolumeFile &File) {
  CheckRow(Row);
  if (Regions_[Row].Volume) Fail("a template given as a whole volume takes no further files");
  Regions_[Row].Files.push_back(File);
  return *this;
}

BoardBuilder &BoardBuilder::TemplateVolume(size_t Row, const Bytes &Volume) {
  CheckRow(Row);
  Regions_[Row].Volume = Volume;
  return *this;
}

BoardBuilder &BoardBuilder::TemplateFileType(size_t Row, uint8_t Type) {
  CheckRow(Row);
  Regions_[Row].FileType = Type;
  return *this;
}

BoardBuilder &BoardBuilder::NoRegion(size_t Row) {
  CheckRow(Row);
  Regions_[Row].Present = false;
  return *this;
}

Bytes BoardBuilder::TemplateOf(size_t Row) const {
  CheckRow(Row);
  const RegionSpec &R = Regions_[Row];
  // Looks at neither Present nor Flash, so a row without a template file in the home volume still
  // has a template to put in flash.
  return R.Volume ? *R.Volume : VolumeOf(R.Files);
}

BoardBuilder &BoardBuilder::FlashTemplate(size_t Row) {
  CheckRow(Row);
  Regions_[Row].Flash = RegionFlash::Template;
  return *this;
}

BoardBuilder &BoardBuilder::FlashVolume(size_t Row, const Bytes &Data) {
  CheckRow(Row);
  Regions_[Row].Flash = RegionFlash::Volume;
  Regions_[Row].FlashBytes = Data;
  return *this;
}

BoardBuilder &BoardBuilder::FlashGarbage(size_t Row) {
  CheckRow(Row);
  Regions_[Row].Flash = RegionFlash::Garbage;
  return *this;
}

BoardBuilder &BoardBuilder::FlashErased(size_t Row) {
  CheckRow(Row);
  Regions_[Row].Flash = RegionFlash::Erased;
  return *this;
}

BoardBuilder &BoardBuilder::Customize(size_t Row, const EFI_GUID &Feature, const Bytes &Data) {
  CheckRow(Row);
  Regions_[Row].Flash = RegionFlash::Customized;
  // Calls for one row add up. A later FlashTemplate() or similar call changes what is written but
  // keeps this list, and another Customize() brings it back into use.
  Regions_[Row].Customized.emplace_back(Feature, Data);
  return *this;
}

BoardBuilder &BoardBuilder::SwapState(bool Swapped) {
  Swapped_ = Swapped;
  return *this;
}

namespace {

// The template's top-level files with the customised ones in place of their
// namesakes (or added), then the GUID list file; the template's polarity.
Bytes CustomizedVolume(const Bytes &Template, const std::vector<std::pair<EFI_GUID, Bytes>> &Customized) {
  // Copied files keep their state bytes, which are stored according to the template's polarity, so
  // the new volume must use the same one. A template too short to hold the attributes counts as
  // polarity 1.
  const int Polarity = Template.size() > FV_OFFSET_ATTRIBUTES + 4 &&
                               (ReadLe32(&Template[FV_OFFSET_ATTRIBUTES]) & EFI_FVB_ERASE_POLARITY) == 0
                           ? 0
                           : 1;
  FvBuilder B;
  B.Polarity(Polarity);
  std::vector<bool> Placed(Customized.size(), false);
  for (const VolumeFileInfo &F : ListVolumeFiles(Template.data(), Template.size())) {
    size_t I = 0;
    while (I < Customized.size() && !(Customized[I].first == F.Name)) I++;
    if (I < Customized.size()) {
      // The customised file takes its namesake's place in the file order, but its type becomes
      // freeform with one raw section, whatever the template's file was.
      B.Prebuilt(FileBytesOf(VolumeFile::Raw(F.Name, Customized[I].second), Polarity));
      Placed[I] = true;
    } else {
      // Unchanged files are copied whole, header, checksums and state byte included.
      B.Prebuilt(Bytes(Template.begin() + (std::ptrdiff_t)F.Offset,
                       Template.begin() + (std::ptrdiff_t)(F.Offset + F.Size)));
    }
  }
  std::vector<EFI_GUID> Guids;
  for (size_t I = 0; I < Customized.size(); I++) {
    // Features the template lacks at its top level follow after its files. The GUID list names
    // replaced and added features alike, in the order of the Customize() calls.
    if (!Placed[I]) B.Prebuilt(FileBytesOf(VolumeFile::Raw(Customized[I].first, Customized[I].second), Polarity));
    Guids.push_back(Customized[I].first);
  }
  B.Prebuilt(FileBytesOf(GuidListFile(Guids), Polarity));
  return B.Build();
}

}  // namespace

Board BoardBuilder::Build() const {
  Board Out;
  Out.Features = Manifest_.Entries();

  FvBuilder Home;
  Home.File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Manifest_.Build())});
  if (ConfigFile_) Home.File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(*ConfigFile_)});
  for (const VolumeFile &F : HomeFiles_) AddFile(Home, F);
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    // The row's entry in Out.Templates stays empty, while the loop over the flash content below
    // still handles the row.
    if (!Regions_[Row].Present) continue;
    Out.Templates[Row] = TemplateOf(Row);
    Home.File(Region(Row).Guid, Regions_[Row].FileType, {Section::Volume(Out.Templates[Row])});
  }
  Out.HomeVolume = Home.Build();

  Out.Flash.Swapped = Swapped_;
  // Each pass erases its whole region before writing. Row 0 therefore clears its range inside row
  // 3 even when its own content is short or erased, and handling row 3 later would wipe row 0.
  for (size_t Row : kWriteOrder) {
    const RegionSpec &R = Regions_[Row];
    Bytes Content;
    switch (R.Flash) {
      case RegionFlash::Template:
        Content = TemplateOf(Row);
        break;
      case RegionFlash::Volume:
        Content = R.FlashBytes;
        break;
      case RegionFlash::Customized:
        Content = CustomizedVolume(TemplateOf(Row), R.Customized);
        break;
      case RegionFlash::Garbage:
        Content = Garbage(Row, Region(Row).Size);
        break;
      case RegionFlash::Erased:
        break;
    }
    // Content of exactly the region's size passes. The check looks at one region at a time, so row
    // 3 content reaching past offset 0x40000 is accepted and then overwritten there by row 0.
    if (Content.size() > Region(Row).Size)
      Fail("the flash content of row " + std::to_string(Row) + " is larger than its region");
    Out.Flash.Fill(Region(Row).Base, Region(Row).Size, 0xFF);
    Out.Flash.Put(Region(Row).Base, Content);
    // Keeps what was written for this row; for row 3 the final flash can differ from it where row
    // 0 overlaps.
    Out.FlashVolumes[Row] = std::move(Content);
  }
  return Out;
}

}  // namespace host::board
