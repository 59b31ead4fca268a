#include "tools/fwcfg/Session.h"

#include <algorithm>
#include <cstdio>

#include "Guids.h"
#include "host/codecs/CompressionProtocols.h"
#include "LittleEndian.h"
#include "startup/DriverStartup.h"
#include "startup/EntryPoint.h"
#include "regions/RegionFlash.h"
#include "regions/RegionRoles.h"
#include "tools/fwcfg/CodecCache.h"
#include "tools/fwcfg/Board.h"
#include "tools/fwcfg/ImageInspect.h"
#include "tools/fwcfg/Output.h"
#include "tools/fwcfg/Status.h"

namespace fwcfg {

namespace {

// Length of the zero header that WorkingVolume hands to the driver and skips again in the finished
// capsule. Both uses must agree, or the volume would start at the wrong byte.
constexpr UINT32 kScratchHeaderSize = 80;

std::string Lower(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return (char)std::tolower(C); });
  return S;
}

}  // namespace

Session::Session(const Bytes &Home, const Bytes &VarsFile, std::optional<host::FlashState> Flash)
    : OriginalLength_(Home.size()) {
  // The header only: a copy of the whole volume would cost megabytes.
  const size_t HeaderLength = Home.size() >= 50 ? ReadLe16(Home.data() + 48) : 0;
  if (HeaderLength <= Home.size()) OriginalHeader_.assign(Home.begin(), Home.begin() + (std::ptrdiff_t)HeaderLength);
  Fw_ = std::make_unique<host::HostFirmware>();
  if (!VarsFile.empty()) {
    if (!Fw_->Variables().LoadFromBytes(VarsFile)) Fail(kExitInput, "the variable store is malformed");
  }
  InstallCachedCompressionProtocols(*Fw_);
  if (Flash) Flash_ = std::make_unique<host::HostFlash>(*Fw_, std::move(*Flash));
  Home_ = std::make_unique<host::HostHomeVolume>(*Fw_, Home);
  const EFI_STATUS Status = DriverEntry(Home_->ImageHandle(), Fw_->SystemTable());
  if (EFI_ERROR(Status)) {
    const int Code = Status == EFI_VOLUME_CORRUPTED || Status == EFI_INVALID_PARAMETER || Status == EFI_NOT_FOUND
                         ? kExitInput
                         : kExitDriver;
    DriverFailure(Code, "the driver did not start on the home volume", Status,
                  Status == EFI_NOT_FOUND           ? "the home volume lacks a file the driver needs (the feature manifest?)"
                  : Status == EFI_INVALID_PARAMETER ? "the feature manifest is malformed"
                                                    : "");
  }
  std::vector<VOID *> Found = Fw_->InterfacesOf(gFwConfigProtocolGuid);
  if (Found.empty()) Fail(kExitDriver, "the driver published no configuration service");
  Config_ = static_cast<FW_CONFIG_PROTOCOL *>(Found.back());
  Found = Fw_->InterfacesOf(gVariablePatchProtocolGuid);
  if (!Found.empty()) Patch_ = static_cast<VARIABLE_PATCH_PROTOCOL *>(Found.back());

  for (EFI_HANDLE Handle : Fw_->HandlesWith(gFeatureProtocolGuid)) {
    SessionFeature F;
    VOID *Interface = nullptr;
    if (EFI_ERROR(Fw_->HandleProtocol(Handle, &gFeatureProtocolGuid, &Interface))) continue;
    F.Protocol = static_cast<FEATURE_PROTOCOL *>(Interface);
    if (!EFI_ERROR(Fw_->HandleProtocol(Handle, &gBadgeProtocolGuid, &Interface)))
      F.Badge = static_cast<BADGE_PROTOCOL *>(Interface);
    F.Protocol->GetGuid(F.Protocol, &F.Guid);
    F.Protocol->GetKind(F.Protocol, &F.Kind);
    CHAR16 *Text = nullptr;
    if (!EFI_ERROR(F.Protocol->GetName(F.Protocol, &Text))) {
      F.Name = Narrow(Text);
      FreePool(Text);
    }
    if (!EFI_ERROR(F.Protocol->GetDescription(F.Protocol, &Text))) {
      F.Description = Narrow(Text);
      FreePool(Text);
    }
    Features_.push_back(F);
  }

  for (EFI_HANDLE Handle : Fw_->HandlesWith(gRegionProtocolGuid)) {
    SessionRegion R;
    VOID *Interface = nullptr;
    if (EFI_ERROR(Fw_->HandleProtocol(Handle, &gRegionProtocolGuid, &Interface))) continue;
    R.Protocol = static_cast<REGION_PROTOCOL *>(Interface);
    if (!EFI_ERROR(Fw_->HandleProtocol(Handle, &gRegionFlashProtocolGuid, &Interface)))
      R.Flash = static_cast<REGION_FLASH_PROTOCOL *>(Interface);
    CHAR16 *Text = nullptr;
    const EFI_STATUS Status = R.Protocol->GetName(R.Protocol, &Text);
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot read a region's name", Status);
    R.Name = Narrow(Text);
    FreePool(Text);
    R.Protocol->GetRange(R.Protocol, &R.Base, &R.Size);
    R.Row = RegionRowOf(R.Base, R.Size);
    if (R.Row >= 0) R.Guid = gRegionTable[R.Row].Guid;
    R.Roles = RegionRolesOf(R.Base, R.Size);
    Regions_.push_back(R);
  }
}

Session::~Session() {
  // The driver's own tear-down withdraws its protocols and takes its
  // objects out of the chains it keeps in its globals, so that a later
  // session in this process starts on clean ones. The host pool takes back
  // everything else when the environment goes; the flash model goes before
  // the environment it was installed in.
  if (Config_ != nullptr) ConfigServiceStop(FW_CONFIG_PRIVATE_FROM_PROTOCOL(Config_));
  Home_.reset();
  Flash_.reset();
  Fw_.reset();
}

void Session::FreePool(VOID *Buffer) { Fw_->BootServices()->FreePool(Buffer); }

std::vector<const SessionRegion *> Session::Inside(const SessionRegion &Outer) const {
  std::vector<const SessionRegion *> Out;
  if (Outer.Row < 0) return Out;
  for (const SessionRegion &R : Regions_)
    if (R.Row >= 0 && RegionRowInside((UINT32)R.Row, (UINT32)Outer.Row)) Out.push_back(&R);
  return Out;
}

const SessionRegion *Session::Around(const SessionRegion &Inner) const {
  if (Inner.Row < 0) return nullptr;
  for (const SessionRegion &R : Regions_)
    if (R.Row >= 0 && RegionRowInside((UINT32)Inner.Row, (UINT32)R.Row)) return &R;
  return nullptr;
}

// Text that parses as a GUID is compared with GUIDs only, anything else with names. The first
// match wins, and the reference points into Features_, so it must not be used after the session
// ends.
const SessionFeature &Session::Find(const std::string &NameOrGuid) const {
  EFI_GUID Guid;
  const bool IsGuid = ParseGuidText(NameOrGuid, &Guid);
  for (const SessionFeature &F : Features_)
    if (IsGuid ? SameGuid(F.Guid, Guid) : Lower(F.Name) == Lower(NameOrGuid)) return F;
  std::string Known;
  for (const SessionFeature &F : Features_) Known += (Known.empty() ? "" : ", ") + F.Name;
  Fail(kExitUsage, "unknown feature \"" + NameOrGuid + "\" (features: " + (Known.empty() ? "none" : Known) + ")");
}

namespace {
std::string RegionKey(std::string S) {
  for (char &C : S) C = C == '-' || C == '_' ? ' ' : (char)std::tolower((unsigned char)C);
  return S;
}
}  // namespace

const SessionRegion &Session::FindRegion(const std::string &NameOrGuid) const {
  EFI_GUID Guid;
  const bool IsGuid = ParseGuidText(NameOrGuid, &Guid);
  for (const SessionRegion &R : Regions_)
    if (IsGuid ? R.Row >= 0 && SameGuid(R.Guid, Guid) : RegionKey(R.Name) == RegionKey(NameOrGuid)) return R;
  std::string Known;
  for (const SessionRegion &R : Regions_) Known += (Known.empty() ? "\"" : ", \"") + R.Name + "\"";
  Fail(kExitUsage, "unknown region \"" + NameOrGuid + "\" (regions: " + (Known.empty() ? "none" : Known) + ")");
}

RegionBuild Session::WithThoroughFallback(const SessionRegion &Region, RegionBuild (Session::*Once)(const SessionRegion &)) {
  RegionBuild B = (this->*Once)(Region);
  const bool Overflows = B.Status == EFI_VOLUME_FULL || B.BlockedBy != nullptr;
  if (Overflows && host::codecs::CurrentPacking() == fwcodec::EfiPacking::Fast) {
    // A region that does not fit with the fast packing may with the
    // thorough one; the rest of the run packs thoroughly, so that every
    // later build of it (the driver's among them) gives the same image.
    host::codecs::SetPacking(fwcodec::EfiPacking::Thorough);
    RegionBuild Thorough = (this->*Once)(Region);
    const bool Fits = Thorough.Status == EFI_SUCCESS;
    Note(Region.Name + " does not fit with the fast packing; " +
         (Fits ? "packed thoroughly, it fits" : "packed thoroughly, it does not fit either"));
    return Thorough;
  }
  return B;
}

RegionBuild Session::Build(const SessionRegion &Region) { return WithThoroughFallback(Region, &Session::BuildOnce); }

RegionBuild Session::Prepare(const SessionRegion &Region) { return WithThoroughFallback(Region, &Session::PrepareOnce); }

RegionBuild Session::Unbuilt(const SessionRegion &Region, EFI_STATUS Status, INT32 Free) {
  RegionBuild B;
  B.Status = Status;
  if (B.Status == EFI_VOLUME_FULL) {
    B.Free = Free;
    B.Used = (int64_t)Region.Size - Free;
    return B;
  }
  if (B.Status == EFI_BAD_BUFFER_SIZE) {
    // The image of a region lying inside it does not fit its window: that
    // region's own build says by how much.
    for (const SessionRegion *Inner : Inside(Region)) {
      const RegionBuild IB = BuildOnce(*Inner);
      if (IB.Status == EFI_VOLUME_FULL) {
        B.BlockedBy = Inner;
        B.Free = IB.Free;
        return B;
      }
    }
  }
  DriverFailure(kExitDriver, "cannot build the image of " + Region.Name, B.Status);
}

RegionBuild Session::BuildOnce(const SessionRegion &Region) {
  VOID *Image = nullptr;
  UINT32 Size = 0;
  INT32 Free = 0;
  const EFI_STATUS Status = Region.Protocol->BuildImage(Region.Protocol, &Image, &Size, &Free);
  if (EFI_ERROR(Status)) return Unbuilt(Region, Status, Free);
  RegionBuild B;
  B.Image.assign(static_cast<uint8_t *>(Image), static_cast<uint8_t *>(Image) + Size);
  FreePool(Image);
  B.Used = Size;
  B.Free = Free;
  return B;
}

RegionBuild Session::PrepareOnce(const SessionRegion &Region) {
  if (Region.Flash == nullptr) Fail(kExitDriver, "the driver published no flash access for " + Region.Name);
  INT32 Free = 0;
  const EFI_STATUS Status = Region.Flash->PrepareImage(Region.Flash, &Free);
  if (EFI_ERROR(Status)) return Unbuilt(Region, Status, Free);
  // The image the driver keeps for the write, asked of the driver's own
  // flash access objects.
  const VOID *Kept = nullptr;
  UINT32 KeptSize = 0;
  const EFI_STATUS Found = RegionFlashKeptImage(Region.Flash, &Kept, &KeptSize);
  if (EFI_ERROR(Found)) DriverFailure(kExitDriver, "the driver kept no prepared image of " + Region.Name, Found);
  RegionBuild B;
  const uint8_t *Image = static_cast<const uint8_t *>(Kept);
  B.Image.assign(Image, Image + KeptSize);
  B.Used = KeptSize;
  B.Free = Free;
  return B;
}

Bytes Session::WorkingVolume() {
  Bytes Header(kScratchHeaderSize, 0);
  EFI_STATUS Status = Config_->SetCapsuleHeader(Config_, Header.data(), (UINT32)Header.size());
  if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot take the working volume (SetCapsuleHeader)", Status);
  VOID *Capsule = nullptr;
  UINT32 Size = 0;
  Status = Config_->BuildCapsule(Config_, &Capsule, &Size);
  if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot take the working volume (BuildCapsule)", Status);
  const uint8_t *Body = static_cast<const uint8_t *>(Capsule) + kScratchHeaderSize;
  Bytes Volume(Body, Body + (Size - kScratchHeaderSize));
  FreePool(Capsule);

  // The capsule form has one run of 128-byte blocks and ends behind the last
  // file. While the files still fit the home volume's length, the volume
  // gets the original header (block map, checksum) back and erase bytes up
  // to that length, so the home volume keeps its geometry.
  const size_t HeaderLength = OriginalHeader_.size();
  if (HeaderLength >= 50 && Volume.size() >= HeaderLength && Volume.size() <= OriginalLength_ &&
      ReadLe16(Volume.data() + 48) == HeaderLength) {
    const uint8_t Erase = (ReadLe32(OriginalHeader_.data() + 44) & 0x800) ? 0xFF : 0x00;
    Bytes Laid(OriginalHeader_);
    Laid.insert(Laid.end(), Volume.begin() + (std::ptrdiff_t)HeaderLength, Volume.end());
    Laid.resize(OriginalLength_, Erase);
    return Laid;
  }
  return Volume;
}

Bytes Session::VariablesFile() { return Fw_->Variables().SaveToBytes(); }

bool SameFiles(const Bytes &A, const Bytes &B) {
  // Equal bytes decide it without a walk (and without unpacking anything).
  if (A == B) return true;
  // Only the volumes' own files are compared, so none needs opening.
  const ImageInfo IA = InspectVolumeFiles(A), IB = InspectVolumeFiles(B);
  if (IA.Volumes.empty() || IB.Volumes.empty()) return false;
  const auto &FA = IA.Volumes[0].Files, &FB = IB.Volumes[0].Files;
  if (FA.size() != FB.size()) return false;
  for (size_t I = 0; I < FA.size(); I++)
    if (FA[I].Data != FB[I].Data) return false;
  return true;
}

}  // namespace fwcfg
