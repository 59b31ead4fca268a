// Helpers of the region tests: the driver's region objects in table order and
// independent walks of the volumes start-up gathers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Guids.h"
#include "LittleEndian.h"
#include "boardlib/FvBuilder.h"
#include "host/FvReader.h"
#include "host/HostFirmware.h"
#include "host/codecs/CompressionProtocols.h"
#include "host/codecs/LzmaCodec.h"
#include "regions/RegionTable.h"
#include "regions/VolumeMerge.h"

namespace fwtest::regions {

// The region objects behind the installed REGION_PROTOCOL interfaces, in
// installation order (table order at start-up).
inline std::vector<REGION_PRIVATE *> RegionsOf(host::HostFirmware &Fw) {
  std::vector<REGION_PRIVATE *> Out;
  for (VOID *Interface : Fw.InterfacesOf(gRegionProtocolGuid)) {
    REGION_PRIVATE *Region = RegionFromOwnProtocol(static_cast<REGION_PROTOCOL *>(Interface));
    if (Region != nullptr) Out.push_back(Region);
  }
  return Out;
}

inline size_t LengthOf(const uint8_t *Volume) { return host::VolumeLength(Volume, SIZE_MAX); }

// The names (registry form) of the top-level files of a volume, read by the host's reader.
inline std::vector<std::string> FileNames(const uint8_t *Volume) {
  std::vector<std::string> Names;
  if (Volume == nullptr) return Names;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume, LengthOf(Volume))) Names.push_back(host::fv::GuidText(F.Name));
  return Names;
}
inline std::vector<std::string> FileNames(const std::vector<uint8_t> &Volume) {
  std::vector<std::string> Names;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume.data(), Volume.size())) Names.push_back(host::fv::GuidText(F.Name));
  return Names;
}

// Unpacks a compression section's body (behind its 4-byte common header).
inline bool Unpack(const uint8_t *Body, uint32_t Length, std::vector<uint8_t> *Out) {
  if (Length < 5) return false;
  const uint32_t Unpacked = ReadLe32(Body);
  const uint8_t Type = Body[4];
  const uint8_t *Packed = Body + 5;
  const uint32_t PackedLength = Length - 5;
  if (Type == EFI_NOT_COMPRESSED) {
    if (Unpacked > PackedLength) return false;
    Out->assign(Packed, Packed + Unpacked);
    return true;
  }
  if (Type == EFI_STANDARD_COMPRESSION) return host::codecs::EfiDecompressBytes(Packed, PackedLength, Out) == EFI_SUCCESS;
  if (Type == EFI_CUSTOMIZED_COMPRESSION) {
    Out->assign(Unpacked, 0);
    return host::codecs::LzmaDecompress(Packed, PackedLength, Out->data(), Unpacked) == EFI_SUCCESS;
  }
  return false;
}

// The names MergeVolumeFiles is meant to gather from a volume: every file in
// volume order, and right behind a firmware volume image file not in the
// skip list, the files of the volumes it holds (compressed one first), at
// most MaxDepth nested volumes deep.
inline void AppendFlattened(const uint8_t *Volume, size_t Size, uint32_t Depth, uint32_t MaxDepth,
                            std::vector<std::string> *Names) {
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume, Size)) {
    Names->push_back(host::fv::GuidText(F.Name));
    if (F.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE || FileSkipListContains(&F.Name) || Depth >= MaxDepth)
      continue;
    const uint8_t *File = Volume + F.Offset;
    const uint8_t *Data = nullptr;
    uint32_t Length = 0;
    if (host::ReadFileSection(File, F.Size, EFI_SECTION_COMPRESSION, 0, &Data, &Length)) {
      std::vector<uint8_t> Unpacked;
      if (Unpack(Data, Length, &Unpacked) && Unpacked.size() >= 4 && Unpacked[3] == EFI_SECTION_FIRMWARE_VOLUME_IMAGE)
        AppendFlattened(Unpacked.data() + 4, (ReadLe24(Unpacked.data()) & 0xFFFFFF) - 4, Depth + 1, MaxDepth, Names);
    }
    if (host::ReadFileSection(File, F.Size, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, &Data, &Length))
      AppendFlattened(Data, Length, Depth + 1, MaxDepth, Names);
  }
}

inline std::vector<std::string> FlattenedNames(const std::vector<uint8_t> &Volume,
                                            uint32_t MaxDepth = MAX_VOLUME_NESTING) {
  std::vector<std::string> Names;
  AppendFlattened(Volume.data(), Volume.size(), 0, MaxDepth, &Names);
  return Names;
}

}  // namespace fwtest::regions
