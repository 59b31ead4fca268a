// Variable patches of DMI fields and the UUID on the sample board, where a
// free-space query rebuilds the main region and so runs the rebuild's own
// patch walk (its panel picture is a resolution-checked file).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Guids.h"
#include "VariablePatchProtocol.h"
#include "base/Globals.h"
#include "boardlib/SampleBoard.h"
#include "host/HostFlash.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/Installed.h"
#include "tests/varpatch/VarpatchTestUtil.h"
#include "varpatch/VariablePatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kVendor = {0x5EED0002, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};

class SampleBoardPatches : public fwtest::DriverTest {
 protected:
  void SetUp() override {
    fwtest::DriverTest::SetUp();
    std::string Missing;
    FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(&Missing), Missing, "ovmf-ia32");
    ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
    Flash = std::make_unique<host::HostFlash>(Fw, host::SampleBoard().Flash);
    Start(host::SampleBoard().HomeVolume);
    ASSERT_EQ(Driver.Status, EFI_SUCCESS);
    ASSERT_EQ(gBS->LocateProtocol(&gVariablePatchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Patches)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    ReleaseDriver(Fw, Driver);
    Driver = {};
    fwtest::DriverTest::TearDown();
  }

  // Records a patch that sets the first bytes of a variable, as the tools
  // record a DMI field: an all-ones mask, MaxSize the value's length.
  void Record(const EFI_GUID &Guid, const std::u16string &Name, const Bytes &Value) {
    EFI_GUID G = Guid;
    std::u16string N = Name;
    Bytes V = Value, M(Value.size(), 0xFF);
    ASSERT_EQ(Driver.Protocol->AddVariablePatch(Driver.Protocol, &G, N.data(), (UINT32)V.size(), (UINT32)V.size(),
                                                V.data(), M.data()),
              EFI_SUCCESS);
  }
  void FreeSpace() {
    INT32 Free = 0;
    ASSERT_EQ(Driver.Protocol->GetFreeSpace(Driver.Protocol, &Free), EFI_SUCCESS);
  }
  const Bytes *Var(const std::u16string &Name, const EFI_GUID &Guid) {
    const host::Variable *V = Fw.Variables().Find(Name, Guid);
    return V ? &V->Data : nullptr;
  }

  std::unique_ptr<host::HostFlash> Flash;
  VARIABLE_PATCH_PROTOCOL *Patches = nullptr;
};

Bytes Uuid(uint8_t First) {
  Bytes U(16);
  for (int I = 0; I < 16; I++) U[I] = (uint8_t)(First + I);
  return U;
}

// The rebuild reads and writes variables straight through the runtime
// services: there "UUID" is the guarded variable itself, and a name with an
// unlock suffix would become a variable's name. So it leaves the DMI names
// to the patch protocol: a blank UUID takes its first plain write there,
// and a written one refuses another plain write whatever was rebuilt.
TEST_F(SampleBoardPatches, ARegionBuildLeavesTheUuidAndTheDmiNamesToThePatchProtocol) {
  Record(gUuidGuid, u"UUID", Uuid(0x10));
  Record(gDmiDataGuid, vptest::UnlockedName(3), {'S', 0});
  Record(kVendor, u"Ordinary", {0x5A});
  FreeSpace();
  EXPECT_EQ(Var(u"UUID", gUuidGuid), nullptr) << "the build wrote the UUID";
  EXPECT_EQ(Var(vptest::UnlockedName(3), gDmiDataGuid), nullptr) << "a variable named with the unlock suffix";
  EXPECT_EQ(Var(u"1.7", gDmiDataGuid), nullptr);
  ASSERT_NE(Var(u"Ordinary", kVendor), nullptr) << "ordinary variables are patched by the build";
  EXPECT_EQ(*Var(u"Ordinary", kVendor), Bytes{0x5A});

  ASSERT_EQ(Patches->ApplyVariablePatches(Patches), EFI_SUCCESS);
  ASSERT_NE(Var(u"UUID", gUuidGuid), nullptr);
  EXPECT_EQ(*Var(u"UUID", gUuidGuid), Uuid(0x10));

  // A second plain UUID: refused by the protocol, and no build writes it.
  VOID *Config = nullptr;
  UINT32 Before = 0;
  ASSERT_EQ(Driver.Private->ReadFileData(Driver.Private, &gConfigFileGuid, &Config, &Before), EFI_SUCCESS);
  PoolFree(Config);
  Record(gUuidGuid, u"UUID", Uuid(0x20));
  FreeSpace();
  EXPECT_EQ(*Var(u"UUID", gUuidGuid), Uuid(0x10));
  EXPECT_EQ(Patches->ApplyVariablePatches(Patches), EFI_INVALID_PARAMETER);
  EXPECT_EQ(*Var(u"UUID", gUuidGuid), Uuid(0x10));
  UINT32 Offset = 0;
  ASSERT_EQ(VariablePatchStoppedAt(Patches, &Offset, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Offset, Before) << "the new record, appended behind the others, refused";
}

}  // namespace
