// The configuration record stream under every configuration-file operation:
// the driver starts on a home volume whose CONFIG_FILE holds the fuzzed
// stream (and with a fuzzed "UML" variable), and a script drives it through
// the configuration service, the feature objects, the configuration-file
// operations (resets, deletion, capsule header and capsule) and the variable
// patch application, as a tool would.
// Input: a 16-bit length and the stream, a 16-bit length and "UML", then
// the script.
#include "Guids.h"
#include "VariablePatchProtocol.h"
#include "base/CommonHelpers.h"
#include "fuzz/DriverBoard.h"
#include "service/ConfigFile.h"

FUZZ_TARGET(config_file) {
  fwfuzz::Input In(Data, Size);
  const std::vector<uint8_t> Stream = In.Take();
  const std::vector<uint8_t> Uml = In.Take();
  fwfuzz::Firmware Fw;
  Fw.Fw().Variables().Put(u"UML", gGuidListGuid, Uml);
  fwfuzz::Driver D(Fw, fwfuzz::HomeVolume(fwfuzz::SampleManifest(), Stream));
  if (D.Private == nullptr) return 0;

  UINT8 *Copy = nullptr;
  UINT32 Length = 0;
  if (ConfigStreamRead(D.Private, &Copy, &Length) == EFI_SUCCESS) PoolFree(Copy);
  HasDefaultsMarker(D.Private);
  fwfuzz::ExerciseFeatures(Fw.Fw(), &In);

  FW_CONFIG_PROTOCOL *P = D.Protocol;
  for (int Steps = 0; Steps < 64 && !In.Empty(); Steps++) {
    const uint8_t Op = In.Byte();
    switch (Op % 11) {
      case 0: {
        INT32 Free = 0;
        P->GetFreeSpace(P, &Free);
        UINT64 Count = 0;
        P->GetChangeCount(P, &Count);
        break;
      }
      case 1:
        P->ResetFeatureStates(P);
        break;
      case 2: {
        // A feature state record from the script's bytes, for one of the
        // board's features or any GUID.
        std::vector<uint8_t> Bytes = In.Take();
        CONFIG_RECORD Record = {};
        BytesCopy(&Record, Bytes.data(), Bytes.size() < sizeof Record ? Bytes.size() : sizeof Record);
        SetFeatureState(D.Private, &Record);
        break;
      }
      case 3: {
        const std::vector<uint8_t> Value = In.Take();
        const std::vector<uint8_t> Mask = In.Take();
        EFI_GUID Vendor = gGuidListGuid;
        const CHAR16 *Name = (Op & 0x10) ? u"DmiData" : u"Setup";
        const UINT32 Max = (UINT32)In.Byte() * 4;
        P->AddVariablePatch(P, &Vendor, const_cast<CHAR16 *>(Name), Max, (UINT32)Value.size(),
                            const_cast<UINT8 *>(Value.data()), Mask.size() == Value.size() ? const_cast<UINT8 *>(Mask.data()) : nullptr);
        break;
      }
      case 4:
        DeleteConfigFile(D.Private);
        break;
      case 5:
        P->ResetConfiguration(P);
        break;
      case 6:
        fwfuzz::ExerciseFeatures(Fw.Fw(), &In);
        break;
      case 7: {
        for (VOID *I : Fw.Fw().InterfacesOf(gVariablePatchProtocolGuid)) {
          auto *Patches = static_cast<VARIABLE_PATCH_PROTOCOL *>(I);
          Patches->ApplyVariablePatches(Patches);
        }
        break;
      }
      case 8: {
        CHAR16 *Id = nullptr;
        if (P->GetBuildId(P, &Id) == EFI_SUCCESS) PoolFree(Id);
        break;
      }
      case 9: {
        std::vector<uint8_t> Header = In.Take();
        P->SetCapsuleHeader(P, Header.empty() ? nullptr : Header.data(), (UINT32)Header.size());
        break;
      }
      case 10: {
        VOID *Capsule = nullptr;
        UINT32 CapsuleSize = 0;
        if (P->BuildCapsule(P, &Capsule, &CapsuleSize) == EFI_SUCCESS) {
          volatile UINT8 Last = static_cast<UINT8 *>(Capsule)[CapsuleSize - 1];
          (void)Last;
          PoolFree(Capsule);
        }
        break;
      }
    }
  }
  return 0;
}
