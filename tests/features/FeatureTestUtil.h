// Feature tests start the whole driver on a home volume that carries a
// manifest made with the manifest builder, then reach the features through
// the handle database as a configuration tool would.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Guids.h"
#include "service/ConfigService.h"
#include "features/ContentAdoption.h"
#include "base/Globals.h"
#include "features/FeatureProtocol.h"
#include "fvimage/FvImage.h"
#include "boardlib/FvBuilder.h"
#include "host/FvReader.h"
#include "boardlib/ManifestBuilder.h"
#include "boardlib/RecordBuilder.h"
#include "tests/support/DriverHarness.h"

namespace feattest {

using host::fv::Bytes;
using host::fv::FvBuilder;
using host::fv::NumberedGuid;
using host::fv::Section;
using host::manifest::ManifestBuilder;

// A state answer: the status and, on success, the boolean.
struct Answer {
  EFI_STATUS Status;
  bool Value;
  bool operator==(const Answer &O) const { return Status == O.Status && (EFI_ERROR(Status) || Value == O.Value); }
};
inline std::ostream &operator<<(std::ostream &Out, const Answer &A) {
  return Out << "{status 0x" << std::hex << A.Status << std::dec << ", " << (A.Value ? "TRUE" : "FALSE") << "}";
}
constexpr Answer kTrue{EFI_SUCCESS, true};
constexpr Answer kFalse{EFI_SUCCESS, false};
constexpr Answer kCorrupt{EFI_VOLUME_CORRUPTED, false};

class FeatureDriverTest : public fwtest::DriverTest {
 protected:
  // Starts the driver on a home volume holding Manifest and, first, the
  // files of Files (content files of features, a CONFIG_FILE, ...).
  void StartWith(const ManifestBuilder &Manifest, FvBuilder Files = FvBuilder()) {
    Files.Blocks(8, 0x1000);
    Start(host::manifest::HomeVolumeWith(Manifest.Build(), Files));
    ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  }

  FW_CONFIG_PRIVATE *Private() { return Driver.Private; }

  // The FEATURE_PROTOCOL whose GetGuid gives Guid.
  FEATURE_PROTOCOL *Protocol(const EFI_GUID &Guid) {
    for (VOID *Interface : Fw.InterfacesOf(gFeatureProtocolGuid)) {
      auto *F = static_cast<FEATURE_PROTOCOL *>(Interface);
      EFI_GUID G;
      F->GetGuid(F, &G);
      if (GuidEqual(&G, &Guid)) return F;
    }
    ADD_FAILURE() << "no feature " << host::fv::GuidText(Guid);
    return nullptr;
  }
  FEATURE_PRIVATE *Object(const EFI_GUID &Guid) { return FEATURE_PRIVATE_FROM_PROTOCOL(Protocol(Guid)); }

  Answer Ask(FEATURE_GET_BOOLEAN Slot, const EFI_GUID &Guid) {
    BOOLEAN Value = 7;
    EFI_STATUS Status = Slot(Protocol(Guid), &Value);
    if (!EFI_ERROR(Status)) { EXPECT_TRUE(Value == 0 || Value == 1) << "booleans are written as 0 or 1"; }
    return {Status, Value == 1};
  }
  Answer Enabled(const EFI_GUID &G) { return Ask(Protocol(G)->GetEnabled, G); }
  Answer Locked(const EFI_GUID &G) { return Ask(Protocol(G)->GetLocked, G); }
  Answer Customized(const EFI_GUID &G) { return Ask(Protocol(G)->GetCustomized, G); }
  EFI_STATUS SetEnabled(const EFI_GUID &G, bool Enable) { return Protocol(G)->SetEnabled(Protocol(G), Enable); }

  // Replaces CONFIG_FILE in the working volume (absent: deleted).
  void SetStream(const std::optional<Bytes> &Stream) {
    if (!Stream) {
      (void)FvDeleteFile(Private()->WorkingVolume, &gConfigFileGuid);
      return;
    }
    ASSERT_EQ(Private()->WriteFileData(Private(), &gConfigFileGuid, Stream->data(), (UINT32)Stream->size()),
              EFI_SUCCESS);
  }
  std::optional<Bytes> Stream() { return FileData(gConfigFileGuid); }

  Bytes WorkingVolume() {
    return Bytes(Private()->WorkingVolume, Private()->WorkingVolume + Private()->WorkingVolumeSize);
  }
  std::optional<Bytes> FileData(const EFI_GUID &Name) {
    Bytes Data;
    if (!host::ReadFileData(WorkingVolume(), Name, &Data)) return std::nullopt;
    return Data;
  }

  // Gives the service an installed volume (released with the driver).
  void SetInstalledVolume(const std::optional<Bytes> &Image) {
    PoolFree(Private()->InstalledVolume);
    Private()->InstalledVolume =
        Image ? static_cast<UINT8 *>(PoolDuplicate(Image->size(), Image->data())) : nullptr;
  }

  void SetUml(const std::optional<Bytes> &Data) {
    if (Data)
      Fw.Variables().Put(u"UML", gGuidListGuid, *Data);
    else
      Fw.Variables().Erase(u"UML", gGuidListGuid);
  }
};

// The GUIDs as the stored byte array of "UML" and of GUID list files.
inline Bytes GuidArray(const std::vector<EFI_GUID> &Guids) {
  Bytes Out;
  for (const EFI_GUID &G : Guids) {
    Bytes B = host::records::GuidBytes(G);
    Out.insert(Out.end(), B.begin(), B.end());
  }
  return Out;
}

}  // namespace feattest
