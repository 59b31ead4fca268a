#include "tests/allocwalk/WalkFixture.h"

#include <cstring>

#include "Guids.h"
#include "base/CommonHelpers.h"
#include "base/Globals.h"
#include "fvimage/FvImage.h"
#include "host/FvReader.h"
#include "boardlib/ManifestBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "regions/RegionFlash.h"
#include "regions/RegionTable.h"
#include "service/ConfigService.h"
#include "tests/badge/BadgeTestUtil.h"

namespace allocwalk {

using namespace host::board;

namespace {

// Serves as map key for variables and volume files. The explicit length keeps zero bytes inside
// the GUID from ending the string early.
std::string GuidBytesOf(const EFI_GUID &Guid) {
  return std::string(reinterpret_cast<const char *>(&Guid), sizeof Guid);
}

EFI_GUID GuidOf(const std::string &Bytes) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes.data(), sizeof Guid);
  return Guid;
}

// The default board's entries are copied in first and the second badge is added behind them. Its
// two SmallBmp images differ in each argument, so a test can tell them apart.
Board BuildWalkBoard() {
  const Board Base = DefaultBoard();
  host::manifest::ManifestBuilder Manifest;
  for (const host::manifest::Entry &E : Base.Features) Manifest.Add(E);
  Manifest.Feature(kSecondBadge, u"Second badge", u"Badge of the second screen")
      .Kind(host::manifest::kKindBadge)
      .Replaceable();
  return DefaultBoardBuilder()
      .Manifest(Manifest)
      .FeatureFile(kSecondBadge, SmallBmp(0x0003, 0x0004, 0x21), kMain)
      .Customize(kMain, kSecondBadge, SmallBmp(0x0005, 0x0006, 0x55))
      .Build();
}

}  // namespace

std::string Describe(const VariableKey &Key) {
  std::string Name;
  for (char16_t C : std::get<1>(Key)) Name.push_back(C < 0x80 ? (char)C : '?');
  return (std::get<0>(Key) == 0 ? "runtime variable " : "HOB variable ") + Name + " " +
         host::fv::GuidText(GuidOf(std::get<2>(Key)));
}

const Board &WalkBoard() {
  static const Board B = BuildWalkBoard();
  return B;
}

const std::vector<const EFI_GUID *> &DriverProtocolGuids() {
  static const std::vector<const EFI_GUID *> Guids = {
      &gFwConfigProtocolGuid, &gFeatureProtocolGuid, &gBadgeProtocolGuid,      &gBadgeProtocol2Guid,
      &gVariablePatchProtocolGuid, &gRegionProtocolGuid, &gRegionFlashProtocolGuid};
  return Guids;
}

// The order matters: the base class provides Fw, the codecs and the flash model are installed on
// it, and only then are variables and flash recorded, before a driver could change them.
void WalkTest::SetUp() {
  fwtest::DriverTest::SetUp();
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  Flash = std::make_unique<host::HostFlash>(Fw, WalkBoard().Flash);
  InitialVariables = ReadVariables();
  InitialFlash = Flash->State();
}

void WalkTest::TearDown() {
  ReleaseHandedOut();
  ReleaseDriver(Fw, Driver);
  Driver = {};
  SpareHome.reset();
  fwtest::DriverTest::TearDown();
}

void WalkTest::ReleaseHandedOut() {
  for (void *Buffer : HandedOut) gBS->FreePool(Buffer);
  HandedOut.clear();
}

// Take the snapshot before calling this if the lists matter: afterwards Take finds no BuiltList
// and records an empty optional for the region. Clearing the pointer keeps later readers from
// following it into freed memory.
void WalkTest::ReleaseBuildState() {
  for (REGION_PRIVATE *R = RegionFirst(); R != nullptr; R = R->NextRegion) {
    if (R->BuiltList != nullptr) R->BuiltList->Free(R->BuiltList);
    R->BuiltList = nullptr;
  }
  for (REGION_FLASH_PRIVATE *F = RegionFlashFirst(); F != nullptr; F = F->NextFlash) ReleaseImage(F);
}

VariableMap WalkTest::ReadVariables() { return ReadAllVariables(Fw); }

VariableMap ReadAllVariables(host::HostFirmware &Fw) {
  VariableMap Map;
  host::HostVariables *Stores[] = {&Fw.Variables(), &Fw.HobVariables()};
  for (int Store = 0; Store < 2; Store++) {
    std::vector<CHAR16> Name(256, 0);
    EFI_GUID Guid{};
    for (;;) {
      UINTN Size = Name.size() * sizeof(CHAR16);
      EFI_STATUS Status = Stores[Store]->GetNextName(&Size, Name.data(), &Guid);
      if (Status == EFI_BUFFER_TOO_SMALL) {
        Name.resize(Size / sizeof(CHAR16) + 1, 0);
        continue;
      }
      if (Status != EFI_SUCCESS) break;
      std::u16string Text(reinterpret_cast<const char16_t *>(Name.data()));
      const host::Variable *V = Stores[Store]->Find(Text, Guid);
      if (V != nullptr) Map[{Store, Text, GuidBytesOf(Guid)}] = {V->Attributes, V->Data};
    }
  }
  return Map;
}

void WalkTest::RestorePlatform() {
  // Variables: every one that exists now goes, the initial ones come back.
  host::HostVariables *Stores[] = {&Fw.Variables(), &Fw.HobVariables()};
  // ReadVariables returns a finished map, so erasing does not disturb an enumeration in progress.
  // Without this pass a variable that a run created would survive, as the next loop writes only
  // the recorded ones.
  for (const auto &[Key, Value] : ReadVariables()) Stores[std::get<0>(Key)]->Erase(std::get<1>(Key), GuidOf(std::get<2>(Key)));
  for (const auto &[Key, Value] : InitialVariables)
    Stores[std::get<0>(Key)]->Put(std::get<1>(Key), GuidOf(std::get<2>(Key)), Value.Data, Value.Attributes);
  Flash->MutableState() = InitialFlash;
  Flash->ClearLog();
}

void WalkTest::PreparePlatform() {
  ReleaseHandedOut();
  ReleaseDriver(Fw, Driver);
  Driver = {};
  // The old volume object goes before its successor is made. With the assignment alone,
  // make_unique would construct the new one while the old one still existed.
  SpareHome.reset();
  RestorePlatform();
  SpareHome = std::make_unique<host::HostHomeVolume>(Fw, WalkBoard().HomeVolume);
}

// The ASSERT macros leave only this method, so a caller that must not go on after a failed
// preparation has to check for a fatal failure itself. The old driver is released before the
// platform is restored, so its last changes are overwritten too.
void WalkTest::Prepare() {
  ReleaseHandedOut();
  ReleaseDriver(Fw, Driver);
  Driver = {};
  RestorePlatform();
  Start(WalkBoard().HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  FW_CONFIG_PRIVATE *Private = Driver.Private;

  // The region start-up gathered the templates and the flash content: the
  // badge and adoption paths have their sources.
  ASSERT_NE(Private->DefaultVolume, nullptr);
  ASSERT_NE(Private->InstalledVolume, nullptr);
  ASSERT_EQ(Regions().size(), kRegionCount);
  ASSERT_EQ(RegionFlashes().size(), kRegionCount);

  // The configuration session.
  FEATURE_PROTOCOL *Network = Feature(kDefaultNetwork);
  ASSERT_EQ(Network->SetEnabled(Network, TRUE), EFI_SUCCESS);
  FEATURE_PROTOCOL *Splash = Feature(kDefaultSplash);
  ASSERT_EQ(Splash->SetEnabled(Splash, FALSE), EFI_SUCCESS);
  FEATURE_PROTOCOL *Logo = Feature(kDefaultBadge);
  // Larger than the board's 16 x 16 badge, so that an answer taken from the
  // default volume shows.
  Bytes Image = badgetest::MakeBmp(40, 32, 24);
  // The word at offset 6 is the colour and the one at 8 holds the value in its low 15 bits; with
  // bit 15 clear the flag reads TRUE. SetColor below replaces 0x0102 by 0x2345, while 0x0007
  // stays.
  badgetest::PutLe16(Image, 6, 0x0102);
  badgetest::PutLe16(Image, 8, 0x0007);
  ASSERT_EQ(Logo->SetContent(Logo, Image.data(), Image.size()), EFI_SUCCESS);
  BADGE_PROTOCOL *LogoBadge = Badge(kDefaultBadge);
  ASSERT_EQ(LogoBadge->SetColor(LogoBadge, 0x2345), EFI_SUCCESS);

  std::vector<UINT8> Header(64, 0xC4);
  ASSERT_EQ(Config()->SetCapsuleHeader(Config(), Header.data(), (UINT32)Header.size()), EFI_SUCCESS);

  Fw.Variables().Put(kPatchedName, kPatchVendor, Bytes{0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
  UINT8 Value[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  UINT8 Mask[4] = {0xFF, 0x0F, 0x00, 0xFF};
  EFI_GUID Vendor = kPatchVendor;
  ASSERT_EQ(Config()->AddVariablePatch(Config(), &Vendor, const_cast<CHAR16 *>(kPatchedName), 8, 4, Value, Mask),
            EFI_SUCCESS);
  UINT8 Vendor14[8] = {'W', 'a', 'l', 'k', 'B', 'o', 'r', 'd'};
  UINT8 Full[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EFI_GUID Dmi = gDmiDataGuid;
  ASSERT_EQ(Config()->AddVariablePatch(Config(), &Dmi, const_cast<CHAR16 *>(u"1.4"), 33, 8, Vendor14, Full),
            EFI_SUCCESS);
}

FEATURE_PROTOCOL *WalkTest::Feature(const EFI_GUID &Guid) {
  for (VOID *Interface : Fw.InterfacesOf(gFeatureProtocolGuid)) {
    auto *F = static_cast<FEATURE_PROTOCOL *>(Interface);
    EFI_GUID G;
    if (F->GetGuid(F, &G) == EFI_SUCCESS && GuidEqual(&G, &Guid)) return F;
  }
  ADD_FAILURE() << "no feature " << host::fv::GuidText(Guid);
  return nullptr;
}

// A badge is found through the handle it shares with its feature: first the handle whose feature
// interface is F, then the badge on that handle. An unknown GUID records two failures, one in
// Feature and one here.
BADGE_PROTOCOL *WalkTest::Badge(const EFI_GUID &Guid) {
  FEATURE_PROTOCOL *F = Feature(Guid);
  for (EFI_HANDLE Handle : Fw.HandlesWith(gFeatureProtocolGuid)) {
    VOID *Interface = nullptr;
    if (Fw.HandleProtocol(Handle, &gFeatureProtocolGuid, &Interface) != EFI_SUCCESS || Interface != F) continue;
    VOID *Badge = nullptr;
    if (Fw.HandleProtocol(Handle, &gBadgeProtocolGuid, &Badge) == EFI_SUCCESS) return static_cast<BADGE_PROTOCOL *>(Badge);
  }
  ADD_FAILURE() << "no badge on feature " << host::fv::GuidText(Guid);
  return nullptr;
}

VARIABLE_PATCH_PROTOCOL *WalkTest::VariablePatch() {
  std::vector<VOID *> Found = Fw.InterfacesOf(gVariablePatchProtocolGuid);
  if (Found.empty()) {
    ADD_FAILURE() << "no variable patch protocol";
    return nullptr;
  }
  return static_cast<VARIABLE_PATCH_PROTOCOL *>(Found.back());
}

std::vector<REGION_PROTOCOL *> WalkTest::Regions() {
  std::vector<REGION_PROTOCOL *> Out;
  for (VOID *I : Fw.InterfacesOf(gRegionProtocolGuid)) Out.push_back(static_cast<REGION_PROTOCOL *>(I));
  return Out;
}

std::vector<REGION_FLASH_PROTOCOL *> WalkTest::RegionFlashes() {
  std::vector<REGION_FLASH_PROTOCOL *> Out;
  for (VOID *I : Fw.InterfacesOf(gRegionFlashProtocolGuid)) Out.push_back(static_cast<REGION_FLASH_PROTOCOL *>(I));
  return Out;
}

Snapshot WalkTest::Take() {
  Snapshot S;
  FW_CONFIG_PRIVATE *P = Driver.Private;
  if (P != nullptr) {
    if (P->WorkingVolume != nullptr) S.WorkingVolume.assign(P->WorkingVolume, P->WorkingVolume + P->WorkingVolumeSize);
    Bytes Data;
    // Read from the copy just made. The optional stays empty when the file is absent, so a missing
    // CONFIG_FILE differs from an empty one.
    if (host::ReadFileData(S.WorkingVolume, gConfigFileGuid, &Data)) S.ConfigFile = Data;
    S.ChangeCount = P->ChangeCount;
    if (P->CapsuleHeader != nullptr) S.CapsuleHeader.assign(P->CapsuleHeader, P->CapsuleHeader + P->CapsuleHeaderSize);
    S.FreeSpace = P->FreeSpace;
    S.FreeSpaceCount = P->FreeSpaceCount;
  }
  S.Variables = ReadVariables();
  S.Flash = Flash->State().Bytes;
  S.Swapped = Flash->State().Swapped;
  for (const EFI_GUID *Guid : DriverProtocolGuids()) S.Published.push_back(Fw.InterfacesOf(*Guid));
  for (REGION_PRIVATE *R = RegionFirst(); R != nullptr; R = R->NextRegion) {
    // An empty optional stands for a region without a list, an empty vector for a list with no
    // entries. Each region adds exactly one element, which keeps the index usable for pairing
    // snapshots.
    if (R->BuiltList == nullptr) {
      S.BuiltLists.emplace_back();
      continue;
    }
    const GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(R->BuiltList);
    std::vector<std::string> Guids;
    for (UINT32 I = 0; I < List->Count; I++) Guids.push_back(GuidBytesOf(List->Entries[I]));
    S.BuiltLists.emplace_back(Guids);
  }
  for (REGION_FLASH_PRIVATE *F = RegionFlashFirst(); F != nullptr; F = F->NextFlash) {
    const UINT8 *Image = static_cast<const UINT8 *>(F->Image);
    S.KeptImages.push_back(Image == nullptr ? Bytes() : Bytes(Image, Image + F->ImageSize));
    if (Image == nullptr) {
      EXPECT_EQ(F->ImageSize, 0u) << "a size kept without an image";
    }
  }
  return S;
}

namespace {

template <typename T>
void ExpectPart(const char *What, May Rule, const T &Before, const T &After, const T &Success,
                const std::string &Where) {
  if (Rule == May::Anything) return;
  if (Rule == May::Stay || Rule == May::SameFiles) {
    EXPECT_TRUE(After == Before) << What << " changed: " << Where;
    return;
  }
  if (Rule == May::Become) {
    EXPECT_TRUE(After == Success) << What << " is not as after success: " << Where;
    return;
  }
  if (Rule == May::FinishOrGone) {
    EXPECT_TRUE(After == Before || After == Success || After == T{})
        << What << " is neither as before, nor as after success, nor gone: " << Where;
    return;
  }
  EXPECT_TRUE(After == Before || After == Success) << What << " is neither as before nor as after success: " << Where;
}

// The files of a volume by name: type and whole bytes, State byte left out;
// CONFIG_FILE too unless WithConfigFile is false.
std::map<std::string, Bytes> FilesOf(const Bytes &Volume, bool WithConfigFile = true) {
  std::map<std::string, Bytes> Files;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume.data(), Volume.size())) {
    if (!WithConfigFile && GuidBytesOf(F.Name) == GuidBytesOf(gConfigFileGuid)) continue;
    Bytes File(Volume.begin() + F.Offset, Volume.begin() + F.Offset + F.Size);
    File[23] = 0;
    Files[GuidBytesOf(F.Name)] = File;
  }
  return Files;
}

void ExpectVolume(May Rule, const Bytes &Before, const Bytes &After, const Bytes &Success, const std::string &Where) {
  if (Rule == May::SameOtherFiles) {
    EXPECT_TRUE(FilesOf(After, false) == FilesOf(Before, false))
        << "the working volume's files other than CONFIG_FILE changed: " << Where;
    return;
  }
  if (Rule != May::SameFiles) {
    ExpectPart("the working volume", Rule, Before, After, Success, Where);
    return;
  }
  EXPECT_TRUE(FilesOf(After) == FilesOf(Before)) << "the working volume's files changed: " << Where;
}

}  // namespace

void WalkTest::ExpectAllowed(const Snapshot &Before, const Snapshot &After, const Snapshot &Success,
                             const Allowed &Rules, const std::string &Where) {
  ExpectVolume(Rules.WorkingVolume, Before.WorkingVolume, After.WorkingVolume, Success.WorkingVolume, Where);
  if (Rules.WorkingVolume != May::Stay && Rules.WorkingVolume != May::SameFiles)  // SameOtherFiles too
    ExpectPart("CONFIG_FILE", Rules.ConfigFile, Before.ConfigFile, After.ConfigFile, Success.ConfigFile, Where);
  ExpectPart("the flash", Rules.Flash, Before.Flash, After.Flash, Success.Flash, Where);
  ExpectPart("the swap state", Rules.Flash, Before.Swapped, After.Swapped, Success.Swapped, Where);
  if (Rules.CountStopsBetween) {
    EXPECT_TRUE(Before.ChangeCount <= After.ChangeCount && After.ChangeCount <= Success.ChangeCount)
        << "ChangeCount is outside the counts from before to after success: " << Where;
  } else {
    ExpectPart("ChangeCount", Rules.Counters, Before.ChangeCount, After.ChangeCount, Success.ChangeCount, Where);
  }
  ExpectPart("the capsule header", Rules.Counters, Before.CapsuleHeader, After.CapsuleHeader, Success.CapsuleHeader,
             Where);
  ExpectPart("the cached free space", Rules.Counters, std::make_pair(Before.FreeSpace, Before.FreeSpaceCount),
             std::make_pair(After.FreeSpace, After.FreeSpaceCount),
             std::make_pair(Success.FreeSpace, Success.FreeSpaceCount), Where);

  // Variables one by one: a walk over several records may stop between them.
  if (Rules.Variables != May::Anything) {
    std::vector<VariableKey> Keys;
    for (const VariableMap *M : {&Before.Variables, &After.Variables, &Success.Variables})
      for (const auto &[Key, Value] : *M) Keys.push_back(Key);
    for (const VariableKey &Key : Keys) {
      auto Get = [&](const VariableMap &M) {
        auto It = M.find(Key);
        return It == M.end() ? std::optional<StoredVariable>() : std::optional<StoredVariable>(It->second);
      };
      ExpectPart(Describe(Key).c_str(), Rules.Variables, Get(Before.Variables), Get(After.Variables),
                 Get(Success.Variables), Where);
    }
  }
  // BuiltLists region by region: a walk over several regions may stop
  // between them.
  if (Before.BuiltLists.size() == After.BuiltLists.size() && Success.BuiltLists.size() == After.BuiltLists.size()) {
    for (size_t R = 0; R < After.BuiltLists.size(); R++)
      ExpectPart(("the BuiltList of region object " + std::to_string(R)).c_str(), Rules.Built, Before.BuiltLists[R],
                 After.BuiltLists[R], Success.BuiltLists[R], Where);
  } else {
    ADD_FAILURE() << "the region objects changed: " << Where;
  }
  ExpectPart("the kept images", Rules.Kept, Before.KeptImages, After.KeptImages, Success.KeptImages, Where);
  EXPECT_EQ(After.Published, Before.Published) << "the published interfaces changed: " << Where;
}

void WalkTest::ExpectConsistent(const Snapshot &Before, const Snapshot &After, const std::string &Where) {
  EXPECT_GE(After.ChangeCount, Before.ChangeCount) << "ChangeCount went back: " << Where;
  // The check goes one way: a higher count needs a changed volume or capsule header, but a change
  // with an equal count is not reported here.
  if (After.ChangeCount != Before.ChangeCount) {
    EXPECT_TRUE(After.WorkingVolume != Before.WorkingVolume || After.CapsuleHeader != Before.CapsuleHeader)
        << "ChangeCount moved without a change: " << Where;
  }
  if (Driver.Private == nullptr) return;
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(After.WorkingVolume.data(), After.WorkingVolume.size(), &Problem))
      << "working volume: " << Problem << ": " << Where;
  EXPECT_EQ(host::VolumeLength(After.WorkingVolume.data(), After.WorkingVolume.size()), After.WorkingVolume.size())
      << "WorkingVolumeSize differs from the block map: " << Where;
  for (const host::manifest::Entry &E : WalkBoard().Features) {
    FEATURE_PROTOCOL *F = Feature(E.Guid);
    if (F == nullptr) continue;
    BOOLEAN Value = FALSE;
    EXPECT_EQ(F->GetEnabled(F, &Value), EFI_SUCCESS) << "feature state unreadable: " << Where;
    EXPECT_EQ(F->GetCustomized(F, &Value), EFI_SUCCESS) << "customised state unreadable: " << Where;
  }
}

}  // namespace allocwalk
