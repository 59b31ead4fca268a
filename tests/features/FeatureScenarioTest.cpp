// The whole driver on a home volume with a dozen features of every kind,
// driven through a configuration tool's script of calls; after each step
// every feature's GetEnabled, GetLocked and GetCustomized are checked.
#include "service/ConfigRecords.h"
#include "tests/badge/BadgeTestUtil.h"
#include "tests/features/FeatureTestUtil.h"

namespace {

using namespace feattest;
using namespace host::manifest;

const EFI_GUID kLogo = NumberedGuid(0x601), kFrench = NumberedGuid(0x602), kGerman = NumberedGuid(0x603),
               kPanel = NumberedGuid(0x604), kSecure = NumberedGuid(0x605), kLegacy = NumberedGuid(0x606),
               kNet = NumberedGuid(0x607), kStack = NumberedGuid(0x608), kNic = NumberedGuid(0x609),
               kSplash = NumberedGuid(0x60A), kShell = NumberedGuid(0x60B), kDebug = NumberedGuid(0x60C);
// Names no manifest entry, so the variable patch stored under it cannot be mistaken for the state
// of a feature.
const EFI_GUID kPatchVendor = NumberedGuid(0x6FF);

// The entries are chosen so that the sources of a default disagree. Net is DefaultEnabled but
// never put in the installed volume, while Shell and Debug are the reverse: installed or named in
// "UML", but off in the manifest. A change in which source counts therefore shows up as flipped
// rows in the tables below.
ManifestBuilder Board() {
  return ManifestBuilder()
      .Feature(kLogo, u"Logo", u"Boot logo").Kind(kKindBadge).Replaceable()
      .Feature(kFrench, u"Fran\u00e7ais", u"fraFrench").Kind(kKindLanguage).DefaultEnabled()
      .Feature(kGerman, u"Deutsch", u"gerGerman").Kind(kKindLanguage)
      .Feature(kPanel, u"Panel", u"Front panel display").Kind(kKindResolutionChecked).Requires({kFrench})
      .Feature(kSecure, u"Secure boot").Fixed().DefaultEnabled()
      .Feature(kLegacy, u"Legacy boot").Fixed()
      // A dependency chain: Net requires Stack requires Nic.
      .Feature(kNet, u"Network boot").DefaultEnabled().Requires({kStack})
      .Feature(kStack, u"Network stack").Requires({kNic})
      .Feature(kNic, u"NIC driver")
      .Feature(kSplash, u"Splash").Replaceable()
      .Feature(kShell, u"Shell")
      .Feature(kDebug, u"Debug");
}

// The expected answers of one feature at one step. Locked means that the state cannot be changed
// at the moment, either because the entry is fixed or because an enabled feature requires it;
// Customized follows replaced content and is not set by SetEnabled.
struct Row {
  EFI_GUID Guid;
  const char *Name;
  bool Enabled, Locked, Customized;
};

class FeatureScenario : public FeatureDriverTest {
 protected:
  // Compares status and value together, so a query that fails cannot pass as false. The two traces
  // put the step and the feature's name into each failure message.
  void Expect(const char *Step, const std::vector<Row> &Rows) {
    SCOPED_TRACE(Step);
    // Forces each table to cover all 12 entries of Board(). A failed ASSERT leaves only this
    // helper, so the script itself carries on with its next step.
    ASSERT_EQ(Rows.size(), 12u);
    for (const Row &R : Rows) {
      SCOPED_TRACE(R.Name);
      EXPECT_EQ(Enabled(R.Guid), (Answer{EFI_SUCCESS, R.Enabled}));
      EXPECT_EQ(Locked(R.Guid), (Answer{EFI_SUCCESS, R.Locked}));
      EXPECT_EQ(Customized(R.Guid), (Answer{EFI_SUCCESS, R.Customized}));
    }
  }
};

TEST_F(FeatureScenario, ScriptedConfigurationSession) {
  const Bytes FlashLogo = badgetest::MakeBmp(40, 8, 8);
  // The driver starts before the volume and "UML" are supplied, so the first table shows that both
  // still count when they appear after start-up.
  StartWith(Board());
  // As the platform found it: the installed volume holds the logo (listed as
  // supplied content) and the shell; "UML" names the debug feature.
  SetInstalledVolume(FvBuilder()
                         .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kLogo}))})
                         .File(kLogo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(FlashLogo)})
                         .File(kShell, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({0xC3})})
                         .Build());
  SetUml(GuidArray({kDebug}));
  FW_CONFIG_PROTOCOL *Config = Driver.Protocol;

  // Nothing is adopted at start-up, hence Logo is enabled but not customized. French is unlocked
  // although Panel requires it, because Panel is off; Stack and Nic are unlocked for the same
  // reason, with Net off. The fixed entries take their manifest default although the volume holds
  // neither.
  Expect("defaults", {
                         {kLogo, "Logo", true, false, false},      // in the installed volume
                         {kFrench, "French", true, false, false},  // language: its manifest default
                         {kGerman, "German", false, false, false},
                         {kPanel, "Panel", false, false, false},
                         {kSecure, "Secure", true, true, false},   // fixed
                         {kLegacy, "Legacy", false, true, false},  // fixed
                         {kNet, "Net", false, false, false},       // not installed
                         {kStack, "Stack", false, false, false},
                         {kNic, "Nic", false, false, false},
                         {kSplash, "Splash", false, false, false},
                         {kShell, "Shell", true, false, false},    // installed
                         {kDebug, "Debug", true, false, false},    // in "UML"
                     });

  // Only Net is switched on here. Stack and Nic get no call of their own, yet the next table
  // expects both enabled and locked, since enabling a feature brings in what it requires, down the
  // whole chain.
  ASSERT_EQ(SetEnabled(kNet, true), EFI_SUCCESS);
  ASSERT_EQ(SetEnabled(kPanel, true), EFI_SUCCESS);
  // A fixed feature refuses a change but accepts a request for the state it already has, so a tool
  // may write back unchanged settings without an error.
  EXPECT_EQ(SetEnabled(kSecure, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetEnabled(kSecure, true), EFI_SUCCESS);
  EXPECT_EQ(SetEnabled(kNic, false), EFI_INVALID_PARAMETER) << "required through the chain";
  EXPECT_EQ(SetEnabled(kFrench, false), EFI_INVALID_PARAMETER) << "required by the panel";
  // Shell and Debug are on only through their defaults; these calls show that an explicit choice
  // overrides the volume and "UML".
  ASSERT_EQ(SetEnabled(kShell, false), EFI_SUCCESS);
  ASSERT_EQ(SetEnabled(kDebug, false), EFI_SUCCESS);
  ASSERT_EQ(SetEnabled(kGerman, true), EFI_SUCCESS);
  Bytes NewLogo = badgetest::MakeBmp(40, 16, 16);
  ASSERT_EQ(Protocol(kLogo)->SetContent(Protocol(kLogo), NewLogo.data(), NewLogo.size()), EFI_SUCCESS);
  // Splash is replaceable like Logo but was not given the badge kind, so the replaceable mark
  // alone does not make SetContent work.
  EXPECT_EQ(Protocol(kSplash)->SetContent(Protocol(kSplash), NewLogo.data(), NewLogo.size()), EFI_UNSUPPORTED);
  UINT8 Value[2] = {0x12, 0x34}, Mask[2] = {0xFF, 0xFF};
  // The patch is independent of the features. It is added to tell the two resets apart:
  // ResetFeatureStates has to keep it, ResetConfiguration has to drop it.
  ASSERT_EQ(Config->AddVariablePatch(Config, const_cast<EFI_GUID *>(&kPatchVendor), const_cast<CHAR16 *>(u"Lang"), 4,
                                     2, Value, Mask),
            EFI_SUCCESS);

  // Locks run from the requiring feature to the required one: French is locked by Panel, Stack by
  // Net and Nic by Stack, while Panel and Net stay free because no feature requires them.
  Expect("after the tool's changes", {
                                         {kLogo, "Logo", true, false, true},
                                         {kFrench, "French", true, true, false},
                                         {kGerman, "German", true, false, false},
                                         {kPanel, "Panel", true, false, false},
                                         {kSecure, "Secure", true, true, false},
                                         {kLegacy, "Legacy", false, true, false},
                                         {kNet, "Net", true, false, false},
                                         {kStack, "Stack", true, true, false},
                                         {kNic, "Nic", true, true, false},
                                         {kSplash, "Splash", false, false, false},
                                         {kShell, "Shell", false, false, false},
                                         {kDebug, "Debug", false, false, false},
                                     });
  EXPECT_EQ(FileData(kLogo), NewLogo);

  // Slot 5: every feature back to its manifest default; the patch stays.
  ASSERT_EQ(Config->ResetFeatureStates(Config), EFI_SUCCESS);
  // Logo and Shell are still in the volume but now off, as their entries are not DefaultEnabled.
  // Net is on from its manifest default, and that alone enables and locks Stack and Nic, without a
  // SetEnabled call after the reset.
  Expect("after ResetFeatureStates", {
                                         {kLogo, "Logo", false, false, false},
                                         {kFrench, "French", true, false, false},
                                         {kGerman, "German", false, false, false},
                                         {kPanel, "Panel", false, false, false},
                                         {kSecure, "Secure", true, true, false},
                                         {kLegacy, "Legacy", false, true, false},
                                         {kNet, "Net", true, false, false},  // DefaultEnabled, not the volume
                                         {kStack, "Stack", true, true, false},
                                         {kNic, "Nic", true, true, false},
                                         {kSplash, "Splash", false, false, false},
                                         {kShell, "Shell", false, false, false},
                                         {kDebug, "Debug", false, false, false},  // "UML" no longer counts
                                     });
  std::optional<Bytes> S = Stream();
  ASSERT_TRUE(S);
  // The patch record comes first in the stream, so no feature record is left in front of it. The
  // last six bytes are the marker, which has to be gone again after ResetConfiguration.
  EXPECT_EQ(ReadLe32(S->data()), CONFIG_RECORD_TYPE_VARIABLE_PATCH);
  EXPECT_EQ(Bytes(S->end() - 6, S->end()), host::records::Marker());

  ASSERT_EQ(SetEnabled(kDebug, true), EFI_SUCCESS);
  // Accepted because no feature requires Net. With Net off, Stack and Nic lose their lock and fall
  // back to off, as neither is DefaultEnabled.
  ASSERT_EQ(SetEnabled(kNet, false), EFI_SUCCESS);
  Expect("after the second round", {
                                       {kLogo, "Logo", false, false, false},
                                       {kFrench, "French", true, false, false},
                                       {kGerman, "German", false, false, false},
                                       {kPanel, "Panel", false, false, false},
                                       {kSecure, "Secure", true, true, false},
                                       {kLegacy, "Legacy", false, true, false},
                                       {kNet, "Net", false, false, false},
                                       {kStack, "Stack", false, false, false},
                                       {kNic, "Nic", false, false, false},
                                       {kSplash, "Splash", false, false, false},
                                       {kShell, "Shell", false, false, false},
                                       {kDebug, "Debug", true, false, false},
                                   });

  // Slot 10: the configuration file goes, and the logo installed in flash is
  // adopted again as supplied content.
  ASSERT_EQ(Config->ResetConfiguration(Config), EFI_SUCCESS);
  // The volume and "UML" count again: Net goes off, Shell and Debug come on. The one difference
  // from the first table is that Logo is customized, because this reset adopts the installed logo
  // while start-up did not.
  Expect("after ResetConfiguration", {
                                         {kLogo, "Logo", true, false, true},
                                         {kFrench, "French", true, false, false},
                                         {kGerman, "German", false, false, false},
                                         {kPanel, "Panel", false, false, false},
                                         {kSecure, "Secure", true, true, false},
                                         {kLegacy, "Legacy", false, true, false},
                                         {kNet, "Net", false, false, false},
                                         {kStack, "Stack", false, false, false},
                                         {kNic, "Nic", false, false, false},
                                         {kSplash, "Splash", false, false, false},
                                         {kShell, "Shell", true, false, false},
                                         {kDebug, "Debug", true, false, false},
                                     });
  // The 16 by 16 logo set by the tool is replaced by the 8 by 8 one from the volume.
  EXPECT_EQ(FileData(kLogo), FlashLogo);
  EXPECT_EQ(Stream(), host::records::Feature(kLogo, 1, 1)) << "no patch, no marker: only the adoption's record";
}

}  // namespace
