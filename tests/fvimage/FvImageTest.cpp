// Image length, file walk, lookup, copy, erase and header upkeep.
#include "fvimage/FvNameIndex.h"
#include "host/FvReader.h"
#include "tests/fvimage/FvTestUtil.h"

namespace {

using namespace fvtest;
using namespace host::fv;
using fwtest::FirmwareTest;

const EFI_GUID kA = NumberedGuid(0xA);
const EFI_GUID kB = NumberedGuid(0xB);
const EFI_GUID kC = NumberedGuid(0xC);

// A bare header: block map entries (terminator included where wanted) and a
// chosen HeaderLength, nothing behind it. Enough for operations that read
// only the header.
Bytes Header(const std::vector<std::pair<uint32_t, uint32_t>> &Map, uint16_t HeaderLength, size_t BufferSize = 0) {
  Bytes H(std::max<size_t>({BufferSize, (size_t)HeaderLength, FV_OFFSET_BLOCK_MAP + 8 * Map.size()}), 0);
  WriteLe16(&H[FV_OFFSET_HEADER_LENGTH], HeaderLength);
  for (size_t I = 0; I < Map.size(); I++) {
    WriteLe32(&H[FV_OFFSET_BLOCK_MAP + 8 * I], Map[I].first);
    WriteLe32(&H[FV_OFFSET_BLOCK_MAP + 8 * I + 4], Map[I].second);
  }
  return H;
}

class FvImageLengthTest : public FirmwareTest {};

TEST_F(FvImageLengthTest, SumsTheBlockMapUpToItsTerminator) {
  struct Case {
    const char *What;
    std::vector<std::pair<uint32_t, uint32_t>> Map;  // terminator included
    EFI_STATUS Status;
    uint32_t Length;
  } Cases[] = {
      {"two blocks", {{2, 0x1000}, {0, 0}}, EFI_SUCCESS, 0x2000},
      {"just below 1 GiB", {{0x3FFFF, 0x1000}, {0, 0}}, EFI_SUCCESS, 0x3FFFF000},
      {"1 GiB", {{0x40000, 0x1000}, {0, 0}}, EFI_VOLUME_CORRUPTED, 0},
      {"empty map", {{0, 0}}, EFI_VOLUME_CORRUPTED, 0},
      {"half-zero entries are no terminator", {{5, 0}, {0, 0x1000}, {1, 0x1000}, {0, 0}}, EFI_SUCCESS, 0x1000},
      {"product of 2^32 does not wrap to 0", {{0x80000000, 2}, {0, 0}}, EFI_VOLUME_CORRUPTED, 0},
      {"largest product", {{0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}}, EFI_VOLUME_CORRUPTED, 0},
  };
  for (const Case &C : Cases) {
    Bytes H = Header(C.Map, (uint16_t)(FV_OFFSET_BLOCK_MAP + 8 * C.Map.size()));
    UINT32 Length = 0xDEAD;
    EXPECT_EQ(FvImageLength(H.data(), &Length), C.Status) << C.What;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Length, C.Length) << C.What;
    }
  }
}

TEST_F(FvImageLengthTest, BlockMapAndHeaderMustLieInsideTheHeaderAndImage) {
  struct Case {
    const char *What;
    std::vector<std::pair<uint32_t, uint32_t>> Map;
    uint16_t HeaderLength;
  } Cases[] = {
      // The zero bytes behind the header would read as a terminator.
      {"terminator outside HeaderLength", {{1, 0x1000}}, 0x40},
      {"terminator straddling HeaderLength", {{1, 0x1000}, {0, 0}}, 0x44},
      {"no room for the first entry", {{1, 0x1000}, {0, 0}}, 0x38},
      {"HeaderLength beyond the image", {{1, 0x100}, {0, 0}}, 0x148},
  };
  for (const Case &C : Cases) {
    Bytes H = Header(C.Map, C.HeaderLength, 0x200);
    UINT32 Length = 0;
    EXPECT_EQ(FvImageLength(H.data(), &Length), EFI_VOLUME_CORRUPTED) << C.What;
  }
}

TEST_F(FvImageLengthTest, UnterminatedMapOfARealVolumeFailsEveryMeasuringOperation) {
  // Polarity 0: the file area is 0x00, so reading on past the header would
  // find a terminator there and accept the volume.
  Bytes Image = FvBuilder().Polarity(0).Blocks(1, 0x1000).NoTerminator().File(kA, 2, {Section::Raw({1})}).Build();
  ASSERT_EQ(ReadLe16(&Image[FV_OFFSET_HEADER_LENGTH]), 0x40);
  Bytes Before = Image;
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  EXPECT_EQ(FvNextFile(Image.data(), &Key, &File), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FvFindFile(Image.data(), &kA, nullptr), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FvEraseFiles(Image.data()), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FvTrim(Image.data()), EFI_VOLUME_CORRUPTED);
  UINT8 *Copy = nullptr;
  EXPECT_EQ(FvDuplicate(Image.data(), &Copy), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Copy, nullptr);
  EXPECT_EQ(Image, Before);
}

// ---- Walk -----------------------------------------------------------------------

class FvWalkTest : public FirmwareTest {};

// File X at 0x48 carries, as its body, a complete valid file I at 0x60. A
// walk that passes X whole never sees I; one that steps through X in 8-byte
// steps finds it. B follows X. (The steps at 0x50 and 0x58 read bytes 7 and
// 15 of I's name as State; NumberedGuid makes them erase bytes.)
TEST_F(FvWalkTest, StateDecidesWhetherAFileIsReturnedSteppedOverOrSkippedWhole) {
  enum Outcome { kReturned, kStepped, kSkipped };
  struct Case {
    int Polarity;
    uint8_t Stored;
    Outcome Expect;
  } Cases[] = {
      {1, 0xF8, kReturned}, {1, 0xFC, kStepped}, {1, 0xE8, kSkipped},
      {1, 0xF0, kSkipped},  {1, 0xFF, kStepped}, {1, 0xD8, kStepped},
      {0, 0x07, kReturned}, {0, 0x03, kStepped}, {0, 0x17, kSkipped},
      {0, 0x0F, kSkipped},  {0, 0x00, kStepped}, {0, 0x27, kStepped},
      // The construction bit is not looked at; HEADER_INVALID wins.
      {1, 0xF9, kReturned}, {1, 0xC8, kStepped}, {0, 0x06, kReturned},
  };
  const EFI_GUID X = NumberedGuid(0x100);
  for (const Case &C : Cases) {
    const EFI_GUID I = NumberedGuid(0x101, C.Polarity);
    FileSpec Inner;
    Inner.Name = I;
    Inner.Body = Section::Raw({1, 2, 3, 4}).Data;
    FileSpec Outer;
    Outer.Name = X;
    Outer.Body = FileBytes(Inner, C.Polarity);
    Bytes Image = FvBuilder()
                      .Polarity(C.Polarity)
                      .Blocks(1, 0x1000)
                      .File(Outer)
                      .File(kB, 2, {Section::Raw({5})})
                      .RawBytes(0x48 + FFS_OFFSET_STATE, {C.Stored})
                      .Build();
    std::vector<std::string> Expected;
    if (C.Expect == kReturned) Expected.push_back(GuidText(X));
    if (C.Expect == kStepped) Expected.push_back(GuidText(I));
    Expected.push_back(GuidText(kB));
    EFI_STATUS End = 0;
    WalkFiles(Image.data(), &End);
    EXPECT_EQ(FileNames(Image.data()), Expected) << "polarity " << C.Polarity << " state 0x" << std::hex << (int)C.Stored;
    EXPECT_EQ(End, EFI_NOT_FOUND);
  }
}

TEST_F(FvWalkTest, AHeaderIsExaminedOnlyWhenAByteOfTheImageFollowsIt) {
  struct Case {
    uint32_t Offset, Size;
    bool Found;
  } Cases[] = {{0xFE8, 24, false}, {0xFE0, 32, true}, {0xFE0, 24, true}};
  for (const Case &C : Cases) {
    FileSpec Spec;
    Spec.Name = kA;
    Spec.Attributes = 0;
    Spec.Body.assign(C.Size - FFS_HEADER_SIZE, 0x11);
    Bytes Image = FvBuilder().Blocks(1, 0x1000).File(Spec).At(C.Offset).Build();
    ASSERT_EQ(Image.size(), 0x1000u);
    EXPECT_EQ(FileOffsets(Image.data()), C.Found ? std::vector<uint32_t>{C.Offset} : std::vector<uint32_t>{})
        << std::hex << C.Offset;
  }
}

TEST_F(FvWalkTest, KeyStartsAtHeaderLengthRoundedUpAndEndsBehindTheFile) {
  // HeaderLength 0x4C: the walk starts at 0x50, so a file at 0x48 (over the
  // last header bytes) is not seen. (Its length 0x2C keeps its tail off the
  // State positions that the 8-byte steps through it read.)
  Bytes Image = FvBuilder()
                    .Blocks(1, 0x1000)
                    .HeaderLength(0x4C)
                    .FileOfSize(kA, 0x2C)
                    .At(0x48)
                    .FileOfSize(kB, 0x30)
                    .At(0x80)
                    .Build();
  EXPECT_EQ(FileOffsets(Image.data()), (std::vector<uint32_t>{0x80}));
  WriteLe16(&Image[FV_OFFSET_HEADER_LENGTH], 0x48);
  EXPECT_EQ(FileOffsets(Image.data()), (std::vector<uint32_t>{0x48, 0x80}));

  // A file of Size 0x2A at 0x48 leaves the key at 0x72; the next file is
  // looked for at 0x78.
  Image = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x2A).FileOfSize(kB, 0x30).Build();
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  ASSERT_EQ(FvNextFile(Image.data(), &Key, &File), EFI_SUCCESS);
  EXPECT_EQ(AsBytes(File) - Image.data(), 0x48);
  EXPECT_EQ(Key, 0x72u);
  ASSERT_EQ(FvNextFile(Image.data(), &Key, &File), EFI_SUCCESS);
  EXPECT_EQ(AsBytes(File) - Image.data(), 0x78);
  EXPECT_EQ(Key, 0xA8u);

  // At the end *File still names the last file returned.
  EFI_FFS_FILE_HEADER *Last = File;
  EXPECT_EQ(FvNextFile(Image.data(), &Key, &File), EFI_NOT_FOUND);
  EXPECT_EQ(File, Last);
}

TEST_F(FvWalkTest, KeysAtOrPastTheEndFindNothing) {
  Bytes Image = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).Build();
  EFI_FFS_FILE_HEADER *File = nullptr;
  for (UINT32 Start : {0xFD9u, 0xFE8u, 0x1000u, 0x7FFFFFFFu, 0xFFFFFFF9u, 0xFFFFFFFFu}) {
    UINT32 Key = Start;
    EXPECT_EQ(FvNextFile(Image.data(), &Key, &File), EFI_NOT_FOUND) << std::hex << Start;
  }
  UINT32 Key = 0;
  EXPECT_EQ(FvNextFile(nullptr, &Key, &File), EFI_INVALID_PARAMETER);
}

TEST_F(FvWalkTest, SizesThatWouldStallOrOverrunTheWalkAreCorruption) {
  struct Case {
    const char *What;
    uint8_t State;
    uint32_t Size;
    EFI_STATUS End;
  } Cases[] = {
      {"valid, size 0", kStateValid, 0, EFI_VOLUME_CORRUPTED},
      {"valid, past the end", kStateValid, 0x1000 - 0x48 + 1, EFI_VOLUME_CORRUPTED},
      {"valid, ends at the end", kStateValid, 0x1000 - 0x48, EFI_NOT_FOUND},
      {"deleted, size 0", kStateDeleted, 0, EFI_VOLUME_CORRUPTED},
      {"marked, size 0", kStateMarked, 0, EFI_VOLUME_CORRUPTED},
      {"deleted, far past the end", kStateDeleted, 0xFFFFFF, EFI_NOT_FOUND},
      {"half-written, size 0, stepped over", kStateHalfWritten, 0, EFI_NOT_FOUND},
      // No file is smaller than its 24-byte header.
      {"valid, size 1", kStateValid, 1, EFI_VOLUME_CORRUPTED},
      {"valid, size 23", kStateValid, FFS_HEADER_SIZE - 1, EFI_VOLUME_CORRUPTED},
      {"valid, just its header", kStateValid, FFS_HEADER_SIZE, EFI_NOT_FOUND},
      {"deleted, size 1", kStateDeleted, 1, EFI_VOLUME_CORRUPTED},
      {"marked, size 23", kStateMarked, FFS_HEADER_SIZE - 1, EFI_VOLUME_CORRUPTED},
      {"deleted, just its header", kStateDeleted, FFS_HEADER_SIZE, EFI_NOT_FOUND},
      {"half-written, size 1, stepped over", kStateHalfWritten, 1, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    Bytes Image = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).State(C.State).SizeField(C.Size).Build();
    EFI_STATUS End = 0;
    WalkFiles(Image.data(), &End);
    EXPECT_EQ(End, C.End) << C.What;
  }
}

// A file whose Size is below its own header would let a caller that copies
// the file by its Size read the header past the copy. Every walk over the
// volume stops there as at a size of 0: the lookup, the name index, the
// host's reader.
TEST_F(FvWalkTest, AFileSmallerThanItsHeaderIsCorruptToEveryWalker) {
  for (uint32_t Size : {1u, 5u, FFS_HEADER_SIZE - 1}) {
    Bytes Image = FvBuilder()
                      .Blocks(1, 0x1000)
                      .FileOfSize(kB, 0x30)
                      .FileOfSize(kA, 0x30)
                      .SizeField(Size)
                      .FileOfSize(kC, 0x30)
                      .Build();
    EFI_FFS_FILE_HEADER *File = nullptr;
    EXPECT_EQ(FvFindFile(Image.data(), &kB, &File), EFI_SUCCESS) << Size;
    EXPECT_EQ(FvFindFile(Image.data(), &kA, &File), EFI_VOLUME_CORRUPTED) << Size;
    EXPECT_EQ(FvFindFile(Image.data(), &kC, &File), EFI_VOLUME_CORRUPTED) << Size;

    FV_NAME_INDEX *Index = nullptr;
    ASSERT_EQ(FvNameIndexBuild(Image.data(), &Index), EFI_SUCCESS);
    EXPECT_EQ(FvNameIndexFind(Index, &kB, nullptr), EFI_SUCCESS) << Size;
    EXPECT_EQ(FvNameIndexFind(Index, &kA, nullptr), EFI_VOLUME_CORRUPTED) << Size;
    EXPECT_EQ(FvNameIndexFind(Index, &kC, nullptr), EFI_VOLUME_CORRUPTED) << Size;
    FvNameIndexFree(Index);

    uint32_t Found = 0;
    EXPECT_EQ(host::ReadVolumeFile(Image.data(), Image.size(), kA, &Found), nullptr) << Size;
    EXPECT_EQ(host::ReadVolumeFile(Image.data(), Image.size(), kC, &Found), nullptr) << Size;
    ASSERT_EQ(host::ListVolumeFiles(Image.data(), Image.size()).size(), 1u) << Size;

    // The insertion's search refuses the same place and leaves the image.
    const Bytes Before = Image;
    const Bytes Extra = RawFileOfSize(NumberedGuid(0xD), 0x30);
    EXPECT_EQ(FvInsertFile(Image.data(), AsFile(Extra)), EFI_VOLUME_CORRUPTED)
        << Size;
    EXPECT_TRUE(Image == Before) << Size;
  }
}

TEST_F(FvWalkTest, FindReturnsTheFirstValidFileOfTheName) {
  Bytes Image = FvBuilder()
                    .Blocks(1, 0x1000)
                    .FileOfSize(kA, 0x30)
                    .Deleted()
                    .FileOfSize(kB, 0x30)
                    .FileOfSize(kA, 0x38)
                    .FileOfSize(kA, 0x40)
                    .Build();
  EFI_FFS_FILE_HEADER *File = nullptr;
  ASSERT_EQ(FvFindFile(Image.data(), &kA, &File), EFI_SUCCESS);
  EXPECT_EQ(AsBytes(File) - Image.data(), 0xA8);
  EXPECT_EQ(FvFindFile(Image.data(), &kB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FvFindFile(Image.data(), &kC, &File), EFI_NOT_FOUND);
  EXPECT_EQ(AsBytes(File) - Image.data(), 0xA8) << "untouched on failure";

  Bytes OnlyDeleted = FvBuilder().Blocks(1, 0x1000).FileOfSize(kC, 0x30).Deleted().Build();
  EXPECT_EQ(FvFindFile(OnlyDeleted.data(), &kC, nullptr), EFI_NOT_FOUND);

  // A corrupt file before the name ends the search with the corruption.
  Bytes Corrupt = FvBuilder().Blocks(1, 0x1000).FileOfSize(kB, 0x30).SizeField(0).FileOfSize(kA, 0x30).Build();
  EXPECT_EQ(FvFindFile(Corrupt.data(), &kA, nullptr), EFI_VOLUME_CORRUPTED);
}

TEST_F(FvWalkTest, WalksVolumesNestedAtFourByteBoundaries) {
  Bytes Inner = FvBuilder().Blocks(1, 0x400).FileOfSize(kB, 0x30).FileOfSize(kC, 0x30).Build();
  // The nested volume starts 4 bytes into a section that starts at 0x60 + 4k.
  Bytes Image = FvBuilder()
                    .Blocks(1, 0x1000)
                    .File(kA, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                          {Section::Raw({1, 2, 3}), Section::Volume(Inner)})
                    .Build();
  EFI_FFS_FILE_HEADER *File = nullptr;
  ASSERT_EQ(FvFindFile(Image.data(), &kA, &File), EFI_SUCCESS);
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  ASSERT_EQ(FfsFindSection(File, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, &Section), EFI_SUCCESS);
  const UINT8 *Nested = AsBytes(Section) + SECTION_HEADER_SIZE;
  EXPECT_EQ((Nested - Image.data()) % 8, 4);
  EXPECT_EQ(FileNames(Nested), (std::vector<std::string>{GuidText(kB), GuidText(kC)}));
}

// ---- Copy and erase ------------------------------------------------------------

class FvCopyTest : public FirmwareTest {};

TEST_F(FvCopyTest, DuplicateAllocatesExactlyTheImageLengthOrFillsTheCallersBuffer) {
  // The buffer is longer than the image: only the image is copied.
  Bytes Image = FvBuilder().Blocks(2, 0x800).FileOfSize(kA, 0x30).Build();
  Image.resize(0x1100, 0x77);
  UINT8 *Copy = nullptr;
  ASSERT_EQ(FvDuplicate(Image.data(), &Copy), EFI_SUCCESS);
  PoolPtr<UINT8> Owned(Copy);
  EXPECT_EQ(Fw.Pool().SizeOf(Copy), 0x1000u);
  EXPECT_EQ(Snapshot(Copy, 0x1000), Bytes(Image.begin(), Image.begin() + 0x1000));

  Bytes Target(0x1100, 0x33);
  UINT8 *Into = Target.data();
  ASSERT_EQ(FvDuplicate(Image.data(), &Into), EFI_SUCCESS);
  EXPECT_EQ(Into, Target.data());
  EXPECT_EQ(Bytes(Target.begin(), Target.begin() + 0x1000), Bytes(Image.begin(), Image.begin() + 0x1000));
  EXPECT_EQ(Target[0x1000], 0x33);

  EXPECT_EQ(FvDuplicate(Image.data(), nullptr), EFI_INVALID_PARAMETER);
  Fw.Pool().FailAll(true);
  Copy = nullptr;
  EXPECT_EQ(FvDuplicate(Image.data(), &Copy), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Copy, nullptr);
  Fw.Pool().ClearFaults();
}

TEST_F(FvCopyTest, EraseKeepsTheHeaderAndErasesTheRestOfTheImageOnly) {
  for (int Polarity : {1, 0}) {
    Bytes Image = FvBuilder().Polarity(Polarity).Blocks(1, 0x1000).HeaderLength(0x4C).FileOfSize(kA, 0x30).Build();
    Image.resize(0x1010, 0x77);
    Bytes Before = Image;
    ASSERT_EQ(FvEraseFiles(Image.data()), EFI_SUCCESS);
    const uint8_t Erase = Polarity ? 0xFF : 0x00;
    EXPECT_EQ(Bytes(Image.begin(), Image.begin() + 0x4C), Bytes(Before.begin(), Before.begin() + 0x4C));
    EXPECT_EQ(Bytes(Image.begin() + 0x4C, Image.begin() + 0x1000), Bytes(0x1000 - 0x4C, Erase));
    EXPECT_EQ(Bytes(Image.begin() + 0x1000, Image.end()), Bytes(0x10, 0x77));
    EXPECT_TRUE(FileOffsets(Image.data()).empty());

    // The empty copy is the copy erased, without reading the files.
    UINT8 *Empty = nullptr;
    ASSERT_EQ(FvDuplicateEmpty(Before.data(), &Empty), EFI_SUCCESS);
    PoolPtr<UINT8> Owned(Empty);
    EXPECT_EQ(Fw.Pool().SizeOf(Empty), 0x1000u);
    EXPECT_EQ(Snapshot(Empty, 0x1000), Bytes(Image.begin(), Image.begin() + 0x1000)) << Polarity;
  }
  Bytes Image = FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).Build();
  UINT8 *Empty = nullptr;
  EXPECT_EQ(FvDuplicateEmpty(Image.data(), nullptr), EFI_INVALID_PARAMETER);
  Fw.Pool().FailAll(true);
  EXPECT_EQ(FvDuplicateEmpty(Image.data(), &Empty), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(Empty, nullptr);
  const Bytes Unmeasurable = FvBuilder().Polarity(0).Blocks(1, 0x1000).NoTerminator().Build();
  EXPECT_EQ(FvDuplicateEmpty(Unmeasurable.data(), &Empty), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Empty, nullptr);
}

// ---- Header upkeep -------------------------------------------------------------

class FvHeaderTest : public FirmwareTest {};

TEST_F(FvHeaderTest, ChecksumMakesTheHeaderWordsAddUpToZero) {
  // With Checksum 0 the words add up to 0x48 (HeaderLength) + 0x11EC = 0x1234.
  Bytes H = Header({{1, 0}, {0, 0}}, 0x48);
  WriteLe32(&H[FV_OFFSET_BLOCK_MAP], 0);
  WriteLe16(&H[0], 0x11EC);
  WriteLe16(&H[FV_OFFSET_CHECKSUM], 0x5555);
  EXPECT_EQ(FvHeaderChecksum(H.data()), EFI_SUCCESS);
  EXPECT_EQ(ReadLe16(&H[FV_OFFSET_CHECKSUM]), 0xEDCC);
  EXPECT_TRUE(HeaderChecksumHolds(H.data()));

  // A sum of 0 gives 0; words are little-endian.
  const UINT8 Words[] = {0x00, 0x80, 0x00, 0x80, 0x34, 0x12};
  EXPECT_EQ(Checksum16(Words, 2), 0);
  EXPECT_EQ(Checksum16(Words, 3), 0xEDCC);
  EXPECT_EQ(Checksum16(Words, 0), 0);
}

TEST_F(FvHeaderTest, SetBlockSizeRewritesTheMapAsOneRun) {
  Bytes H = Header({{2, 0x800}, {1, 0x1000}, {3, 0}, {0, 0}}, 0x58);
  ASSERT_EQ(FvSetBlockSize(H.data(), 0x400), EFI_SUCCESS);
  EXPECT_EQ(ReadLe32(&H[56]), 8u);
  EXPECT_EQ(ReadLe32(&H[60]), 0x400u);
  for (uint32_t At = 64; At < 0x58; At += 4) EXPECT_EQ(ReadLe32(&H[At]), 0u) << At;
  EXPECT_EQ(ReadLe16(&H[FV_OFFSET_HEADER_LENGTH]), 0x58) << "HeaderLength untouched";
}

TEST_F(FvHeaderTest, SetBlockSizeChangesNothingWhenItFails) {
  struct Case {
    const char *What;
    std::vector<std::pair<uint32_t, uint32_t>> Map;
    uint16_t HeaderLength;
    uint32_t BlockSize;
    EFI_STATUS Status;
  } Cases[] = {
      {"not a multiple", {{1, 0x1000}, {0, 0}}, 0x48, 0x300, EFI_INVALID_PARAMETER},
      {"block size 0", {{1, 0x1000}, {0, 0}}, 0x48, 0, EFI_INVALID_PARAMETER},
      // The second entry lies at 0x40, the terminator at 0x48 beyond HeaderLength.
      {"map runs past HeaderLength", {{1, 0x1000}, {1, 0x1000}, {0, 0}}, 0x40, 0x80, EFI_VOLUME_CORRUPTED},
      {"empty map", {{0, 0}, {7, 7}}, 0x48, 0x80, EFI_VOLUME_CORRUPTED},
      {"1 GiB", {{0x40000, 0x1000}, {0, 0}}, 0x48, 0x80, EFI_VOLUME_CORRUPTED},
      // A 72-byte image whose two entries fill the header: no terminator, and
      // nothing may be read at 72.
      {"no terminator inside a 72-byte image", {{1, 0x1000}, {1, 0x1000}}, 0x48, 0x80, EFI_VOLUME_CORRUPTED},
      {"header longer than the image", {{1, 0x40}, {0, 0}}, 0x48, 0x40, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    Bytes H = Header(C.Map, C.HeaderLength);
    Bytes Before = H;
    EXPECT_EQ(FvSetBlockSize(H.data(), C.BlockSize), C.Status) << C.What;
    EXPECT_EQ(H, Before) << C.What;
    // One rule for the map: a map the measure refuses is never rewritten.
    uint32_t Length = 0;
    if (C.Status == EFI_VOLUME_CORRUPTED) {
      EXPECT_EQ(FvImageLength(H.data(), &Length), EFI_VOLUME_CORRUPTED) << C.What;
    }
  }
}

TEST_F(FvHeaderTest, TrimShrinksToTheLastValidFileInWholeBlocks) {
  // The last valid file ends at 0x1234; a deleted file behind it does not
  // count. Two map entries: the header is 0x50 bytes.
  Bytes Image = FvBuilder()
                    .Blocks(2, 0x800)
                    .Blocks(1, 0x1000)
                    .FileOfSize(kA, 0x1234 - 0x50)
                    .FileOfSize(kB, 0x100)
                    .Deleted()
                    .Build();
  ASSERT_EQ(FvTrim(Image.data()), EFI_SUCCESS);
  EXPECT_EQ(ReadLe32(&Image[56]), 0x25u);
  EXPECT_EQ(ReadLe32(&Image[60]), 128u);
  EXPECT_EQ(ReadLe64(&Image[64]), 0u);
  EXPECT_EQ(ReadLe64(&Image[FV_OFFSET_FV_LENGTH]), 0x1280u);
  EXPECT_TRUE(HeaderChecksumHolds(Image.data()));
  EXPECT_EQ(ImageLength(Image.data()), 0x1280u);
  EXPECT_EQ(FileOffsets(Image.data()), (std::vector<uint32_t>{0x50}));
}

TEST_F(FvHeaderTest, TrimWithoutValidFilesUsesFvLengthButNeverExtendsTheImage) {
  struct Case {
    uint64_t FvLength;
    uint32_t Trimmed;
  } Cases[] = {{0x1001, 0x1080}, {0x2000, 0x2000}, {0x10000, 0x2000}, {0x1'0000'0100ull, 0x100}};
  for (const Case &C : Cases) {
    Bytes Image = FvBuilder().Blocks(2, 0x1000).FvLength(C.FvLength).FileOfSize(kA, 0x30).Deleted().Build();
    ASSERT_EQ(FvTrim(Image.data()), EFI_SUCCESS) << std::hex << C.FvLength;
    EXPECT_EQ(ImageLength(Image.data()), C.Trimmed) << std::hex << C.FvLength;
    EXPECT_EQ(ReadLe64(&Image[FV_OFFSET_FV_LENGTH]), C.Trimmed);
    EXPECT_TRUE(HeaderChecksumHolds(Image.data()));
  }
}

TEST_F(FvHeaderTest, TrimOfALengthThatIsNoMultipleOf128ChangesNothing) {
  Bytes Image = FvBuilder().Blocks(1, 0x1040).FileOfSize(kA, 0x30).Build();
  Bytes Before = Image;
  EXPECT_EQ(FvTrim(Image.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Image, Before);
}

TEST_F(FvHeaderTest, FileSizeFieldIs24BitLittleEndian) {
  UINT8 Field[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(FfsFileSize(Field), 0x332211u);
  FfsSetFileSize(Field, 0x12345678);
  EXPECT_EQ(Field[0], 0x78);
  EXPECT_EQ(Field[1], 0x56);
  EXPECT_EQ(Field[2], 0x34);
  EXPECT_EQ(Field[3], 0x44);
}

}  // namespace
