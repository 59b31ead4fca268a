// The region start-up over a fuzzed board: the templates in the home volume
// (template lookup and merge into the default volume) and the regions'
// content in the flash model (content load, adoption of customised content,
// the installed volume), with the flash readers present at start-up or
// arriving later; then a script drives the regions as a flash update tool
// would: BuildImage of any region (template, feature states, customised and
// installed content, string-pack filter), PrepareImage and WriteImage,
// feature changes and resets between builds.
// Input: see BoardOnFlash (fuzz/DriverBoard.h), then the script.
#include "FeatureProtocol.h"
#include "Guids.h"
#include "RegionProtocol.h"
#include "base/CommonHelpers.h"
#include "fuzz/DriverBoard.h"

namespace {

template <typename T>
T *Nth(host::HostFirmware &Fw, const EFI_GUID &Guid, uint8_t Index) {
  const std::vector<VOID *> Found = Fw.InterfacesOf(Guid);
  return Found.empty() ? nullptr : static_cast<T *>(Found[Index % Found.size()]);
}

// Reads every byte of a result, so that AddressSanitizer sees a buffer
// shorter than the size reported with it.
void Touch(const VOID *Buffer, UINT32 Size) {
  const volatile UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  for (UINT32 I = 0; I < Size; I += 512) (void)Bytes[I];
  if (Size > 0) (void)Bytes[Size - 1];
}

}  // namespace

FUZZ_TARGET(region_board) {
  fwfuzz::Input In(Data, Size);
  fwfuzz::Firmware Fw;
  fwfuzz::BoardOnFlash Board(Fw, In);
  if (!Board.Started || Board.Started->Private == nullptr) return 0;
  host::HostFirmware &H = Fw.Fw();
  FW_CONFIG_PROTOCOL *P = Board.Started->Protocol;

  for (int Steps = 0; Steps < 12 && !In.Empty(); Steps++) {
    const uint8_t Op = In.Byte();
    switch (Op % 8) {
      case 0: {
        REGION_PROTOCOL *R = Nth<REGION_PROTOCOL>(H, gRegionProtocolGuid, In.Byte());
        if (R == nullptr) break;
        VOID *Image = nullptr;
        UINT32 ImageSize = 0;
        INT32 Free = 0;
        if (R->BuildImage(R, &Image, &ImageSize, &Free) == EFI_SUCCESS) {
          Touch(Image, ImageSize);
          PoolFree(Image);
        }
        break;
      }
      case 1:
        fwfuzz::ExerciseFeatures(H, &In);
        break;
      case 2: {
        auto *F = Nth<REGION_FLASH_PROTOCOL>(H, gRegionFlashProtocolGuid, In.Byte());
        if (F == nullptr) break;
        INT32 Free = 0;
        if (F->PrepareImage(F, &Free) == EFI_SUCCESS && (Op & 0x80) != 0) F->WriteImage(F);
        break;
      }
      case 3:
        if (Board.Flash->ReaderCount() == 0) Board.Flash->AddReader();
        break;
      case 4: {
        for (VOID *I : H.InterfacesOf(gRegionProtocolGuid)) {
          auto *R = static_cast<REGION_PROTOCOL *>(I);
          CHAR16 *Name = nullptr;
          if (R->GetName(R, &Name) == EFI_SUCCESS) PoolFree(Name);
          UINT64 Base = 0;
          UINT32 Length = 0;
          R->GetRange(R, &Base, &Length);
        }
        for (VOID *I : H.InterfacesOf(gRegionFlashProtocolGuid)) {
          auto *F = static_cast<REGION_FLASH_PROTOCOL *>(I);
          UINT64 Base = 0;
          UINT32 Length = 0;
          F->GetBackupRange(F, &Base, &Length);
        }
        break;
      }
      case 5:
        P->ResetConfiguration(P);
        break;
      case 6:
        P->ResetFeatureStates(P);
        break;
      case 7: {
        INT32 Free = 0;
        P->GetFreeSpace(P, &Free);
        break;
      }
    }
  }
  return 0;
}
