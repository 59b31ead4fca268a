// Start-up of the features: "BadgeBackgroundColor", one FEATURE_PROTOCOL per
// manifest entry on its own handle, badges for kind-0 features, the plain
// slots, and adoption of installed content.
#include <set>

#include "badge/BadgeProtocol.h"
#include "startup/EntryPoint.h"
#include "base/PoolBuffer.h"
#include "host/HostHomeVolume.h"
#include "tests/badge/BadgeTestUtil.h"
#include "tests/features/FeatureTestUtil.h"

namespace {

using namespace feattest;
using host::manifest::kKindBadge;
using host::manifest::kKindLanguage;
using host::manifest::kKindResolutionChecked;

const EFI_GUID kLogo = NumberedGuid(0x501), kLang = NumberedGuid(0x502), kPanel = NumberedGuid(0x503),
               kPlain = NumberedGuid(0x504);

// Four entries that differ in kind and flags. Their order matters, because the first test compares
// it with the order of the installed protocols. Panel requires Lang but is off, which separates
// being required from being locked, and its empty description covers the string of length zero.
// Plain has a kind outside the named ones, which has to be reported unchanged.
ManifestBuilder Four() {
  return ManifestBuilder()
      .Feature(kLogo, u"Logo", u"Boot logo")
      .Kind(kKindBadge)
      .Replaceable()
      .Feature(kLang, u"Deutsch", u"gerGerman")
      .Kind(kKindLanguage)
      .DefaultEnabled()
      .Feature(kPanel, u"Panel", u"")
      .Kind(kKindResolutionChecked)
      .Requires({kLang})
      .Feature(kPlain, u"Plain", u"plain")
      .Kind(0x100)
      .Fixed();
}

class FeatureStartup : public FeatureDriverTest {};

TEST_F(FeatureStartup, OneProtocolPerEntryOnItsOwnHandle) {
  StartWith(Four());
  std::vector<VOID *> Interfaces = Fw.InterfacesOf(gFeatureProtocolGuid);
  std::vector<EFI_HANDLE> Handles = Fw.HandlesWith(gFeatureProtocolGuid);
  ASSERT_EQ(Interfaces.size(), 4u);
  // The set drops duplicates, so a size of 4 proves that no two features share a handle.
  EXPECT_EQ(std::set<EFI_HANDLE>(Handles.begin(), Handles.end()).size(), 4u);
  const EFI_GUID Order[] = {kLogo, kLang, kPanel, kPlain};
  for (size_t I = 0; I < 4; I++) {
    auto *P = static_cast<FEATURE_PROTOCOL *>(Interfaces[I]);
    FEATURE_PRIVATE *F = FEATURE_PRIVATE_FROM_PROTOCOL(P);
    EXPECT_EQ(std::memcmp(&F->Signature, "fmps", 4), 0);
    EXPECT_EQ(F->Owner, Private());
    EXPECT_EQ(F->Handle, Handles[I]);
    EFI_GUID G;
    ASSERT_EQ(P->GetGuid(P, &G), EFI_SUCCESS);
    EXPECT_TRUE(GuidEqual(&G, &Order[I])) << "manifest order";
  }
  EXPECT_EQ(Private()->ChangeCount, 1u) << "start-up writes nothing";

  // Only the kind-0 feature has a badge, on its own handle, under both GUIDs,
  // and its SetContent slot is the badge's.
  FEATURE_PRIVATE *Logo = Object(kLogo);
  std::vector<EFI_HANDLE> Badges = Fw.HandlesWith(gBadgeProtocolGuid);
  ASSERT_EQ(Badges.size(), 1u);
  EXPECT_EQ(Badges[0], Logo->Handle);
  // Both GUIDs have to lead to the same handle and the same interface pointer: one badge published
  // twice, not two badges that could drift apart.
  EXPECT_EQ(Fw.HandlesWith(gBadgeProtocol2Guid), Badges);
  EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocol2Guid), Fw.InterfacesOf(gBadgeProtocolGuid));
  EXPECT_EQ(Logo->Protocol.SetContent, ReplaceImage);
  // A feature without a badge keeps the general function, which answers EFI_UNSUPPORTED in the
  // next test.
  EXPECT_EQ(Object(kPlain)->Protocol.SetContent, FeatureSetContent);
}

TEST_F(FeatureStartup, PlainSlots) {
  StartWith(Four());
  FEATURE_PROTOCOL *Panel = Protocol(kPanel);
  UINT32 Kind = 0;
  BOOLEAN B = 9;
  EXPECT_EQ(Panel->GetKind(Panel, &Kind), EFI_SUCCESS);
  EXPECT_EQ(Kind, kKindResolutionChecked);
  EXPECT_EQ(Protocol(kPlain)->GetKind(Protocol(kPlain), &Kind), EFI_SUCCESS);
  EXPECT_EQ(Kind, 0x100u);
  EXPECT_EQ(Answer(Ask(Protocol(kLang)->GetDefaultEnabled, kLang)), kTrue);
  EXPECT_EQ(Answer(Ask(Panel->GetDefaultEnabled, kPanel)), kFalse);
  EXPECT_EQ(Answer(Ask(Protocol(kLogo)->GetReplaceable, kLogo)), kTrue);
  EXPECT_EQ(Answer(Ask(Panel->GetReplaceable, kPanel)), kFalse);
  EXPECT_EQ(Locked(kPlain), kTrue) << "fixed";
  EXPECT_EQ(Locked(kLang), kFalse) << "Panel requires it but is disabled";
  EXPECT_EQ(Customized(kPanel), kFalse);
  (void)B;

  // The reserved slots hold real functions that return an error, so a caller that uses one does
  // not jump through a null pointer.
  EXPECT_EQ(Panel->Reserved1(Panel), EFI_OEM_ERROR);
  EXPECT_EQ(Panel->Reserved2(Panel), EFI_OEM_ERROR);
  UINT8 Data[4] = {1, 2, 3, 4};
  // Valid data and a null pointer get the same status: the feature's lack of replaceable content
  // is reported ahead of any complaint about the arguments.
  EXPECT_EQ(Panel->SetContent(Panel, Data, sizeof(Data)), EFI_UNSUPPORTED);
  EXPECT_EQ(Panel->SetContent(Panel, nullptr, 0), EFI_UNSUPPORTED);
  // With no content of its own to drop, restoring counts as done and is not an error.
  EXPECT_EQ(Panel->RestoreContent(Panel), EFI_SUCCESS);

  // Strings are fresh copies the caller releases.
  CHAR16 *Name = nullptr, *Again = nullptr, *Description = nullptr;
  ASSERT_EQ(Protocol(kLang)->GetName(Protocol(kLang), &Name), EFI_SUCCESS);
  ASSERT_EQ(Protocol(kLang)->GetName(Protocol(kLang), &Again), EFI_SUCCESS);
  ASSERT_EQ(Protocol(kLang)->GetDescription(Protocol(kLang), &Description), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"Deutsch");
  EXPECT_NE(Name, Again);
  EXPECT_NE(Name, Object(kLang)->Name);
  EXPECT_EQ(std::u16string(Description), u"gerGerman");
  // "gerGerman" has 9 characters; with the terminator that is 10 CHAR16 of 2 bytes each, so 20
  // bytes and no slack.
  EXPECT_EQ(Fw.Pool().SizeOf(Description), 20u);
  for (CHAR16 *S : {Name, Again, Description}) gBS->FreePool(S);
  ASSERT_EQ(Panel->GetDescription(Panel, &Description), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Description), u"") << "empty, not NULL";
  gBS->FreePool(Description);
  EXPECT_EQ(Panel->GetName(Panel, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Panel->GetDescription(Panel, nullptr), EFI_INVALID_PARAMETER);
  // With each allocation failing, the copy cannot be made and the caller has to see that as a
  // status. The faults are cleared at the end so that they do not reach the teardown.
  Fw.Pool().FailAll(true);
  EXPECT_EQ(Panel->GetName(Panel, &Name), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Panel->GetDescription(Panel, &Name), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
}

TEST_F(FeatureStartup, AnEntryThatDoesNotParseEndsTheFeaturesWithSuccess) {
  // A fifth entry whose GUID list runs one byte past the end.
  Bytes Cut = host::manifest::EntryBytes({.Guid = NumberedGuid(0x5FF), .Name = u"cut", .Required = {kLang}});
  // The required GUIDs close the entry, so dropping its last byte leaves a list that claims one
  // byte more than there is.
  Cut.pop_back();
  Start(host::manifest::HomeVolumeWith(Four().RawBytes(Cut).Build()));
  EXPECT_EQ(Driver.Status, EFI_SUCCESS);
  // Entries are published as they are parsed: the four in front of the broken one stay, and the
  // broken one gets no protocol.
  EXPECT_EQ(Fw.InterfacesOf(gFeatureProtocolGuid).size(), 4u);
}

// Unlike a broken entry, a missing manifest or a bad header stops the start with an error, and
// neither the features nor the configuration protocol may be left installed.
TEST_F(FeatureStartup, AManifestThatCannotBeReadFailsTheStart) {
  struct Case {
    const char *Name;
    Bytes Home;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"no manifest file", FvBuilder().File(kPlain, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})}).Build(),
       EFI_NOT_FOUND},
      {"bad header", host::manifest::HomeVolumeWith(Four().Reserved(2).Build()), EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Start(C.Home);
    EXPECT_EQ(Driver.Status, C.Expected);
    EXPECT_TRUE(Fw.InterfacesOf(gFeatureProtocolGuid).empty());
    EXPECT_TRUE(Fw.InterfacesOf(gFwConfigProtocolGuid).empty());
  }
}

TEST_F(FeatureStartup, BadgeBackgroundColorIsSettledBeforeTheManifestIsRead) {
  // The switch variable is looked up under the configuration file's GUID, while the colour has a
  // GUID of its own.
  const EFI_GUID &Switches = gConfigFileGuid;
  // An empty SwitchesData or Color means that the variable does not exist when the driver starts.
  // Expected is dereferenced without a check, so each case has to supply it.
  struct Case {
    const char *Name;
    std::optional<Bytes> SwitchesData;
    std::optional<Bytes> Color;
    std::optional<Bytes> Expected;
  };
  // The switch value is little-endian, so bit 32 is the lowest bit of the fifth byte: {0, 0, 0, 0,
  // 1} gives 0x100000000. With 0xFE in that byte each bit but this one is set. Four bytes end at
  // bit 31 and cannot carry it, and a nine-byte variable does not fit the 8-byte value, so its
  // reset bit has no effect.
  const Case Cases[] = {
      {"missing colour is written as 1", std::nullopt, std::nullopt, Bytes{1}},
      {"a one-byte colour stays", std::nullopt, Bytes{5}, Bytes{5}},
      {"a two-byte colour is rewritten", std::nullopt, Bytes{5, 6}, Bytes{1}},
      {"reset bit 32 rewrites it", Bytes{0, 0, 0, 0, 1, 0, 0, 0}, Bytes{5}, Bytes{1}},
      {"other switch bits do not", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}, Bytes{5}, Bytes{5}},
      {"a five-byte switch variable still carries bit 32", Bytes{0, 0, 0, 0, 1}, Bytes{5}, Bytes{1}},
      {"a four-byte switch variable carries no reset", Bytes{1, 1, 1, 1}, Bytes{5}, Bytes{5}},
      {"a switch variable longer than 8 bytes is not read", Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0}, Bytes{5}, Bytes{5}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // All cases share one variable store, so the colour settled by the previous case has to go
    // first; otherwise the missing-colour path would depend on the order of the cases.
    Fw.Variables().Erase(u"FlexInvokerSwitches", Switches);
    Fw.Variables().Erase(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid);
    if (C.SwitchesData) Fw.Variables().Put(u"FlexInvokerSwitches", Switches, *C.SwitchesData);
    if (C.Color) Fw.Variables().Put(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid, *C.Color, 0x7);
    // Even a home volume without a manifest settles the colour.
    Start(FvBuilder().File(kPlain, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})}).Build());
    const host::Variable *V = Fw.Variables().Find(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid);
    ASSERT_NE(V, nullptr);
    EXPECT_EQ(V->Data, *C.Expected);
    // 7 is non-volatile (1), boot service access (2) and runtime access (4). It holds for a colour
    // that was kept, stored above with 0x7, and for one written by the driver.
    EXPECT_EQ(V->Attributes, 7u);
  }
  // A failing write is ignored.
  Fw.Variables().Erase(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid);
  // With the colour erased, start-up has to write it, and a count of 0 makes the first write fail.
  // The variable still being absent at the end shows that the failure took effect.
  Fw.Variables().FailSetAfter(0, EFI_DEVICE_ERROR);
  StartWith(Four());
  Fw.Variables().ClearFaults();
  EXPECT_FALSE(Fw.Variables().Has(u"BadgeBackgroundColor", gBadgeBackgroundColorGuid));
}

// Repeats the driver's start under allocation failures and checks the outcome each time. A start
// may succeed with all four features or fail with none; a partial set is an error. Each attempt is
// released by Cleanup before the next, so what one leaves behind cannot satisfy the checks of
// another.
TEST_F(FeatureStartup, StartSurvivesEveryAllocationFailure) {
  const Bytes Home = host::manifest::HomeVolumeWith(Four().Build(), FvBuilder().Blocks(4, 0x1000));
  // Built once, ahead of the walk, so that the failures hit the driver's allocations and not the
  // making of the volume.
  host::HostHomeVolume Volume(Fw, Home);
  // Counts only the successful starts that lack the badge's first GUID. The check inside expects 0
  // and then increments, so a second such start fails the test.
  int Successes = 0;
  uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {.Setup = nullptr,
           .Operation = [&] { return fwtest::RunDriverEntry(Fw, Volume, Driver); },
           .Check =
               [&](EFI_STATUS Status, uint64_t Attempt) {
                 if (Status == EFI_SUCCESS) {
                   EXPECT_EQ(Fw.InterfacesOf(gFeatureProtocolGuid).size(), 4u) << Attempt;
                   EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocol2Guid).size(), 1u) << Attempt;
                   if (Fw.InterfacesOf(gBadgeProtocolGuid).empty()) {
                     // The badge's installation under its first GUID is the
                     // one step of the features whose failure start-up passes
                     // over; it happens once.
                     EXPECT_EQ(Successes++, 0) << Attempt;
                   } else {
                     // The later ones fall in the region start-up, which
                     // publishes what it can and reports nothing.
                     EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocolGuid).size(), 1u) << Attempt;
                     EXPECT_FALSE(Fw.InterfacesOf(gVariablePatchProtocolGuid).empty()) << Attempt;
                   }
                   return;
                 }
                 EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Attempt;
                 EXPECT_TRUE(Fw.InterfacesOf(gFeatureProtocolGuid).empty()) << "no feature is left behind";
                 EXPECT_TRUE(Fw.InterfacesOf(gBadgeProtocolGuid).empty());
                 EXPECT_TRUE(Fw.InterfacesOf(gBadgeProtocol2Guid).empty());
                 // Uninstalling the protocols is not enough: the list of feature objects has to be
                 // empty too, or it would still lead to features of a start that failed.
                 EXPECT_EQ(FeatureFirst(), nullptr);
               },
           .Cleanup = [&] { fwtest::ReleaseDriver(Fw, Driver); }});
  // The checks above would also pass on a walk that ended before it reached the features. Four
  // times three copies is 12, so more than 12 attempts show that it got through them.
  EXPECT_GT(Attempts, 12u) << "four features with three copies each, a badge and the manifest";
}

// ---- Adoption of installed content ------------------------------------------------

TEST_F(FeatureStartup, ResetConfigurationAdoptsListedInstalledContent) {
  const EFI_GUID kOtherLogo = NumberedGuid(0x505), kUnlisted = NumberedGuid(0x506);
  ManifestBuilder M = Four();
  M.Feature(kOtherLogo, u"Second logo").Kind(kKindBadge).Replaceable();
  M.Feature(kUnlisted, u"Unlisted").Kind(kKindBadge).Replaceable();
  StartWith(M);
  const Bytes Bmp = badgetest::MakeBmp(40, 4, 4);
  Bytes Other = Bmp;
  Other[6] = 0x42;  // a distinct colour word
  // Each file stands for one outcome: kLogo meets all conditions, kPlain is listed but not
  // replaceable, kOtherLogo is listed but will be customised, and kUnlisted is replaceable but
  // missing from the list.
  SetInstalledVolume(FvBuilder()
                         .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM,
                               {Section::Raw(GuidArray({kLogo, kPlain, kOtherLogo}))})
                         .File(kLogo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bmp)})
                         .File(kPlain, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({7})})
                         .File(kOtherLogo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Other)})
                         .File(kUnlisted, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bmp)})
                         .Build());
  // A customised badge keeps its own content.
  const Bytes Own = badgetest::MakeBmp(40, 2, 2);
  ASSERT_EQ(Protocol(kOtherLogo)->SetContent(Protocol(kOtherLogo), const_cast<uint8_t *>(Own.data()), Own.size()),
            EFI_SUCCESS);
  // Called directly, without the reset that normally precedes it, because only then is there a
  // customised badge whose content has to be kept.
  ASSERT_EQ(AdoptInstalledContent(Private()), EFI_SUCCESS);
  EXPECT_EQ(FileData(kLogo), Bmp) << "listed, replaceable, not customised: adopted";
  EXPECT_EQ(FileData(kOtherLogo), Own) << "customised: kept";
  EXPECT_EQ(FileData(kUnlisted), std::nullopt) << "not in the GUID list";
  EXPECT_EQ(FileData(kPlain), std::nullopt) << "not replaceable";
  EXPECT_EQ(Customized(kLogo), kTrue);

  // ResetConfiguration drops every record first, so every listed badge is
  // adopted anew. Their default state comes from the installed volume.
  ASSERT_EQ(SetEnabled(kPanel, true), EFI_SUCCESS);
  ASSERT_EQ(Driver.Protocol->ResetConfiguration(Driver.Protocol), EFI_SUCCESS);
  // Comparing the whole stream shows that just the two adopted badges have records, so those of
  // Panel and of the earlier custom content are gone.
  EXPECT_EQ(Stream(), host::records::Concat({host::records::Feature(kLogo, 1, 1),
                                             host::records::Feature(kOtherLogo, 1, 1)}));
  // The volume's image replaces Own, which was protected only by the customised state that the
  // reset removed.
  EXPECT_EQ(FileData(kOtherLogo), Other);
  EXPECT_EQ(Customized(kOtherLogo), kTrue);
  EXPECT_EQ(Customized(kUnlisted), kFalse);
  EXPECT_EQ(Enabled(kPanel), kFalse);

  // Without an installed volume nothing is adopted.
  SetInstalledVolume(std::nullopt);
  ASSERT_EQ(Driver.Protocol->ResetConfiguration(Driver.Protocol), EFI_SUCCESS);
  // With nothing to adopt, the reset leaves no stream at all, not an empty one. The second call
  // then starts from that state and still has to succeed.
  EXPECT_EQ(Stream(), std::nullopt);
  EXPECT_EQ(Driver.Protocol->ResetConfiguration(Driver.Protocol), EFI_SUCCESS) << "no configuration file";
}

}  // namespace
