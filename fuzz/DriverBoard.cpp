#include "fuzz/DriverBoard.h"

#include "Guids.h"
#include "FeatureProtocol.h"
#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "fvimage/FvImage.h"
#include "boardlib/FvBuilder.h"
#include "boardlib/ManifestBuilder.h"
#include "host/codecs/CompressionProtocols.h"

namespace fwfuzz {

using host::fv::FvBuilder;
using host::fv::NumberedGuid;
using host::fv::Section;

std::vector<uint8_t> SampleManifest() {
  using host::manifest::ManifestBuilder;
  return ManifestBuilder()
      .Feature(NumberedGuid(0x7001), u"Logo", u"Boot logo")
      .Kind(host::manifest::kKindBadge)
      .Replaceable()
      .Feature(NumberedGuid(0x7002), u"French", u"fraFrench")
      .Kind(host::manifest::kKindLanguage)
      .DefaultEnabled()
      .Feature(NumberedGuid(0x7003), u"Network", u"")
      .Requires({NumberedGuid(0x7002)})
      .Feature(NumberedGuid(0x7004), u"Fixed", u"")
      .Fixed()
      .Build();
}

std::vector<uint8_t> HomeVolume(const std::vector<uint8_t> &Manifest, const std::vector<uint8_t> &Stream) {
  FvBuilder Files;
  Files.Blocks(64, 0x1000);
  if (!Stream.empty()) Files.File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Stream)});
  return host::manifest::HomeVolumeWith(Manifest, Files);
}

void ExerciseFeatures(host::HostFirmware &Fw, Input *Script) {
  for (VOID *Interface : Fw.InterfacesOf(gFeatureProtocolGuid)) {
    auto *F = static_cast<FEATURE_PROTOCOL *>(Interface);
    BOOLEAN Value = FALSE;
    F->GetLocked(F, &Value);
    F->GetDefaultEnabled(F, &Value);
    F->GetEnabled(F, &Value);
    F->GetReplaceable(F, &Value);
    F->GetCustomized(F, &Value);
    // A text belongs to the caller only after success; the pointer is cleared between the two
    // calls so the freed name is never passed on.
    CHAR16 *Text = nullptr;
    if (F->GetName(F, &Text) == EFI_SUCCESS) PoolFree(Text);
    Text = nullptr;
    if (F->GetDescription(F, &Text) == EFI_SUCCESS) PoolFree(Text);
    // Uses one script byte per feature, low bit only: 0x03 enables, 0x02 disables. Once the script
    // runs out, the remaining features still get their getters called.
    if (Script != nullptr && !Script->Empty()) F->SetEnabled(F, (Script->Byte() & 1) != 0);
  }
}

std::vector<uint8_t> BoardInput(const host::board::Board &Board, uint8_t Flags, const std::vector<uint8_t> &Script) {
  std::vector<uint8_t> Out{Flags};
  auto Append = [&Out](const std::vector<uint8_t> &Piece) {
    const std::vector<uint8_t> P = Le32Prefixed(Piece);
    Out.insert(Out.end(), P.begin(), P.end());
  };
  Append(Board.HomeVolume);
  for (size_t Row = 0; Row < host::board::kRegionCount; Row++) Append(Board.FlashVolumes[Row]);
  Out.insert(Out.end(), Script.begin(), Script.end());
  return Out;
}

namespace {

// The dispatcher started the driver from its home volume, so the platform
// vouches for that volume's header and block map and maps all of it: a
// piece whose header is not a volume's is no platform (FALSE), and one
// shorter than its block map says is completed with erased bytes.
bool PlatformHomeVolume(std::vector<uint8_t> *Home) {
  // The size checks come before the reads they protect, because FvImageLength is given a pointer
  // but no size.
  if (Home->size() < FV_OFFSET_BLOCK_MAP + FV_BLOCK_MAP_ENTRY_SIZE) return false;
  if (ReadLe16(Home->data() + FV_OFFSET_HEADER_LENGTH) > Home->size()) return false;
  UINT32 Length = 0;
  // The 16 MiB limit keeps a forged block map from forcing a huge resize below.
  if (FvImageLength(Home->data(), &Length) != EFI_SUCCESS || Length > (16u << 20)) return false;
  if (Length > Home->size()) Home->resize(Length, 0xFF);
  return true;
}

}  // namespace

BoardOnFlash::BoardOnFlash(Firmware &Fw, Input &In) {
  Flags = In.Byte();
  std::vector<uint8_t> Home = In.TakeLarge();
  std::vector<uint8_t> Content[host::board::kRegionCount];
  for (std::vector<uint8_t> &Piece : Content) Piece = In.TakeLarge();

  host::FlashState State;
  State.Swapped = (Flags & kBoardSwapped) != 0;
  for (size_t Row : {host::board::kRecovery, host::board::kMain, host::board::kMemoryInit,
                     host::board::kBackupRecovery}) {
    const host::board::RegionInfo &R = host::board::Region(Row);
    std::vector<uint8_t> &Piece = Content[Row];
    if (Piece.size() > R.Size) Piece.resize(R.Size);
    // Erasing the whole region first leaves 0xFF after a short piece: 0x1000 bytes in a
    // 0x4000-byte region leave 0x3000 erased.
    State.Fill(R.Base, R.Size, 0xFF);
    State.Put(R.Base, Piece);
  }
  host::FlashOptions Options;
  if (Flags & kBoardReadersLate) Options.Readers.clear();
  if ((Flags & kBoardNoCompression) == 0) host::codecs::InstallCompressionProtocols(Fw.Fw());
  Flash = std::make_unique<host::HostFlash>(Fw.Fw(), std::move(State), Options);
  // Comes last, so the codecs and the flash model are in place when the driver starts.
  if (PlatformHomeVolume(&Home)) Started = std::make_unique<Driver>(Fw, Home);
}

BoardOnFlash::~BoardOnFlash() {
  // The explicit resets keep this order even if the members are rearranged.
  Started.reset();
  Flash.reset();
}

}  // namespace fwfuzz
