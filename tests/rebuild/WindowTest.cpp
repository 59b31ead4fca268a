// The window of the backup recovery region (row 0, 0x40000 bytes from
// 0x40000 into the main region) in the main image, through the published
// protocols: REGION_PROTOCOL BuildImage and REGION_FLASH_PROTOCOL
// PrepareImage and WriteImage over the flash model. Generated main templates
// put the end of a file at every 8-byte offset around the window's start;
// each image must be well formed, keep the template's order and every file
// whole, carry the window exactly when a file lies behind it, and leave the
// other region intact whichever of the two is written alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "fvimage/FvImage.h"
#include "regions/RegionFlash.h"
#include "tests/rebuild/RebuildTestUtil.h"

namespace {

using namespace rebuildtest;
using board::kBackupRecovery;
using board::kMain;
using board::VolumeFile;
using host::fv::FvBuilder;
using host::fv::Section;

constexpr uint32_t kWindow = 0x40000;      // the window's offset in the main image
constexpr uint32_t kWindowSize = 0x40000;  // row 0's size
constexpr uint32_t kFileArea = 0x48;       // the builder's volumes: header and block map
constexpr uint32_t kRawOverhead = FFS_HEADER_SIZE + SECTION_HEADER_SIZE + FFS_TAIL_SIZE;

// A freeform file of Size bytes (Size >= kRawOverhead) with a raw section of
// a recognisable fill.
VolumeFile RawOfSize(uint32_t Number, uint32_t Size) {
  return VolumeFile::Raw(host::fv::NumberedGuid(0x7000 + Number), Bytes(Size - kRawOverhead, (uint8_t)Number));
}

class WindowTest : public RebuildTest {
 protected:
  REGION_FLASH_PROTOCOL *FlashOfRow(size_t Row) {
    for (REGION_FLASH_PRIVATE *F = RegionFlashFirst(); F != nullptr; F = F->NextFlash)
      if (F->Base == gRegionTable[Row].Base) return &F->Protocol;
    ADD_FAILURE() << "no flash access for row " << Row;
    return nullptr;
  }
  // PrepareImage and WriteImage of one row; the image written.
  Bytes Write(size_t Row) {
    REGION_FLASH_PROTOCOL *P = FlashOfRow(Row);
    EXPECT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS) << "row " << Row;
    REGION_FLASH_PRIVATE *Object = REGION_FLASH_PRIVATE_FROM_PROTOCOL(P);
    Bytes Image(static_cast<uint8_t *>(Object->Image), static_cast<uint8_t *>(Object->Image) + Object->ImageSize);
    EXPECT_EQ(P->WriteImage(P), EFI_SUCCESS) << "row " << Row;
    return Image;
  }
  // Whether the flash of a row begins with Image, the rest as Rest says:
  // erased, except the window of row 0 inside main when main's image does
  // not reach it (then that window must hold Row0).
  bool ReadsBack(size_t Row, const Bytes &Image, const Bytes &Row0 = {}) {
    const REGION_TABLE_ROW &R = gRegionTable[Row];
    const Bytes Flashed = Flash->State().Get(R.Base, R.Size);
    if (!std::equal(Image.begin(), Image.end(), Flashed.begin())) return false;
    for (size_t I = Image.size(); I < Flashed.size(); I++) {
      const bool InWindow = Row == kMain && I >= kWindow && I < kWindow + kWindowSize;
      const uint8_t Want = InWindow && I - kWindow < Row0.size() ? Row0[I - kWindow] : 0xFF;
      if (Flashed[I] != Want) return false;
    }
    return true;
  }
};

struct Shape {
  const char *Name;
  // The files of the main template, given the size that makes the first
  // large file end D bytes after the window's start when laid from the
  // start of the file area.
  std::vector<VolumeFile> (*Files)(uint32_t LargeSize);
  uint32_t Lead;  // bytes of files in front of the large one
};

const Shape kShapes[] = {
    {"large file alone", [](uint32_t L) { return std::vector<VolumeFile>{RawOfSize(1, L)}; }, 0},
    {"large file, then a small one",
     [](uint32_t L) { return std::vector<VolumeFile>{RawOfSize(1, L), RawOfSize(2, 0x40)}; }, 0},
    {"large file, then one of 0x2000",
     [](uint32_t L) { return std::vector<VolumeFile>{RawOfSize(1, L), RawOfSize(2, 0x2000), RawOfSize(3, 0x30)}; }, 0},
    {"small file, large file, small file",
     [](uint32_t L) { return std::vector<VolumeFile>{RawOfSize(4, 0x100), RawOfSize(1, L), RawOfSize(2, 0x38)}; },
     0x100},
};

// For every shape, and every 8-byte offset D from -64 to +64 at which its
// large file would end relative to the window: the image is well formed,
// holds every template file whole and in order, carries the window exactly
// when a file lies behind it (at its offset: row 0's image, then erased
// flash), and never reaches the window without carrying it. Written alone in
// either order, each region reads back as its own image with the other one
// intact.
TEST_F(WindowTest, FilesEndingAroundTheWindowStartKeepOrderAndBothRegions) {
  for (const Shape &S : kShapes) {
    for (int32_t D = -64; D <= 64; D += 8) {
      SCOPED_TRACE(std::string(S.Name) + ", large file ends at window " + (D < 0 ? "- " : "+ ") +
                   std::to_string(D < 0 ? -D : D));
      const uint32_t LargeSize = kWindow + D - kFileArea - S.Lead;
      const std::vector<VolumeFile> Files = S.Files(LargeSize);
      StartBoard(board::DefaultBoardBuilder().TemplateFiles(kMain, Files).Build(), true);
      const Bytes &Template = Board.Templates[kMain];

      INT32 Free = 0;
      const Bytes Image = BuildOk(kMain, &Free);
      ASSERT_FALSE(Image.empty());
      EXPECT_EQ(Free, (INT32)(gRegionTable[kMain].Size - Image.size()));
      std::string Problem;
      EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;

      // Every file whole, in the template's order, the window file aside.
      const std::string WindowName = GuidText(gRegionTable[kBackupRecovery].Guid);
      std::vector<std::string> Order;
      const host::VolumeFileInfo *WindowFile = nullptr;
      const std::vector<host::VolumeFileInfo> Listed = host::ListVolumeFiles(Image.data(), Image.size());
      bool Behind = false;
      for (const host::VolumeFileInfo &F : Listed) {
        if (GuidText(F.Name) == WindowName) {
          WindowFile = &F;
          continue;
        }
        Order.push_back(GuidText(F.Name));
        if (F.Offset >= kWindow) Behind = true;
        // No file but the window file has a byte in the window.
        EXPECT_TRUE(F.Offset + F.Size <= kWindow || F.Offset >= kWindow + kWindowSize) << GuidText(F.Name);
      }
      EXPECT_EQ(Order, FileNames(Template));
      for (const VolumeFile &F : Files) EXPECT_EQ(FileBytesOf(Image, F.Name), FileBytesOf(Template, F.Name));

      const Bytes Row0 = BuildOk(kBackupRecovery);
      EXPECT_EQ(WindowFile != nullptr, Behind);
      if (WindowFile != nullptr) {
        // It starts right behind the files before it and its volume section's
        // data is the window.
        const size_t Before = WindowFile == &Listed.front() ? kFileArea : ((WindowFile - 1)->Offset + (WindowFile - 1)->Size + 7) & ~(size_t)7;
        EXPECT_EQ(WindowFile->Offset, Before);
        EXPECT_EQ(NestedVolume(Image, gRegionTable[kBackupRecovery].Guid).size(), (size_t)kWindowSize);
        EXPECT_TRUE(std::equal(Row0.begin(), Row0.end(), Image.begin() + kWindow));
        EXPECT_TRUE(std::all_of(Image.begin() + kWindow + (long)Row0.size(), Image.begin() + kWindow + kWindowSize,
                                [](uint8_t X) { return X == 0xFF; }));
      } else {
        EXPECT_LE(Image.size(), kWindow);
      }

      // Row 0, then main, then each again: after every write both read back.
      const Bytes Inner = Write(kBackupRecovery);
      EXPECT_EQ(Inner, Row0);
      EXPECT_TRUE(ReadsBack(kBackupRecovery, Row0)) << "row 0 written";
      for (int Round = 0; Round < 2; Round++) {
        EXPECT_EQ(Write(kMain), Image);
        EXPECT_TRUE(ReadsBack(kMain, Image, Row0)) << "main written, round " << Round;
        EXPECT_TRUE(ReadsBack(kBackupRecovery, Row0)) << "main written, round " << Round;
        Write(kBackupRecovery);
        EXPECT_TRUE(ReadsBack(kBackupRecovery, Row0)) << "row 0 written, round " << Round;
        EXPECT_TRUE(ReadsBack(kMain, Image, Row0)) << "row 0 written, round " << Round;
      }
      if (HasFailure()) return;
    }
  }
}

// The window is reserved only once a file has to go behind it: a template
// without files keeps its own length, and the volume top file of a small
// image stands at the end of the image as it is when its turn comes, before
// the window.
TEST_F(WindowTest, TheWindowIsReservedOnlyOnceAFileGoesBehindIt) {
  // 30 + 18 bytes: a top file whose size is a multiple of 8.
  const Bytes Empty = FvBuilder().Blocks(4, 0x1000).Build();
  StartBoard(board::DefaultBoardBuilder().TemplateVolume(kMain, Empty).Build());
  INT32 Free = 0;
  Bytes Image = BuildOk(kMain, &Free);
  EXPECT_EQ(Image.size(), 0x4000u);
  EXPECT_EQ(Free, (INT32)(gRegionTable[kMain].Size - 0x4000));

  const Bytes WithTop = FvBuilder()
                            .Blocks(4, 0x1000)
                            .File(host::fv::NumberedGuid(0x7101), EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(0x300, 1))})
                            .File(gEfiFfsVolumeTopFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(18, 2))})
                            .File(host::fv::NumberedGuid(0x7102), EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(0x20, 3))})
                            .Build();
  StartBoard(board::DefaultBoardBuilder().TemplateVolume(kMain, WithTop).Build());
  Image = BuildOk(kMain, &Free);
  EXPECT_EQ(Image.size(), 0x4000u);
  const std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Image.data(), Image.size());
  ASSERT_EQ(Files.size(), 3u);
  EXPECT_EQ(GuidText(Files.back().Name), GuidText(gEfiFfsVolumeTopFileGuid));
  EXPECT_EQ(Files.back().Offset + Files.back().Size, 0x4000u);
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;

  // A template whose end lies in the window: the top file's place there is
  // reserved room, so it goes behind the window, which the image then
  // carries; the file before it stays before the window, the file after it
  // goes behind the window too (in front of the top file, at the end).
  const Bytes EndsInside = FvBuilder()
                               .Blocks(0x60, 0x1000)
                               .File(host::fv::NumberedGuid(0x7101), EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(0x300, 1))})
                               .File(gEfiFfsVolumeTopFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(18, 2))})
                               .File(host::fv::NumberedGuid(0x7102), EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(0x20, 3))})
                               .Build();
  StartBoard(board::DefaultBoardBuilder().TemplateVolume(kMain, EndsInside).Build());
  Image = BuildOk(kMain, &Free);
  EXPECT_TRUE(host::CheckVolume(Image.data(), Image.size(), &Problem)) << Problem;
  std::vector<std::string> Names;
  size_t TopEnd = 0;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Image.data(), Image.size())) {
    Names.push_back(GuidText(F.Name));
    if (GuidText(F.Name) == GuidText(gEfiFfsVolumeTopFileGuid)) TopEnd = F.Offset + F.Size;
  }
  EXPECT_EQ(Names, (std::vector<std::string>{GuidText(host::fv::NumberedGuid(0x7101)), GuidText(gRegionTable[kBackupRecovery].Guid),
                                             GuidText(host::fv::NumberedGuid(0x7102)), GuidText(gEfiFfsVolumeTopFileGuid)}));
  EXPECT_GT(TopEnd, kWindow + kWindowSize);
  EXPECT_EQ(TopEnd, Image.size());
  const Bytes Row0 = BuildOk(kBackupRecovery);
  EXPECT_TRUE(std::equal(Row0.begin(), Row0.end(), Image.begin() + kWindow));
}

}  // namespace
