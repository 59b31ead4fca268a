// Fixtures of the region rebuild tests: the driver started on a board from
// the board builder, with one REGION_PROTOCOL per region, and a reading of
// the images it builds that follows the volume rules independently of the
// driver's library (host/FvReader).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FeatureProtocol.h"
#include "Guids.h"
#include "base/Globals.h"
#include "codec/EfiDecompress.h"
#include "features/GuidList.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "regions/StringPacks.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/FvReader.h"
#include "host/HostFlash.h"
#include "host/codecs/CompressionProtocols.h"
#include "host/codecs/LzmaCodec.h"
#include "regions/RegionRebuild.h"
#include "regions/RegionTable.h"
#include "service/ConfigFile.h"
#include "service/ConfigRecords.h"
#include "tests/support/DriverHarness.h"

namespace rebuildtest {

using Bytes = std::vector<uint8_t>;
namespace board = host::board;

inline std::string GuidText(const EFI_GUID &Guid) { return host::fv::GuidText(Guid); }

// The names of the valid files of a volume, in volume order.
inline std::vector<std::string> FileNames(const Bytes &Volume) {
  std::vector<std::string> Names;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume.data(), Volume.size()))
    Names.push_back(GuidText(F.Name));
  return Names;
}

inline bool HasFile(const Bytes &Volume, const EFI_GUID &Name) {
  uint32_t Size = 0;
  return host::ReadVolumeFile(Volume.data(), Volume.size(), Name, &Size) != nullptr;
}

// The complete bytes of a file of a volume; empty when absent.
inline Bytes FileBytesOf(const Bytes &Volume, const EFI_GUID &Name) {
  uint32_t Size = 0;
  const uint8_t *File = host::ReadVolumeFile(Volume.data(), Volume.size(), Name, &Size);
  return File == nullptr ? Bytes() : Bytes(File, File + Size);
}

// The GUIDs of the GUID list file of a volume.
inline std::vector<std::string> ListedGuids(const Bytes &Volume) {
  std::vector<std::string> Guids;
  Bytes Data;
  if (!host::ReadFileData(Volume, gGuidListGuid, &Data)) return Guids;
  for (size_t I = 0; I + 16 <= Data.size(); I += 16) {
    EFI_GUID G;
    ReadGuid(Data.data() + I, &G);
    Guids.push_back(GuidText(G));
  }
  return Guids;
}

class RebuildTest : public fwtest::DriverTest {
 protected:
  void SetUp() override { ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS); }
  void TearDown() override {
    DriverTest::TearDown();
    Flash.reset();
  }

  // Starts the driver on Board's home volume; with WithFlash the board's
  // flash is installed first, so that the regions are read from it.
  void StartBoard(const board::Board &B, bool WithFlash = false) {
    Board = B;
    ReleaseDriver(Fw, Driver);
    Flash.reset();
    if (WithFlash) Flash = std::make_unique<host::HostFlash>(Fw, B.Flash);
    Start(B.HomeVolume);
    ASSERT_EQ(Driver.Status, EFI_SUCCESS);
    ASSERT_NE(Driver.Private, nullptr);
    ASSERT_EQ(Fw.InterfacesOf(gRegionProtocolGuid).size(), (size_t)gRegionTableCount);
  }

  REGION_PRIVATE *Region(size_t Row) {
    for (REGION_PRIVATE *R = RegionFirst(); R != nullptr; R = R->NextRegion)
      if (R->Row == &gRegionTable[Row]) return R;
    ADD_FAILURE() << "no region object for row " << Row;
    return nullptr;
  }

  // BuildImage of a row; the image (empty on failure) and its status.
  Bytes Build(size_t Row, EFI_STATUS *Status = nullptr, INT32 *Free = nullptr) {
    VOID *Image = nullptr;
    UINT32 Size = 0;
    INT32 Space = 0x7FFFFFFF;
    REGION_PRIVATE *R = Region(Row);
    EFI_STATUS S = R->Protocol.BuildImage(&R->Protocol, &Image, &Size, &Space);
    if (Status != nullptr) *Status = S;
    if (Free != nullptr) *Free = Space;
    if (EFI_ERROR(S)) return Bytes();
    Bytes Copy(static_cast<uint8_t *>(Image), static_cast<uint8_t *>(Image) + Size);
    PoolFree(Image);
    return Copy;
  }
  Bytes BuildOk(size_t Row, INT32 *Free = nullptr) {
    EFI_STATUS Status = EFI_SUCCESS;
    Bytes Image = Build(Row, &Status, Free);
    EXPECT_EQ(Status, EFI_SUCCESS) << "row " << Row;
    return Image;
  }

  // The inner volume of a nested volume file of an image (unpacked when its
  // section is compressed).
  Bytes NestedVolume(const Bytes &Image, const EFI_GUID &Name) {
    Bytes File = FileBytesOf(Image, Name);
    if (File.empty()) return Bytes();
    const uint8_t *Data = nullptr;
    uint32_t Length = 0;
    if (host::ReadFileSection(File.data(), (uint32_t)File.size(), EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, &Data, &Length))
      return Bytes(Data, Data + Length);
    if (!host::ReadFileSection(File.data(), (uint32_t)File.size(), EFI_SECTION_COMPRESSION, 0, &Data, &Length))
      return Bytes();
    // Data is behind the 4-byte common header: UncompressedLength, type, packed
    // bytes. Unpacked with the codecs themselves, not through the volume
    // library under test: type 1 by the EFI decoder, type 2 by liblzma.
    const uint8_t *Section = Data - SECTION_HEADER_SIZE;
    const uint32_t UnpackedLength = ReadLe32(Section + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
    const uint8_t Type = Section[COMPRESSION_OFFSET_TYPE];
    const size_t Head = COMPRESSION_OFFSET_TYPE + 1 - SECTION_HEADER_SIZE;
    if (Length < Head) return Bytes();
    const uint8_t *Packed = Data + Head;
    const uint32_t PackedLength = Length - (uint32_t)Head;
    Bytes Out(UnpackedLength);
    if (Type == EFI_STANDARD_COMPRESSION) {
      Bytes Scratch(fwcodec::EfiDecodeScratchSize());
      if (fwcodec::EfiDecompress(Packed, PackedLength, Out.data(), (uint32_t)Out.size(), Scratch.data(),
                                 (uint32_t)Scratch.size()) != fwcodec::CodecStatus::Success)
        return Bytes();
    } else if (Type != EFI_CUSTOMIZED_COMPRESSION ||
               host::codecs::LzmaDecompress(Packed, PackedLength, Out.data(), (uint32_t)Out.size()) != EFI_SUCCESS) {
      return Bytes();
    }
    if (Out.size() < 4 || Out[3] != EFI_SECTION_FIRMWARE_VOLUME_IMAGE) return Bytes();
    return Bytes(Out.begin() + 4, Out.begin() + (ReadLe24(Out.data())));
  }
  // The compression type of a nested volume file's compression section; -1
  // when it has none.
  static int CompressionTypeOf(const Bytes &Image, const EFI_GUID &Name) {
    Bytes File = FileBytesOf(Image, Name);
    const uint8_t *Data = nullptr;
    uint32_t Length = 0;
    if (File.empty() ||
        !host::ReadFileSection(File.data(), (uint32_t)File.size(), EFI_SECTION_COMPRESSION, 0, &Data, &Length))
      return -1;
    return Data[COMPRESSION_OFFSET_TYPE - SECTION_HEADER_SIZE];
  }

  FEATURE_PROTOCOL *Feature(const EFI_GUID &Guid) {
    for (VOID *I : Fw.InterfacesOf(gFeatureProtocolGuid)) {
      auto *F = static_cast<FEATURE_PROTOCOL *>(I);
      EFI_GUID G;
      F->GetGuid(F, &G);
      if (GuidEqual(&G, &Guid)) return F;
    }
    ADD_FAILURE() << "no feature " << GuidText(Guid);
    return nullptr;
  }
  void SetEnabled(const EFI_GUID &Guid, bool Enable) {
    FEATURE_PROTOCOL *F = Feature(Guid);
    ASSERT_EQ(F->SetEnabled(F, Enable ? TRUE : FALSE), EFI_SUCCESS) << GuidText(Guid);
  }
  bool Enabled(const EFI_GUID &Guid) {
    FEATURE_PROTOCOL *F = Feature(Guid);
    BOOLEAN E = FALSE;
    EXPECT_EQ(F->GetEnabled(F, &E), EFI_SUCCESS);
    return E != FALSE;
  }
  // Customised content: the feature's file in the working volume holds Data
  // and its state record says customised (and enabled).
  void Customize(const EFI_GUID &Guid, const Bytes &Data) {
    FW_CONFIG_PRIVATE *P = Driver.Private;
    ASSERT_EQ(P->WriteFileData(P, &Guid, Data.data(), (UINT32)Data.size()), EFI_SUCCESS);
    CONFIG_RECORD Record;
    ConfigRecordBuildFeatureState(&Record, &Guid, 1, 1);
    ASSERT_EQ(SetFeatureState(P, &Record), EFI_SUCCESS);
  }
  // The region read from flash as holding the given installed files, listed
  // in its GUID list, as the region start-up leaves a loaded region.
  void Install(size_t Row, const std::vector<board::VolumeFile> &Files, const std::vector<EFI_GUID> &Listed) {
    REGION_PRIVATE *R = Region(Row);
    Bytes Volume = board::VolumeOf(Files);
    FW_CONFIG_PRIVATE *P = Driver.Private;
    PoolFree(P->InstalledVolume);
    P->InstalledVolume = static_cast<UINT8 *>(PoolDuplicate(Volume.size(), Volume.data()));
    for (const EFI_GUID &G : Listed) ASSERT_EQ(R->InstalledList->Add(R->InstalledList, &G), EFI_SUCCESS);
    R->Loaded = TRUE;
  }

  // Releases the regions' BuiltList (for allocation failure walks, whose
  // leak accounting must not count the list a build leaves behind).
  void DropBuiltLists() {
    for (REGION_PRIVATE *R = RegionFirst(); R != nullptr; R = R->NextRegion) {
      if (R->BuiltList != nullptr) R->BuiltList->Free(R->BuiltList);
      R->BuiltList = nullptr;
    }
  }

  board::Board Board;
  std::unique_ptr<host::HostFlash> Flash;

};

}  // namespace rebuildtest
