// Installation of the flash access on every region handle (this driver's
// region objects and another driver's), its failures and allocation
// failures, the tear-down, the slots that pass through to the region, and
// the optional region recognised by address.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/flash/FlashTestUtil.h"

namespace {

using namespace flashtest;

class InstallTest : public FlashAccessTest {};

TEST_F(InstallTest, EveryRegionHandleGetsOneObjectThatReadsItsRange) {
  FakeRegion &A = AddRegion(0xFFFC0000, 0x40000);
  FakeRegion &B = AddRegion(0xFFDE0000, 0x1E0000);
  Install();
  ASSERT_EQ(Fw.InterfacesOf(gRegionFlashProtocolGuid).size(), 2u);
  for (FakeRegion *R : {&A, &B}) {
    REGION_FLASH_PRIVATE *Object = ObjectOf(*R);
    EXPECT_EQ(Object->Signature, REGION_FLASH_PRIVATE_SIGNATURE);
    EXPECT_EQ(Object->Region, &R->Protocol);
    EXPECT_EQ(Object->Base, R->Base);
    EXPECT_EQ(Object->Size, R->Size);
    EXPECT_EQ(Object->Image, nullptr);
    EXPECT_EQ(Object->ImageSize, 0u);
  }
  // The objects are chained in handle order.
  EXPECT_EQ(RegionFlashFirst(), ObjectOf(A));
  EXPECT_EQ(RegionFlashFirst()->NextFlash, ObjectOf(B));

  // GetName and GetRange are the region's own.
  REGION_FLASH_PROTOCOL *P = FlashOf(B);
  B.Name = u"main";
  CHAR16 *Name = nullptr;
  ASSERT_EQ(P->GetName(P, &Name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Name)), u"main");
  PoolFree(Name);
  UINT64 Base = 0;
  UINT32 Size = 0;
  ASSERT_EQ(P->GetRange(P, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ(Base, 0xFFDE0000u);
  EXPECT_EQ(Size, 0x1E0000u);
  B.FailGetRangeCall = B.GetRangeCalls + 1;
  B.GetRangeStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ(P->GetRange(P, &Base, &Size), EFI_ACCESS_DENIED);
}

TEST_F(InstallTest, NoRegionHandleIsReported) {
  EXPECT_EQ(InstallRegionFlashProtocols(), EFI_NOT_FOUND);
  EXPECT_EQ(RegionFlashFirst(), nullptr);
}

TEST_F(InstallTest, ARangeFailureEndsTheLoopAndKeepsWhatWasInstalled) {
  FakeRegion &A = AddRegion(0xFFFC0000, 0x40000);
  FakeRegion &B = AddRegion(0xFFDA0000, 0x40000);
  FakeRegion &C = AddRegion(0xFFDE0000, 0x1E0000);
  B.FailGetRangeCall = 1;
  B.GetRangeStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(InstallRegionFlashProtocols(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Fw.InterfacesOf(gRegionFlashProtocolGuid).size(), 1u);
  EXPECT_NE(FlashOf(A), nullptr);
  VOID *Interface = nullptr;
  EXPECT_EQ(Fw.HandleProtocol(C.Handle, &gRegionFlashProtocolGuid, &Interface), EFI_UNSUPPORTED);
  // The tear-down (fixture) withdraws the one installed.
}

TEST_F(InstallTest, AHandleThatAlreadyCarriesTheProtocolKeepsItsOwn) {
  FakeRegion &A = AddRegion(0xFFFC0000, 0x40000);
  Install();
  REGION_FLASH_PROTOCOL *First = FlashOf(A);
  // A second installation finds every handle taken; the objects it made
  // are given back (the pool accounting proves it).
  Install();
  EXPECT_EQ(Fw.InterfacesOf(gRegionFlashProtocolGuid).size(), 1u);
  EXPECT_EQ(FlashOf(A), First);
  EXPECT_EQ(RegionFlashFirst()->NextFlash, nullptr);
}

TEST_F(InstallTest, EveryAllocationFailure) {
  AddRegion(0xFFFC0000, 0x40000);
  AddRegion(0xFFDA0000, 0x40000);
  AddRegion(0xFFDE0000, 0x1E0000);
  fwtest::FailureWalk Walk;
  Walk.Operation = [] { return InstallRegionFlashProtocols(); };
  Walk.Check = [&](EFI_STATUS Status, uint64_t Attempt) {
    size_t Chained = 0;
    for (REGION_FLASH_PRIVATE *O = RegionFlashFirst(); O != nullptr; O = O->NextFlash) Chained++;
    // Every object on the chain is installed, and only those.
    EXPECT_EQ(Fw.InterfacesOf(gRegionFlashProtocolGuid).size(), Chained);
    // Attempts in order: the handle buffer, then per handle the object and
    // the firmware's entry for the installation.
    if (Attempt == 0 || Attempt % 2 == 1) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
      EXPECT_EQ(Chained, Attempt == 0 ? 0 : (Attempt - 1) / 2) << Attempt;
    } else {
      // An installation the firmware refused is not reported; that handle
      // goes without, the others get theirs.
      EXPECT_EQ(Status, EFI_SUCCESS) << Attempt;
      EXPECT_EQ(Chained, 2u) << Attempt;
    }
  };
  Walk.Cleanup = [&] {
    EXPECT_TRUE(RegionFlashStop());
    EXPECT_TRUE(Fw.InterfacesOf(gRegionFlashProtocolGuid).empty());
  };
  EXPECT_EQ(fwtest::WalkAllocationFailures(Fw, Walk), 7u);
}

TEST_F(InstallTest, TearDownReleasesKeptImagesAndLeavesOtherProtocolsAlone) {
  FakeRegion &A = AddRegion(0xFFFC0000, 0x40000, {Pattern(0x1000, 1)});
  Install();
  REGION_FLASH_PROTOCOL *P = FlashOf(A);
  ASSERT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS);
  ASSERT_NE(ObjectOf(A)->Image, nullptr);
  EXPECT_TRUE(RegionFlashStop());
  EXPECT_TRUE(Fw.InterfacesOf(gRegionFlashProtocolGuid).empty());
  EXPECT_EQ(RegionFlashFirst(), nullptr);
  EXPECT_EQ(Fw.InterfacesOf(gRegionProtocolGuid).size(), 1u);
  // Nothing to withdraw a second time.
  EXPECT_TRUE(RegionFlashStop());
}

// ---- Optional regions, recognised by address --------------------------------------

EFI_STATUS EFIAPI OwnGetName(REGION_PROTOCOL *, CHAR16 **Name) {
  *Name = nullptr;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OwnGetRange(REGION_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
  REGION_PRIVATE *Region = REGION_PRIVATE_FROM_PROTOCOL(This);
  if (Base != nullptr) *Base = Region->Base;
  if (Size != nullptr) *Size = Region->Size;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OwnBuildImage(REGION_PROTOCOL *, VOID **Image, UINT32 *ImageSize, INT32 *) {
  const Bytes Data = Pattern(0x800, 9);
  *Image = PoolDuplicate(Data.size(), Data.data());
  *ImageSize = (UINT32)Data.size();
  return *Image != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

class OptionalRegionTest : public FlashAccessTest {
 protected:
  void TearDown() override {
    FlashAccessTest::TearDown();
    for (auto &R : Objects) {
      RegionChainRemove(R.get());
      Fw.UninstallProtocol(R->Handle, &gRegionProtocolGuid, &R->Protocol);
    }
  }
  // A region object laid out as the driver's, optional, over a range no
  // device covers; entered in the driver's chain when Own.
  REGION_PRIVATE &MakeRegion(bool Own, BOOLEAN Optional) {
    auto R = std::make_unique<REGION_PRIVATE>();
    std::memset(R.get(), 0, sizeof(REGION_PRIVATE));
    R->Signature = REGION_PRIVATE_SIGNATURE;
    R->Protocol = {OwnGetName, OwnGetRange, OwnBuildImage};
    R->Base = 0xFFE20000;
    R->Size = 0x40000;
    R->Optional = Optional;
    if (Own) RegionChainAdd(R.get());
    EXPECT_EQ(Fw.InstallProtocol(&R->Handle, &gRegionProtocolGuid, &R->Protocol), EFI_SUCCESS);
    Objects.push_back(std::move(R));
    return *Objects.back();
  }
  REGION_FLASH_PROTOCOL *FlashOn(REGION_PRIVATE &R) {
    VOID *Interface = nullptr;
    EXPECT_EQ(Fw.HandleProtocol(R.Handle, &gRegionFlashProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<REGION_FLASH_PROTOCOL *>(Interface);
  }
  std::vector<std::unique_ptr<REGION_PRIVATE>> Objects;
};

TEST_F(OptionalRegionTest, OnlyTheDriversOwnOptionalRegionSucceedsWithoutADevice) {
  // The only device covers none of these regions.
  host::FlashOptions Options;
  Options.Devices = {{0xFFFC0000, 0x40000}};
  MakeFlash(Options);
  REGION_PRIVATE &Own = MakeRegion(true, TRUE);
  REGION_PRIVATE &OwnRequired = MakeRegion(true, FALSE);
  // Same bytes in front of the interface, but not one of the driver's
  // objects: the signature alone does not make it one.
  REGION_PRIVATE &Foreign = MakeRegion(false, TRUE);
  Install();
  EXPECT_EQ(RegionFromOwnProtocol(&Own.Protocol), &Own);
  EXPECT_EQ(RegionFromOwnProtocol(&Foreign.Protocol), nullptr);

  struct {
    REGION_PRIVATE *Region;
    EFI_STATUS Status;
  } Cases[] = {{&Own, EFI_SUCCESS}, {&OwnRequired, EFI_NOT_FOUND}, {&Foreign, EFI_NOT_FOUND}};
  for (auto &C : Cases) {
    REGION_FLASH_PROTOCOL *P = FlashOn(*C.Region);
    ASSERT_EQ(P->PrepareImage(P, nullptr), EFI_SUCCESS);
    EXPECT_EQ(P->WriteImage(P), C.Status);
    EXPECT_EQ(REGION_FLASH_PRIVATE_FROM_PROTOCOL(P)->Image, nullptr);
    EXPECT_EQ(P->WriteImage(P), EFI_NOT_READY);
  }
  EXPECT_TRUE(Flash->Log().empty());
}

TEST_F(OptionalRegionTest, PrepareImageAllocationFailures) {
  MakeFlash();
  REGION_PRIVATE &Own = MakeRegion(true, FALSE);
  Install();
  REGION_FLASH_PROTOCOL *P = FlashOn(Own);
  fwtest::FailureWalk Walk;
  Walk.Operation = [&] { return P->PrepareImage(P, nullptr); };
  Walk.Check = [&](EFI_STATUS Status, uint64_t) {
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(REGION_FLASH_PRIVATE_FROM_PROTOCOL(P)->Image, nullptr);
  };
  Walk.Cleanup = [&] { ReleaseImage(REGION_FLASH_PRIVATE_FROM_PROTOCOL(P)); };
  EXPECT_GE(fwtest::WalkAllocationFailures(Fw, Walk), 1u);
}

}  // namespace
