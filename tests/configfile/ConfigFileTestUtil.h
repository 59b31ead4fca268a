// A configuration service object over a working volume made in the test, for
// the CONFIG_FILE operations, without starting the whole driver.
#pragma once

#include <optional>
#include <vector>

#include "Guids.h"
#include "service/ConfigService.h"
#include "boardlib/FvBuilder.h"
#include "host/FvReader.h"
#include "boardlib/RecordBuilder.h"
#include "tests/support/FirmwareTest.h"

namespace cftest {

using host::fv::Bytes;

class ConfigFileTest : public fwtest::FirmwareTest {
 protected:
  void SetUp() override { ConfigServiceInit(&P, nullptr, nullptr); }
  void TearDown() override {
    PoolFree(P.WorkingVolume);
    P.WorkingVolume = nullptr;
    FirmwareTest::TearDown();
  }

  // A working volume with a CONFIG_FILE holding Stream (none when absent),
  // plus the content files named in ContentFiles.
  void UseStream(const std::optional<Bytes> &Stream, const std::vector<EFI_GUID> &ContentFiles = {},
                 uint32_t Blocks = 4) {
    host::fv::FvBuilder B;
    B.Blocks(Blocks, 0x1000);
    for (const EFI_GUID &G : ContentFiles) B.File(G, EFI_FV_FILETYPE_FREEFORM, {host::fv::Section::Raw({0x42})});
    if (Stream) B.File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM, {host::fv::Section::Raw(*Stream)});
    UseVolume(B.Build());
  }

  void UseVolume(const Bytes &Image) {
    PoolFree(P.WorkingVolume);
    P.WorkingVolume = static_cast<UINT8 *>(PoolDuplicate(Image.size(), Image.data()));
    P.WorkingVolumeSize = (UINT32)Image.size();
  }

  Bytes Volume() const { return Bytes(P.WorkingVolume, P.WorkingVolume + P.WorkingVolumeSize); }

  // CONFIG_FILE's data as an independent reader sees it.
  std::optional<Bytes> Stream() const {
    Bytes Data;
    if (!host::ReadFileData(Volume(), gConfigFileGuid, &Data)) return std::nullopt;
    return Data;
  }

  FW_CONFIG_PRIVATE P{};
};

}  // namespace cftest
