// The badge getters and setters over a fuzzed image, on a started driver:
// a board whose badge feature's file (in the home volume and the main
// template, or as customised content in flash) is the fuzzed image, and a
// resolution-checked feature whose picture is fuzzed too; a script calls
// every BADGE_PROTOCOL slot, replaces and restores the image through the
// feature's SetContent and RestoreContent, resets, and rebuilds the main
// region with the badge in it.
// Input: a flag byte, a 16-bit length and the badge image, a 16-bit length
// and the picture, then the script.
#include "BadgeProtocol.h"
#include "FeatureProtocol.h"
#include "Guids.h"
#include "RegionProtocol.h"
#include "base/CommonHelpers.h"
#include "fuzz/DriverBoard.h"

namespace {

namespace board = host::board;

constexpr EFI_GUID kBadge = board::kDefaultBadge;
constexpr EFI_GUID kFixedBadge = board::kDefaultSplash;
constexpr EFI_GUID kPanel = board::kDefaultPanel;

// Flag bits.
constexpr uint8_t kInFlash = 0x01;      // the image is customised content in flash; the template holds a plain BMP
constexpr uint8_t kPanelBadge = 0x02;   // the fixed badge's file is the picture too

board::Board MakeBoard(uint8_t Flags, const board::Bytes &Image, const board::Bytes &Picture) {
  using host::manifest::ManifestBuilder;
  ManifestBuilder M;
  M.Feature(kBadge, u"Badge", u"Boot badge").Kind(host::manifest::kKindBadge).Replaceable().DefaultEnabled();
  M.Feature(kFixedBadge, u"Fixed badge", u"").Kind(host::manifest::kKindBadge);
  M.Feature(kPanel, u"Panel", u"Front panel picture").Kind(host::manifest::kKindResolutionChecked);
  board::BoardBuilder B;
  B.Manifest(M);
  const board::Bytes Plain = board::SmallBmp();
  B.FeatureFile(kBadge, (Flags & kInFlash) ? Plain : Image, board::kMain);
  B.FeatureFile(kFixedBadge, (Flags & kPanelBadge) ? Picture : Plain, board::kMain);
  B.FeatureFile(kPanel, Picture, board::kMain);
  if (Flags & kInFlash) B.Customize(board::kMain, kBadge, Image);
  return B.Build();
}

}  // namespace

FUZZ_TARGET(badge_protocol) {
  fwfuzz::Input In(Data, Size);
  const uint8_t Flags = In.Byte();
  const board::Bytes Image = In.Take();
  const board::Bytes Picture = In.Take();
  const board::Board Board = MakeBoard(Flags, Image, Picture);
  const std::vector<uint8_t> Platform = fwfuzz::BoardInput(Board, 0, {});
  fwfuzz::Input Start(Platform.data(), Platform.size());

  fwfuzz::Firmware Fw;
  fwfuzz::BoardOnFlash On(Fw, Start);
  if (!On.Started || On.Started->Private == nullptr) return 0;
  host::HostFirmware &H = Fw.Fw();
  FW_CONFIG_PROTOCOL *P = On.Started->Protocol;
  const std::vector<VOID *> Badges = H.InterfacesOf(gBadgeProtocolGuid);

  for (int Steps = 0; Steps < 32 && !In.Empty(); Steps++) {
    const uint8_t Op = In.Byte();
    BADGE_PROTOCOL *Badge = Badges.empty() ? nullptr : static_cast<BADGE_PROTOCOL *>(Badges[(Op >> 4) % Badges.size()]);
    UINT32 A = 0, B = 0;
    BOOLEAN Flag = FALSE;
    switch (Op % 14) {
      case 0: if (Badge) Badge->GetColor(Badge, &A); break;
      case 1: if (Badge) Badge->SetColor(Badge, In.Word()); break;
      case 2: if (Badge) Badge->GetValue(Badge, &A); break;
      case 3: if (Badge) Badge->SetValue(Badge, In.Word()); break;
      case 4: if (Badge) Badge->GetFlag(Badge, &Flag); break;
      case 5: if (Badge) Badge->SetFlag(Badge, (In.Byte() & 1) != 0); break;
      case 6: if (Badge) Badge->GetDimensions(Badge, &A, &B); break;
      case 7:
        if (Badge) Badge->GetMaxWidth(Badge, &A);
        if (Badge) Badge->GetMaxHeight(Badge, &B);
        break;
      case 8:
      case 9: {
        // A new image through the feature's SetContent, or the old one back.
        const std::vector<VOID *> Features = H.InterfacesOf(gFeatureProtocolGuid);
        if (Features.empty()) break;
        auto *F = static_cast<FEATURE_PROTOCOL *>(Features[In.Byte() % Features.size()]);
        if (Op % 14 == 9) {
          F->RestoreContent(F);
          break;
        }
        std::vector<uint8_t> New = In.Take();
        F->SetContent(F, New.empty() ? nullptr : New.data(), New.size());
        break;
      }
      case 10:
        fwfuzz::ExerciseFeatures(H, &In);
        break;
      case 11:
        P->ResetConfiguration(P);
        break;
      case 12: {
        for (VOID *I : H.InterfacesOf(gRegionProtocolGuid)) {
          auto *R = static_cast<REGION_PROTOCOL *>(I);
          UINT64 Base = 0;
          UINT32 Length = 0;
          if (R->GetRange(R, &Base, &Length) != EFI_SUCCESS || Base != board::Region(board::kMain).Base) continue;
          VOID *Built = nullptr;
          UINT32 BuiltSize = 0;
          INT32 Free = 0;
          if (R->BuildImage(R, &Built, &BuiltSize, &Free) == EFI_SUCCESS) PoolFree(Built);
        }
        break;
      }
      case 13: {
        INT32 Free = 0;
        P->GetFreeSpace(P, &Free);
        break;
      }
    }
  }
  return 0;
}
