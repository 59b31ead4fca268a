// Host-side reading of firmware images for tree, check and extract, and the
// validation of a home volume before the driver sees it. Independent of the
// driver's volume library, so that it can judge images the driver would
// refuse: every structure is bounds-checked, every fault is named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/fwcfg/Tool.h"

namespace fwcfg {

struct VolumeInfo;

struct SectionInfo {
  uint64_t Offset = 0;  // within the file's body, or the unpacked data it came from
  uint32_t Size = 0;    // header included
  uint8_t Type = 0;
  std::string Detail;   // UI name, compression type, section GUID
  Bytes Body;           // contents behind the header (unpacked for encapsulations)
  std::vector<SectionInfo> Children;
  std::vector<VolumeInfo> Volumes;
};

struct FileInfo {
  EFI_GUID Name{};
  uint8_t Type = 0, Attributes = 0, State = 0;
  uint64_t Offset = 0;  // within its volume
  uint32_t Size = 0, HeaderSize = 24;
  bool Valid = true;    // data valid and not deleted
  bool ExtendedHeader = false;  // holds the volume's extended header (a pad file at the start, normally)
  std::string UiName;
  Bytes Data;           // the whole file, header included
  std::vector<SectionInfo> Sections;
};

struct VolumeInfo {
  uint64_t Offset = 0;  // within the image or unpacked data that holds it
  uint64_t Length = 0;
  EFI_GUID FileSystem{};
  bool Ffs = false;     // a firmware file system this reader walks
  bool Packed = false;  // reached through a compressed or GUID-defined section
  int Polarity = 1;
  uint8_t Revision = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  std::vector<std::pair<uint32_t, uint32_t>> BlockMap;
  std::vector<FileInfo> Files;
  uint64_t FreeOffset = 0, FreeSize = 0;
};

struct ImageInfo {
  uint64_t Size = 0;
  std::vector<VolumeInfo> Volumes;
  std::vector<std::string> Faults;  // each names its place and what is wrong
};

// Scans Image for firmware volumes (as in a flash image or a firmware file)
// and reads each, nested and packed volumes included.
ImageInfo InspectImage(const Bytes &Image);
// The same reading for the faults and the layout only: no file or section
// bytes are kept (every Data and Body stays empty), for the verbs that show
// or check the structure.
ImageInfo InspectImageLayout(const Bytes &Image);
// Reads Image as exactly one volume that must fill it: anything before or
// behind the volume is a fault too. Faults and layout only, as
// InspectImageLayout.
ImageInfo InspectSingleVolumeLayout(const Bytes &Image);
// The files of that one volume, bytes included, none of them opened: their
// sections stay unread and nothing is unpacked.
ImageInfo InspectVolumeFiles(const Bytes &Image);

std::string FileTypeName(uint8_t Type);
std::string SectionTypeName(uint8_t Type);
std::string FileSystemName(const EFI_GUID &Guid);

}  // namespace fwcfg
