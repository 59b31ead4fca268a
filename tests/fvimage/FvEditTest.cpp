// Insertion, growth, the volume top file and deletion.
#include "Guids.h"
#include "fvimage/FvInternal.h"
#include "fvimage/NestedVolume.h"
#include "tests/fvimage/FvTestUtil.h"

namespace {

using namespace fvtest;
using namespace host::fv;
using fwtest::FirmwareTest;

// These names are built with NumberedGuid's default polarity. Tests that run with both polarities
// shadow them with names built for the polarity at hand.
const EFI_GUID kA = NumberedGuid(0xA);
const EFI_GUID kB = NumberedGuid(0xB);
const EFI_GUID kC = NumberedGuid(0xC);
const EFI_GUID kNew = NumberedGuid(0x99);

// ---- Insert ---------------------------------------------------------------------

class FvInsertTest : public FirmwareTest {};

// The span must be erased from end to end, so whatever a deleted, half-written or pad file
// occupies stays taken. A file of 0x100 bytes at 0x48 therefore pushes the new one to 0x148
// whatever its state. Where a span holds stray bytes the start moves on by 8: with a byte at 0x70,
// each start from 0x48 to 0x70 would cover it, so 0x78 is the first that fits.
TEST_F(FvInsertTest, FirstFitFromTheStartOfTheFileArea) {
  struct Case {
    const char *What;
    FvBuilder Volume;
    uint32_t Size;
    uint32_t Expected;
  };
  auto Vol = [](int Polarity) { return FvBuilder().Polarity(Polarity).Blocks(1, 0x1000); };
  for (int Polarity : {1, 0}) {
    // An 8-byte step can land inside a file and read part of its name as a State byte. The names
    // are made per polarity so that such bytes look erased in volumes of either kind.
    const EFI_GUID kA = NumberedGuid(0xA, Polarity), kB = NumberedGuid(0xB, Polarity);
    // The last case tests the upper bound: A ends at 0x48 + 0xF88 = 0xFD0, and 0x30 more bytes
    // reach 0x1000 exactly, which must still be accepted.
    Case Cases[] = {
        {"empty file area", Vol(Polarity), 0x30, 0x48},
        {"behind a file", Vol(Polarity).FileOfSize(kA, 0x30), 0x30, 0x78},
        {"a deleted file's room is not reused", Vol(Polarity).FileOfSize(kA, 0x100).Deleted(), 0x30, 0x148},
        {"marked for update, passed whole", Vol(Polarity).FileOfSize(kA, 0x100).MarkedForUpdate(), 0x30, 0x148},
        {"half-written, passed whole", Vol(Polarity).FileOfSize(kA, 0x100).HalfWritten(), 0x30, 0x148},
        {"pad file, passed whole", Vol(Polarity).Pad(0x100), 0x30, 0x148},
        // A at 0x48..0x78, B at 0xA0: a gap of 0x28.
        {"gap too small", Vol(Polarity).FileOfSize(kA, 0x30).FileOfSize(kB, 0x30).At(0xA0), 0x30, 0xD0},
        {"gap just large enough", Vol(Polarity).FileOfSize(kA, 0x30).FileOfSize(kB, 0x30).At(0xA0), 0x28, 0x78},
        {"stray byte passed in an 8-byte step", Vol(Polarity).RawBytes(0x4B, {0x5A}), 0x30, 0x50},
        {"stray byte inside the span", Vol(Polarity).RawBytes(0x70, {0x5A}), 0x30, 0x78},
        {"exactly to the end", Vol(Polarity).FileOfSize(kA, 0xF88), 0x30, 0xFD0},
    };
    for (Case &C : Cases) {
      Bytes Image = C.Volume.Build();
      Bytes File = RawFileOfSize(kNew, C.Size, 0x00, Polarity);
      ASSERT_EQ(FvInsertFile(Image.data(), AsFile(File)), EFI_SUCCESS) << C.What << ", polarity " << Polarity;
      // Comparing at the expected offset checks placement and content together. A file put
      // anywhere else leaves other bytes here.
      EXPECT_EQ(Bytes(Image.begin() + C.Expected, Image.begin() + C.Expected + C.Size), File)
          << C.What << ", polarity " << Polarity;
    }
  }
}

TEST_F(FvInsertTest, FailuresLeaveTheImageAsItWas) {
  struct Case {
    const char *What;
    FvBuilder Volume;
    uint32_t Size;
    EFI_STATUS Status;
  } Cases[] = {
      {"0x20 bytes left at the end", FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0xF98), 0x30, FW_NO_ROOM},
      {"larger than the image", FvBuilder().Blocks(1, 0x1000), 0x1001, FW_NO_ROOM},
      {"stray bytes everywhere", FvBuilder().Blocks(1, 0x100).RawBytes(0x48, Bytes(0xB8, 0x12)), 0x20,
       FW_NO_ROOM},
      {"header-valid place of size 0", FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).HalfWritten().SizeField(0),
       0x30, EFI_VOLUME_CORRUPTED},
      {"header-valid place past the end", FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).Deleted().SizeField(0xFC0),
       0x30, EFI_VOLUME_CORRUPTED},
      {"unmeasurable image", FvBuilder().Blocks(1, 0x1000).HeaderLength(0x40), 0x30, EFI_VOLUME_CORRUPTED},
  };
  for (Case &C : Cases) {
    Bytes Image = C.Volume.Build();
    Bytes Before = Image;
    Bytes File = RawFileOfSize(kNew, C.Size);
    EXPECT_EQ(FvInsertFile(Image.data(), AsFile(File)), C.Status) << C.What;
    EXPECT_EQ(Image, Before) << C.What;
  }
}

TEST_F(FvInsertTest, ReadsNoHeaderThatWouldReachPastTheImage) {
  // 16 free bytes at the very end; a header whose Size says 16 fits there.
  // The image vector is exactly as long as the volume, so a look at a State
  // byte 23 bytes on would be caught by the address sanitizer.
  Bytes Image = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0xFF0 - 0x48).Build();
  // The sanitizer can only catch an overrun if the vector ends with the volume. A State byte for a
  // header at 0xFF0 would lie at 0x1007, outside the buffer.
  ASSERT_EQ(Image.size(), 0x1000u);
  // The blob is a full 24-byte header, so reading its Size field stays in bounds, while the Size
  // of 16 it states decides how much is copied. Only its first 16 bytes may reach the image.
  Bytes Blob(FFS_HEADER_SIZE, 0x00);
  WriteLe24(&Blob[FFS_OFFSET_SIZE], 16);
  ASSERT_EQ(FvInsertFile(Image.data(), AsFile(Blob)), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Image.end() - 16, Image.end()), Bytes(Blob.begin(), Blob.begin() + 16));
}

TEST_F(FvInsertTest, ResumedSearchesPlaceEveryFileWhereASearchFromTheStartWould) {
  // Sizes that fit behind the files, ones that only fit a gap, one that
  // fits nowhere and one of an odd length, in an order that fills the gaps
  // only late: each image is filled twice, once from the start every time
  // and once resuming, and must come out the same after every insertion.
  const uint32_t Sizes[] = {0x30, 0x100, 0x28, 0x2000, 0x1F, 0x20, 0x40, 0x28, 0x200, 0x21, 0x30, 0x800, 0x30};
  struct Case {
    const char *What;
    FvBuilder Volume;
  };
  for (int Polarity : {1, 0}) {
    const EFI_GUID kA = NumberedGuid(0xA, Polarity), kB = NumberedGuid(0xB, Polarity);
    auto Vol = [Polarity] { return FvBuilder().Polarity(Polarity).Blocks(1, 0x1000); };
    Case Cases[] = {
        {"empty file area", Vol()},
        {"gap of 0x28 between two files", Vol().FileOfSize(kA, 0x30).FileOfSize(kB, 0x30).At(0xA0)},
        {"gap behind a deleted file", Vol().FileOfSize(kA, 0x100).Deleted().FileOfSize(kB, 0x30).At(0x1A0)},
        {"stray byte early", Vol().FileOfSize(kA, 0x30).RawBytes(0x90, {0x5A})},
        {"stray bytes late", Vol().FileOfSize(kA, 0x30).RawBytes(0x600, Bytes(0x30, 0x12))},
    };
    for (Case &C : Cases) {
      Bytes FromStart = C.Volume.Build();
      Bytes Resumed = FromStart;
      UINT32 Resume = 0;
      uint32_t Number = 0x100;
      for (uint32_t Size : Sizes) {
        Bytes File = RawFileOfSize(NumberedGuid(Number++, Polarity), Size, 0x00, Polarity);
        const EFI_STATUS Expected = FvInsertFile(FromStart.data(), AsFile(File));
        EXPECT_EQ(FvInsertFileResuming(Resumed.data(), AsFile(File), &Resume), Expected)
            << C.What << ", size " << Size << ", polarity " << Polarity;
        ASSERT_EQ(Resumed, FromStart) << C.What << ", size " << Size << ", polarity " << Polarity;
      }
    }
  }
}

TEST_F(FvInsertTest, AResumePlaceFromElsewhereIsNotTrustedPastTheImage) {
  Bytes Image = FvBuilder().Blocks(1, 0x1000).Build();
  Bytes File = RawFileOfSize(kNew, 0x30);
  for (UINT32 Resume : {0x5000u, 0x4Du, 0x10u}) {
    Bytes Copy = Image;
    ASSERT_EQ(FvInsertFileResuming(Copy.data(), AsFile(File), &Resume), EFI_SUCCESS);
    EXPECT_EQ(Bytes(Copy.begin() + 0x48, Copy.begin() + 0x78), File);
  }
}

// Placement in order around reserved room: the search begins at *At, steps
// over reserved ranges as over files and never puts a byte there.
TEST_F(FvInsertTest, AroundReservedRoomFromAGivenPlace) {
  struct Case {
    const char *What;
    FvBuilder Volume;
    std::vector<FV_RESERVED_RANGE> Reserved;
    UINT32 From;
    uint32_t Size;
    UINT32 Expected;  // 0: no room
  };
  auto Vol = [] { return FvBuilder().Blocks(1, 0x1000); };
  Case Cases[] = {
      {"no room reserved", Vol(), {}, 0, 0x30, 0x48},
      {"room reserved at the start", Vol(), {{0x48, 0xB8}}, 0, 0x30, 0x100},
      {"ends exactly where the room begins", Vol(), {{0x78, 0x88}}, 0, 0x30, 0x48},
      {"would run into the room", Vol(), {{0x70, 0x90}}, 0, 0x30, 0x100},
      {"behind an unaligned end", Vol(), {{0x70, 0x91}}, 0, 0x30, 0x108},
      {"two ranges, the gap between too small", Vol(), {{0x48, 0x38}, {0xA0, 0x60}}, 0, 0x30, 0x100},
      {"two ranges, the gap between used", Vol(), {{0x48, 0x38}, {0xB0, 0x50}}, 0, 0x30, 0x80},
      {"from a later place", Vol(), {}, 0x200, 0x30, 0x200},
      {"from an unaligned place", Vol(), {}, 0x201, 0x30, 0x208},
      {"a free gap before the place is not used", Vol().FileOfSize(kA, 0x30).At(0x400), {}, 0x100, 0x30, 0x100},
      {"a file at the place is stepped over", Vol().FileOfSize(kA, 0x30), {}, 0x48, 0x30, 0x78},
      {"room reaching past the end", Vol(), {{0xF00, 0x1000}}, 0xE00, 0x200, 0},
      {"a place past the image", Vol(), {}, 0x2000, 0x30, 0},
  };
  for (Case &C : Cases) {
    Bytes Image = C.Volume.Build();
    const Bytes Before = Image;
    Bytes File = RawFileOfSize(kNew, C.Size);
    UINT32 At = C.From;
    const EFI_STATUS Status = FvInsertFileAround(Image.data(), AsFile(File), C.Reserved.data(), (UINT32)C.Reserved.size(), &At);
    if (C.Expected == 0) {
      EXPECT_EQ(Status, FW_NO_ROOM) << C.What;
      EXPECT_EQ(Image, Before) << C.What;
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << C.What;
    EXPECT_EQ(At, C.Expected) << C.What;
    EXPECT_EQ(Bytes(Image.begin() + C.Expected, Image.begin() + C.Expected + C.Size), File) << C.What;
  }
}

// Growth measures the room a file needs from the end of reserved room that
// reaches past the image, once; without such room it is FvInsertFileGrowing's.
TEST_F(FvInsertTest, GrowingAroundReservedRoomPastTheEnd) {
  const Bytes File = RawFileOfSize(kNew, 0x100);
  {
    UINT8 *Image = InPool(FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x7C0 - 0x48).Build()).Release();
    const FV_RESERVED_RANGE Reserved[] = {{0x800, 0x1000}};
    UINT32 At = 0x7C0;
    ASSERT_EQ(FvInsertFileGrowingAround(&Image, AsFile(File), Reserved, 1, &At), EFI_SUCCESS);
    EXPECT_EQ(At, 0x1800u);
    UINT32 Length = 0;
    ASSERT_EQ(FvImageLength(Image, &Length), EFI_SUCCESS);
    EXPECT_EQ(Length, 0x2000u);
    EXPECT_EQ(Bytes(Image + 0x1800, Image + 0x1900), File);
    EXPECT_EQ(FvFirstUnerased(Image + 0x7C0, 0x1040, 0xFF), 0x1040u) << "the reserved room stays erased";
    PoolFree(Image);
  }
  {
    Bytes Plain = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0xF00).Build();
    UINT8 *Image = InPool(Plain).Release(), *Other = InPool(Plain).Release();
    UINT32 At = 0;
    ASSERT_EQ(FvInsertFileGrowingAround(&Image, AsFile(File), nullptr, 0, &At), EFI_SUCCESS);
    ASSERT_EQ(FvInsertFileGrowing(&Other, AsFile(File)), EFI_SUCCESS);
    UINT32 Length = 0;
    ASSERT_EQ(FvImageLength(Image, &Length), EFI_SUCCESS);
    EXPECT_EQ(Bytes(Image, Image + Length), Bytes(Other, Other + Length));
    PoolFree(Image);
    PoolFree(Other);
  }
}

// The window file: its volume section's data begins exactly at the window
// and holds the inner volume, then erased bytes to the window's end.
class FvWindowFileTest : public FirmwareTest {};

TEST_F(FvWindowFileTest, CarriesTheInnerVolumeAtTheWindow) {
  const Bytes Inner = FvBuilder().Blocks(1, 0x80).Build();
  const EFI_GUID Name = NumberedGuid(0x77);
  for (UINT32 At : {0x48u, 0x100u - FV_WINDOW_FILE_LEAD}) {
    EFI_FFS_FILE_HEADER *File = nullptr;
    ASSERT_EQ(FvBuildWindowFile(&Name, At, 0x100, Inner.data(), (UINT32)Inner.size(), 0x200, 0xFF, &File), EFI_SUCCESS);
    const UINT8 *Bytes8 = reinterpret_cast<const UINT8 *>(File);
    const UINT32 Size = ReadLe24(Bytes8 + FFS_OFFSET_SIZE);
    EXPECT_EQ(At + Size, 0x100u + 0x200 + FFS_TAIL_SIZE);
    const UINT8 *Data = Bytes8 + (0x100 - At);
    EXPECT_EQ(Data[-1], EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
    EXPECT_EQ(ReadLe24(Data - 4), 0x204u);
    EXPECT_EQ(Bytes(Data, Data + Inner.size()), Inner);
    EXPECT_EQ(FvFirstUnerased(Data + Inner.size(), 0x200 - (UINT32)Inner.size(), 0xFF), 0x200 - (UINT32)Inner.size());
    PoolFree(File);
  }
  EFI_FFS_FILE_HEADER *File = nullptr;
  EXPECT_EQ(FvBuildWindowFile(&Name, 0x4C, 0x100, Inner.data(), (UINT32)Inner.size(), 0x200, 0xFF, &File),
            EFI_INVALID_PARAMETER) << "an unaligned start";
  EXPECT_EQ(FvBuildWindowFile(&Name, 0x100 - FV_WINDOW_FILE_LEAD + 8, 0x100, Inner.data(), (UINT32)Inner.size(), 0x200,
                              0xFF, &File),
            EFI_INVALID_PARAMETER) << "no room for the lead";
  EXPECT_EQ(FvBuildWindowFile(&Name, 0x48, 0x100, Inner.data(), (UINT32)Inner.size(), 0x40, 0xFF, &File),
            EFI_INVALID_PARAMETER) << "an inner volume longer than the window";
  EXPECT_EQ(File, nullptr);
}

// ---- Grow -----------------------------------------------------------------------

class FvGrowTest : public FirmwareTest {};

// The extra size is rounded up to blocks of the first map entry, and only that entry's count
// changes. In the last case the image is 0x800 + 0x1000 = 0x1800 long; 0x900 needs two blocks of
// 0x800, giving 0x2800 and a count of 3. An extra of 0 adds no block but still moves the image.
TEST_F(FvGrowTest, AddsWholeBlocksOfTheFirstEntryAndMovesTheImage) {
  struct Case {
    int Polarity;
    std::vector<std::pair<uint32_t, uint32_t>> Map;
    uint32_t Extra;
    uint32_t NewLength;
    uint32_t FirstNumBlocks;
  } Cases[] = {
      {1, {{2, 0x1000}}, 0x1001, 0x4000, 4},
      {0, {{2, 0x1000}}, 0x1000, 0x3000, 3},
      {1, {{2, 0x1000}}, 1, 0x3000, 3},
      {1, {{2, 0x1000}}, 0, 0x2000, 2},
      {1, {{1, 0x800}, {1, 0x1000}}, 0x900, 0x2800, 3},
  };
  for (const Case &C : Cases) {
    FvBuilder Builder;
    Builder.Polarity(C.Polarity).FileOfSize(kA, 0x30);
    for (auto [N, L] : C.Map) Builder.Blocks(N, L);
    Bytes Original = Builder.Build();
    PoolPtr<UINT8> Image = InPool(Original);
    // Counted while the image is already in the pool: growth adds one buffer and frees one, so an
    // unchanged count means nothing leaked.
    const size_t Live = Fw.Pool().LiveAllocations();
    // Ownership is given up before the call because a successful growth frees the old buffer. Had
    // the smart pointer kept it, the later Reset would free it a second time.
    UINT8 *P = Image.Release();
    const UINT8 *Old = P;
    ASSERT_EQ(FvGrow(&P, C.Extra), EFI_SUCCESS);
    Image.Reset(P);
    EXPECT_NE(P, Old) << "moved to a new buffer";
    EXPECT_FALSE(Fw.Pool().Owns(Old)) << "the old buffer is released";
    EXPECT_EQ(Fw.Pool().LiveAllocations(), Live);
    EXPECT_EQ(Fw.Pool().SizeOf(Image.Get()), C.NewLength);
    EXPECT_EQ(ImageLength(Image.Get()), C.NewLength);
    EXPECT_EQ(ReadLe64(Image.Get() + FV_OFFSET_FV_LENGTH), C.NewLength);
    EXPECT_EQ(ReadLe32(Image.Get() + FV_OFFSET_BLOCK_MAP), C.FirstNumBlocks);
    EXPECT_TRUE(HeaderChecksumHolds(Image.Get()));
    // The header is left out of the content comparison, since growth rewrites the length, the
    // first block count and the checksum in it.
    const uint32_t Header = ReadLe16(&Original[FV_OFFSET_HEADER_LENGTH]);
    EXPECT_EQ(Bytes(P + Header, P + Original.size()), Bytes(Original.begin() + Header, Original.end()))
        << "the content is kept";
    // The added bytes must carry the erase value of the volume's polarity. Otherwise later
    // insertions would not see them as free space.
    EXPECT_EQ(Bytes(P + Original.size(), P + C.NewLength),
              Bytes(C.NewLength - Original.size(), C.Polarity ? 0xFF : 0x00));
    EXPECT_EQ(FileOffsets(Image.Get()), FileOffsets(Original.data()));
  }
}

TEST_F(FvGrowTest, RefusesWhatItCannotGrowAndKeepsTheImage) {
  struct Case {
    const char *What;
    FvBuilder Volume;
    uint32_t Extra;
    bool FailAllocation;
    EFI_STATUS Status;
  } Cases[] = {
      // Would divide by the first entry's block length of 0.
      {"first block length 0", FvBuilder().Blocks(5, 0).Blocks(1, 0x1000), 0x10, false, EFI_VOLUME_CORRUPTED},
      {"allocation fails", FvBuilder().Blocks(1, 0x1000), 0x10, true, EFI_OUT_OF_RESOURCES},
      {"beyond 1 GiB", FvBuilder().Blocks(1, 0x1000), 0xFFFFFFFF, false, FW_NO_ROOM},
      {"unmeasurable image", FvBuilder().Blocks(1, 0x1000).HeaderLength(0x2000), 0x10, false, EFI_VOLUME_CORRUPTED},
  };
  for (Case &C : Cases) {
    Bytes Original = C.Volume.Build();
    PoolPtr<UINT8> Image = InPool(Original);
    UINT8 *P = Image.Get();
    Fw.Pool().FailAll(C.FailAllocation);
    EXPECT_EQ(FvGrow(&P, C.Extra), C.Status) << C.What;
    Fw.Pool().ClearFaults();
    EXPECT_EQ(P, Image.Get()) << C.What;
    EXPECT_EQ(Snapshot(P, Original.size()), Original) << C.What;
  }
}

TEST_F(FvGrowTest, InsertGrowingGrowsOnlyWhenTheFileDoesNotFit) {
  Bytes File = RawFileOfSize(kNew, 0x30);
  // 0x20 bytes free at the end: grows by one block of 0x1000 and places the
  // file in the first gap that now holds it.
  Bytes Full = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0xF98).Build();
  PoolPtr<UINT8> Image = InPool(Full);
  UINT8 *P = Image.Release();
  ASSERT_EQ(FvInsertFileGrowing(&P, AsFile(File)), EFI_SUCCESS);
  Image.Reset(P);
  EXPECT_EQ(ImageLength(P), 0x2000u);
  EXPECT_EQ(FileOffsets(P), (std::vector<uint32_t>{0x48, 0xFE0}));
  EXPECT_EQ(Snapshot(P + 0xFE0, 0x30), File);
  EXPECT_EQ(Snapshot(P + 0x1010, 0x2000 - 0x1010), Bytes(0x2000 - 0x1010, 0xFF));

  // It fits: no growth, no move.
  Image = InPool(FvBuilder().Blocks(1, 0x1000).Build());
  P = Image.Get();
  ASSERT_EQ(FvInsertFileGrowing(&P, AsFile(File)), EFI_SUCCESS);
  EXPECT_EQ(P, Image.Get());
  EXPECT_EQ(ImageLength(P), 0x1000u);

  // Corruption is returned without growth.
  Image = InPool(FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).HalfWritten().SizeField(0).Build());
  P = Image.Get();
  EXPECT_EQ(FvInsertFileGrowing(&P, AsFile(File)), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(P, Image.Get());

  // A failed growth leaves the image where and as it was.
  Image = InPool(Full);
  P = Image.Get();
  Fw.Pool().FailAll(true);
  EXPECT_EQ(FvInsertFileGrowing(&P, AsFile(File)), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(P, Image.Get());
  EXPECT_EQ(Snapshot(P, Full.size()), Full);

  // One growth by the file size in whole blocks, and the second attempt is
  // final: with a stray byte at 0x100 the file must start at 0x108, and one
  // block of 0x101 bytes leaves only 0xFA bytes from there.
  Bytes Odd = RawFileOfSize(kNew, 0x101);
  Image = InPool(FvBuilder().Blocks(1, 0x101).FileOfSize(kA, 0xB8).RawBytes(0x100, {0}).Build());
  P = Image.Release();
  EXPECT_EQ(FvInsertFileGrowing(&P, AsFile(Odd)), FW_NO_ROOM);
  Image.Reset(P);
  EXPECT_EQ(ImageLength(P), 0x202u);
}

// ---- Top file ------------------------------------------------------------------

class FvTopFileTest : public FirmwareTest {};

TEST_F(FvTopFileTest, EndsExactlyAtTheEndOfTheImage) {
  struct Case {
    const char *What;
    FvBuilder Volume;
    uint32_t Size;
    EFI_STATUS Status;
  };
  auto Vol = [] { return FvBuilder().Blocks(1, 0x10000); };
  Case Cases[] = {
      {"size not a multiple of 8", Vol(), 0x44, EFI_INVALID_PARAMETER},
      {"last file ends at 0x8000", Vol().FileOfSize(kA, 0x8000 - 0x48), 0x40, EFI_SUCCESS},
      {"last file ends at 0xFFC0", Vol().FileOfSize(kA, 0xFFC0 - 0x48), 0x40, EFI_SUCCESS},
      {"last file ends at 0xFFD0", Vol().FileOfSize(kA, 0xFFD0 - 0x48), 0x40, FW_NO_ROOM},
      {"end not free", Vol().FileOfSize(kA, 0x30).RawBytes(0xFFF0, {0}), 0x40, FW_NO_ROOM},
      {"a deleted file at the end", Vol().FileOfSize(kA, 0x30).FileOfSize(kB, 0x40).At(0xFFC0).Deleted(), 0x40,
       FW_NO_ROOM},
      {"larger than the image", Vol(), 0x10008, FW_NO_ROOM},
      {"no valid file: bounded by the header", FvBuilder().Blocks(1, 0x88), 0x40, EFI_SUCCESS},
      {"no valid file, overlapping the header", FvBuilder().Blocks(1, 0x80), 0x40, FW_NO_ROOM},
  };
  for (Case &C : Cases) {
    Bytes Image = C.Volume.Build();
    Bytes Before = Image;
    FileSpec Top;
    Top.Name = gEfiFfsVolumeTopFileGuid;
    Top.Attributes = 0;
    Top.Type = EFI_FV_FILETYPE_RAW;
    Top.Body.assign(C.Size - FFS_HEADER_SIZE, 0x00);
    Bytes File = FileBytes(Top);
    EXPECT_EQ(FvInsertTopFile(Image.data(), AsFile(File)), C.Status) << C.What;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Bytes(Image.end() - C.Size, Image.end()), File) << C.What;
      std::copy(Before.end() - C.Size, Before.end(), Image.end() - C.Size);
    }
    EXPECT_EQ(Image, Before) << C.What << ": nothing else changes";
  }
}

// Reserved room at the end of the image refuses the top file in place; the
// growing form puts it at the end of an image grown past that room.
TEST_F(FvTopFileTest, AroundReservedRoom) {
  FileSpec Top;
  Top.Name = gEfiFfsVolumeTopFileGuid;
  Top.Attributes = 0;
  Top.Type = EFI_FV_FILETYPE_RAW;
  Top.Body.assign(0x40 - FFS_HEADER_SIZE, 0x00);
  const Bytes File = FileBytes(Top);
  const Bytes Plain = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).Build();
  Bytes Image = Plain;
  const FV_RESERVED_RANGE Touching[] = {{0xFC8, 0x8}}, Before[] = {{0x800, 0x7C0}}, Past[] = {{0xF00, 0x1800}};
  EXPECT_EQ(FvInsertTopFileAround(Image.data(), AsFile(File), Touching, 1), FW_NO_ROOM);
  EXPECT_EQ(Image, Plain);
  EXPECT_EQ(FvInsertTopFileAround(Image.data(), AsFile(File), Before, 1), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Image.end() - 0x40, Image.end()), File);

  UINT8 *Grown = InPool(Plain).Release();
  ASSERT_EQ(FvInsertTopFileGrowingAround(&Grown, AsFile(File), Past, 1), EFI_SUCCESS);
  UINT32 Length = 0;
  ASSERT_EQ(FvImageLength(Grown, &Length), EFI_SUCCESS);
  EXPECT_GE(Length, 0x2700u + 0x40);
  EXPECT_EQ(Bytes(Grown + Length - 0x40, Grown + Length), File);
  PoolFree(Grown);
}

// ---- Delete ---------------------------------------------------------------------

class FvDeleteTest : public FirmwareTest {};

// Deletion packs the remaining valid files from the end of the header. Here the sizes 0x30, 0x40,
// 0x28 and 0x50 give the offsets 0x48, 0x78, 0xB8 and 0xE0, and the content ends at 0x130. Deleted
// and half-written files and stray bytes are dropped along the way, whatever their name.
TEST_F(FvDeleteTest, RebuildsTheImageWithoutEveryFileOfTheName) {
  for (int Polarity : {1, 0}) {
    const uint8_t Erase = Polarity ? 0xFF : 0x00;
    const EFI_GUID kA = NumberedGuid(0xA, Polarity), kB = NumberedGuid(0xB, Polarity),
                   kC = NumberedGuid(0xC, Polarity);
    Bytes Image = FvBuilder()
                      .Polarity(Polarity)
                      .Blocks(2, 0x800)
                      .FileOfSize(kA, 0x30)
                      .FileOfSize(kC, 0x100)
                      .Deleted()
                      // Not a multiple of 8: the walk steps through this one, and a
                      // tail ending on a State position would read as a header.
                      .FileOfSize(kB, 0x3C)
                      .HalfWritten()
                      .FileOfSize(kB, 0x40)
                      .Gap(0x40)
                      .Pad(0x28)
                      .RawBytes(0x400, {1, 2, 3})
                      .FileOfSize(kC, 0x30)
                      .At(0x500)
                      .FileOfSize(kA, 0x50)
                      .Build();
    ASSERT_EQ(FvDeleteFile(Image.data(), &kC), EFI_SUCCESS) << Polarity;
    // The image keeps its length: room won by packing becomes erased space at the end, and the
    // block map is not shortened.
    EXPECT_EQ(ImageLength(Image.data()), 0x1000u);
    // A, B, the pad file and the second A, packed from 0x48 in their order.
    std::vector<WalkedFile> Files = WalkFiles(Image.data());
    ASSERT_EQ(Files.size(), 4u);
    EXPECT_EQ(Files[0].Offset, 0x48u);
    EXPECT_EQ(Files[1].Offset, 0x78u);
    EXPECT_TRUE(Files[1].Name == kB);
    EXPECT_EQ(Files[2].Offset, 0xB8u);
    EXPECT_EQ(Files[2].Type, EFI_FV_FILETYPE_FFS_PAD);
    EXPECT_EQ(Files[3].Offset, 0xE0u);
    EXPECT_EQ(Files[3].Size, 0x50u);
    EXPECT_EQ(Bytes(Image.begin() + 0x130, Image.end()), Bytes(0x1000 - 0x130, Erase)) << "the rest is erased";
    EXPECT_TRUE(HeaderChecksumHolds(Image.data()));
  }
}

// A deleted file does not count as a match, so its name gives the same result as one that never
// occurs.
TEST_F(FvDeleteTest, NamesThatNoValidFileCarriesChangeNothing) {
  Bytes Image = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).FileOfSize(kC, 0x30).Deleted().Build();
  Bytes Before = Image;
  EXPECT_EQ(FvDeleteFile(Image.data(), &kC), EFI_NOT_FOUND);
  EXPECT_EQ(FvDeleteFile(Image.data(), &kB), EFI_NOT_FOUND);
  EXPECT_EQ(Image, Before);

  // The name is found, but the walk behind it meets a corrupt file.
  Image = FvBuilder().Blocks(1, 0x1000).FileOfSize(kC, 0x30).FileOfSize(kA, 0x30).SizeField(0).Build();
  Before = Image;
  EXPECT_EQ(FvDeleteFile(Image.data(), &kC), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Image, Before);
}

TEST_F(FvDeleteTest, EveryAllocationFailureLeavesTheImageUnchanged) {
  const Bytes Original = FvBuilder()
                             .Blocks(4, 0x1000)
                             .FileOfSize(kA, 0x30)
                             .FileOfSize(kB, 0x200)
                             .FileOfSize(kC, 0x40)
                             .FileOfSize(kB, 0x30)
                             .Build();
  Bytes Image;
  fwtest::FailureWalk Walk;
  // Each attempt starts from a fresh copy, so a change left by one failure cannot hide or cause a
  // mismatch in the next.
  Walk.Setup = [&] { Image = Original; };
  Walk.Operation = [&] { return FvDeleteFile(Image.data(), &kB); };
  Walk.Check = [&](EFI_STATUS Status, uint64_t Failed) {
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "attempt " << Failed;
    EXPECT_EQ(Image, Original) << "attempt " << Failed;
  };
  // Deletion needs at least one allocation. The lower bound keeps the test from passing without
  // any failure having been tried.
  EXPECT_GE(fwtest::WalkAllocationFailures(Fw, Walk), 1u);
  Image = Original;
  ASSERT_EQ(FvDeleteFile(Image.data(), &kB), EFI_SUCCESS);
  // Both files named B are gone, the one of 0x200 bytes and the one of 0x30, and C has moved from
  // 0x278 down to 0x78, directly behind A.
  EXPECT_EQ(FileOffsets(Image.data()), (std::vector<uint32_t>{0x48, 0x78}));
}

}  // namespace
