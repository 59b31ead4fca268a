#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Guids.h"
#include "service/ConfigService.h"
#include "startup/EntryPoint.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "boardlib/FvBuilder.h"
#include "regions/RegionRoles.h"
#include "tests/support/DriverHarness.h"

namespace {

using namespace host::fv;
using fwtest::DriverTest;
using fwtest::FileDataIn;

const EFI_GUID kFileA = NumberedGuid(0xA);
const EFI_GUID kFileB = NumberedGuid(0xB);
const EFI_GUID kDriverFile = NumberedGuid(0xD);

// The usual home volume of 4 blocks: the manifest, a freeform file with five data bytes and a
// driver file whose data section comes second, so both accepted and refused file types are at
// hand.
Bytes SampleHome() {
  FvBuilder B;
  return fwtest::WithManifest(B.Blocks(4, 0x1000))
      .File(kFileA, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2, 3, 4, 5})})
      .File(kDriverFile, EFI_FV_FILETYPE_DRIVER, {Section::Ui(u"Drv"), Section::Raw({7})})
      .Build();
}

// Copies the bytes out, so a snapshot stays valid when the service later replaces or frees its
// buffer.
std::vector<uint8_t> WorkingVolume(const FW_CONFIG_PRIVATE *Private) {
  return std::vector<uint8_t>(Private->WorkingVolume, Private->WorkingVolume + Private->WorkingVolumeSize);
}

class ConfigService : public DriverTest {};

TEST_F(ConfigService, StartCopiesHomeVolumeAndPublishesProtocol) {
  Bytes Home = SampleHome();
  Start(Home);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  ASSERT_NE(Driver.Private, nullptr);
  FW_CONFIG_PRIVATE *P = Driver.Private;
  EXPECT_EQ(P->Signature, SignatureOf("fcps"));
  EXPECT_EQ(std::memcmp(&P->Signature, "fcps", 4), 0);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(&P->Protocol), reinterpret_cast<UINT8 *>(P) + offsetof(FW_CONFIG_PRIVATE, Protocol));
  EXPECT_EQ(P->FvHandle, Driver.Home->FvHandle());
  EXPECT_EQ(P->FvProtocol, Driver.Home->Fv());
  EXPECT_EQ(WorkingVolume(P), Home);
  EXPECT_NE(P->WorkingVolume, Driver.Home->Image()) << "a copy, not the mapped volume";
  EXPECT_EQ(P->ChangeCount, 1u);
  EXPECT_EQ(P->FreeSpaceCount, 0u);
  EXPECT_EQ(P->DefaultVolume, nullptr);
  EXPECT_EQ(P->InstalledVolume, nullptr);
  // The region start-up names the main region from the region table.
  UINT64 MainBase = 0;
  for (UINT32 Row = 0; Row < gRegionTableCount; Row++)
    if (RegionRolesOf(gRegionTable[Row].Base, gRegionTable[Row].Size) & REGION_ROLE_MAIN) MainBase = gRegionTable[Row].Base;
  EXPECT_NE(MainBase, 0u);
  EXPECT_EQ(P->MainRegionBase, MainBase);

  UINT64 Count = 0;
  ASSERT_EQ(Driver.Protocol->GetChangeCount(Driver.Protocol, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(LoadWorkingVolume(P, Driver.Home->Image()), EFI_ALREADY_STARTED);
  EXPECT_EQ(WorkingVolume(P), Home);
}

TEST_F(ConfigService, StartFailsWhenTheHomeVolumeCannotBeFound) {
  struct Case {
    const char *Name;
    host::HomeVolumeOptions Options;
    EFI_STATUS Expected;
  };
  // Each option set breaks a single step of finding the home volume, so each row reaches a
  // different point of the start.
  host::HomeVolumeOptions NoImage, NoFv, NoBlock, NoAddress;
  NoImage.InstallLoadedImage = false;
  NoFv.InstallFirmwareVolume = false;
  NoBlock.InstallBlockProtocol = false;
  NoAddress.PhysicalAddressStatus = EFI_DEVICE_ERROR;
  Case Cases[] = {{"no loaded image", NoImage, EFI_UNSUPPORTED},
                  {"no firmware volume protocol", NoFv, EFI_INVALID_PARAMETER},
                  {"no block protocol on the parent", NoBlock, EFI_INVALID_PARAMETER},
                  {"no physical address", NoAddress, EFI_DEVICE_ERROR}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each row has a simulated firmware of its own, so the count of live allocations below covers
    // this failed start alone.
    host::HostFirmware Local;
    fwtest::StartedDriver D = fwtest::StartDriver(Local, SampleHome(), C.Options);
    EXPECT_EQ(D.Status, C.Expected);
    EXPECT_EQ(D.Protocol, nullptr);
    EXPECT_EQ(Local.Pool().LiveAllocations(), 0u);
  }
  // The local firmwares have taken the place of the test's own one, which has to be made current
  // again before teardown uses it.
  Fw.Activate();
}

TEST_F(ConfigService, CorruptHomeVolumeWithdrawsTheProtocol) {
  Bytes Home = SampleHome();
  // With a block map that adds up to zero the volume's length cannot be right, so the start fails
  // when it comes to copy the volume.
  WriteLe32(&Home[FV_OFFSET_BLOCK_MAP], 0);  // block map total 0
  Start(Home);
  EXPECT_EQ(Driver.Status, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Driver.Protocol, nullptr);
  // The test also asks the handle database, because a protocol left installed there could be found
  // by others although the start failed.
  EXPECT_TRUE(Fw.HandlesWith(gFwConfigProtocolGuid).empty());
}

TEST_F(ConfigService, StartSurvivesEveryAllocationFailure) {
  host::HostHomeVolume Home(Fw, SampleHome());
  fwtest::WalkAllocationFailures(Fw, {
      .Setup = nullptr,
      .Operation = [&] { return fwtest::RunDriverEntry(Fw, Home, Driver); },
      .Check =
          [&](EFI_STATUS Status, uint64_t Attempt) {
            if (Status == EFI_SUCCESS) {
              // The failure fell in the region start-up, which publishes what
              // it can and reports nothing: everything below it stands.
              EXPECT_NE(Driver.Protocol, nullptr) << Attempt;
              EXPECT_FALSE(Fw.HandlesWith(gVariablePatchProtocolGuid).empty()) << Attempt;
              return;
            }
            EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
            EXPECT_EQ(Driver.Protocol, nullptr) << "a failed start leaves no protocol behind";
            EXPECT_TRUE(Fw.HandlesWith(gVariablePatchProtocolGuid).empty());
            EXPECT_TRUE(Fw.HandlesWith(gFeatureProtocolGuid).empty());
          },
      .Cleanup = [&] { fwtest::ReleaseDriver(Fw, Driver); },
  });
}

TEST_F(ConfigService, BuildIdIsAFreshBufferEachCall) {
  Start(SampleHome());
  CHAR16 *First = nullptr, *Second = nullptr;
  ASSERT_EQ(Driver.Protocol->GetBuildId(Driver.Protocol, &First), EFI_SUCCESS);
  ASSERT_EQ(Driver.Protocol->GetBuildId(Driver.Protocol, &Second), EFI_SUCCESS);
  EXPECT_NE(First, Second);
  // 68 bytes are 34 units: 32 characters, the terminator at index 32 and one more unit.
  EXPECT_EQ(Fw.Pool().SizeOf(First), 68u);
  EXPECT_EQ(std::u16string(First), u"RLM3350K.27C.0051.2011.0413.1154");
  EXPECT_EQ(First[32], 0);
  // The caller owns the returned string and frees it through boot services; the service keeps no
  // reference, as the second call's separate buffer shows.
  gBS->FreePool(First);
  gBS->FreePool(Second);
  Fw.Pool().FailAll(true);
  EXPECT_EQ(Driver.Protocol->GetBuildId(Driver.Protocol, &First), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
}

TEST_F(ConfigService, ReservedSlotsAnswerTheOemError) {
  Start(SampleHome());
  EXPECT_EQ(Driver.Protocol->Reserved1(Driver.Protocol), EFI_OEM_ERROR);
  // The slot answers without looking at its argument, so even a null instance gets the same
  // status.
  EXPECT_EQ(Driver.Protocol->Reserved2(nullptr), EFI_OEM_ERROR);
  EXPECT_EQ(Driver.Protocol->Reserved3(Driver.Protocol), EFI_OEM_ERROR);
  // Puts 0xC into the top four bits of a native word, which is 0xC000000000000000 on a 64-bit
  // build. The shift depends on the word size, so the code is valid for 32 bits as well.
  EXPECT_EQ(EFI_OEM_ERROR, (EFI_STATUS)0xC << (sizeof(UINTN) * 8 - 4));
}

TEST_F(ConfigService, CapsuleHeaderAndCapsule) {
  Start(SampleHome());
  FW_CONFIG_PROTOCOL *Cfg = Driver.Protocol;
  VOID *Capsule = nullptr;
  UINT32 CapsuleSize = 0;
  EXPECT_EQ(Cfg->BuildCapsule(Cfg, &Capsule, &CapsuleSize), EFI_OEM_ERROR) << "no header yet";

  std::vector<uint8_t> Header(80);
  for (size_t I = 0; I < Header.size(); I++) Header[I] = (uint8_t)(0x40 + I);
  EXPECT_EQ(Cfg->SetCapsuleHeader(Cfg, nullptr, 80), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cfg->SetCapsuleHeader(Cfg, Header.data(), 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cfg->SetCapsuleHeader(Cfg, Header.data(), 55), EFI_INVALID_PARAMETER)
      << "too short for the size fields";
  EXPECT_EQ(Driver.Private->ChangeCount, 1u);
  EXPECT_EQ(Driver.Private->CapsuleHeader, nullptr);

  Fw.Pool().FailAll(true);
  EXPECT_EQ(Cfg->SetCapsuleHeader(Cfg, Header.data(), 80), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(Driver.Private->ChangeCount, 1u);

  ASSERT_EQ(Cfg->SetCapsuleHeader(Cfg, Header.data(), 60), EFI_SUCCESS);
  ASSERT_EQ(Cfg->SetCapsuleHeader(Cfg, Header.data(), 80), EFI_SUCCESS);
  EXPECT_EQ(Driver.Private->ChangeCount, 3u);

  std::vector<uint8_t> Before = WorkingVolume(Driver.Private);
  ASSERT_EQ(Cfg->BuildCapsule(Cfg, &Capsule, &CapsuleSize), EFI_SUCCESS);
  const uint8_t *C = static_cast<uint8_t *>(Capsule);
  // The working volume's last file ends well inside the first block: the
  // capsule's volume is trimmed to whole 128-byte blocks behind it.
  std::vector<uint8_t> Trimmed = Before;
  ASSERT_EQ(FvTrim(Trimmed.data()), EFI_SUCCESS);
  UINT32 TrimmedLength = 0;
  ASSERT_EQ(FvImageLength(Trimmed.data(), &TrimmedLength), EFI_SUCCESS);
  EXPECT_LT(TrimmedLength, Before.size());
  EXPECT_EQ(TrimmedLength % 128, 0u);
  EXPECT_EQ(CapsuleSize, 80 + TrimmedLength);
  EXPECT_EQ(Fw.Pool().SizeOf(Capsule), 80 + Before.size());
  EXPECT_EQ(ReadLe32(C + 24), CapsuleSize);
  EXPECT_EQ(ReadLe32(C + 52), 80u);
  for (size_t I = 0; I < 80; I++) {
    if (I < 24 || (I >= 28 && I < 52) || I >= 56) { EXPECT_EQ(C[I], Header[I]) << "header byte " << I; }
  }
  EXPECT_EQ(std::vector<uint8_t>(C + 80, C + CapsuleSize),
            std::vector<uint8_t>(Trimmed.begin(), Trimmed.begin() + TrimmedLength));
  EXPECT_EQ(WorkingVolume(Driver.Private), Before) << "the working volume keeps its layout";
  gBS->FreePool(Capsule);

  Fw.Pool().FailAll(true);
  EXPECT_EQ(Cfg->BuildCapsule(Cfg, &Capsule, &CapsuleSize), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
}

TEST_F(ConfigService, OperationsBeforeTheWorkingVolumeExists) {
  // A private structure as a notification would see it, between protocol
  // installation and the copy of the home volume.
  FW_CONFIG_PRIVATE P{};
  ConfigServiceInit(&P, nullptr, nullptr);
  EXPECT_EQ(FindFileCopy(&P, &kFileA, nullptr), EFI_OEM_ERROR);
  EXPECT_EQ(ReadFileData(&P, &kFileA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteFileData(&P, &kFileA, "x", 1), EFI_OEM_ERROR);
  EXPECT_EQ(ReadDefaultFileData(&P, &kFileA, nullptr, nullptr), EFI_UNSUPPORTED);
  std::vector<uint8_t> Header(56, 0);
  ASSERT_EQ(P.Protocol.SetCapsuleHeader(&P.Protocol, Header.data(), 56), EFI_SUCCESS);
  VOID *Capsule = nullptr;
  UINT32 Size = 0;
  EXPECT_EQ(P.Protocol.BuildCapsule(&P.Protocol, &Capsule, &Size), EFI_OEM_ERROR);
  EXPECT_EQ(P.Protocol.ResetConfiguration(&P.Protocol), EFI_OEM_ERROR);
  PoolFree(P.CapsuleHeader);
}

TEST_F(ConfigService, ReadFileDataAndFindFileCopy) {
  Start(SampleHome());
  FW_CONFIG_PRIVATE *P = Driver.Private;
  VOID *Data = nullptr;
  UINT32 Size = 0;
  ASSERT_EQ(ReadFileData(P, &kFileA, &Data, &Size), EFI_SUCCESS);
  // The size is that of the section's data, five bytes, without section or file headers.
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(std::memcmp(Data, "\x01\x02\x03\x04\x05", 5), 0);
  gBS->FreePool(Data);
  // Both outputs may be null, which turns the call into a test for the file's presence.
  EXPECT_EQ(ReadFileData(P, &kFileA, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReadFileData(P, &kFileB, nullptr, nullptr), EFI_NOT_FOUND);
  std::vector<uint8_t> Before = WorkingVolume(P);
  EXPECT_EQ(ReadFileData(P, &kDriverFile, &Data, &Size), EFI_INVALID_PARAMETER) << "not freeform";
  EXPECT_EQ(WorkingVolume(P), Before);

  VOID *Copy = nullptr;
  // Copying a whole file works for the driver type too; only reading data insists on freeform.
  ASSERT_EQ(FindFileCopy(P, &kDriverFile, &Copy), EFI_SUCCESS);
  EFI_FFS_FILE_HEADER *InVolume = nullptr;
  ASSERT_EQ(FvFindFile(P->WorkingVolume, &kDriverFile, &InVolume), EFI_SUCCESS);
  // The header stores the size in three bytes, so it has to be decoded. It covers header and
  // content, and the copy must hold exactly that much.
  UINT32 FileSize = FfsFileSize(InVolume->Size);
  EXPECT_EQ(Fw.Pool().SizeOf(Copy), FileSize);
  EXPECT_EQ(std::memcmp(Copy, InVolume, FileSize), 0);
  gBS->FreePool(Copy);
  EXPECT_EQ(FindFileCopy(P, &kFileB, &Copy), EFI_NOT_FOUND);
  // Null for the output only asks whether the file exists, and nothing is allocated for the caller
  // to free.
  EXPECT_EQ(FindFileCopy(P, &kFileA, nullptr), EFI_SUCCESS);

  Fw.Pool().FailAll(true);
  EXPECT_EQ(ReadFileData(P, &kFileA, &Data, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FindFileCopy(P, &kFileA, &Copy), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
}

TEST_F(ConfigService, WriteFileDataReplacesAndGrows) {
  // A home volume of one block that already holds two copies of A.
  FvBuilder B;
  // A single 0x1000-byte block, so that the second write below cannot fit, and two files of the
  // same name, which a write has to replace together.
  Bytes Home = fwtest::WithManifest(B.Blocks(1, 0x1000))
                   .File(kFileA, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})})
                   .File(kFileA, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({2})})
                   .Build();
  Start(Home);
  FW_CONFIG_PRIVATE *P = Driver.Private;
  std::vector<uint8_t> Small = {9, 9, 9};
  ASSERT_EQ(WriteFileData(P, &kFileA, Small.data(), 3), EFI_SUCCESS);
  EXPECT_EQ(P->ChangeCount, 2u);
  std::vector<uint8_t> Data;
  ASSERT_TRUE(FileDataIn(WorkingVolume(P), kFileA, &Data));
  EXPECT_EQ(Data, Small);
  UINT32 Key = 0, Files = 0;
  EFI_FFS_FILE_HEADER *F = nullptr;
  while (FvNextFile(P->WorkingVolume, &Key, &F) == EFI_SUCCESS) Files += GuidEqual(&F->Name, &kFileA) ? 1 : 0;
  // Counts by name over the whole volume, since reading by name could not show a second copy left
  // behind.
  EXPECT_EQ(Files, 1u) << "every file of the name was replaced";

  // A file larger than the free room: the volume grows by whole blocks.
  std::vector<uint8_t> Large(0x1800, 0x5C);
  ASSERT_EQ(WriteFileData(P, &kFileB, Large.data(), (UINT32)Large.size()), EFI_SUCCESS);
  // 0x1800 bytes of data do not fit the old volume of 0x1000, which grows by two blocks of 0x1000
  // to 0x3000.
  EXPECT_EQ(P->WorkingVolumeSize, 0x3000u);
  UINT32 Length = 0;
  ASSERT_EQ(FvImageLength(P->WorkingVolume, &Length), EFI_SUCCESS);
  // The length in the volume's own header and the size kept by the service must move together, or
  // later scans would work with the wrong end.
  EXPECT_EQ(Length, P->WorkingVolumeSize);
  ASSERT_TRUE(FileDataIn(WorkingVolume(P), kFileB, &Data));
  EXPECT_EQ(Data, Large);
  // Two writes, two counts; growing the volume is not a change of its own.
  EXPECT_EQ(P->ChangeCount, 3u);
}

// Inside the driver a file that cannot fit is no failed allocation: data
// beyond a file's 24-bit size answers FW_NO_ROOM, a pool that runs out
// EFI_OUT_OF_RESOURCES; the protocols hand both out as EFI_OUT_OF_RESOURCES.
TEST_F(ConfigService, NoRoomAndOutOfPoolAreToldApart) {
  FvBuilder B;
  Start(fwtest::WithManifest(B.Blocks(1, 0x1000)).File(kFileA, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2})}).Build());
  FW_CONFIG_PRIVATE *P = Driver.Private;
  const std::vector<uint8_t> Before = WorkingVolume(P);
  std::vector<uint8_t> TooLarge(0x1000000, 0x33);
  EXPECT_EQ(WriteFileData(P, &kFileA, TooLarge.data(), (UINT32)TooLarge.size()), FW_NO_ROOM);
  EXPECT_EQ(WorkingVolume(P), Before);
  const uint8_t Small[] = {7};
  Fw.Pool().FailAll(true);
  EXPECT_EQ(WriteFileData(P, &kFileA, Small, 1), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  EXPECT_EQ(WorkingVolume(P), Before);
  EXPECT_EQ(ProtocolStatus(FW_NO_ROOM), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ProtocolStatus(EFI_OUT_OF_RESOURCES), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(OutOfPool(FW_NO_ROOM));
}

TEST_F(ConfigService, FailedWriteLeavesTheWorkingVolumeAsItWas) {
  FvBuilder B;
  Start(fwtest::WithManifest(B.Blocks(1, 0x1000)).File(kFileA, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2})}).Build());
  FW_CONFIG_PRIVATE *P = Driver.Private;
  // 0x1400 bytes exceed the single block, so the write has to replace the volume's buffer and its
  // allocations are part of the walk.
  std::vector<uint8_t> Large(0x1400, 0x33);
  const std::vector<uint8_t> Before = WorkingVolume(P);
  fwtest::WalkAllocationFailures(
      Fw, {
              .Setup =
                  [&] {
                    // Setup frees the buffer the service holds and gives it a new copy of the
                    // starting volume. It must be pool memory, because the service may free or
                    // replace it.
                    PoolFree(P->WorkingVolume);
                    P->WorkingVolume = static_cast<UINT8 *>(PoolDuplicate(Before.size(), Before.data()));
                    P->WorkingVolumeSize = (UINT32)Before.size();
                  },
              .Operation = [&] { return WriteFileData(P, &kFileA, Large.data(), (UINT32)Large.size()); },
              .Check =
                  [&](EFI_STATUS Status, uint64_t) {
                    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                    // The new file replaces the old one, so a failure halfway must not lose the
                    // old content.
                    EXPECT_EQ(WorkingVolume(P), Before) << "the old file survives";
                  },
              .Cleanup = nullptr,
          });
}

TEST_F(ConfigService, ReadDefaultFileData) {
  Start(SampleHome());
  FW_CONFIG_PRIVATE *P = Driver.Private;
  // Each name stands for one way a file can be stored in the default volume: readable packed or
  // plain, without sections, without a data section, or packed with sizes that do not hold.
  const EFI_GUID Packed = NumberedGuid(0x100), Raw = NumberedGuid(0x101), RawType = NumberedGuid(0x102),
                 NoData = NumberedGuid(0x103), Truncated = NumberedGuid(0x104), Unknown4G = NumberedGuid(0x105),
                 Claims4G = NumberedGuid(0x106);
  // In the truncated file the section is 0x0D = 13 bytes long and unpacks to 4 bytes. These four
  // are a header that claims 0x40 bytes, so the inner section reaches far beyond the stream.
  Bytes Default =
      FvBuilder()
          .File(Packed, EFI_FV_FILETYPE_FREEFORM,
                {Section::Uncompressed({Section::Of(EFI_SECTION_USER_INTERFACE, {'x', 0}), Section::Raw({5})})})
          .File(Raw, EFI_FV_FILETYPE_DRIVER, {Section::Ui(u"A"), Section::Raw({6, 7})})
          .RawFile(RawType, {1, 2, 3})
          .File(NoData, EFI_FV_FILETYPE_FREEFORM, {Section::Ui(u"B")})
          // A type-0 section whose unpacked stream holds a header claiming
          // more than the stream.
          .File(Truncated, EFI_FV_FILETYPE_FREEFORM,
                {Section::Verbatim({0x0D, 0, 0, 0x01, 4, 0, 0, 0, 0, 0x40, 0, 0, 0x19})})
          // Compression sections of a few bytes that claim 4 GiB unpacked: of
          // an unknown type, and of type 1 whose stream declares 16 bytes.
          .File(Unknown4G, EFI_FV_FILETYPE_FREEFORM, {Section::Packed(3, 0xFFFFFFFF, Bytes(39, 1))})
          .File(Claims4G, EFI_FV_FILETYPE_FREEFORM,
                {Section::Packed(1, 0xFFFFFFFF, {4, 0, 0, 0, 16, 0, 0, 0, 1, 2, 3, 4})})
          .Build();
  // Start leaves the default volume null, so the test puts one there itself, as a pool copy like
  // the working volume.
  P->DefaultVolume = static_cast<UINT8 *>(PoolDuplicate(Default.size(), Default.data()));

  VOID *Data = nullptr;
  UINT32 Size = 0;
  {
    // Unpacks the section directly first, so a failure of the read below cannot be blamed on the
    // test data.
    EFI_FFS_FILE_HEADER *F = nullptr;
    ASSERT_EQ(FvFindFile(P->DefaultVolume, &Packed, &F), EFI_SUCCESS);
    EFI_COMMON_SECTION_HEADER *S = nullptr;
    ASSERT_EQ(FfsFindSection(F, EFI_SECTION_COMPRESSION, &S), EFI_SUCCESS);
    ASSERT_EQ(SectionDecompress(reinterpret_cast<EFI_COMPRESSION_SECTION *>(S), &Data), EFI_SUCCESS);
    PoolFree(Data);
  }
  ASSERT_EQ(ReadDefaultFileData(P, &Packed, &Data, &Size), EFI_SUCCESS);
  // The two bytes are the content of the user-interface section. The raw section behind it is not
  // reached.
  EXPECT_EQ(Size, 2u) << "the first unpacked section, whatever its type";
  EXPECT_EQ(std::memcmp(Data, "x", 2), 0);
  gBS->FreePool(Data);
  ASSERT_EQ(ReadDefaultFileData(P, &Raw, &Data, &Size), EFI_SUCCESS);
  // In an unpacked file the user-interface section in front is passed over and the raw section's
  // two bytes are returned. The driver type is accepted here, unlike when reading from the working
  // volume.
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(std::memcmp(Data, "\x06\x07", 2), 0);
  gBS->FreePool(Data);
  EXPECT_EQ(ReadDefaultFileData(P, &Raw, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReadDefaultFileData(P, &RawType, &Data, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(ReadDefaultFileData(P, &NoData, &Data, &Size), EFI_UNSUPPORTED);
  // An absent file gives the same status as one without usable data, so callers cannot tell the
  // two apart.
  EXPECT_EQ(ReadDefaultFileData(P, &kFileB, &Data, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(ReadDefaultFileData(P, &Truncated, &Data, &Size), EFI_UNSUPPORTED);
  for (const EFI_GUID &Name : {Unknown4G, Claims4G}) {
    const uint64_t Attempts = Fw.Pool().Attempts();
    EXPECT_EQ(ReadDefaultFileData(P, &Name, &Data, &Size), EFI_UNSUPPORTED);
    // An unchanged count of attempts proves more than the status does: the claimed 4 GiB were
    // never asked of the pool.
    EXPECT_EQ(Fw.Pool().Attempts(), Attempts) << "refused before anything is allocated";
  }
  // 16 shifted by 20 is 16 MiB, an upper bound for the largest request made so far.
  EXPECT_LT(Fw.Pool().LargestRequest(), (size_t)16 << 20);

  fwtest::WalkAllocationFailures(Fw, {.Setup = nullptr,
                                      .Operation = [&] { return ReadDefaultFileData(P, &Packed, &Data, &Size); },
                                      .Check = [&](EFI_STATUS Status,
                                                   uint64_t) { EXPECT_TRUE(EFI_ERROR(Status)); },
                                      .Cleanup = [&] {
                                        // Clearing the pointer after the free keeps the next pass
                                        // from freeing the same buffer again.
                                        if (Data) gBS->FreePool(Data);
                                        Data = nullptr;
                                      }});
}

}  // namespace
