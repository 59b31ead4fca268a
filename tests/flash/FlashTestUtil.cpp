#include "tests/flash/FlashTestUtil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "regions/RegionRebuild.h"

namespace flashtest {

namespace fs = std::filesystem;

namespace {

EFI_STATUS EFIAPI FakeGetName(REGION_PROTOCOL *This, CHAR16 **Name) {
  // The copy includes the terminator: the 11 characters of the default name take 24 bytes. The
  // caller owns it.
  const std::u16string &Text = FakeRegion::Of(This)->Name;
  *Name = static_cast<CHAR16 *>(PoolDuplicate((Text.size() + 1) * sizeof(CHAR16), Text.c_str()));
  return *Name != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FakeGetRange(REGION_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
  FakeRegion *R = FakeRegion::Of(This);
  // Counting comes first, so the first call is number 1 and a FailGetRangeCall of 0 can mean no
  // failure. A failing call leaves both outputs untouched.
  R->GetRangeCalls++;
  if (R->FailGetRangeCall != 0 && R->GetRangeCalls == R->FailGetRangeCall) return R->GetRangeStatus;
  if (Base != nullptr) *Base = R->Base;
  if (Size != nullptr) *Size = R->Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBuildImage(REGION_PROTOCOL *This, VOID **Image, UINT32 *ImageSize, INT32 *FreeSpace) {
  FakeRegion *R = FakeRegion::Of(This);
  // Failed builds count as well. After a failure has been lifted, the next call does not start at
  // Images[0] again.
  const uint32_t Call = R->BuildCalls++;
  if (EFI_ERROR(R->BuildStatus)) {
    if (FreeSpace != nullptr) *FreeSpace = R->FreeSpaceOnFailure;
    return R->BuildStatus;
  }
  if (R->HandOutNothing) {
    *Image = nullptr;
    *ImageSize = 0;
    return EFI_SUCCESS;
  }
  if (R->Images.empty()) return EFI_NOT_FOUND;
  // With two images, calls 0, 1 and 2 get images 0, 1 and 1. The empty check above has to come
  // first, because size() - 1 would wrap.
  const Bytes &Chosen = R->Images[std::min<size_t>(Call, R->Images.size() - 1)];
  *Image = PoolAlloc(std::max<size_t>(Chosen.size(), 1));
  // An empty image still gets a one-byte buffer, so it arrives as a non-null pointer with size 0,
  // unlike the HandOutNothing case.
  if (*Image == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!Chosen.empty()) BytesCopy(*Image, Chosen.data(), Chosen.size());
  *ImageSize = (UINT32)Chosen.size();
  // The difference turns negative when the image is larger than the region: 0x1000 minus 0x1800
  // gives -0x800.
  if (FreeSpace != nullptr) *FreeSpace = (INT32)(R->Size - (UINT32)Chosen.size());
  return EFI_SUCCESS;
}

}  // namespace

std::vector<std::string> UefiExtractMessages(const Bytes &Image) {
  const fwtest::ExtractResult Result = fwtest::RunUefiExtract(Image);
  EXPECT_TRUE(Result.Finished) << "UEFIExtract did not finish or wrote no report";
  return Result.Messages;
}

std::vector<size_t> UpdateOrder(bool Swapped, uint32_t BootBlockSize) {
  BOOLEAN All[REGION_TABLE_MAX_ROWS];
  for (BOOLEAN &Chosen : All) Chosen = TRUE;
  REGION_PLAN_ENTRY Plan[REGION_TABLE_MAX_ROWS];
  UINT32 Count = 0;
  RegionWritePlan(All, Swapped ? TRUE : FALSE, FOUR_GIB - 2ull * BootBlockSize, BootBlockSize, Plan, &Count);
  std::vector<size_t> Out;
  for (UINT32 I = 0; I < Count; I++) Out.push_back(Plan[I].Row);
  return Out;
}

UpdateImages SampleUpdateImages() {
  namespace board = host::board;
  UpdateImages I;
  board::Board Old = board::DefaultBoard();
  board::BoardBuilder NewBoard = board::DefaultBoardBuilder();
  for (size_t Row = 0; Row < board::kRegionCount; Row++) {
    EFI_GUID Added = board::RowFileGuid(Row);
    // Flipping bits in Data2 always changes it, so the added file never shares the name of the
    // row's own file.
    Added.Data2 ^= 0x5A5A;
    NewBoard.TemplateFile(Row, board::VolumeFile::Raw(Added, Pattern(0x800 + 0x100 * (uint32_t)Row, (uint8_t)Row)));
  }
  for (size_t Row = 0; Row < board::kRegionCount; Row++) {
    I.Old[Row] = Old.Templates[Row];
    I.New[Row] = NewBoard.TemplateOf(Row);
  }
  return I;
}

FakeRegion::FakeRegion() : Protocol{FakeGetName, FakeGetRange, FakeBuildImage} {}

void FlashAccessTest::TearDown() {
  ResetRegions();
  Flash.reset();
  FirmwareTest::TearDown();
}

void FlashAccessTest::ResetRegions() {
  // The flash access sits on the fakes' handles, so it is stopped while their protocols are still
  // installed.
  EXPECT_TRUE(RegionFlashStop());
  EXPECT_TRUE(Fw.InterfacesOf(gRegionFlashProtocolGuid).empty()) << "flash access left installed";
  for (FakeRegion &R : Regions) Fw.UninstallProtocol(R.Handle, &gRegionProtocolGuid, &R.Protocol);
  Regions.clear();
  // Rows_ points into Regions and would dangle if it were kept.
  Rows_.clear();
}

host::HostFlash &FlashAccessTest::MakeFlash(host::FlashOptions Options, host::FlashState State) {
  // Without this reset, the new model would be constructed while the old one was still attached to
  // the same firmware.
  Flash.reset();
  Flash = std::make_unique<host::HostFlash>(Fw, std::move(State), std::move(Options));
  return *Flash;
}

FakeRegion &FlashAccessTest::AddRegion(UINT64 Base, UINT32 Size, std::vector<Bytes> Images) {
  // A deque does not move its elements when it grows at the end, so the installed protocol pointer
  // and the returned reference stay valid.
  FakeRegion &R = Regions.emplace_back();
  R.Base = Base;
  R.Size = Size;
  R.Images = std::move(Images);
  EXPECT_EQ(Fw.InstallProtocol(&R.Handle, &gRegionProtocolGuid, &R.Protocol), EFI_SUCCESS);
  return R;
}

void FlashAccessTest::AddTableRegions(const std::vector<uint32_t> &ImageSizes) {
  for (UINT32 Index = 0; Index < gRegionTableCount; Index++) {
    const REGION_TABLE_ROW &TableRow = gRegionTable[Index];
    // The sizes must cover each table row, since at() throws on a short vector. The seeds 0x01,
    // 0x11, 0x21 and so on give each row different bytes.
    FakeRegion &R = AddRegion(TableRow.Base, TableRow.Size, {Pattern(ImageSizes.at(Index), (uint8_t)(0x10 * Index + 1))});
    R.Name = TableRow.Name;
    Rows_.push_back(&R);
  }
}

void FlashAccessTest::Install() { ASSERT_EQ(InstallRegionFlashProtocols(), EFI_SUCCESS); }

REGION_FLASH_PROTOCOL *FlashAccessTest::FlashOf(const FakeRegion &Region) {
  VOID *Interface = nullptr;
  EXPECT_EQ(Fw.HandleProtocol(Region.Handle, &gRegionFlashProtocolGuid, &Interface), EFI_SUCCESS);
  return static_cast<REGION_FLASH_PROTOCOL *>(Interface);
}

EFI_STATUS FlashAccessTest::PrepareAndWrite(FakeRegion &Region) {
  REGION_FLASH_PROTOCOL *P = FlashOf(Region);
  if (P == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = P->PrepareImage(P, nullptr);
  if (EFI_ERROR(Status)) return Status;
  return P->WriteImage(P);
}

DriverRegions::DriverRegions(host::HostFirmware &Fw, const Bytes &HomeVolume)
    : Fw_(Fw), Driver_(fwtest::StartDriver(Fw, HomeVolume)) {}

DriverRegions::~DriverRegions() { Withdraw(); }

REGION_FLASH_PROTOCOL *DriverRegions::Flash(size_t Row) {
  for (REGION_PRIVATE *Region = RegionFirst(); Region != nullptr; Region = Region->NextRegion) {
    // Regions are matched by their table row, so the order of the driver's own list does not
    // matter.
    if (Region->Row != &gRegionTable[Row]) continue;
    VOID *Interface = nullptr;
    EXPECT_EQ(Fw_.HandleProtocol(Region->Handle, &gRegionFlashProtocolGuid, &Interface), EFI_SUCCESS) << Row;
    return static_cast<REGION_FLASH_PROTOCOL *>(Interface);
  }
  ADD_FAILURE() << "no region object for table row " << Row;
  return nullptr;
}

void DriverRegions::Withdraw() {
  // The destructor calls this again after an explicit Withdraw, and the driver must be released
  // just once.
  if (Withdrawn_) return;
  Withdrawn_ = true;
  fwtest::ReleaseDriver(Fw_, Driver_);
}

std::array<Bytes, host::board::kRegionCount> BuiltImages(host::HostFirmware &Fw, const host::board::Board &Board) {
  std::array<Bytes, host::board::kRegionCount> Out;
  // Declared before the driver, the flash model is destroyed after it and is still there while the
  // driver withdraws.
  host::HostFlash Flash(Fw, Board.Flash);
  DriverRegions Driver(Fw, Board.HomeVolume);
  EXPECT_EQ(Driver.Status(), EFI_SUCCESS);
  for (size_t Row = 0; Row < host::board::kRegionCount; Row++) {
    REGION_FLASH_PROTOCOL *P = Driver.Flash(Row);
    EXPECT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS) << Row;
    REGION_FLASH_PRIVATE *Object = REGION_FLASH_PRIVATE_FROM_PROTOCOL(P);
    // A successful PrepareImage may leave no image, and the row then stays an empty vector.
    // Otherwise the bytes are copied out before ReleaseImage gives up the buffer.
    if (Object->Image != nullptr)
      Out[Row].assign(static_cast<uint8_t *>(Object->Image), static_cast<uint8_t *>(Object->Image) + Object->ImageSize);
    ReleaseImage(Object);
  }
  return Out;
}

}  // namespace flashtest
