// Section walk, raw data, file construction, and packing and unpacking
// through the platform's compress and decompress protocols.
#include "Guids.h"
#include "base/Globals.h"
#include "fvimage/UnpackCache.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/fvimage/FvTestUtil.h"

namespace {

using namespace fvtest;
using namespace host::fv;
using fwtest::FirmwareTest;

// The name given to the files built here; RawFileLayout reads it back from the first 16 bytes of
// the header.
const EFI_GUID kName = NumberedGuid(0x51);

// A file around a section stream (no tail, so the body is the stream).
Bytes FileAround(const Bytes &Stream, uint8_t Type = EFI_FV_FILETYPE_FREEFORM) {
  FileSpec Spec;
  Spec.Name = kName;
  Spec.Type = Type;
  Spec.Attributes = 0;
  Spec.Body = Stream;
  return FileBytes(Spec);
}

// Walks the body by hand with FfsNextSection and collects byte 3 of each section header, its type.
// The span is the vector's length less the 24-byte header, so the file must have no tail, as
// FileAround ensures.
std::vector<uint8_t> SectionTypes(const Bytes &File) {
  std::vector<uint8_t> Types;
  const UINT8 *Base = File.data() + FFS_HEADER_SIZE;
  // FfsNextSection keeps its place in Offset between calls, so it has to start at 0 and be left
  // alone inside the loop.
  UINT32 Offset = 0;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  while (!EFI_ERROR(FfsNextSection(Base, (UINT32)File.size() - FFS_HEADER_SIZE, &Offset, &Section)))
    Types.push_back(AsBytes(Section)[3]);
  return Types;
}

// ---- Walk -----------------------------------------------------------------------

class FfsSectionWalkTest : public FirmwareTest {};

// A malformed section is no error to the caller: the sections before it still count, and
// FfsSectionCount returns success.
TEST_F(FfsSectionWalkTest, SectionsStartAtMultiplesOfFourAndMalformedOnesEndTheWalk) {
  // Each section header is a 24-bit little-endian size, which includes the header's own 4 bytes,
  // then the type. In "runs past the span" the second section starts at 4 and claims 9 bytes, so
  // it would end at 13 in a 12-byte stream; with size 8 it ends at 12 and is accepted.
  struct Case {
    const char *What;
    Bytes Stream;
    std::vector<uint8_t> Types;
  } Cases[] = {
      // Size 6: the next section starts at stream offset 8.
      {"size 6 then a raw section", {6, 0, 0, 0x19, 1, 2, 0, 0, 4, 0, 0, 0x15}, {0x19, 0x15}},
      {"size 3 ends the walk", {4, 0, 0, 0x19, 3, 0, 0, 0x15, 4, 0, 0, 0x19}, {0x19}},
      {"size 0 ends the walk", {0, 0, 0, 0x19, 4, 0, 0, 0x19}, {}},
      {"runs past the span", {4, 0, 0, 0x19, 9, 0, 0, 0x10, 1, 2, 3, 4}, {0x19}},
      {"ends exactly at the span", {4, 0, 0, 0x19, 8, 0, 0, 0x10, 1, 2, 3, 4}, {0x19, 0x10}},
      {"three bytes left are no header", {4, 0, 0, 0x19, 4, 0, 0}, {0x19}},
      {"empty body", {}, {}},
  };
  for (const Case &C : Cases) {
    Bytes File = FileAround(C.Stream);
    EXPECT_EQ(SectionTypes(File), C.Types) << C.What;
    // Starting from 99 shows that the count is really stored, also where the right answer is 0.
    UINT32 Count = 99;
    EXPECT_EQ(FfsSectionCount(AsFile(File), &Count), EFI_SUCCESS) << C.What;
    EXPECT_EQ(Count, C.Types.size()) << C.What;
  }
  // The second section of the first case lies at offset 32 of the file.
  Bytes File = FileAround(Cases[0].Stream);
  EFI_COMMON_SECTION_HEADER *Ui = nullptr;
  ASSERT_EQ(FfsFindSection(AsFile(File), EFI_SECTION_USER_INTERFACE, &Ui), EFI_SUCCESS);
  // 24 header bytes, plus 6 bytes of the first section rounded up to 8.
  EXPECT_EQ(AsBytes(Ui) - File.data(), 32);
}

// A wrapped offset would bring the walk back to the valid section at 0 and could make a caller
// loop forever; here each start past the stream must give EFI_NOT_FOUND.
TEST_F(FfsSectionWalkTest, OffsetsNearTheTopOfTheRangeDoNotWrap) {
  // Rounding 0xFFFFFFFD up to a multiple of 4 in 32 bits would give 0.
  const UINT8 Stream[8] = {4, 0, 0, 0x19, 4, 0, 0, 0x19};
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  // 9 lies just past the 8-byte stream and is the plain case; 0xFFFFFFFD and 0xFFFFFFFF are the
  // ones that would wrap to 0 when rounded up in 32 bits.
  for (UINT32 Start : {9u, 0xFFFFFFFDu, 0xFFFFFFFFu}) {
    UINT32 Offset = Start;
    EXPECT_EQ(FfsNextSection(Stream, sizeof Stream, &Offset, &Section), EFI_NOT_FOUND) << Start;
  }
}

TEST_F(FfsSectionWalkTest, FindSearchesOnlyTheFilesOwnSections) {
  // The only raw section sits inside a compression section.
  Bytes File = FileAround(SectionStream({Section::Ui(u"x"), Section::Uncompressed({Section::Raw({1, 2})})}));
  EFI_COMMON_SECTION_HEADER *Found = nullptr;
  EXPECT_EQ(FfsFindSection(AsFile(File), EFI_SECTION_RAW, &Found), EFI_NOT_FOUND);
  // A null result pointer is allowed and turns the call into a mere test for presence.
  EXPECT_EQ(FfsFindSection(AsFile(File), EFI_SECTION_COMPRESSION, nullptr), EFI_SUCCESS);
  VOID *Data = nullptr;
  UINT32 Size = 0;
  // FfsRawData follows the same rule: a raw section nested in another section does not count as
  // the file's raw data.
  EXPECT_EQ(FfsRawData(AsFile(File), &Data, &Size), EFI_NOT_FOUND);

  // The first section of the type wins.
  File = FileAround(SectionStream({Section::Raw({1}), Section::Raw({2, 3})}));
  ASSERT_EQ(FfsFindSection(AsFile(File), EFI_SECTION_RAW, &Found), EFI_SUCCESS);
  // Offset 24 is the first body byte, so this is the section holding {1}, not the later one
  // holding {2, 3}.
  EXPECT_EQ(AsBytes(Found) - File.data(), 24);
}

// Both types are tried because FfsRawData treats them differently: a RAW file yields its body as
// it is, others need a raw section.
TEST_F(FfsSectionWalkTest, FilesShorterThanTheirHeaderHaveNoSectionsAndNoBody) {
  for (uint8_t Type : {EFI_FV_FILETYPE_FREEFORM, EFI_FV_FILETYPE_RAW}) {
    Bytes File = FileAround({4, 0, 0, 0x19}, Type);
    // The size field now says 20, less than the 24-byte header, while a valid raw section still
    // follows in memory. Taking 20 - 24 in unsigned arithmetic would give a huge body, and that
    // section would be found.
    WriteLe24(&File[FFS_OFFSET_SIZE], 20);
    UINT32 Count = 99;
    EXPECT_EQ(FfsSectionCount(AsFile(File), &Count), EFI_SUCCESS);
    EXPECT_EQ(Count, 0u);
    EXPECT_EQ(FfsFindSection(AsFile(File), EFI_SECTION_RAW, nullptr), EFI_NOT_FOUND);
    VOID *Data = nullptr;
    UINT32 Size = 0;
    EXPECT_EQ(FfsRawData(AsFile(File), &Data, &Size), EFI_NOT_FOUND) << (int)Type;
  }
}

// ---- Built files ----------------------------------------------------------------

class FfsBuildTest : public FirmwareTest {};

TEST_F(FfsBuildTest, RawFileLayout) {
  const UINT8 Data[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
  EFI_FFS_FILE_HEADER *File = nullptr;
  ASSERT_EQ(FfsBuildRawFile(&kName, Data, 5, &File), EFI_SUCCESS);
  PoolPtr<EFI_FFS_FILE_HEADER> Owned(File);
  // 24 bytes of file header, 4 of section header, 5 of data and 2 of tail.
  EXPECT_EQ(Fw.Pool().SizeOf(File), 35u);
  Bytes F = Snapshot(AsBytes(File), 35);

  EFI_GUID Name;
  ReadGuid(&F[0], &Name);
  EXPECT_TRUE(Name == kName);
  // In order: file checksum byte 0x5A, type 2 (freeform), attributes 1 (tail present), the 24-bit
  // size 0x23 = 35, and State 0xF8.
  EXPECT_EQ(Bytes(F.begin() + 17, F.begin() + 24), (Bytes{0x5A, 0x02, 0x01, 0x23, 0x00, 0x00, 0xF8}));
  // The section's size is 9, its 4 header bytes plus 5 of data, followed by the raw type 0x19.
  EXPECT_EQ(Bytes(F.begin() + 24, F.begin() + 28), (Bytes{0x09, 0x00, 0x00, 0x19}));
  EXPECT_EQ(Bytes(F.begin() + 28, F.begin() + 33), Bytes(Data, Data + 5));
  // The tail is the bitwise complement of the two checksum bytes at 16 and 17; the second half is
  // therefore ~0x5A = 0xA5.
  EXPECT_EQ(F[33], (uint8_t)~F[16]);
  EXPECT_EQ(F[34], 0xA5);
  // With the file checksum byte and State taken as 0 the header adds up to 0.
  Bytes H(F.begin(), F.begin() + 24);
  // The two bytes are cleared in a copy, so that F still holds the file as built for the
  // comparison further down.
  H[17] = 0;
  H[23] = 0;
  EXPECT_EQ(Checksum8(H.data(), 24), 0);

  VOID *Raw = nullptr;
  UINT32 Size = 0;
  ASSERT_EQ(FfsRawData(File, &Raw, &Size), EFI_SUCCESS);
  // The data starts behind the file header and the section header, 24 + 4; the size below leaves
  // out the tail.
  EXPECT_EQ(AsBytes(Raw) - AsBytes(File), 28);
  EXPECT_EQ(Size, 5u);
  // The builder makes the same bytes for the same file.
  EXPECT_EQ(F, FileBytes({kName, EFI_FV_FILETYPE_FREEFORM, FFS_ATTRIB_TAIL_PRESENT, kStateValid,
                          Section::Raw(Bytes(Data, Data + 5)).Data, std::nullopt}));
}

TEST_F(FfsBuildTest, FileAroundASectionStream) {
  // An odd-length stream puts the tail at an odd offset, right behind it.
  Bytes Stream = SectionStream({Section::Raw({1, 2, 3}), Section::Raw({4, 5, 6})});
  // 4 + 3 bytes for the first section, one byte of padding up to 8, then 7 for the second, which
  // gets no padding after it.
  ASSERT_EQ(Stream.size(), 15u);
  EFI_FFS_FILE_HEADER *File = nullptr;
  ASSERT_EQ(FfsBuildFile(&kName, EFI_FV_FILETYPE_DRIVER, Stream.data(), (UINT32)Stream.size(), &File), EFI_SUCCESS);
  PoolPtr<EFI_FFS_FILE_HEADER> Owned(File);
  // 24 + 15 + 2 bytes; the tail sits at 39 and 40 with no padding before it.
  Bytes F = Snapshot(AsBytes(File), 41);
  EXPECT_EQ(F, FileBytes({kName, EFI_FV_FILETYPE_DRIVER, FFS_ATTRIB_TAIL_PRESENT, kStateValid, Stream, std::nullopt}));
  EXPECT_EQ(F[39], (uint8_t)~F[16]);
  EXPECT_EQ(F[40], 0xA5);
  UINT32 Count = 0;
  ASSERT_EQ(FfsSectionCount(File, &Count), EFI_SUCCESS);
  // After the second section the walk would go on at 15 rounded up to 16; even with the tail
  // included the body has 17 bytes, which leaves one.
  EXPECT_EQ(Count, 2u) << "the tail is too short to be taken for a section";

  // A RAW-type file gives its whole body, tail included.
  Bytes RawFile = FileBytes({kName, EFI_FV_FILETYPE_RAW, FFS_ATTRIB_TAIL_PRESENT, kStateValid, Bytes(0x26, 7), {}});
  // 24 + 0x26 + 2 = 64 bytes.
  ASSERT_EQ(RawFile.size(), 0x40u);
  VOID *Data = nullptr;
  UINT32 Size = 0;
  ASSERT_EQ(FfsRawData(AsFile(RawFile), &Data, &Size), EFI_SUCCESS);
  EXPECT_EQ(AsBytes(Data) - RawFile.data(), 24);
  // 0x26 body bytes and the 2 tail bytes, which is all that follows the header.
  EXPECT_EQ(Size, 0x28u);
}

TEST_F(FfsBuildTest, RefusesWhatTheSizeFieldCannotHoldAndReportsAllocationFailure) {
  EFI_FFS_FILE_HEADER *File = nullptr;
  const UINT8 Byte = 0;
  // Lengths whose file would not fit 24 bits (0xFFFFE6 + 26), or whose
  // total would wrap 32 bits to a few bytes.
  for (UINT32 Length : {0xFFFFE6u, 0xFFFFFFFFu, 0xFFFFFFE8u}) {
    EXPECT_EQ(FfsBuildRawFile(&kName, &Byte, Length, &File), FW_NO_ROOM) << Length;
    EXPECT_EQ(FfsBuildFile(&kName, 2, &Byte, Length, &File), FW_NO_ROOM) << Length;
  }
  EXPECT_EQ(File, nullptr);
  Fw.Pool().FailAll(true);
  EXPECT_EQ(FfsBuildRawFile(&kName, &Byte, 1, &File), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FfsBuildFile(&kName, 2, &Byte, 1, &File), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(File, nullptr);
}

// ---- Compression ----------------------------------------------------------------

// Platform protocols of the test: type 1 packs by XOR with 0x5C, type 2 by
// XOR with 0xA3 and reversal, so data packed by one type and unpacked by the
// other comes out wrong. Each can be told to fail or to lie.
struct FakeCodec {
  int CompressCalls = 0;
  int GetInfoCalls = 0;
  int DecompressCalls = 0;
  EFI_STATUS CompressStatus = EFI_SUCCESS;
  EFI_STATUS GetInfoStatus = EFI_SUCCESS;
  EFI_STATUS DecompressStatus = EFI_SUCCESS;
  // Added to the length that FakeGetInfo reports; any value but 0 makes it disagree with the
  // section's declared length.
  int64_t GetInfoLengthDelta = 0;
  UINT32 ScratchSize = 64;
  UINT32 LastDestinationSize = 0;
  UINT32 LastScratchSize = 0;
};
// Indexed by compression type, so entries 1 and 2 are the ones used by the installed protocols.
// Being global, the state outlives a test and SetUp has to reset it.
FakeCodec gCodec[3];

// Keeps the length. For the bytes {1, 2}, type 1 gives {0x5D, 0x5E}; type 2 first gives {0xA2,
// 0xA1} and then reverses that to {0xA1, 0xA2}.
Bytes Pack(int Type, const UINT8 *Source, UINT32 Size) {
  Bytes Out(Source, Source + Size);
  for (UINT8 &B : Out) B ^= Type == 1 ? 0x5C : 0xA3;
  if (Type == 2) std::reverse(Out.begin(), Out.end());
  return Out;
}
// The inverse of Pack for the same type: XOR with the same constant restores each byte, and a
// second reversal restores the order.
Bytes Unpack(int Type, const UINT8 *Source, UINT32 Size) {
  Bytes Out(Source, Source + Size);
  if (Type == 2) std::reverse(Out.begin(), Out.end());
  for (UINT8 &B : Out) B ^= Type == 1 ? 0x5C : 0xA3;
  return Out;
}

// The compress call has no This argument, so the type is a template parameter; each instance then
// finds its own entry in gCodec.
template <int Type>
EFI_STATUS EFIAPI FakeCompress(const VOID *Source, UINT32 SourceSize, VOID **Destination, UINT32 *DestinationSize) {
  FakeCodec &C = gCodec[Type];
  C.CompressCalls++;
  if (EFI_ERROR(C.CompressStatus)) return C.CompressStatus;
  Bytes Packed = Pack(Type, AsBytes(Source), SourceSize);
  // The output comes from the pool and passes to the caller, who must free it. The extra byte
  // keeps the request above zero for empty input, while the reported size stays exact.
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Packed.size() + 1, Destination);
  if (EFI_ERROR(Status)) return Status;
  std::copy(Packed.begin(), Packed.end(), static_cast<UINT8 *>(*Destination));
  *DestinationSize = (UINT32)Packed.size();
  return EFI_SUCCESS;
}

// Packing keeps the length, so the true unpacked length is simply SourceSize; the delta is added
// on top to make a wrong report.
template <int Type>
EFI_STATUS EFIAPI FakeGetInfo(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source, UINT32 SourceSize,
                              UINT32 *DestinationSize, UINT32 *ScratchSize) {
  FakeCodec &C = gCodec[Type];
  C.GetInfoCalls++;
  if (EFI_ERROR(C.GetInfoStatus)) return C.GetInfoStatus;
  *DestinationSize = (UINT32)(SourceSize + C.GetInfoLengthDelta);
  *ScratchSize = C.ScratchSize;
  return EFI_SUCCESS;
}

template <int Type>
EFI_STATUS EFIAPI FakeDecompress(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source, UINT32 SourceSize,
                                 VOID *Destination, UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  FakeCodec &C = gCodec[Type];
  C.DecompressCalls++;
  // The sizes are recorded before a failure can be returned, so tests can check what the caller
  // passed in.
  C.LastDestinationSize = DestinationSize;
  C.LastScratchSize = ScratchSize;
  // Writing the last byte makes a scratch buffer shorter than its stated size show up in a build
  // with memory checks.
  if (ScratchSize > 0) static_cast<UINT8 *>(Scratch)[ScratchSize - 1] = 0;  // the scratch buffer is usable
  if (EFI_ERROR(C.DecompressStatus)) return C.DecompressStatus;
  Bytes Out = Unpack(Type, AsBytes(Source), SourceSize);
  // The copy is cut at DestinationSize, so that a wrong length from the caller cannot overrun its
  // buffer.
  std::copy(Out.begin(), Out.begin() + std::min<size_t>(Out.size(), DestinationSize), static_cast<UINT8 *>(Destination));
  return EFI_SUCCESS;
}

PLATFORM_COMPRESS_PROTOCOL gCompress1 = {FakeCompress<1>};
PLATFORM_COMPRESS_PROTOCOL gCompress2 = {FakeCompress<2>};
EFI_DECOMPRESS_PROTOCOL gDecompress1 = {FakeGetInfo<1>, FakeDecompress<1>};
EFI_DECOMPRESS_PROTOCOL gDecompress2 = {FakeGetInfo<2>, FakeDecompress<2>};

class SectionCompressionTest : public FirmwareTest {
 protected:
  void SetUp() override {
    for (FakeCodec &C : gCodec) C = FakeCodec();
  }
  // Either half can be left out, so a test can run with decompressors alone.
  void InstallCodecs(bool Packing = true, bool Unpacking = true) {
    EFI_HANDLE Handle = nullptr;
    if (Packing) {
      ASSERT_EQ(Fw.InstallProtocol(&Handle, &gStandardCompressProtocolGuid, &gCompress1), EFI_SUCCESS);
      ASSERT_EQ(Fw.InstallProtocol(&Handle, &gCustomizedCompressProtocolGuid, &gCompress2), EFI_SUCCESS);
    }
    if (Unpacking) {
      // A null handle asks for a new one, so the decompressors go on a handle separate from the
      // compressors.
      Handle = nullptr;
      ASSERT_EQ(Fw.InstallProtocol(&Handle, &gStandardDecompressProtocolGuid, &gDecompress1), EFI_SUCCESS);
      ASSERT_EQ(Fw.InstallProtocol(&Handle, &gCustomizedDecompressProtocolGuid, &gDecompress2), EFI_SUCCESS);
    }
  }
};

// Only a view of the bytes, with no size check: the vector must outlive the pointer.
const EFI_COMPRESSION_SECTION *AsCompression(const Bytes &S) {
  return reinterpret_cast<const EFI_COMPRESSION_SECTION *>(S.data());
}

TEST_F(SectionCompressionTest, PackedSectionsUnpackToTheSameBytesForBothTypes) {
  InstallCodecs();
  const Bytes Data = SectionStream({Section::Raw({1, 2, 3, 4, 5}), Section::Ui(u"Packed")});
  for (UINT8 Type : {EFI_STANDARD_COMPRESSION, EFI_CUSTOMIZED_COMPRESSION}) {
    EFI_COMPRESSION_SECTION *Section = nullptr;
    ASSERT_EQ(SectionCompress(Data.data(), (UINT32)Data.size(), Type, &Section), EFI_SUCCESS);
    PoolPtr<EFI_COMPRESSION_SECTION> Owned(Section);
    const UINT8 *S = AsBytes(Section);
    EXPECT_EQ(S[3], EFI_SECTION_COMPRESSION);
    // The header takes 9 bytes: 4 common ones, the 32-bit uncompressed length at offset 4 and the
    // type at offset 8. The packed stream follows at 9.
    EXPECT_EQ(ReadLe24(S), 9 + Data.size());
    EXPECT_EQ(ReadLe32(S + 4), Data.size());
    EXPECT_EQ(S[8], Type);
    EXPECT_EQ(Snapshot(S + 9, (UINT32)Data.size()), Pack(Type, Data.data(), (UINT32)Data.size()));

    VOID *Unpacked = nullptr;
    ASSERT_EQ(SectionDecompress(Section, &Unpacked), EFI_SUCCESS);
    PoolPtr<UINT8> OwnedData(Unpacked);
    // The buffer has exactly the declared length, without slack.
    EXPECT_EQ(Fw.Pool().SizeOf(Unpacked), Data.size());
    EXPECT_EQ(Snapshot(AsBytes(Unpacked), (UINT32)Data.size()), Data);
    EXPECT_EQ(gCodec[Type].LastDestinationSize, Data.size());
    EXPECT_EQ(gCodec[Type].LastScratchSize, 64u) << "the scratch size GetInfo asked for";
  }
}

TEST_F(SectionCompressionTest, APackedFileIsTheCompressedSectionInABuiltFile) {
  InstallCodecs();
  const Bytes Data = SectionStream({Section::Raw({1, 2, 3, 4, 5, 6, 7}), Section::Ui(u"Packed file")});
  for (UINT8 Type : {EFI_STANDARD_COMPRESSION, EFI_CUSTOMIZED_COMPRESSION}) {
    EFI_COMPRESSION_SECTION *Section = nullptr;
    ASSERT_EQ(SectionCompress(Data.data(), (UINT32)Data.size(), Type, &Section), EFI_SUCCESS);
    PoolPtr<EFI_COMPRESSION_SECTION> OwnedSection(Section);
    EFI_FFS_FILE_HEADER *TwoSteps = nullptr;
    ASSERT_EQ(FfsBuildFile(&kName, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Section, FfsFileSize(AsBytes(Section)),
                           &TwoSteps),
              EFI_SUCCESS);
    PoolPtr<EFI_FFS_FILE_HEADER> OwnedTwo(TwoSteps);
    EFI_FFS_FILE_HEADER *File = nullptr;
    ASSERT_EQ(FfsBuildPackedFile(&kName, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Data.data(), (UINT32)Data.size(), Type,
                                 &File),
              EFI_SUCCESS);
    PoolPtr<EFI_FFS_FILE_HEADER> Owned(File);
    const UINT32 Size = FfsFileSize(AsBytes(TwoSteps) + FFS_OFFSET_SIZE);
    EXPECT_EQ(Fw.Pool().SizeOf(File), Size);
    EXPECT_EQ(Snapshot(AsBytes(File), Size), Snapshot(AsBytes(TwoSteps), Size)) << (int)Type;
  }

  // The failures of packing, and of every allocation, leave nothing behind.
  EFI_FFS_FILE_HEADER *File = nullptr;
  EXPECT_EQ(FfsBuildPackedFile(&kName, 2, Data.data(), (UINT32)Data.size(), 3, &File), EFI_NOT_FOUND);
  gCodec[1].CompressStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(FfsBuildPackedFile(&kName, 2, Data.data(), (UINT32)Data.size(), 1, &File), EFI_DEVICE_ERROR);
  gCodec[1].CompressStatus = EFI_SUCCESS;
  EXPECT_EQ(File, nullptr);
  fwtest::FailureWalk Walk;
  Walk.Operation = [&] {
    File = nullptr;
    return FfsBuildPackedFile(&kName, 2, Data.data(), (UINT32)Data.size(), 1, &File);
  };
  Walk.Check = [&](EFI_STATUS Status, uint64_t) {
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(File, nullptr);
  };
  Walk.Cleanup = [&] {
    PoolFree(File);
    File = nullptr;
  };
  EXPECT_EQ(fwtest::WalkAllocationFailures(Fw, Walk), 2u);
}

TEST_F(SectionCompressionTest, HostCodecsRoundTripASectionStream) {
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  Bytes Data = SectionStream({Section::Raw(Bytes(0x900, 0x11)), Section::Ui(u"Codec"),
                              Section::Volume(FvBuilder().Blocks(1, 0x800).FileOfSize(kName, 0x200).Build())});
  // Overwriting every seventh byte, section headers included, breaks up the long run of 0x11;
  // compression treats the stream as plain bytes, so it need not stay well formed.
  for (size_t I = 0; I < Data.size(); I += 7) Data[I] = (uint8_t)(I * 31);
  for (UINT8 Type : {EFI_STANDARD_COMPRESSION, EFI_CUSTOMIZED_COMPRESSION}) {
    EFI_COMPRESSION_SECTION *Section = nullptr;
    ASSERT_EQ(SectionCompress(Data.data(), (UINT32)Data.size(), Type, &Section), EFI_SUCCESS) << (int)Type;
    PoolPtr<EFI_COMPRESSION_SECTION> Owned(Section);
    EXPECT_LT(FfsFileSize(AsBytes(Section)), Data.size()) << "packed smaller, type " << (int)Type;
    VOID *Unpacked = nullptr;
    ASSERT_EQ(SectionDecompress(Section, &Unpacked), EFI_SUCCESS) << (int)Type;
    PoolPtr<UINT8> OwnedData(Unpacked);
    EXPECT_EQ(Snapshot(AsBytes(Unpacked), (UINT32)Data.size()), Data) << (int)Type;
  }
}

TEST_F(SectionCompressionTest, OnlyTypesOneAndTwoArePacked) {
  // With both codecs installed, EFI_NOT_FOUND can only mean that the type was refused, not that a
  // protocol is absent.
  InstallCodecs();
  const UINT8 Data[4] = {1, 2, 3, 4};
  // Type 0 is refused here too, although SectionDecompress accepts a type 0 section and copies its
  // body.
  for (UINT8 Type : {0, 3, 0xFF}) {
    EFI_COMPRESSION_SECTION *Section = nullptr;
    EXPECT_EQ(SectionCompress(Data, 4, Type, &Section), EFI_NOT_FOUND) << (int)Type;
    EXPECT_EQ(Section, nullptr);
    EFI_DECOMPRESS_PROTOCOL *Protocol = nullptr;
    EXPECT_EQ(LocateDecompressor(Type, &Protocol), EFI_NOT_FOUND);
  }
  EXPECT_EQ(gCodec[1].CompressCalls + gCodec[2].CompressCalls, 0);

  EFI_DECOMPRESS_PROTOCOL *Protocol = nullptr;
  ASSERT_EQ(LocateDecompressor(1, &Protocol), EFI_SUCCESS);
  // Checking the addresses proves that each type is tied to its own protocol and the two are not
  // exchanged.
  EXPECT_EQ(Protocol, &gDecompress1);
  ASSERT_EQ(LocateDecompressor(2, &Protocol), EFI_SUCCESS);
  EXPECT_EQ(Protocol, &gDecompress2);
}

TEST_F(SectionCompressionTest, MissingProtocolsAndPackingFailuresReleaseEverything) {
  const UINT8 Data[4] = {1, 2, 3, 4};
  EFI_COMPRESSION_SECTION *Section = nullptr;
  // No protocol installed: LocateProtocol's status.
  EXPECT_EQ(SectionCompress(Data, 4, 1, &Section), EFI_NOT_FOUND);
  EFI_DECOMPRESS_PROTOCOL *Protocol = nullptr;
  EXPECT_EQ(LocateDecompressor(2, &Protocol), EFI_NOT_FOUND);
  // The section itself is well formed, so the missing protocol is the only reason for the failure
  // below.
  Bytes Packed = Section::Packed(1, 4, Bytes(4, 0)).Data;
  VOID *Unpacked = nullptr;
  EXPECT_EQ(SectionDecompress(AsCompression(Packed), &Unpacked), EFI_NOT_FOUND);
  EXPECT_EQ(Unpacked, nullptr);
  EXPECT_EQ(Fw.Pool().LiveAllocations(), 0u);

  InstallCodecs();
  gCodec[2].CompressStatus = EFI_DEVICE_ERROR;
  // The packer's own status is passed through unchanged.
  EXPECT_EQ(SectionCompress(Data, 4, 2, &Section), EFI_DEVICE_ERROR);
  gCodec[2].CompressStatus = EFI_SUCCESS;

  // Every allocation failure: the packer's own output and the section.
  fwtest::FailureWalk Walk;
  Walk.Operation = [&] {
    // Cleared on each run, so that Check sees only what this run stored.
    Section = nullptr;
    return SectionCompress(Data, 4, 1, &Section);
  };
  Walk.Check = [&](EFI_STATUS Status, uint64_t) {
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Section, nullptr);
  };
  Walk.Cleanup = [&] {
    PoolFree(Section);
    Section = nullptr;
  };
  // The walk meets two allocations: the buffer FakeCompress returns and the section built around
  // its contents.
  EXPECT_EQ(fwtest::WalkAllocationFailures(Fw, Walk), 2u);
}

TEST_F(SectionCompressionTest, UnpacksTypeZeroByCopying) {
  // The body has 11 bytes but the section declares 10, so 0xEE must not be copied. No codec is
  // installed, which shows that type 0 needs none.
  Bytes Body = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE};
  Bytes S = Section::Packed(EFI_NOT_COMPRESSED, 10, Body).Data;
  VOID *Data = nullptr;
  ASSERT_EQ(SectionDecompress(AsCompression(S), &Data), EFI_SUCCESS);
  PoolPtr<UINT8> Owned(Data);
  EXPECT_EQ(Fw.Pool().SizeOf(Data), 10u);
  EXPECT_EQ(Snapshot(AsBytes(Data), 10), Bytes(Body.begin(), Body.begin() + 10));
}

TEST_F(SectionCompressionTest, RefusesSectionsThatDoNotHoldWhatTheyDeclare) {
  // The codecs are present so that type 3 is refused for its number, and so that the final count
  // can show they were not asked.
  InstallCodecs();
  struct Case {
    const char *What;
    Bytes Section;
    EFI_STATUS Status;
  } Cases[] = {
      {"not a compression section", Section::Raw({1, 2, 3, 4, 5, 6, 7, 8}).Data, EFI_INVALID_PARAMETER},
      {"size below 9", {8, 0, 0, 0x01, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"size 4", {4, 0, 0, 0x01, 4, 0, 0, 0, 0}, EFI_INVALID_PARAMETER},
      {"type 0 declares more than it holds", Section::Packed(0, 11, Bytes(10, 1)).Data, EFI_INVALID_PARAMETER},
      {"type 0 declares 4 GiB", Section::Packed(0, 0xFFFFFFFF, Bytes(10, 1)).Data, EFI_INVALID_PARAMETER},
      {"unknown compression type", Section::Packed(3, 4, Bytes(4, 1)).Data, EFI_NOT_FOUND},
      {"unknown compression type declaring 4 GiB", Section::Packed(3, 0xFFFFFFFF, Bytes(39, 1)).Data, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    // A non-null marker reveals any store to the result, even one of null.
    VOID *Data = reinterpret_cast<VOID *>(1);
    const uint64_t Attempts = Fw.Pool().Attempts();
    EXPECT_EQ(SectionDecompress(AsCompression(C.Section), &Data), C.Status) << C.What;
    EXPECT_EQ(Data, reinterpret_cast<VOID *>(1)) << C.What << ": nothing returned";
    EXPECT_EQ(Fw.Pool().Attempts(), Attempts) << C.What << ": refused before allocating";
  }
  // The type 0 cases and the refused headers must be settled without consulting a decompressor.
  EXPECT_EQ(gCodec[1].GetInfoCalls + gCodec[2].GetInfoCalls, 0);
}

TEST_F(SectionCompressionTest, DecompressorFailuresAndLiesAreReturnedWithNothingLeftAllocated) {
  InstallCodecs(false, true);
  const Bytes Stream = SectionStream({Section::Raw({9, 8, 7, 6})});
  // Pack keeps the length, so Stream.size() is both the packed size and the honest uncompressed
  // length.
  const Bytes S = Section::Packed(1, (UINT32)Stream.size(), Pack(1, Stream.data(), (UINT32)Stream.size())).Data;
  struct Case {
    const char *What;
    EFI_STATUS GetInfo;
    int64_t LengthDelta;
    EFI_STATUS Decompress;
    EFI_STATUS Expected;
  } Cases[] = {
      {"GetInfo fails", EFI_UNSUPPORTED, 0, EFI_SUCCESS, EFI_UNSUPPORTED},
      // The section's UncompressedLength differs from what its stream declares.
      {"GetInfo reports a larger length", EFI_SUCCESS, 1, EFI_SUCCESS, EFI_VOLUME_CORRUPTED},
      {"GetInfo reports a smaller length", EFI_SUCCESS, -1, EFI_SUCCESS, EFI_VOLUME_CORRUPTED},
      {"Decompress fails", EFI_SUCCESS, 0, EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    // A fresh codec for each case clears the call counts and the faults set by the case before.
    gCodec[1] = FakeCodec();
    gCodec[1].GetInfoStatus = C.GetInfo;
    gCodec[1].GetInfoLengthDelta = C.LengthDelta;
    gCodec[1].DecompressStatus = C.Decompress;
    VOID *Data = nullptr;
    const uint64_t Attempts = Fw.Pool().Attempts();
    EXPECT_EQ(SectionDecompress(AsCompression(S), &Data), C.Expected) << C.What;
    EXPECT_EQ(Data, nullptr) << C.What;
    EXPECT_EQ(Fw.Pool().LiveAllocations(), 0u) << C.What;
    // The case where Decompress fails is left out because its buffers have to exist before the
    // call; for it, only the check for live allocations applies.
    if (C.LengthDelta != 0 || EFI_ERROR(C.GetInfo)) {
      EXPECT_EQ(gCodec[1].DecompressCalls, 0) << C.What << ": never unpacked";
      EXPECT_EQ(Fw.Pool().Attempts(), Attempts) << C.What << ": refused before allocating";
    }
  }

  // A 48-byte section that claims 4 GiB asks the pool for nothing of the sort.
  {
    gCodec[1] = FakeCodec();
    Bytes Huge = S;
    // Only the declared length changes. FakeGetInfo still reports the stream's true length, so the
    // mismatch is caught before a buffer of the claimed size is requested.
    WriteLe32(&Huge[COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH], 0xFFFFFFFF);
    VOID *Out = nullptr;
    const uint64_t Attempts = Fw.Pool().Attempts();
    EXPECT_EQ(SectionDecompress(AsCompression(Huge), &Out), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(Fw.Pool().Attempts(), Attempts);
    EXPECT_LT(Fw.Pool().LargestRequest(), 0x10000u);
  }

  // Every allocation failure (output, scratch).
  gCodec[1] = FakeCodec();
  VOID *Data = nullptr;
  fwtest::FailureWalk Walk;
  Walk.Operation = [&] {
    // Reset before each run, so a pointer from an earlier run cannot be mistaken for a result of
    // this one.
    Data = nullptr;
    return SectionDecompress(AsCompression(S), &Data);
  };
  Walk.Check = [&](EFI_STATUS Status, uint64_t) {
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Data, nullptr);
  };
  Walk.Cleanup = [&] {
    PoolFree(Data);
    Data = nullptr;
  };
  // The second allocation occurs because the fresh FakeCodec asks for 64 bytes of scratch space.
  EXPECT_EQ(fwtest::WalkAllocationFailures(Fw, Walk), 2u);

}

// ---- Kept unpackings --------------------------------------------------------------

// A type 1 section of the fake codec whose data is Length bytes of a pattern
// seeded by Seed.
Bytes PackedSection(uint8_t Seed, uint32_t Length) {
  Bytes Data(Length);
  for (uint32_t I = 0; I < Length; I++) Data[I] = (uint8_t)(Seed + I * 7);
  return Section::Packed(1, Length, Pack(1, Data.data(), Length)).Data;
}

// The fake codec with a cache installed, as the driver's start-up installs
// one.
class UnpackCacheTest : public SectionCompressionTest {
 protected:
  void SetUp() override {
    SectionCompressionTest::SetUp();
    InstallCodecs(false, true);
    Cache = UnpackCacheCreate();
    ASSERT_NE(Cache, nullptr);
    UnpackCacheInstall(Cache);
  }
  void TearDown() override {
    UnpackCacheFree(Cache);
    EXPECT_EQ(UnpackCacheInstalled(), nullptr) << "freeing the installed cache uninstalls it";
    SectionCompressionTest::TearDown();
  }

  // The data S unpacks to (a pool buffer of exactly its length, released
  // here); empty when it fails.
  Bytes UnpackOnce(const Bytes &S) {
    VOID *Data = nullptr;
    if (SectionDecompress(AsCompression(S), &Data) != EFI_SUCCESS) return {};
    PoolPtr<UINT8> Owned(Data);
    const UINT32 Length = ReadLe32(S.data() + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
    EXPECT_EQ(Fw.Pool().SizeOf(Data), Length);
    return Snapshot(AsBytes(Data), Length);
  }
  UINT32 Kept() const {
    UINT32 Count = 0;
    for (const UNPACK_CACHE_ENTRY &E : Cache->Entries) Count += E.Packed != nullptr;
    return Count;
  }
  int Decodes() const { return gCodec[1].DecompressCalls; }

  UNPACK_CACHE *Cache = nullptr;
};

TEST_F(UnpackCacheTest, ASectionMetAgainGivesTheColdBytesWithoutDecoding) {
  const Bytes S = PackedSection(1, 300);
  const Bytes Cold = UnpackOnce(S);
  ASSERT_EQ(Cold.size(), 300u);
  EXPECT_EQ(Decodes(), 1);
  EXPECT_EQ(Kept(), 1u);

  // The same bytes elsewhere: found by content, each caller gets a buffer
  // of its own; the protocol is still located and asked for the size.
  const Bytes Elsewhere = S;
  VOID *First = nullptr;
  VOID *Second = nullptr;
  ASSERT_EQ(SectionDecompress(AsCompression(Elsewhere), &First), EFI_SUCCESS);
  ASSERT_EQ(SectionDecompress(AsCompression(S), &Second), EFI_SUCCESS);
  PoolPtr<UINT8> OwnFirst(First), OwnSecond(Second);
  EXPECT_NE(First, Second);
  EXPECT_EQ(Snapshot(AsBytes(First), 300), Cold);
  EXPECT_EQ(Snapshot(AsBytes(Second), 300), Cold);
  EXPECT_EQ(Decodes(), 1);
  EXPECT_EQ(gCodec[1].GetInfoCalls, 3);
  EXPECT_EQ(Kept(), 1u);

  // A section that disagrees with its stream is refused as before, kept
  // bytes or not.
  gCodec[1].GetInfoLengthDelta = 1;
  EXPECT_TRUE(UnpackOnce(S).empty());
  gCodec[1].GetInfoLengthDelta = 0;

  // Without a cache installed: decoded again, with the two allocations of
  // an unpacking and nothing kept.
  UnpackCacheInstall(nullptr);
  const uint64_t Attempts = Fw.Pool().Attempts();
  EXPECT_EQ(UnpackOnce(S), Cold);
  EXPECT_EQ(Fw.Pool().Attempts() - Attempts, 2u);
  EXPECT_EQ(Decodes(), 2);
  UnpackCacheInstall(Cache);

  // Freeing a cache that is not the installed one leaves the installed one.
  UNPACK_CACHE *Other = UnpackCacheCreate();
  ASSERT_NE(Other, nullptr);
  UnpackCacheFree(Other);
  EXPECT_EQ(UnpackCacheInstalled(), Cache);
}

TEST_F(UnpackCacheTest, AChangedByteIsUnpackedAgainInTheSameBuffer) {
  Bytes S = PackedSection(2, 64);
  const Bytes Cold = UnpackOnce(S);
  struct Case {
    const char *What;
    size_t Offset;
  } Cases[] = {
      {"first byte of the stream", COMPRESSION_SECTION_HEADER_SIZE},
      {"last byte of the stream", 0},  // S.size() - 1
      {"compression type", COMPRESSION_OFFSET_TYPE},
  };
  for (Case C : Cases) {
    const size_t At = C.Offset == 0 ? S.size() - 1 : C.Offset;
    const int Before = Decodes() + gCodec[2].DecompressCalls;
    S[At] ^= C.Offset == COMPRESSION_OFFSET_TYPE ? 0x03 : 0x40;  // type 1 becomes 2
    const Bytes Changed = UnpackOnce(S);
    EXPECT_EQ(Decodes() + gCodec[2].DecompressCalls, Before + 1) << C.What;
    EXPECT_NE(Changed, Cold) << C.What;
    const UINT8 Type = S[COMPRESSION_OFFSET_TYPE];
    EXPECT_EQ(Changed, Unpack(Type, S.data() + COMPRESSION_SECTION_HEADER_SIZE,
                              (UINT32)(S.size() - COMPRESSION_SECTION_HEADER_SIZE)))
        << C.What;
    S[At] ^= C.Offset == COMPRESSION_OFFSET_TYPE ? 0x03 : 0x40;
    EXPECT_EQ(UnpackOnce(S), Cold) << C.What << ": the original bytes are found again";
    EXPECT_EQ(Decodes() + gCodec[2].DecompressCalls, Before + 1) << C.What;
  }
}

TEST_F(UnpackCacheTest, TheLeastRecentlyUsedMakesRoomWithinBothBounds) {
  // The entry count: the first section, used again, outlives the second.
  std::vector<Bytes> Sections;
  for (UINT32 I = 0; I <= UNPACK_CACHE_ENTRIES; I++) Sections.push_back(PackedSection((uint8_t)(10 + I), 40 + I));
  for (UINT32 I = 0; I < UNPACK_CACHE_ENTRIES; I++) UnpackOnce(Sections[I]);
  UnpackOnce(Sections[0]);
  EXPECT_EQ(Decodes(), (int)UNPACK_CACHE_ENTRIES);
  UnpackOnce(Sections[UNPACK_CACHE_ENTRIES]);
  EXPECT_EQ(Kept(), UNPACK_CACHE_ENTRIES);
  const int Decoded = Decodes();
  UnpackOnce(Sections[0]);
  EXPECT_EQ(Decodes(), Decoded) << "kept";
  UnpackOnce(Sections[1]);
  EXPECT_EQ(Decodes(), Decoded + 1) << "evicted";

  // The byte bound, on the cache's own operations: entries of 40 % of it
  // each, two fit, a third evicts the older; one larger than the whole
  // bound is not kept and asks the pool for nothing.
  UnpackCacheClear(Cache);
  EXPECT_EQ(Cache->Bytes, 0u);
  const UINT32 Part = UNPACK_CACHE_BYTES / 10;
  std::vector<Bytes> Keys, Data;
  for (uint8_t I = 0; I < 3; I++) {
    Keys.push_back(Bytes(Part, I));
    Data.push_back(Bytes(3 * Part, (uint8_t)(0x80 + I)));
  }
  for (size_t I = 0; I < 3; I++) {
    EXPECT_NE(UnpackCacheKeep(Cache, Keys[I].data(), Part, Data[I].data(), 3 * Part), nullptr) << I;
    EXPECT_LE(Cache->Bytes, UNPACK_CACHE_BYTES) << I;
  }
  EXPECT_EQ(UnpackCacheFind(Cache, Keys[0].data(), Part), nullptr);
  for (size_t I = 1; I < 3; I++) {
    const UNPACK_CACHE_ENTRY *Found = UnpackCacheFind(Cache, Keys[I].data(), Part);
    ASSERT_NE(Found, nullptr) << I;
    EXPECT_EQ(Found->UnpackedSize, 3 * Part);
    EXPECT_EQ(Snapshot(Found->Unpacked, Found->UnpackedSize), Data[I]);
  }
  EXPECT_EQ(Cache->Bytes, 8 * Part);
  const Bytes Huge(UNPACK_CACHE_BYTES / 2 + 1, 0x11);
  const uint64_t Attempts = Fw.Pool().Attempts();
  EXPECT_EQ(UnpackCacheKeep(Cache, Huge.data(), (UINT32)Huge.size(), Huge.data(), (UINT32)Huge.size()), nullptr);
  EXPECT_EQ(Fw.Pool().Attempts(), Attempts);
  EXPECT_EQ(Kept(), 2u) << "nothing evicted for an entry that can never fit";
}

TEST_F(UnpackCacheTest, AFailureToKeepNeverFailsTheUnpacking) {
  const Bytes S = PackedSection(3, 120);
  UnpackCacheInstall(nullptr);
  const Bytes Cold = UnpackOnce(S);
  UnpackCacheInstall(Cache);

  // Attempts: output, scratch, then the two copies the cache keeps.
  VOID *Data = nullptr;
  fwtest::FailureWalk Walk;
  Walk.Operation = [&] {
    Data = nullptr;
    return SectionDecompress(AsCompression(S), &Data);
  };
  Walk.Check = [&](EFI_STATUS Status, uint64_t Attempt) {
    if (Attempt < 2) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
      EXPECT_EQ(Data, nullptr) << Attempt;
      return;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << Attempt;
    EXPECT_EQ(Snapshot(AsBytes(Data), 120), Cold) << Attempt;
    EXPECT_EQ(Kept(), 0u) << Attempt;
    EXPECT_EQ(Cache->Bytes, 0u) << Attempt;
  };
  Walk.Cleanup = [&] {
    PoolFree(Data);
    Data = nullptr;
    UnpackCacheClear(Cache);
  };
  EXPECT_EQ(fwtest::WalkAllocationFailures(Fw, Walk), 4u);

  // A kept section whose copy for the caller cannot be made: out of
  // resources, nothing returned, the entry stays.
  ASSERT_EQ(UnpackOnce(S), Cold);
  Fw.Pool().FailAll(true);
  Data = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(SectionDecompress(AsCompression(S), &Data), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(Data, reinterpret_cast<VOID *>(1));
  EXPECT_EQ(Kept(), 1u);
  const int Decoded = Decodes();
  EXPECT_EQ(UnpackOnce(S), Cold);
  EXPECT_EQ(Decodes(), Decoded);
}

// An opened section only reads its data: it borrows the kept data instead
// of holding a copy, and what it borrows is never evicted under it.
TEST_F(UnpackCacheTest, AnOpenedSectionBorrowsTheKeptDataWhichStaysWhileItIsOut) {
  const Bytes Inner = SectionStream({Section::Raw({7, 7, 7, 1, 2, 3})});
  const Bytes S = Section::Packed(1, (UINT32)Inner.size(), Pack(1, Inner.data(), (UINT32)Inner.size())).Data;
  const Bytes File = FileAround(SectionStream({Section::Verbatim(S)}));
  const auto *F = reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data());
  {
    FFS_SECTION_VIEW View;
    ASSERT_EQ(FfsOpenSection(F, EFI_SECTION_RAW, FfsSectionPacked, &View), EFI_SUCCESS);
    EXPECT_TRUE(View.Loan) << "the decoded data went to the cache, the view borrows it";
    EXPECT_FALSE(View.Unpacked);
    EXPECT_EQ(Snapshot(View.Data, View.Length), Bytes({7, 7, 7, 1, 2, 3}));
    EXPECT_EQ(Decodes(), 1);
  }
  FFS_SECTION_VIEW View;
  const uint64_t Attempts = Fw.Pool().Attempts();
  ASSERT_EQ(FfsOpenSection(F, EFI_SECTION_RAW, FfsSectionPacked, &View), EFI_SUCCESS);
  EXPECT_EQ(Fw.Pool().Attempts(), Attempts) << "a kept section opens without allocating";
  EXPECT_EQ(Decodes(), 1);
  const UINT8 *Borrowed = View.Data;

  // Other sections fill every entry and more: the borrowed one stays,
  // and so does its data; a clear passes over it too.
  for (UINT32 I = 0; I < 2 * UNPACK_CACHE_ENTRIES; I++) UnpackOnce(PackedSection((uint8_t)(40 + I), 16 + I));
  UnpackCacheClear(Cache);
  ASSERT_EQ(Kept(), 1u);
  EXPECT_EQ(View.Data, Borrowed);
  EXPECT_EQ(Snapshot(View.Data, View.Length), Bytes({7, 7, 7, 1, 2, 3}));
  View.Release();
  EXPECT_FALSE(View.Loan);
  UnpackCacheClear(Cache);
  EXPECT_EQ(Kept(), 0u) << "returned, it may go";
}

TEST_F(UnpackCacheTest, WithEveryEntryOnLoanNothingIsKeptAndAllStillUnpacks) {
  std::vector<Bytes> Files;
  std::vector<FFS_SECTION_VIEW> Views(UNPACK_CACHE_ENTRIES);
  for (UINT32 I = 0; I < UNPACK_CACHE_ENTRIES; I++) {
    const Bytes Inner = SectionStream({Section::Raw(Bytes(8 + I, (uint8_t)I))});
    const Bytes S = Section::Packed(1, (UINT32)Inner.size(), Pack(1, Inner.data(), (UINT32)Inner.size())).Data;
    Files.push_back(FileAround(SectionStream({Section::Verbatim(S)})));
  }
  for (UINT32 I = 0; I < UNPACK_CACHE_ENTRIES; I++) {
    ASSERT_EQ(FfsOpenSection(reinterpret_cast<const EFI_FFS_FILE_HEADER *>(Files[I].data()), EFI_SECTION_RAW,
                             FfsSectionPacked, &Views[I]),
              EFI_SUCCESS);
    EXPECT_TRUE(Views[I].Loan) << I;
  }
  // No entry may go: the next opened section holds its own data, a copy
  // unpacking gets its buffer, and neither is kept.
  const Bytes Inner = SectionStream({Section::Raw({1, 2, 3, 4})});
  const Bytes S = Section::Packed(1, (UINT32)Inner.size(), Pack(1, Inner.data(), (UINT32)Inner.size())).Data;
  const Bytes File = FileAround(SectionStream({Section::Verbatim(S)}));
  FFS_SECTION_VIEW Own;
  ASSERT_EQ(FfsOpenSection(reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data()), EFI_SECTION_RAW,
                           FfsSectionPacked, &Own),
            EFI_SUCCESS);
  EXPECT_FALSE(Own.Loan);
  EXPECT_TRUE(Own.Unpacked);
  EXPECT_EQ(Snapshot(Own.Data, Own.Length), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(UnpackOnce(S), Inner);
  EXPECT_EQ(Kept(), UNPACK_CACHE_ENTRIES);
  for (UINT32 I = 0; I < UNPACK_CACHE_ENTRIES; I++)
    EXPECT_EQ(Snapshot(Views[I].Data, Views[I].Length), Bytes(8 + I, (uint8_t)I)) << I;
}

TEST_F(UnpackCacheTest, AnOpenedSectionThatCannotBeKeptHoldsItsOwnData) {
  const Bytes Inner = SectionStream({Section::Raw({5, 6, 7, 8, 9})});
  const Bytes S = Section::Packed(1, (UINT32)Inner.size(), Pack(1, Inner.data(), (UINT32)Inner.size())).Data;
  const Bytes File = FileAround(SectionStream({Section::Verbatim(S)}));
  const auto *F = reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data());
  // Attempts: output, scratch, the cache's copy of the section.
  FFS_SECTION_VIEW View;
  fwtest::FailureWalk Walk;
  Walk.Operation = [&] { return FfsOpenSection(F, EFI_SECTION_RAW, FfsSectionPacked, &View); };
  Walk.Check = [&](EFI_STATUS Status, uint64_t Attempt) {
    if (Attempt < 2) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
      return;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << Attempt;
    EXPECT_FALSE(View.Loan) << Attempt;
    EXPECT_TRUE(View.Unpacked) << Attempt;
    EXPECT_EQ(Snapshot(View.Data, View.Length), Bytes({5, 6, 7, 8, 9})) << Attempt;
    EXPECT_EQ(Kept(), 0u) << Attempt;
  };
  Walk.Cleanup = [&] {
    View.Release();
    UnpackCacheClear(Cache);
  };
  EXPECT_EQ(fwtest::WalkAllocationFailures(Fw, Walk), 3u);
}

}  // namespace
