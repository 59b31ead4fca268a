// The four compression protocols in the host firmware environment, the
// section packing and unpacking over them, and the LZMA wrapper.
#include <gtest/gtest.h>
#include <lzma.h>

#include <functional>

#include "Guids.h"
#include "fvimage/FfsSection.h"
#include "boardlib/FvBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "host/codecs/LzmaCodec.h"
#include "tests/codec/CodecTestUtil.h"

namespace {

using namespace codectest;
using namespace host::codecs;
using fwtest::FirmwareTest;

// Pairs the bit that selects a protocol in the install mask with the GUID under which it is then
// located.
struct ProtocolSlot {
  uint32_t Bit;
  const EFI_GUID *Guid;
};
const ProtocolSlot kSlots[] = {
    {kStandardCompress, &gStandardCompressProtocolGuid},
    {kCustomizedCompress, &gCustomizedCompressProtocolGuid},
    {kStandardDecompress, &gStandardDecompressProtocolGuid},
    {kCustomizedDecompress, &gCustomizedDecompressProtocolGuid},
};

// Adds nothing to FirmwareTest; it gives these tests their suite name and, through the base, the
// Fw environment they install into.
class CompressionProtocolTest : public FirmwareTest {};

TEST(CompressionProtocolInstallTest, InstallsExactlyTheChosenProtocols) {
  // The masks are none, each bit alone, two pairs (5 is 1 + 4, 10 is 2 + 8) and all four.
  for (uint32_t Which : {0u, 1u, 2u, 4u, 8u, 5u, 10u, 15u}) {
    SCOPED_TRACE(Which);
    // A fresh environment for each mask: in a shared one, protocols installed for an earlier mask
    // would still be found and hide a wrong result.
    host::HostFirmware Local;
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(InstallCompressionProtocols(Local, Which, &Handle), EFI_SUCCESS);
    for (const ProtocolSlot &S : kSlots) {
      VOID *Interface = nullptr;
      const EFI_STATUS St = Local.LocateProtocol(S.Guid, nullptr, &Interface);
      // Checks both directions: a slot whose Bit is in Which must be found, and one whose Bit is
      // not must be absent, so a protocol too many fails as surely as one too few.
      EXPECT_EQ(St, (Which & S.Bit) ? EFI_SUCCESS : EFI_NOT_FOUND);
    }
  }
}

// Packed and unpacked through SectionCompress / SectionDecompress, as the
// volume library uses the protocols.
TEST_F(CompressionProtocolTest, SectionsRoundTripForBothTypes) {
  ASSERT_EQ(InstallCompressionProtocols(Fw), EFI_SUCCESS);
  for (const char *Name : {"empty", "one_byte", "zeros_64k", "random_100k", "x86elf32_300k"}) {
    const Bytes Data = Vector(Name, ".bin");
    for (UINT8 Type : {1, 2}) {
      SCOPED_TRACE(std::string(Name) + " type " + std::to_string(Type));
      EFI_COMPRESSION_SECTION *Section = nullptr;
      ASSERT_EQ(SectionCompress(Data.data(), (UINT32)Data.size(), Type, &Section), EFI_SUCCESS);
      VOID *Out = nullptr;
      ASSERT_EQ(SectionDecompress(Section, &Out), EFI_SUCCESS);
      // The returned buffer carries no length of its own, so the comparison takes it from the
      // original data. For the empty vector this checks only that both calls succeed.
      EXPECT_EQ(Bytes((uint8_t *)Out, (uint8_t *)Out + Data.size()), Data);
      Fw.BootServices()->FreePool(Out);
      Fw.BootServices()->FreePool(Section);
    }
  }
}

TEST_F(CompressionProtocolTest, TypeOneSectionsOfEitherVariantUnpack) {
  // Only the standard unpacking protocol is installed. Both variants are wrapped as type 1 with
  // the same fields, so nothing outside the stream tells the protocol which of the two it has been
  // given.
  ASSERT_EQ(InstallCompressionProtocols(Fw, kStandardDecompress), EFI_SUCCESS);
  for (const char *Ext : {".efi", ".tiano"}) {
    SCOPED_TRACE(Ext);
    const Bytes Orig = Vector("text_200k", ".bin");
    const Bytes Packed = Vector("text_200k", Ext);
    const Bytes Section = host::fv::Section::Packed(1, (uint32_t)Orig.size(), Packed).Data;
    VOID *Out = nullptr;
    ASSERT_EQ(SectionDecompress((const EFI_COMPRESSION_SECTION *)Section.data(), &Out), EFI_SUCCESS);
    EXPECT_EQ(Bytes((uint8_t *)Out, (uint8_t *)Out + Orig.size()), Orig);
    Fw.BootServices()->FreePool(Out);
  }
}

TEST_F(CompressionProtocolTest, SectionOperationsReleaseEverythingOnEveryAllocationFailure) {
  ASSERT_EQ(InstallCompressionProtocols(Fw), EFI_SUCCESS);
  const Bytes Data = Vector("text_200k", ".bin");
  for (UINT8 Type : {1, 2}) {
    SCOPED_TRACE(Type);
    EFI_COMPRESSION_SECTION *Section = nullptr;
    fwtest::FailureWalk Pack;
    Pack.Operation = [&] { return SectionCompress(Data.data(), (UINT32)Data.size(), Type, &Section); };
    Pack.Check = [](EFI_STATUS St, uint64_t) { EXPECT_EQ(St, EFI_OUT_OF_RESOURCES); };
    // Releases a result if there is one. Setting the pointer back to null keeps a later Cleanup
    // from freeing the same buffer twice and tells it when an attempt produced nothing.
    Pack.Cleanup = [&] {
      if (Section) Fw.BootServices()->FreePool(Section);
      Section = nullptr;
    };
    EXPECT_GE(fwtest::WalkAllocationFailures(Fw, Pack), 2u);

    // Packed afresh, because the cleanup of the walk above has released its result. This section
    // is the input of every unpacking attempt and is freed only after that walk.
    ASSERT_EQ(SectionCompress(Data.data(), (UINT32)Data.size(), Type, &Section), EFI_SUCCESS);
    VOID *Out = nullptr;
    fwtest::FailureWalk Unpack;
    Unpack.Operation = [&] { return SectionDecompress(Section, &Out); };
    Unpack.Check = [](EFI_STATUS St, uint64_t) { EXPECT_EQ(St, EFI_OUT_OF_RESOURCES); };
    Unpack.Cleanup = [&] {
      if (Out) Fw.BootServices()->FreePool(Out);
      Out = nullptr;
    };
    EXPECT_GE(fwtest::WalkAllocationFailures(Fw, Unpack), 2u);
    Fw.BootServices()->FreePool(Section);
  }
}

// Every allocation the codecs make (output, scratch, the segment tables and
// helper threads' scratch of a several-segment packing, liblzma's state)
// counts as one of the pool's: failing each in turn, a protocol answers
// EFI_OUT_OF_RESOURCES and leaks nothing. The walks reach more than the
// output buffer: the scratch and liblzma's state are among them.
TEST_F(CompressionProtocolTest, EveryAllocationOfTheCodecsAnswersThroughTheStatus) {
  struct Case {
    const char *What;
    Bytes Input;
    std::function<EFI_STATUS(const Bytes &In, Bytes *Out)> Run;
    unsigned Threads;
  };
  // Turns a packing protocol into the common form of Case::Run. The inner lambda takes P by value,
  // since it outlives the call that creates it. An error returns before Packed is touched, as
  // there is then nothing to copy or free.
  auto Packing = [](PLATFORM_COMPRESS_PROTOCOL *P) {
    return [P](const Bytes &In, Bytes *Out) {
      VOID *Packed = nullptr;
      UINT32 Size = 0;
      const EFI_STATUS Status = P->Compress(In.data(), (UINT32)In.size(), &Packed, &Size);
      if (EFI_ERROR(Status)) return Status;
      Out->assign(static_cast<uint8_t *>(Packed), static_cast<uint8_t *>(Packed) + Size);
      // Only the copy in Out leaves the lambda, so the pool buffer has to be released here or each
      // successful run would leak it.
      host::HostFirmware::Current()->BootServices()->FreePool(Packed);
      return Status;
    };
  };
  // Follows the protocol's two steps: GetInfo tells the sizes, then Decompress works in an output
  // and a scratch buffer that the caller supplies. Out is set only on success, so a failed attempt
  // leaves it empty.
  auto Unpacking = [](EFI_DECOMPRESS_PROTOCOL *P) {
    return [P](const Bytes &In, Bytes *Out) {
      UINT32 Size = 0, ScratchSize = 0;
      EFI_STATUS Status = P->GetInfo(P, In.data(), (UINT32)In.size(), &Size, &ScratchSize);
      if (EFI_ERROR(Status)) return Status;
      Bytes Data(Size), Scratch(ScratchSize);
      Status = P->Decompress(P, In.data(), (UINT32)In.size(), Data.data(), Size, Scratch.data(), ScratchSize);
      if (!EFI_ERROR(Status)) *Out = Data;
      return Status;
    };
  };
  const Bytes Text = Vector("text_200k", ".bin");
  const Bytes Large = Vector("x86elf32_300k", ".bin");  // two segments
  Bytes Lzma;
  // The packed inputs are made before any walk starts, so the failures injected later fall on the
  // unpacking under test and not on preparing its input.
  ASSERT_EQ(LzmaCompress(Text.data(), Text.size(), &Lzma), EFI_SUCCESS);
  Bytes Efi;
  ASSERT_EQ(EfiCompressBytes(Text.data(), (uint32_t)Text.size(), &Efi), EFI_SUCCESS);
  const Case Cases[] = {
      {"type-1 packing", Text, Packing(StandardCompressProtocol()), 0},
      {"type-1 packing of two segments, one thread", Large, Packing(StandardCompressProtocol()), 1},
      {"type-1 packing of two segments, two threads", Large, Packing(StandardCompressProtocol()), 2},
      {"type-2 packing", Text, Packing(CustomizedCompressProtocol()), 0},
      {"type-2 unpacking", Lzma, Unpacking(CustomizedDecompressProtocol()), 0},
      {"host type-1 packing", Large, [](const Bytes &In, Bytes *Out) {
         return EfiCompressBytes(In.data(), (uint32_t)In.size(), Out); }, 2},
      {"host type-1 unpacking", Efi, [](const Bytes &In, Bytes *Out) {
         return EfiDecompressBytes(In.data(), (uint32_t)In.size(), Out); }, 0},
      {"host type-2 packing", Text, [](const Bytes &In, Bytes *Out) { return LzmaCompress(In.data(), In.size(), Out); }, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // The thread count is a setting shared by all packing calls and outlasts a case, so every case
    // sets its own, and the loop is followed by a return to 0 for the tests that come after.
    SetPackingThreads(C.Threads);
    Bytes Out;
    fwtest::FailureWalk Walk;
    Walk.Operation = [&] {
      Out = Bytes();  // no capacity left over: the output is allocated again
      return C.Run(C.Input, &Out);
    };
    Walk.Check = [&](EFI_STATUS Status, uint64_t Attempt) { EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt; };
    EXPECT_GE(fwtest::WalkAllocationFailures(Fw, Walk), 2u);
  }
  SetPackingThreads(0);
}

TEST_F(CompressionProtocolTest, TypeOnePackingOfSeveralSegmentsIsTheEncodersOwnStream) {
  // The host codes the segments on threads; the stream is the one a single
  // encoder call writes, whatever the number of threads.
  for (const Bytes &Data : {Vector("mixed_1m", ".bin"), RandomBytes(fwcodec::kEfiCompressSegment + 1, 9)}) {
    // The reference comes from one direct encoder call and serves all thread counts. The second
    // input is one byte longer than a segment, so its last segment is as short as it can be.
    const Bytes Whole = Compress(Data);
    // Three threads are more than the two segments of the second input, so this also covers a
    // count with less work than threads.
    for (const unsigned Threads : {0u, 1u, 3u}) {
      SCOPED_TRACE(Threads);
      SetPackingThreads(Threads);
      std::vector<uint8_t> Packed;
      EXPECT_EQ(EfiCompressBytes(Data.data(), (uint32_t)Data.size(), &Packed), EFI_SUCCESS);
      EXPECT_TRUE(Packed == Whole);
      // The same through the packing protocol, into pool.
      VOID *Pool = nullptr;
      UINT32 PoolSize = 0;
      ASSERT_EQ(StandardCompressProtocol()->Compress(Data.data(), (UINT32)Data.size(), &Pool, &PoolSize), EFI_SUCCESS);
      EXPECT_TRUE(Bytes(static_cast<uint8_t *>(Pool), static_cast<uint8_t *>(Pool) + PoolSize) == Whole);
      host::HostFirmware::Current()->BootServices()->FreePool(Pool);
    }
    SetPackingThreads(0);
  }
}

// The thorough setting packs every segment with the optimal parse: the same
// stream as the encoder's own thorough call on any number of threads, never
// longer than the fast stream, and it unpacks to the input.
TEST_F(CompressionProtocolTest, ThoroughPackingIsTheEncodersThoroughStream) {
  for (const Bytes &Data : {Vector("x86elf32_300k", ".bin"), RandomBytes(fwcodec::kEfiCompressSegment + 1, 9)}) {
    std::vector<uint8_t> Fast;
    // Taken before the setting changes, so it relies on Fast being in force on entry; the end of
    // the test checks that it is again.
    ASSERT_EQ(EfiCompressBytes(Data.data(), (uint32_t)Data.size(), &Fast), EFI_SUCCESS);
    SetPacking(fwcodec::EfiPacking::Thorough);
    std::vector<uint8_t> Single;
    SetPackingThreads(1);
    // The statuses are kept and asserted only after the setting is back to Fast. An ASSERT in
    // between would leave the function with Thorough still in force, and later tests would then
    // pack with the wrong parse.
    const EFI_STATUS SingleStatus = EfiCompressBytes(Data.data(), (uint32_t)Data.size(), &Single);
    SetPackingThreads(0);
    VOID *Pool = nullptr;
    UINT32 PoolSize = 0;
    const EFI_STATUS PoolStatus = StandardCompressProtocol()->Compress(Data.data(), (UINT32)Data.size(), &Pool, &PoolSize);
    SetPacking(fwcodec::EfiPacking::Fast);
    ASSERT_EQ(SingleStatus, EFI_SUCCESS);
    ASSERT_EQ(PoolStatus, EFI_SUCCESS);
    const Bytes Threaded(static_cast<uint8_t *>(Pool), static_cast<uint8_t *>(Pool) + PoolSize);
    host::HostFirmware::Current()->BootServices()->FreePool(Pool);
    EXPECT_TRUE(Single == Compress(Data, fwcodec::EfiPacking::Thorough));
    EXPECT_TRUE(Threaded == Single);
    EXPECT_LE(Single.size(), Fast.size());
    std::vector<uint8_t> Back;
    ASSERT_EQ(EfiDecompressBytes(Single.data(), (uint32_t)Single.size(), &Back), EFI_SUCCESS);
    EXPECT_TRUE(Back == Data);
  }
  EXPECT_EQ(CurrentPacking(), fwcodec::EfiPacking::Fast);
}

TEST_F(CompressionProtocolTest, CompressChecksItsArguments) {
  for (PLATFORM_COMPRESS_PROTOCOL *P : {StandardCompressProtocol(), CustomizedCompressProtocol()}) {
    VOID *Out = nullptr;
    UINT32 Size = 0;
    const uint8_t Byte = 1;
    // Null input is refused only together with a length: the same pointer with length 0 is
    // accepted below as empty input.
    EXPECT_EQ(P->Compress(nullptr, 4, &Out, &Size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(P->Compress(&Byte, 1, nullptr, &Size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(P->Compress(&Byte, 1, &Out, nullptr), EFI_INVALID_PARAMETER);
    // Empty input still gives a stream that unpacks to nothing.
    ASSERT_EQ(P->Compress(nullptr, 0, &Out, &Size), EFI_SUCCESS);
    EXPECT_GT(Size, 0u);
    // The caller releases the result with FreePool, so even the stream of an empty input has to be
    // a pool allocation.
    EXPECT_TRUE(Fw.Pool().Owns(Out));
    Fw.BootServices()->FreePool(Out);
  }
}

TEST_F(CompressionProtocolTest, UnpackingProtocolsReportBadInput) {
  EFI_DECOMPRESS_PROTOCOL *Std = StandardDecompressProtocol();
  EFI_DECOMPRESS_PROTOCOL *Cust = CustomizedDecompressProtocol();
  UINT32 Size = 0, Scratch = 0;
  // Five bytes are fewer than either header needs: 8 for an EFI stream, 13 for an LZMA one.
  const Bytes Short(5, 0);
  EXPECT_EQ(Std->GetInfo(Std, Short.data(), (UINT32)Short.size(), &Size, &Scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cust->GetInfo(Cust, Short.data(), (UINT32)Short.size(), &Size, &Scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Std->GetInfo(Std, nullptr, 16, &Size, &Scratch), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cust->GetInfo(Cust, Short.data(), 5, nullptr, &Scratch), EFI_INVALID_PARAMETER);

  // A corrupt EFI bit stream behind a valid header.
  Bits B;
  B.Put(1, 16).Put(20, 5).Put(0, 60);
  const Bytes Bad = B.Stream(1);
  // GetInfo has only the header to go by and so succeeds; the damage shows once Decompress reads
  // the bits. Size and Scratch from this call then give the buffers their right lengths, so the
  // error cannot come from a short buffer.
  ASSERT_EQ(Std->GetInfo(Std, Bad.data(), (UINT32)Bad.size(), &Size, &Scratch), EFI_SUCCESS);
  Bytes Out(Size), Work(Scratch);
  EXPECT_EQ(Std->Decompress(Std, Bad.data(), (UINT32)Bad.size(), Out.data(), Size, Work.data(), Scratch),
            EFI_VOLUME_CORRUPTED);
}

// ---- LZMA -----------------------------------------------------------------

Bytes Lzma(const Bytes &Data) {
  Bytes Out;
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After a
  // failure the caller gets whatever Out holds.
  EXPECT_EQ(LzmaCompress(Data.data(), Data.size(), &Out), EFI_SUCCESS);
  return Out;
}

TEST(LzmaCodecTest, RoundTripsTheVectorsWithTheFirmwareHeader) {
  for (const std::string &Name : VectorNames()) {
    SCOPED_TRACE(Name);
    const Bytes Data = Vector(Name, ".bin");
    const Bytes Packed = Lzma(Data);
    // The checks below read bytes 0 to 12 directly, so a shorter stream has to end the test here.
    ASSERT_GE(Packed.size(), kLzmaHeaderSize);
    // The byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 3 = 93 = 0x5D.
    EXPECT_EQ(Packed[0], 0x5D);  // lc 3, lp 0, pb 2
    uint64_t Announced = 0;
    // The size occupies bytes 5 to 12, low byte first, so the loop starts at the highest. A size
    // of 204800 (0x32000) is stored as 00 20 03 and five zeros, and Announced goes through 3 and
    // 0x320 to 0x32000.
    for (int I = 7; I >= 0; I--) Announced = Announced << 8 | Packed[5 + I];
    EXPECT_EQ(Announced, Data.size());
    uint32_t Size = 0;
    ASSERT_EQ(LzmaGetInfo(Packed.data(), (uint32_t)Packed.size(), &Size), EFI_SUCCESS);
    ASSERT_EQ(Size, Data.size());
    Bytes Out(Size);
    ASSERT_EQ(LzmaDecompress(Packed.data(), (uint32_t)Packed.size(), Out.data(), Size), EFI_SUCCESS);
    EXPECT_TRUE(Out == Data);
  }
}

// A stream that carries an end marker as well as the size in its header.
Bytes LzmaWithEndMarker(const Bytes &Data) {
  lzma_options_lzma Opt;
  lzma_lzma_preset(&Opt, 1);
  Opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Opt.ext_size_low = 0;
  Opt.ext_size_high = 0;
  // liblzma finds the end of a filter chain by the LZMA_VLI_UNKNOWN entry, so the array needs it
  // after the one real filter.
  lzma_filter F[2] = {{LZMA_FILTER_LZMA1EXT, &Opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes Out(kLzmaHeaderSize + Data.size() * 2 + 1024);
  const lzma_filter Props = {LZMA_FILTER_LZMA1, &Opt};
  // Writes the property byte and the four-byte dictionary size to bytes 0 to 4. The loop below
  // adds the eight size bytes, which completes the 13-byte header.
  lzma_properties_encode(&Props, Out.data());
  for (int I = 0; I < 8; I++) Out[5 + I] = (uint8_t)((uint64_t)Data.size() >> (8 * I));
  // The encoder writes from Pos onwards and advances it, so starting after the header protects it,
  // and the final Pos is the length of header and stream together.
  size_t Pos = kLzmaHeaderSize;
  EXPECT_EQ(lzma_raw_buffer_encode(F, nullptr, Data.data(), Data.size(), Out.data(), &Pos, Out.size()), LZMA_OK);
  Out.resize(Pos);
  return Out;
}

TEST(LzmaCodecTest, RejectsBadStreams) {
  const Bytes Data = Vector("text_200k", ".bin");
  const Bytes Good = Lzma(Data);
  auto Patched = [&](size_t At, uint8_t Value) {
    Bytes B = Good;
    B[At] = Value;
    return B;
  };
  Bytes Unknown = Good;
  // All ones in the size field is the LZMA format's mark for an unknown size, which leaves no
  // length to allocate an output for.
  for (int I = 5; I < 13; I++) Unknown[I] = 0xFF;
  Bytes Huge = Good;
  Huge[9] = 1;  // 2^32 + size
  // The header survives the cut, so GetInfo still succeeds and only the unpacking can notice the
  // loss.
  Bytes Cut(Good.begin(), Good.begin() + Good.size() / 2);
  Bytes Longer = Good;
  Longer[5] = (uint8_t)(Longer[5] + 1);  // announces one byte more than the stream holds
  // Each row gives the expected answer of both calls, as some damage shows in the header and some
  // only in the data. Property byte 225 is the first invalid value, the highest valid one being (4
  // * 5 + 4) * 9 + 8 = 224.
  struct Case {
    const char *What;
    Bytes Stream;
    EFI_STATUS Info;    // GetInfo
    EFI_STATUS Decode;  // Decompress into the announced size
  } Cases[] = {
      {"shorter than the header", Bytes(Good.begin(), Good.begin() + 12), EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"invalid property byte", Patched(0, 225), EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED},
      {"unknown size", Unknown, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"size beyond 32 bits", Huge, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {"truncated", Cut, EFI_SUCCESS, EFI_VOLUME_CORRUPTED},
      {"announces more than it holds", Longer, EFI_SUCCESS, EFI_VOLUME_CORRUPTED},
      {"end marker after the announced size", LzmaWithEndMarker(Data), EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    uint32_t Size = 0;
    EXPECT_EQ(LzmaGetInfo(C.Stream.data(), (uint32_t)C.Stream.size(), &Size), C.Info);
    // A refused header gives no size to use. The buffer is then made larger than the real data, so
    // that the refusal must come from the stream and not from a lack of room.
    if (C.Info != EFI_SUCCESS) Size = (uint32_t)Data.size() + 1;
    Bytes Out(Size);
    EXPECT_EQ(LzmaDecompress(C.Stream.data(), (uint32_t)C.Stream.size(), Out.data(), Size), C.Decode);
  }
}

TEST(LzmaCodecTest, HonoursTheMemoryLimit) {
  const Bytes Data = Vector("mixed_1m", ".bin");
  const Bytes Packed = Lzma(Data);
  Bytes Out(Data.size());
  // The output buffer has the right size, so the 64 KiB limit is the only thing that can make this
  // call fail.
  EXPECT_EQ(LzmaDecompress(Packed.data(), (uint32_t)Packed.size(), Out.data(), (uint32_t)Out.size(), 64 * 1024),
            EFI_OUT_OF_RESOURCES);
  // A header asking for a 4 GiB dictionary costs no more than the output
  // needs.
  Bytes BigDict = Lzma(Vector("text_200k", ".bin"));
  // Bytes 1 to 4 are the dictionary size, low byte first; all ones is 4 GiB less one byte. The
  // call below allows 4 MiB, so it can succeed only if memory is not taken by the header's word.
  for (int I = 1; I < 5; I++) BigDict[I] = 0xFF;
  Bytes Small(204800);
  EXPECT_EQ(LzmaDecompress(BigDict.data(), (uint32_t)BigDict.size(), Small.data(), (uint32_t)Small.size(),
                           4u << 20),
            EFI_SUCCESS);
}

}  // namespace
