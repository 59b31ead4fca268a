// MergeVolumeFiles: every file of a volume and of the volumes nested in it,
// flattened into a target it creates on first use; growth of the target;
// the bounds on nesting depth and on volumes that claim more than their
// section; failures and what they leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/CommonHelpers.h"
#include "fvimage/FvImage.h"
#include "boardlib/BoardBuilder.h"
#include "boardlib/FvBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "regions/VolumeMerge.h"
#include "tests/regions/RegionTestUtil.h"
#include "tests/support/FirmwareTest.h"

namespace {

using host::board::Packing;
using host::board::VolumeFile;
using host::board::VolumeOf;
using host::fv::Bytes;
using host::fv::FvBuilder;
using host::fv::GuidText;
using host::fv::NumberedGuid;
using host::fv::Section;
using fwtest::regions::FileNames;
using fwtest::regions::FlattenedNames;

VolumeFile Raw(uint32_t N) { return VolumeFile::Raw(NumberedGuid(N), {(uint8_t)N, 1, 2, 3}); }

// Files N, N+1, ... nested Depth volumes deep: level k holds raw file N+k
// and, below the last level, the volume file 100+N+k of the next level.
VolumeFile Chain(uint32_t N, uint32_t Depth, uint32_t Level = 1) {
  std::vector<VolumeFile> Files = {Raw(N + Level)};
  if (Level < Depth) Files.push_back(Chain(N, Depth, Level + 1));
  return VolumeFile::Volume(NumberedGuid(100 + N + Level), Files);
}

std::string Name(uint32_t N) { return GuidText(NumberedGuid(N)); }

bool Has(const std::vector<std::string> &Names, uint32_t N) {
  return std::find(Names.begin(), Names.end(), Name(N)) != Names.end();
}

class VolumeMerge : public fwtest::FirmwareTest {
 protected:
  void SetUp() override { ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS); }
  void TearDown() override {
    PoolFree(Target);
    FirmwareTest::TearDown();
  }
  EFI_STATUS Merge(const Bytes &Source) { return MergeVolumeFiles(Source.data(), reinterpret_cast<VOID **>(&Target)); }
  std::vector<std::string> TargetNames() const { return FileNames(Target); }
  UINT32 TargetLength() const {
    UINT32 Length = 0;
    EXPECT_EQ(FvImageLength(Target, &Length), EFI_SUCCESS);
    return Length;
  }

  UINT8 *Target = nullptr;
};

TEST_F(VolumeMerge, NullTargetIsRefused) {
  const Bytes Source = VolumeOf({Raw(1)});
  EXPECT_EQ(MergeVolumeFiles(Source.data(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VolumeMerge, NewTargetTakesTheSourceHeader) {
  const Bytes Source = FvBuilder().Blocks(3, 0x1000).File(NumberedGuid(1), 2, {Section::Raw({1})}).Build();
  ASSERT_EQ(Merge(Source), EFI_SUCCESS);
  ASSERT_NE(Target, nullptr);
  const UINT32 HeaderLength = ReadLe16(Source.data() + FV_OFFSET_HEADER_LENGTH);
  EXPECT_EQ(Bytes(Target, Target + HeaderLength), Bytes(Source.begin(), Source.begin() + HeaderLength));
  EXPECT_EQ(TargetLength(), 0x3000u);
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{Name(1)}));
}

struct FlattenCase {
  const char *Label;
  std::vector<VolumeFile> Files;
  std::vector<uint32_t> Present;  // files that must reach the target
  std::vector<uint32_t> Absent;   // files that must not
};

TEST_F(VolumeMerge, FlattensNestedVolumes) {
  const EFI_GUID Skipped = gFileSkipList[4];
  const std::vector<FlattenCase> Cases = {
      {"flat", {Raw(1), Raw(2)}, {1, 2}, {}},
      {"three levels deep", {Raw(1), Chain(10, 3)}, {1, 11, 12, 13, 111, 112, 113}, {}},
      {"EFI-compressed", {VolumeFile::Volume(NumberedGuid(20), {Raw(21), Raw(22)}, Packing::Efi)}, {20, 21, 22}, {}},
      {"LZMA-compressed", {VolumeFile::Volume(NumberedGuid(30), {Raw(31)}, Packing::Lzma)}, {30, 31}, {}},
      {"uncompressed compression section", {VolumeFile::Volume(NumberedGuid(40), {Raw(41)}, Packing::None)}, {40, 41}, {}},
      {"a driver file is not opened",
       {VolumeFile::Volume(NumberedGuid(50), {Raw(51)}, Packing::None, EFI_FV_FILETYPE_DRIVER)}, {50}, {51}},
      {"skip-listed", {Raw(1), VolumeFile::Volume(Skipped, {Raw(61), Chain(70, 2)})}, {1}, {61, 71, 72}},
  };
  for (const FlattenCase &C : Cases) {
    SCOPED_TRACE(C.Label);
    const Bytes Source = VolumeOf(C.Files);
    PoolFree(Target);
    Target = nullptr;
    ASSERT_EQ(Merge(Source), EFI_SUCCESS);
    const std::vector<std::string> Names = TargetNames();
    EXPECT_EQ(Names, FlattenedNames(Source));
    for (uint32_t N : C.Present) EXPECT_TRUE(Has(Names, N)) << N;
    for (uint32_t N : C.Absent) EXPECT_FALSE(Has(Names, N)) << N;
  }
  // The skip-listed file itself is copied.
  EXPECT_NE(std::find(TargetNames().begin(), TargetNames().end(), GuidText(Skipped)), TargetNames().end());
}

TEST_F(VolumeMerge, BothSectionsOfOneFileCompressedFirst) {
  const Bytes Inner1 = VolumeOf({Raw(2)});
  const Bytes Inner2 = VolumeOf({Raw(3)});
  VolumeFile Both{NumberedGuid(1), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                  {Section::Volume(Inner2), host::board::PackedSection(Packing::Efi, {Section::Volume(Inner1)})}};
  ASSERT_EQ(Merge(VolumeOf({Both})), EFI_SUCCESS);
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{Name(1), Name(2), Name(3)}));
}

TEST_F(VolumeMerge, StopsOpeningVolumesSixteenLevelsDown) {
  // A template whose volumes nest 17 deep: the files of the first 16 nested
  // volumes arrive, the 17th volume's file is copied but not opened.
  const Bytes Source = VolumeOf({Chain(0, 17)});
  ASSERT_EQ(Merge(Source), EFI_SUCCESS);
  const std::vector<std::string> Names = TargetNames();
  for (uint32_t Level = 1; Level <= 16; Level++) EXPECT_TRUE(Has(Names, Level)) << Level;
  EXPECT_TRUE(Has(Names, 117)) << "the 17th volume's file";
  EXPECT_FALSE(Has(Names, 17)) << "the file inside the 17th volume";
  EXPECT_EQ(Names, FlattenedNames(Source, MAX_VOLUME_NESTING));
}

TEST_F(VolumeMerge, NestedVolumeClaimingMoreThanItsSectionIsNotOpened) {
  Bytes Inner = VolumeOf({Raw(2)});
  WriteLe32(Inner.data() + FV_OFFSET_BLOCK_MAP, ReadLe32(Inner.data() + FV_OFFSET_BLOCK_MAP) + 1);  // one block more
  VolumeFile Outer{NumberedGuid(1), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {Section::Volume(Inner)}};
  ASSERT_EQ(Merge(VolumeOf({Outer, Raw(3)})), EFI_SUCCESS);
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{Name(1), Name(3)}));
}

TEST_F(VolumeMerge, CompressedVolumeFileWithoutVolumeReleasesTheTarget) {
  VolumeFile NotAVolume{NumberedGuid(1), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                        {host::board::PackedSection(Packing::Efi, {Section::Raw({1, 2, 3})})}};
  // Nested one level down, so that the failure passes through an enclosing
  // level: the target is released once.
  const Bytes Source = VolumeOf({Raw(5), VolumeFile::Volume(NumberedGuid(6), {NotAVolume})});
  EXPECT_EQ(Merge(Source), EFI_NOT_FOUND);
  EXPECT_EQ(Target, nullptr);
}

struct GrowthCase {
  uint32_t FileSize;
  uint32_t ExpectedGrowth;
};

TEST_F(VolumeMerge, FileThatDoesNotFitGrowsTheTargetByTwiceItsSizeOrOneMiB) {
  const std::vector<GrowthCase> Cases = {
      {0x1000, 0x100000},    // twice is less than 1 MiB
      {0x80000, 0x100000},   // twice is exactly 1 MiB
      {0x90000, 0x120000},   // twice is more
  };
  for (const GrowthCase &C : Cases) {
    SCOPED_TRACE(C.FileSize);
    PoolFree(Target);
    Target = static_cast<UINT8 *>(PoolDuplicate(0x1000, FvBuilder().Blocks(1, 0x1000).Build().data()));
    const Bytes Source = FvBuilder().FileOfSize(NumberedGuid(1), C.FileSize).Build();
    ASSERT_EQ(Merge(Source), EFI_SUCCESS);
    EXPECT_EQ(TargetLength(), 0x1000 + C.ExpectedGrowth);
    EXPECT_EQ(TargetNames(), (std::vector<std::string>{Name(1)}));
  }
}

TEST_F(VolumeMerge, FailedGrowthLeavesTheTargetInPlace) {
  Target = static_cast<UINT8 *>(PoolDuplicate(0x1000, FvBuilder().Blocks(1, 0x1000).Build().data()));
  UINT8 *Before = Target;
  const Bytes Source = FvBuilder().File(NumberedGuid(1), 2, {Section::Raw({1})}).FileOfSize(NumberedGuid(2), 0x2000).Build();
  Fw.Pool().FailAfter(0);
  EXPECT_EQ(Merge(Source), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(Target, Before);
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{Name(1)})) << "what went in before stays";
}

// Every allocation failure of a merge over nested, compressed volumes: the
// status is reported, nothing leaks, and the target is released exactly
// once or left whole.
TEST_F(VolumeMerge, SurvivesEveryAllocationFailure) {
  const Bytes Source = VolumeOf({Raw(1), VolumeFile::Volume(NumberedGuid(2), {Raw(3), Chain(10, 3)}, Packing::Efi),
                                 VolumeFile::Volume(NumberedGuid(4), {Raw(5)}, Packing::Lzma),
                                 VolumeFile::Raw(NumberedGuid(6), Bytes(0x3000, 0x11))});
  const Bytes Small = FvBuilder().Blocks(1, 0x1000).Build();
  for (bool Existing : {false, true}) {
    SCOPED_TRACE(Existing ? "existing target" : "new target");
    uint64_t Attempts = fwtest::WalkAllocationFailures(
        Fw, {.Setup = nullptr,
             // The existing target is made inside the operation, so that the
             // walk's accounting covers its release as well.
             .Operation =
                 [&] {
                   if (Existing) {
                     Target = static_cast<UINT8 *>(PoolDuplicate(Small.size(), Small.data()));
                     if (Target == nullptr) return EFI_OUT_OF_RESOURCES;
                   }
                   return Merge(Source);
                 },
             .Check =
                 [&](EFI_STATUS Status, uint64_t Attempt) {
                   EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
                   if (Target != nullptr) TargetLength();
                 },
             .Cleanup =
                 [&] {
                   PoolFree(Target);
                   Target = nullptr;
                 }});
    EXPECT_GT(Attempts, 3u);
  }
}

// The whole-or-nothing form keeps the volume as it was on every failure.
TEST_F(VolumeMerge, WholeMergeChangesNothingOnFailure) {
  const Bytes Source = VolumeOf({Raw(1), VolumeFile::Volume(NumberedGuid(2), {Raw(3)}, Packing::Efi),
                                 VolumeFile::Raw(NumberedGuid(6), Bytes(0x3000, 0x11))});
  const Bytes Existing = VolumeOf({Raw(9)});
  fwtest::WalkAllocationFailures(
      Fw, {.Setup = nullptr,
           .Operation =
               [&] {
                 Target = static_cast<UINT8 *>(PoolDuplicate(Existing.size(), Existing.data()));
                 if (Target == nullptr) return EFI_OUT_OF_RESOURCES;
                 return MergeVolumeFilesWhole(Source.data(), &Target);
               },
           .Check =
               [&](EFI_STATUS Status, uint64_t Attempt) {
                 EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
                 if (Attempt == 0) return;  // the volume itself was not made
                 ASSERT_NE(Target, nullptr);
                 EXPECT_EQ(Bytes(Target, Target + Existing.size()), Existing) << Attempt;
               },
           .Cleanup =
               [&] {
                 PoolFree(Target);
                 Target = nullptr;
               }});
  Target = static_cast<UINT8 *>(PoolDuplicate(Existing.size(), Existing.data()));
  ASSERT_EQ(MergeVolumeFilesWhole(Source.data(), &Target), EFI_SUCCESS);
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{Name(9), Name(1), Name(2), Name(3), Name(6)}));
}

}  // namespace
