// A plain, independent reading of firmware volume images for the host side:
// the home volume's ReadSection and tests that inspect what the driver
// wrote. It follows the volume rules directly (valid files at 8-byte
// boundaries, sections at 4-byte boundaries, no encapsulation followed)
// rather than reusing the driver's own library, so a fault there cannot hide
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "EfiTypes.h"

namespace host {

// A valid file of a volume: where it lies and what it is.
struct VolumeFileInfo {
  size_t Offset = 0;
  uint32_t Size = 0;
  EFI_GUID Name{};
  uint8_t Type = 0;
};
// The length its block map gives a volume (terminated inside the header),
// or 0 when there is no such block map or it reaches beyond Size.
size_t VolumeLength(const uint8_t *Image, size_t Size);
// The valid files of a volume in volume order, walked as ReadVolumeFile
// walks, up to the block map length (or Size when VolumeLength gives 0).
std::vector<VolumeFileInfo> ListVolumeFiles(const uint8_t *Image, size_t Size);

// The first valid file of that name, or NULL; *FileSize gets its size.
const uint8_t *ReadVolumeFile(const uint8_t *Image, size_t Size, const EFI_GUID &Name, uint32_t *FileSize);

// Instance Instance of the sections of type Type in a file: its contents
// (behind the 4-byte header) and their length. False when absent.
bool ReadFileSection(const uint8_t *File, uint32_t FileSize, uint8_t Type, size_t Instance, const uint8_t **Data,
                     uint32_t *Length);

// The contents of the first raw section of the named file, if there is one.
bool ReadFileData(const std::vector<uint8_t> &Image, const EFI_GUID &Name, std::vector<uint8_t> *Data);

// Whether Size bytes hold a well-formed firmware volume: signature "_FVH", a
// header length that holds the block map, a 16-bit header checksum that sums
// to 0, a block map (terminated inside the header) whose length is neither 0
// nor beyond Size, and at every file whose header is valid (walked as
// ReadVolumeFile does, deleted files included) a size inside the volume, a
// header checksum that sums to 0 (file checksum byte and State taken as 0),
// a file checksum byte of 0x5A (or the body's checksum with
// FFS_ATTRIB_CHECKSUM) on files whose data is valid, and a matching tail
// where one is present. Problem (when not null) names the first fault found.
bool CheckVolume(const uint8_t *Image, size_t Size, std::string *Problem = nullptr);

}  // namespace host
