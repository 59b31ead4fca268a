// The name index answers every lookup exactly as FvFindFile does on the same
// image: the same file, or the same status when there is none.
#include "fvimage/FvNameIndex.h"

#include "tests/fvimage/FvTestUtil.h"

namespace {

using namespace fvtest;
using namespace host::fv;
using fwtest::FirmwareTest;

const EFI_GUID kA = NumberedGuid(0xA);
const EFI_GUID kB = NumberedGuid(0xB);
const EFI_GUID kC = NumberedGuid(0xC);
const EFI_GUID kMissing = NumberedGuid(0xEE);

class FvNameIndexTest : public FirmwareTest {
 protected:
  // Every name asked for gets FvFindFile's answer from the index.
  void ExpectSameAnswers(const UINT8 *Image, const std::vector<EFI_GUID> &Names, const char *What) {
    FV_NAME_INDEX *Index = nullptr;
    ASSERT_EQ(FvNameIndexBuild(Image, &Index), EFI_SUCCESS) << What;
    ASSERT_NE(Index, nullptr);
    EXPECT_EQ(FvNameIndexImage(Index), Image);
    for (const EFI_GUID &Name : Names) {
      EFI_FFS_FILE_HEADER *Walked = nullptr;
      EFI_FFS_FILE_HEADER *Indexed = nullptr;
      const EFI_STATUS Expected = FvFindFile(Image, &Name, &Walked);
      EXPECT_EQ(FvNameIndexFind(Index, &Name, &Indexed), Expected) << What << ": " << GuidText(Name);
      EXPECT_EQ(Indexed, Walked) << What << ": " << GuidText(Name);
      EXPECT_EQ(FvNameIndexFind(Index, &Name, nullptr), Expected) << What << ", no file asked for";
    }
    FvNameIndexFree(Index);
  }
};

TEST_F(FvNameIndexTest, AnswersAsTheWalkOnOddAndCorruptVolumes) {
  // A half-written file whose body holds a whole valid file: the walk steps
  // into it and finds the inner file, so the index must too.
  FileSpec Inner;
  Inner.Name = kC;
  Inner.Body = Section::Raw({1, 2, 3, 4}).Data;
  FileSpec Outer;
  Outer.Name = kB;
  Outer.State = kStateHalfWritten;
  Outer.Body = FileBytes(Inner);

  struct Case {
    const char *What;
    Bytes Image;
  } Cases[] = {
      {"duplicates: the first in walk order",
       FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).FileOfSize(kB, 0x30).FileOfSize(kA, 0x38).FileOfSize(kA, 0x40).Build()},
      {"gaps between files", FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).Gap(0x100).FileOfSize(kB, 0x30).Gap(8).FileOfSize(kC, 0x30).Build()},
      {"a deleted and a marked file before the valid one",
       FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).Deleted().FileOfSize(kA, 0x48).MarkedForUpdate()
           .FileOfSize(kB, 0x30).FileOfSize(kA, 0x38).Build()},
      {"only a deleted file", FvBuilder().Blocks(1, 0x1000).FileOfSize(kA, 0x30).Deleted().Build()},
      {"a corrupt file ends the walk",
       FvBuilder().Blocks(1, 0x1000).FileOfSize(kB, 0x30).FileOfSize(kC, 0x30).SizeField(0).FileOfSize(kA, 0x30).Build()},
      {"a file running past the end",
       FvBuilder().Blocks(1, 0x200).FileOfSize(kB, 0x30).FileOfSize(kA, 0x30).SizeField(0x1000).Build()},
      {"erase polarity 0, duplicates",
       FvBuilder().Polarity(0).Blocks(1, 0x1000).FileOfSize(kA, 0x30).FileOfSize(kB, 0x30).FileOfSize(kA, 0x38).Build()},
      {"erase polarity 0, a deleted file",
       FvBuilder().Polarity(0).Blocks(1, 0x1000).FileOfSize(kA, 0x30).Deleted().FileOfSize(kA, 0x38).Build()},
      {"a file stepped into", FvBuilder().Blocks(1, 0x1000).File(Outer).FileOfSize(kA, 0x30).Build()},
      {"an empty volume", FvBuilder().Blocks(1, 0x1000).Build()},
      {"an empty volume of polarity 0", FvBuilder().Polarity(0).Blocks(1, 0x1000).Build()},
      {"a block map without its terminator", FvBuilder().Blocks(1, 0x1000).NoTerminator().FileOfSize(kA, 0x30).Build()},
  };
  for (const Case &C : Cases) ExpectSameAnswers(C.Image.data(), {kA, kB, kC, kMissing}, C.What);
  // The cases do reach the paths they name.
  EXPECT_EQ(FvFindFile(Cases[4].Image.data(), &kA, nullptr), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FvFindFile(Cases[4].Image.data(), &kB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FvFindFile(Cases[8].Image.data(), &kC, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FvFindFile(Cases[8].Image.data(), &kB, nullptr), EFI_NOT_FOUND);
}

TEST_F(FvNameIndexTest, ManyFilesAndANullImage) {
  // Enough names for probe chains in the table, every third one repeated.
  FvBuilder B;
  B.Blocks(1, 0x10000);
  std::vector<EFI_GUID> Names;
  for (uint32_t I = 0; I < 300; I++) {
    Names.push_back(NumberedGuid(0x1000 + I));
    B.FileOfSize(Names.back(), 0x30);
    if (I % 3 == 0) B.FileOfSize(NumberedGuid(0x1000 + I / 2), 0x38);
  }
  Names.push_back(kMissing);
  Bytes Image = B.Build();
  ExpectSameAnswers(Image.data(), Names, "300 files");
  ExpectSameAnswers(nullptr, {kA}, "no image");
}

TEST_F(FvNameIndexTest, RunningOutOfPoolMakesNoIndex) {
  // Enough files for the table to grow twice.
  FvBuilder B;
  B.Blocks(1, 0x10000);
  for (uint32_t I = 0; I < 100; I++) B.FileOfSize(NumberedGuid(0x1000 + I), 0x30);
  Bytes Image = B.Build();
  FV_NAME_INDEX *Index = nullptr;
  const uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {.Operation = [&] { return FvNameIndexBuild(Image.data(), &Index); },
           .Check =
               [&](EFI_STATUS Status, uint64_t) {
                 EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                 EXPECT_EQ(Index, nullptr);
               },
           .Cleanup =
               [&] {
                 if (Index != nullptr) FvNameIndexFree(Index);
                 Index = nullptr;
               }});
  EXPECT_EQ(Attempts, 4u) << "the index, its first table and two larger ones";
}

}  // namespace
