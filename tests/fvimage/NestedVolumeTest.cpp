// The view of the volume inside a file, and its wrap as that file held it.
#include "fvimage/NestedVolume.h"
#include "tests/fvimage/FvTestUtil.h"

namespace {

using namespace fvtest;
using namespace host::fv;
using fwtest::FirmwareTest;

const EFI_GUID kName = NumberedGuid(0x61);
const EFI_GUID kInner = NumberedGuid(0x62);

Bytes FileOf(const std::vector<Section> &Sections) {
  FvBuilder B;
  B.Blocks(1, 0x4000).File(kName, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Sections);
  Bytes Image = B.Build();
  const uint32_t At = B.FileOffsets().back();
  return Bytes(Image.begin() + At, Image.begin() + At + FfsFileSize(Image.data() + At + FFS_OFFSET_SIZE));
}

class NestedVolumeTest : public FirmwareTest {};

TEST_F(NestedVolumeTest, OpensOnlyAVolumeThatLiesWhollyInItsSection) {
  const Bytes Inner = FvBuilder().Blocks(1, 0x200).FileOfSize(kInner, 0x40).Build();
  Bytes Cut = Inner;
  Cut.resize(0x100);  // the block map claims 0x200 bytes
  struct Case {
    const char *What;
    std::vector<Section> Sections;
    FFS_SECTION_PLACE Place;
    EFI_STATUS Status;
  } Cases[] = {
      {"in the file", {Section::Volume(Inner)}, FfsSectionInFile, EFI_SUCCESS},
      {"packed", {Section::Uncompressed({Section::Volume(Inner)})}, FfsSectionPacked, EFI_SUCCESS},
      {"no compression section", {Section::Volume(Inner)}, FfsSectionPacked, EFI_NOT_FOUND},
      {"no volume section", {Section::Raw({1, 2, 3})}, FfsSectionInFile, EFI_NOT_FOUND},
      {"unpacked data begins otherwise", {Section::Uncompressed({Section::Raw({1}), Section::Volume(Inner)})},
       FfsSectionPacked, EFI_VOLUME_CORRUPTED},
      {"unknown compression type", {Section::Packed(9, 0x10, Bytes(8, 0))}, FfsSectionPacked, EFI_UNSUPPORTED},
      {"claims more than its section", {Section::Volume(Cut)}, FfsSectionInFile, EFI_BAD_BUFFER_SIZE},
      {"packed, claims more", {Section::Uncompressed({Section::Volume(Cut)})}, FfsSectionPacked, EFI_BAD_BUFFER_SIZE},
  };
  for (const Case &C : Cases) {
    const Bytes File = FileOf(C.Sections);
    NESTED_VOLUME Nested;
    ASSERT_EQ(FvOpenNestedVolume(AsFile(File), C.Place, &Nested), C.Status) << C.What;
    if (C.Status != EFI_SUCCESS) {
      EXPECT_FALSE(Nested.Section.Unpacked) << C.What;
      continue;
    }
    EXPECT_EQ(Nested.Length, Inner.size()) << C.What;
    EXPECT_EQ(Snapshot(Nested.Image, Nested.Length), Inner) << C.What;
    EXPECT_EQ(Nested.Section.Packed, C.Place == FfsSectionPacked ? TRUE : FALSE) << C.What;
  }

  // Pool running out while unpacking is the one failure reported as such.
  const Bytes Packed = FileOf({Section::Uncompressed({Section::Volume(Inner)})});
  NESTED_VOLUME Nested;
  Fw.Pool().FailAll(true);
  EXPECT_EQ(FvOpenNestedVolume(AsFile(Packed), FfsSectionPacked, &Nested), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
}

TEST_F(NestedVolumeTest, WrapsAVolumeAsItsFileHeldItAndRefusesOneBeyondTheSizeField) {
  const Bytes Inner = FvBuilder().Blocks(1, 0x200).FileOfSize(kInner, 0x40).Build();
  const Bytes File = FileOf({Section::Volume(Inner)});
  NESTED_VOLUME Nested;
  ASSERT_EQ(FvOpenNestedVolume(AsFile(File), FfsSectionInFile, &Nested), EFI_SUCCESS);
  EFI_FFS_FILE_HEADER *Wrapped = nullptr;
  ASSERT_EQ(FvWrapNestedVolume(AsFile(File), &Nested, Nested.Image, &Wrapped), EFI_SUCCESS);
  PoolPtr<EFI_FFS_FILE_HEADER> Owned(Wrapped);
  const uint32_t Size = FfsFileSize(AsBytes(Wrapped) + FFS_OFFSET_SIZE);
  EXPECT_EQ(Snapshot(AsBytes(Wrapped), Size), File) << "the same file again";

  // A volume whose section would not fit 24 bits: no room, not out of pool.
  const Bytes Huge = FvBuilder().Blocks(1, 0x1000000).Build();
  EXPECT_EQ(FvWrapNestedVolume(AsFile(File), &Nested, Huge.data(), &Wrapped), FW_NO_ROOM);
  Fw.Pool().FailAll(true);
  EXPECT_EQ(FvWrapNestedVolume(AsFile(File), &Nested, Nested.Image, &Wrapped), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
}

}  // namespace
