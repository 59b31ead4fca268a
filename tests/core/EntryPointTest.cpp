#include <gtest/gtest.h>

#include <cstring>

#include "Guids.h"
#include "startup/EntryPoint.h"
#include "base/Globals.h"
#include "host/HostHobs.h"
#include "host/HostFlash.h"
#include "host/HostHomeVolume.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/support/DefaultBoard.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/FirmwareTest.h"

namespace {

using fwtest::FirmwareTest;
using host::HobListBuilder;

constexpr EFI_GUID kOtherGuid = {0xAAAAAAAA, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

class VariableTakeOver : public FirmwareTest {
 protected:
  EFI_GET_VARIABLE OriginalGet() { return Fw.RuntimeServices()->GetVariable; }

  // A second table laid out as the runtime services, for lists with two
  // variable services HOBs.
  EFI_RUNTIME_SERVICES Second{};
};

TEST_F(VariableTakeOver, CopiesBothEntriesFromTheFirstMatchingHob) {
  EFI_GET_VARIABLE Get = Fw.RuntimeServices()->GetVariable;
  EFI_SET_VARIABLE Set = Fw.RuntimeServices()->SetVariable;
  EFI_RESET_SYSTEM Reset = Fw.RuntimeServices()->ResetSystem;
  // Second carries the original pointers on purpose: if the later HOB won over the first,
  // gRT->GetVariable would still equal Get and the EXPECT_NE below would fail.
  Second.GetVariable = Get;
  Second.SetVariable = Set;
  Fw.InstallHobList(HobListBuilder()
                        .Other(0x0001, 0x30)
                        .Guid(kOtherGuid, {1, 2, 3, 4, 5, 6, 7, 8})
                        .VariableServices(Fw.HobVariableServicesTable())
                        .VariableServices(&Second)
                        .Build());

  ASSERT_EQ(TakeOverVariableServices(Fw.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gRT, Fw.RuntimeServices());
  EXPECT_EQ(gRT->GetVariable, Fw.HobVariableServicesTable()->GetVariable);
  EXPECT_EQ(gRT->SetVariable, Fw.HobVariableServicesTable()->SetVariable);
  EXPECT_EQ(gRT->ResetSystem, Reset) << "no other member is touched";
  EXPECT_NE(gRT->GetVariable, Get);

  // Calls through the runtime table now reach the handed-over store.
  UINT8 Byte = 7;
  ASSERT_EQ(gRT->SetVariable(u"Probe", &kOtherGuid, FW_VARIABLE_ATTRIBUTES, 1, &Byte), EFI_SUCCESS);
  EXPECT_TRUE(Fw.HobVariables().Has(u"Probe", kOtherGuid));
  EXPECT_FALSE(Fw.Variables().Has(u"Probe", kOtherGuid));
}

// Lists in which the take-over finds nothing: the runtime table stays as it
// was.
struct NoTakeOverCase {
  const char *Name;
  bool InstallList;
  std::vector<uint8_t> Hobs;
};

TEST_F(VariableTakeOver, LeavesRuntimeTableAloneWhenNothingIsHandedOver) {
  // Type 4 and length 0, each a little-endian 16-bit field. A walk that steps by the length would
  // stay on this header forever, so it has to end the list.
  std::vector<uint8_t> ZeroLengthHob = {0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  std::vector<uint8_t> ShortData = HobListBuilder().Guid(gVariableServicesHobGuid, {}).Build();
  std::vector<uint8_t> NullTable =
      HobListBuilder().Guid(gVariableServicesHobGuid, std::vector<uint8_t>(sizeof(void *), 0)).Build();
  EFI_RUNTIME_SERVICES Empty{};
  std::vector<uint8_t> EmptyTable = HobListBuilder().VariableServices(&Empty).Build();
  NoTakeOverCase Cases[] = {
      {"no configuration table entries", false, {}},
      {"list that only ends", true, HobListBuilder().Build()},
      {"only other GUID HOBs", true, HobListBuilder().Guid(kOtherGuid, {1}).Other(3, 16).Build()},
      {"a HOB of length 0 before the wanted one", true,
       HobListBuilder().Raw(ZeroLengthHob).VariableServices(Fw.HobVariableServicesTable()).Build()},
      // Lengths that are not a multiple of 8 end the list like length 0: the
      // next header would be misaligned.
      {"a HOB of length 12 before the wanted one", true,
       HobListBuilder().Raw({0x03, 0x00, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}).VariableServices(Fw.HobVariableServicesTable()).Build()},
      {"a HOB of length 9 before the wanted one", true,
       HobListBuilder().Raw({0x03, 0x00, 0x09, 0x00, 0, 0, 0, 0, 0}).VariableServices(Fw.HobVariableServicesTable()).Build()},
      {"data too short for an address", true, ShortData},
      {"null table address", true, NullTable},
      {"table without entry points", true, EmptyTable},
  };
  // In the malformed cases a valid variable services HOB follows the bad one, so a walk that
  // skipped the bad header would succeed and be caught here.
  for (const NoTakeOverCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    host::HostFirmware Local;
    EFI_GET_VARIABLE Before = Local.RuntimeServices()->GetVariable;
    if (Case.InstallList) Local.InstallHobList(Case.Hobs);
    EXPECT_EQ(TakeOverVariableServices(Local.SystemTable()), EFI_NOT_FOUND);
    EXPECT_EQ(Local.RuntimeServices()->GetVariable, Before);
    EXPECT_EQ(gBS, Local.BootServices()) << "globals are stored whatever follows";
  }
  // The loop leaves gBS pointing into the last Local, which no longer exists, so the fixture's
  // firmware is made current again.
  Fw.Activate();
}

TEST_F(VariableTakeOver, DriverStartsWithoutHobList) {
  // No home volume either: the entry point reports the start of the
  // configuration service, not the take-over.
  EFI_HANDLE Image = nullptr;
  // EFI_NOT_FOUND would be the take-over's own status; getting another one shows that DriverEntry
  // went on after it.
  EXPECT_EQ(DriverEntry(Image, Fw.SystemTable()), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTakeOver, FindGuidHobAdvancesCursorPastEachMatch) {
  std::vector<uint8_t> Hobs =
      HobListBuilder().Guid(kOtherGuid, {1}).Other(2, 8).Guid(kOtherGuid, {2}).Guid(gEfiHobListGuid, {3}).Build();
  auto *Cursor = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs.data());
  VOID *Data = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(FindGuidHob(&Cursor, &kOtherGuid, &Data, &Size), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<uint8_t *>(Data), 1);
  // The single data byte is padded to 8, so the HOB is 24 + 8 = 32 bytes long and the reported
  // size includes the padding.
  EXPECT_EQ(Size, 8u) << "HobLength - 24";
  ASSERT_EQ(FindGuidHob(&Cursor, &kOtherGuid, &Data, nullptr), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<uint8_t *>(Data), 2);
  EXPECT_EQ(FindGuidHob(&Cursor, &kOtherGuid, &Data, &Size), EFI_NOT_FOUND);
  // No match is left, yet the status is not EFI_NOT_FOUND: the null Data pointer is refused first.
  EXPECT_EQ(FindGuidHob(&Cursor, &kOtherGuid, nullptr, &Size), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTakeOver, FindNextHobOfTypeReturnsStartWhenTypeIsAbsent) {
  std::vector<uint8_t> Hobs = HobListBuilder().Other(2, 16).Other(3, 8).Build();
  auto *First = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs.data());
  EXPECT_EQ(FindNextHobOfType(3, First), reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs.data() + 16));
  // An absent type gives back the start and not null, so a caller has to check the type of the
  // returned HOB before using it as a match.
  EXPECT_EQ(FindNextHobOfType(4, First), First);
  EXPECT_EQ(FindNextHobOfType(4, nullptr), nullptr);
}

TEST_F(VariableTakeOver, FindConfigurationTableTakesFirstMatch) {
  int A = 1, B = 2;
  Fw.InstallConfigurationTable(&kOtherGuid, &A);
  Fw.InstallConfigurationTable(&gEfiHobListGuid, &B);
  VOID *Table = nullptr;
  ASSERT_EQ(FindConfigurationTable(&gEfiHobListGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &B);
  EFI_GUID Missing = kOtherGuid;
  // Only the last byte differs (10 becomes 11), so a comparison that stopped short of all 16 bytes
  // would wrongly match.
  Missing.Data4[7] ^= 1;
  EXPECT_EQ(FindConfigurationTable(&Missing, &Table), EFI_NOT_FOUND);
}

// The driver image started a second time (the shell's load of the same
// image, say) finds the configuration service of the first instance: it
// answers EFI_ALREADY_STARTED and installs nothing, so every feature, badge
// and region stays published once, and it keeps no pool.
class SecondInstance : public fwtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  }
};

TEST_F(SecondInstance, FindsTheFirstAndInstallsNothing) {
  const host::board::Board B = host::board::DefaultBoard();
  host::HostFlash Flash(Fw, B.Flash);
  ASSERT_EQ(Start(B.HomeVolume).Status, EFI_SUCCESS);
  const EFI_GUID *Published[] = {&gFwConfigProtocolGuid, &gFeatureProtocolGuid,       &gBadgeProtocolGuid,
                                 &gBadgeProtocol2Guid,   &gVariablePatchProtocolGuid, &gRegionProtocolGuid,
                                 &gRegionFlashProtocolGuid};
  auto Interfaces = [&] {
    std::vector<std::vector<VOID *>> All;
    for (const EFI_GUID *Guid : Published) All.push_back(Fw.InterfacesOf(*Guid));
    return All;
  };
  const std::vector<std::vector<VOID *>> First = Interfaces();
  ASSERT_EQ(First[0], std::vector<VOID *>{Driver.Protocol});
  ASSERT_EQ(First[5].size(), 4u) << "one region protocol per region";

  host::HostHomeVolume Again(Fw, B.HomeVolume);  // a second image of the driver
  const size_t Handles = Fw.HandleCount();
  const size_t Live = Fw.Pool().LiveAllocations();
  EXPECT_EQ(DriverEntry(Again.ImageHandle(), Fw.SystemTable()), EFI_ALREADY_STARTED);
  EXPECT_EQ(Interfaces(), First);
  EXPECT_EQ(Fw.HandleCount(), Handles);
  EXPECT_EQ(Fw.Pool().LiveAllocations(), Live);
  UINT64 Count = 0;
  EXPECT_EQ(Driver.Protocol->GetChangeCount(Driver.Protocol, &Count), EFI_SUCCESS) << "the first still serves";

  // Once the first instance is gone, the image starts again.
  fwtest::ReleaseDriver(Fw, Driver);
  ASSERT_TRUE(Fw.InterfacesOf(gFwConfigProtocolGuid).empty());
  EXPECT_EQ(fwtest::RunDriverEntry(Fw, Again, Driver), EFI_SUCCESS);
  EXPECT_EQ(Fw.InterfacesOf(gRegionProtocolGuid).size(), 4u);
}

}  // namespace
