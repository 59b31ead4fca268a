// The state logic of the features: default states from "UML", the installed
// volume and the manifest; recorded states from CONFIG_FILE; dependencies;
// and the operations that change states.
#include <functional>

#include "service/ConfigFile.h"
#include "base/PoolBuffer.h"
#include "tests/features/FeatureTestUtil.h"

namespace {

using namespace feattest;
using namespace host::records;
using host::manifest::kKindLanguage;

const EFI_GUID kOn = NumberedGuid(0x101);         // plain, enabled by default
const EFI_GUID kOff = NumberedGuid(0x102);        // plain, disabled by default
const EFI_GUID kLanguage = NumberedGuid(0x103);   // kind 1, disabled by default
const EFI_GUID kFixedOn = NumberedGuid(0x104);    // fixed, enabled by default
const EFI_GUID kLogo = NumberedGuid(0x105);       // replaceable, disabled by default
// No manifest in these tests declares this GUID. Y requires it, so the dependency walk meets a
// requirement that matches no feature, and ForeignGetGuid returns it as well.
const EFI_GUID kUnknown = NumberedGuid(0x1FF);

// Calls such as DefaultEnabled or Fixed apply to the feature named by the preceding Feature call,
// so their position matters. No feature here has requirements, which keeps the state tests free of
// forced states: what GetEnabled answers comes from records or defaults alone.
ManifestBuilder Basic() {
  return ManifestBuilder()
      .Feature(kOn, u"On", u"enabled by default")
      .DefaultEnabled()
      .Feature(kOff, u"Off", u"disabled by default")
      .Feature(kLanguage, u"French", u"fraFrench")
      .Kind(kKindLanguage)
      .Feature(kFixedOn, u"Fixed", u"")
      .Fixed()
      .DefaultEnabled()
      .Feature(kLogo, u"Logo", u"replaceable")
      .Replaceable();
}

// Each file gets one arbitrary byte of content, because the default-state cases depend on whether
// a file with the feature's GUID is present and not on what it holds.
Bytes InstalledWith(const std::vector<EFI_GUID> &Files) {
  FvBuilder B;
  for (const EFI_GUID &G : Files) B.File(G, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({0x11})});
  return B.Build();
}

class FeatureState : public FeatureDriverTest {};

// The driver is started once and every case swaps "UML" and the installed volume underneath it.
// The default must therefore be worked out on each call; a value cached from an earlier case would
// fail a later one.
TEST_F(FeatureState, DefaultStateComesFromUmlThenTheInstalledVolumeThenTheManifest) {
  StartWith(Basic());
  struct Case {
    const char *Name;
    std::optional<Bytes> Uml;
    std::optional<Bytes> Installed;
    EFI_GUID Feature;
    bool Expected;
  };
  const Bytes OffGuid = GuidArray({kOff});
  // Half a GUID. Appended to a whole one it makes 16 + 8 = 24 bytes, which is not a multiple of
  // 16. The case expects the list to be dropped entirely, so kOff stays off even though its
  // complete GUID comes first.
  const Bytes OffHalf(OffGuid.begin(), OffGuid.begin() + 8);
  const Case Cases[] = {
      {"manifest default on", std::nullopt, std::nullopt, kOn, true},
      {"manifest default off", std::nullopt, std::nullopt, kOff, false},
      {"listed in UML, default off, not installed", GuidArray({kOff}), InstalledWith({kOn}), kOff, true},
      {"UML of 24 bytes is ignored", Concat({GuidArray({kOff}), OffHalf}), std::nullopt, kOff, false},
      {"UML of the same GUID twice", GuidArray({kOff, kOff}), std::nullopt, kOff, true},
      {"empty UML falls through", Bytes{}, InstalledWith({kOff}), kOff, true},
      {"installed volume holds the file", std::nullopt, InstalledWith({kOff}), kOff, true},
      {"installed volume lacks the file, default on", std::nullopt, InstalledWith({kOff}), kOn, false},
      {"language feature ignores the installed volume", std::nullopt, InstalledWith({kLanguage}), kLanguage, false},
      {"fixed feature ignores the installed volume", std::nullopt, InstalledWith({kOff}), kFixedOn, true},
      {"UML wins for a language feature", GuidArray({kOn, kLanguage}), std::nullopt, kLanguage, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUml(C.Uml);
    SetInstalledVolume(C.Installed);
    // 7 is neither FALSE nor TRUE, so a call that returns success without writing its output fails
    // the comparison below.
    BOOLEAN Default = 7;
    ASSERT_EQ(FeatureDefaultState(Object(C.Feature), &Default), EFI_SUCCESS);
    EXPECT_EQ(Default, C.Expected ? 1 : 0);
    EXPECT_EQ(Enabled(C.Feature), (Answer{EFI_SUCCESS, C.Expected})) << "no records, no dependencies";
  }
}

TEST_F(FeatureState, RecordedStateFollowsTheLastRecordAndTheMarkers) {
  // Only kLogo has a content file. A record with Customized set is thus valid for kLogo, while kOn
  // and kOff have no file to back such a record.
  StartWith(Basic(), FvBuilder().File(kLogo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2})}));
  // A 17-byte payload makes the 23 bytes named in the cases, the other 6 being the record header.
  const Bytes Corrupt23 = Record(1, Bytes(17, 0));
  struct Case {
    const char *Name;
    Bytes Stream;
    std::optional<Bytes> Uml;
    EFI_GUID Feature;
    Answer Enabled, Customized;
  };
  // Feature takes the GUID, then Customized, then Enabled. In the marker case with "UML", kOff is
  // recorded as on and also listed in "UML", yet the answer is off: after a marker the manifest's
  // default counts and "UML" is not consulted. Corrupt streams give kCorrupt in the Customized
  // column only for kLogo, since GetCustomized answers FALSE for a feature that is not replaceable
  // without reading the stream.
  const Case Cases[] = {
      {"a record decides", Feature(kLogo, 0, 1), std::nullopt, kLogo, kTrue, kFalse},
      {"the last record wins", Concat({Feature(kLogo, 0, 1), Feature(kOn, 0, 1), Feature(kLogo, 0, 0)}),
       std::nullopt, kLogo, kFalse, kFalse},
      {"a marker after the record gives DefaultEnabled", Concat({Feature(kOn, 0, 0), Marker()}), std::nullopt, kOn,
       kTrue, kFalse},
      {"a marker gives DefaultEnabled, not UML", Concat({Feature(kOff, 0, 1), Marker()}), GuidArray({kOff}), kOff,
       kFalse, kFalse},
      {"a record after the marker wins", Concat({Marker(), Feature(kOff, 0, 1)}), std::nullopt, kOff, kTrue, kFalse},
      {"records of other features and other types are skipped",
       Concat({Record(9, {1, 2}), Feature(kOn, 0, 0), Patch(kOn, u"V", 1, {1}, {1})}), std::nullopt, kOff, kFalse,
       kFalse},
      {"customised with its file", Feature(kLogo, 1, 1), std::nullopt, kLogo, kTrue, kTrue},
      {"a marker clears Customized", Concat({Feature(kLogo, 1, 1), Marker()}), std::nullopt, kLogo, kFalse, kFalse},
      {"customised but not replaceable: GetEnabled refuses, GetCustomized reads nothing", Feature(kOn, 1, 1),
       std::nullopt, kOn, kCorrupt, kFalse},
      {"customised without its file", Feature(kOff, 1, 0), std::nullopt, kOff, kCorrupt, kFalse},
      {"a 23-byte type-1 record spoils every feature", Concat({Feature(kLogo, 0, 1), Corrupt23}), std::nullopt,
       kLogo, kCorrupt, kCorrupt},
      {"a 23-byte type-1 record, other feature asked", Corrupt23, std::nullopt, kOn, kCorrupt, kFalse},
      {"a record running past the end", Concat({Feature(kLogo, 0, 1), RecordWithSize(3, 8, {})}), std::nullopt,
       kLogo, kCorrupt, kCorrupt},
      {"a record of size 0", Concat({RecordWithSize(3, 0, {}), Feature(kLogo, 0, 1)}), std::nullopt, kLogo,
       kCorrupt, kCorrupt},
      {"a header cut by the end", Concat({Feature(kLogo, 0, 1), Bytes{1, 0, 0}}), std::nullopt, kLogo, kCorrupt,
       kCorrupt},
      {"Enabled byte 2 reads as enabled", Feature(kLogo, 0, 2), std::nullopt, kLogo, kTrue, kFalse},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    SetStream(C.Stream);
    SetUml(C.Uml);
    // Answer ignores the boolean when the status is an error, so kCorrupt matches on
    // EFI_VOLUME_CORRUPTED alone.
    EXPECT_EQ(Enabled(C.Feature), C.Enabled);
    EXPECT_EQ(Customized(C.Feature), C.Customized);
  }
}

TEST_F(FeatureState, MissingOrUnreadableConfigFileGivesDefaults) {
  StartWith(Basic());
  // SetStream ignores the result of the deletion, so this works whether or not the volume holds a
  // CONFIG_FILE.
  SetStream(std::nullopt);
  EXPECT_EQ(Enabled(kOn), kTrue);
  EXPECT_EQ(Enabled(kOff), kFalse);
  // A CONFIG_FILE that is not freeform cannot be read: default states.
  std::vector<uint8_t> NotFreeform =
      host::fv::FileBytes({.Name = gConfigFileGuid, .Type = EFI_FV_FILETYPE_DRIVER, .Body = Section::Raw(Feature(kOn, 0, 0)).Data});
  // The file is placed with ReplaceFile because SetStream takes only the data and offers no choice
  // of file type.
  ASSERT_EQ(Private()->ReplaceFile(Private(), reinterpret_cast<EFI_FFS_FILE_HEADER *>(NotFreeform.data())),
            EFI_SUCCESS);
  EXPECT_EQ(Enabled(kOn), kTrue) << "its record says disabled, but it cannot be read";
}

// ---- Dependencies ------------------------------------------------------------

const EFI_GUID kX = NumberedGuid(0x201), kY = NumberedGuid(0x202), kZ = NumberedGuid(0x203);
const EFI_GUID kTop = NumberedGuid(0x211), kLeft = NumberedGuid(0x212), kRight = NumberedGuid(0x213),
               kBottom = NumberedGuid(0x214);
const EFI_GUID kCycle1 = NumberedGuid(0x221), kCycle2 = NumberedGuid(0x222), kSelf = NumberedGuid(0x223);
const EFI_GUID kFixedUser = NumberedGuid(0x231);

// Nothing here is enabled by default, so a feature is on only through its own record, "UML" or a
// feature that requires it. Two lists carry traps for the walk: Y names an unknown GUID before Z,
// which must not stop the search for Z, and Right names Bottom twice.
ManifestBuilder Dependencies() {
  return ManifestBuilder()
      // A chain: X requires Y, Y requires Z.
      .Feature(kX, u"X")
      .Requires({kY})
      .Feature(kY, u"Y")
      .Requires({kUnknown, kZ})
      .Feature(kZ, u"Z")
      // A diamond: Top requires Left and Right, both require Bottom.
      .Feature(kTop, u"Top")
      .Requires({kLeft, kRight})
      .Feature(kLeft, u"Left")
      .Requires({kBottom})
      .Feature(kRight, u"Right")
      .Requires({kBottom, kBottom})
      .Feature(kBottom, u"Bottom")
      // A cycle, and a feature that requires itself.
      .Feature(kCycle1, u"C1")
      .Requires({kCycle2})
      .Feature(kCycle2, u"C2")
      .Requires({kCycle1})
      .Feature(kSelf, u"Self")
      .Requires({kSelf})
      // A fixed feature plays no part of its own in the walk.
      .Feature(kFixedUser, u"FixedUser")
      .Fixed()
      .Requires({kZ});
}

struct StateRow {
  EFI_GUID Guid;
  Answer Enabled, Locked;
};

class FeatureDependencies : public FeatureDriverTest {
 protected:
  // Both answers are checked per row because they differ in cause: a feature that is on by its own
  // record stays unlocked, while one that an enabled feature requires is on and locked.
  void Expect(const std::vector<StateRow> &Rows) {
    for (const StateRow &R : Rows) {
      SCOPED_TRACE(host::fv::GuidText(R.Guid));
      EXPECT_EQ(Enabled(R.Guid), R.Enabled);
      EXPECT_EQ(Locked(R.Guid), R.Locked);
    }
  }
};

TEST_F(FeatureDependencies, AnEnabledFeatureForcesWhatItRequires) {
  StartWith(Dependencies());
  Expect({{kX, kFalse, kFalse}, {kY, kFalse, kFalse}, {kZ, kFalse, kFalse}});

  // X enabled, Y recorded disabled: Y and Z are both required.
  SetStream(Concat({Feature(kX, 0, 1), Feature(kY, 0, 0)}));
  // Z has no record and Y's record says disabled, yet both are on: X forces Y, and a forced Y in
  // turn forces Z. X itself is required by nobody and stays unlocked.
  Expect({{kX, kTrue, kFalse}, {kY, kTrue, kTrue}, {kZ, kTrue, kTrue}});
  // Asking a locked feature for the state it already has succeeds, and asking for the opposite is
  // refused. Neither may write, so the counter and the stream are compared with their values from
  // before the three calls.
  const UINT64 Count = Private()->ChangeCount;
  EXPECT_EQ(SetEnabled(kY, false), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetEnabled(kY, true), EFI_SUCCESS);
  EXPECT_EQ(SetEnabled(kZ, true), EFI_SUCCESS);
  EXPECT_EQ(Private()->ChangeCount, Count) << "a locked feature is never written";
  EXPECT_EQ(Stream(), Concat({Feature(kX, 0, 1), Feature(kY, 0, 0)}));

  // Disabling X makes Y and Z follow their own records again.
  ASSERT_EQ(SetEnabled(kX, false), EFI_SUCCESS);
  // Y's record of 0 was left untouched while Y was forced on, so it takes effect again as soon as
  // X is off. Z has no record and returns to its default.
  Expect({{kX, kFalse, kFalse}, {kY, kFalse, kFalse}, {kZ, kFalse, kFalse}});

  // Y enabled on its own forces only Z.
  ASSERT_EQ(SetEnabled(kY, true), EFI_SUCCESS);
  Expect({{kX, kFalse, kFalse}, {kY, kTrue, kFalse}, {kZ, kTrue, kTrue}});
}

TEST_F(FeatureDependencies, DiamondsAndFixedFeatures) {
  StartWith(Dependencies());
  SetStream(Feature(kTop, 0, 1));
  Expect({{kTop, kTrue, kFalse}, {kLeft, kTrue, kTrue}, {kRight, kTrue, kTrue}, {kBottom, kTrue, kTrue}});
  SetStream(Feature(kRight, 0, 1));
  // Requirements act in one direction only: Right turns on Bottom, which it requires, but neither
  // Top, which requires Right, nor its sibling Left.
  Expect({{kTop, kFalse, kFalse}, {kLeft, kFalse, kFalse}, {kRight, kTrue, kFalse}, {kBottom, kTrue, kTrue}});

  // The fixed feature forces Z only while it is enabled.
  SetStream(Feature(kFixedUser, 0, 1));
  Expect({{kFixedUser, kTrue, kTrue}, {kZ, kTrue, kTrue}});
  SetStream(std::nullopt);
  // Without a stream FixedUser falls back to its manifest default, off, and releases Z. It still
  // reads as locked, since a fixed feature is locked in either state.
  Expect({{kFixedUser, kFalse, kTrue}, {kZ, kFalse, kFalse}});
}

TEST_F(FeatureDependencies, CyclesEndAndNoFeatureIsRequiredThroughItself) {
  StartWith(Dependencies());
  Expect({{kCycle1, kFalse, kFalse}, {kCycle2, kFalse, kFalse}, {kSelf, kFalse, kFalse}});

  SetStream(Concat({Feature(kCycle1, 0, 1), Feature(kSelf, 0, 1)}));
  // Cycle2 is on only because Cycle1 requires it, so its requirement of Cycle1 does not count as
  // an independent reason and Cycle1 stays unlocked. Self likewise does not lock itself.
  Expect({{kCycle1, kTrue, kFalse}, {kCycle2, kTrue, kTrue}, {kSelf, kTrue, kFalse}});
  // Each can still be switched off: the cycle does not hold itself on.
  ASSERT_EQ(SetEnabled(kSelf, false), EFI_SUCCESS);
  ASSERT_EQ(SetEnabled(kCycle1, false), EFI_SUCCESS);
  Expect({{kCycle1, kFalse, kFalse}, {kCycle2, kFalse, kFalse}, {kSelf, kFalse, kFalse}});
  SetStream(Concat({Feature(kCycle1, 0, 1), Feature(kCycle2, 0, 1)}));
  // Now each has a record of its own, so each is a genuine reason for the other and both are
  // locked.
  Expect({{kCycle1, kTrue, kTrue}, {kCycle2, kTrue, kTrue}});
}

// The Protocol helper calls GetGuid on every installed interface until one matches, so the foreign
// interface needs this slot. Its other slots stay null.
EFI_STATUS EFIAPI ForeignGetGuid(FEATURE_PROTOCOL *, EFI_GUID *Guid) {
  *Guid = kUnknown;
  return EFI_SUCCESS;
}

TEST_F(FeatureDependencies, InterfacesOfOtherDriversAreNeverReadAsFeatures) {
  StartWith(Dependencies());
  // Another driver's FEATURE_PROTOCOL at the very start of its own block:
  // nothing in front of it may be read, and it takes no part in the walk.
  auto Foreign = std::make_unique<FEATURE_PROTOCOL>();
  Foreign->GetGuid = ForeignGetGuid;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Fw.InstallProtocol(&Handle, &gFeatureProtocolGuid, Foreign.get()), EFI_SUCCESS);
  SetStream(Feature(kY, 0, 1));
  Expect({{kY, kTrue, kFalse}, {kZ, kTrue, kTrue}});
  // The handle database holds a bare pointer, so the interface must be removed before Foreign is
  // destroyed at the end of the test.
  Fw.UninstallProtocol(Handle, &gFeatureProtocolGuid, Foreign.get());
}

TEST_F(FeatureDependencies, ErrorsOfTheWalkAreReturned) {
  StartWith(Dependencies());
  // X requires Y; a corrupt record surfaces while X's state is read for Y.
  SetStream(Concat({Feature(kY, 0, 0), Record(1, Bytes(20, 0))}));
  EXPECT_EQ(Enabled(kY), kCorrupt);
  EXPECT_EQ(Locked(kY), kCorrupt);
  EXPECT_EQ(SetEnabled(kY, true), EFI_VOLUME_CORRUPTED);
  // GetLocked is called directly here because comparing Answers ignores the boolean on an error.
  // Starting from 9 shows that the output was written although the call failed.
  BOOLEAN Locked = 9;
  EXPECT_EQ(Protocol(kY)->GetLocked(Protocol(kY), &Locked), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Locked, FALSE) << "Fixed is written before the walk";
}

// ---- Changing states --------------------------------------------------------------

TEST_F(FeatureState, SetEnabledRecordsTheStateAtTheEnd) {
  StartWith(Basic(), FvBuilder().File(kLogo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})}));
  SetStream(Concat({Marker(), Feature(kLogo, 1, 0)}));
  const UINT64 Count = Private()->ChangeCount;
  ASSERT_EQ(SetEnabled(kOff, true), EFI_SUCCESS);
  ASSERT_EQ(SetEnabled(kLogo, true), EFI_SUCCESS);
  // The stream goes from marker, Logo(1,0) to marker, Logo(1,0), Off(0,1) and then to marker,
  // Off(0,1), Logo(1,1). A feature's old record is removed and the new one appended, while the
  // marker keeps its place.
  EXPECT_EQ(Stream(), Concat({Marker(), Feature(kOff, 0, 1), Feature(kLogo, 1, 1)})) << "Customized kept";
  EXPECT_EQ(Private()->ChangeCount, Count + 2);
  EXPECT_EQ(Enabled(kOff), kTrue);
  // Setting the state a feature already has still records it.
  ASSERT_EQ(SetEnabled(kOn, true), EFI_SUCCESS);
  EXPECT_EQ(Stream(), Concat({Marker(), Feature(kOff, 0, 1), Feature(kLogo, 1, 1), Feature(kOn, 0, 1)}));
  // The SetEnabled helper takes a bool, which would turn 0x80 into 1 before the driver saw it, so
  // the slot is called directly.
  EXPECT_EQ(Protocol(kOn)->SetEnabled(Protocol(kOn), 0x80), EFI_SUCCESS);
  EXPECT_EQ(Stream()->back(), 1) << "any non-zero Enable is stored as 1";

  // A fixed feature keeps its state.
  EXPECT_EQ(SetEnabled(kFixedOn, true), EFI_SUCCESS);
  EXPECT_EQ(SetEnabled(kFixedOn, false), EFI_INVALID_PARAMETER);
  // Two writes for kOff and kLogo and two for kOn make 4; the calls on the fixed feature add none.
  EXPECT_EQ(Private()->ChangeCount, Count + 4);
}

TEST_F(FeatureState, CustomisedContentIsMarkedAndRestored) {
  StartWith(Basic(), FvBuilder()
                         .File(kLogo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})})
                         .File(kOn, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({2})}));
  FEATURE_PRIVATE *Logo = Object(kLogo);
  SetUml(GuidArray({kLogo}));
  ASSERT_EQ(Logo->SetCustomized(&Logo->Protocol, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Stream(), Feature(kLogo, 1, 1)) << "Enabled as built: the default from UML";
  EXPECT_EQ(Customized(kLogo), kTrue);

  const UINT64 Count = Private()->ChangeCount;
  ASSERT_EQ(Logo->Protocol.RestoreContent(&Logo->Protocol), EFI_SUCCESS);
  EXPECT_EQ(Stream(), Feature(kLogo, 0, 1));
  EXPECT_EQ(FileData(kLogo), std::nullopt) << "the supplied content is gone";
  EXPECT_EQ(Customized(kLogo), kFalse);
  EXPECT_EQ(Private()->ChangeCount, Count + 2) << "the record and the deletion each moved it";
  EXPECT_EQ(Logo->Protocol.RestoreContent(&Logo->Protocol), EFI_SUCCESS) << "no file is no error";
  EXPECT_EQ(Logo->Protocol.RestoreContent(nullptr), EFI_INVALID_PARAMETER);

  // A feature that is not replaceable is never recorded as customised.
  FEATURE_PRIVATE *On = Object(kOn);
  ASSERT_EQ(On->SetCustomized(&On->Protocol, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Stream(), Concat({Feature(kLogo, 0, 1), Feature(kOn, 0, 1)}));
  EXPECT_EQ(On->Protocol.RestoreContent(&On->Protocol), EFI_SUCCESS);
}

// A lack of pool is never taken for an absent configuration file or "UML":
// the operations that write a record fail instead of writing a state built
// from defaults, and CONFIG_FILE stays as it was.
TEST_F(FeatureState, StateChangesSurviveEveryAllocationFailure) {
  StartWith(Basic(), FvBuilder().File(kLogo, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})}));
  // kOff is on only through this list. If a failed read of "UML" passed for a missing variable,
  // SetCustomized would record kOff as disabled.
  SetUml(GuidArray({kOff, kLogo}));
  const Bytes PatchRecord = Patch(kOn, u"Var", 2, {1, 2}, {3, 4});
  // kLogo is recorded twice around a patch record, so a rewrite must drop both old records and
  // keep the patch: the result is the patch followed by a single kLogo record.
  const Bytes Initial = Concat({Feature(kLogo, 1, 1), PatchRecord, Feature(kLogo, 1, 1)});
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Operation;
    Bytes After;
    bool DeletesAfterWriting = false;  // a failure of the deletion comes after the record was written
  };
  const Case Cases[] = {
      {"SetEnabled", [&] { return SetEnabled(kOff, true); }, Concat({Initial, Feature(kOff, 0, 1)})},
      {"SetCustomized off",
       [&] { return Object(kLogo)->SetCustomized(Protocol(kLogo), FALSE); },
       Concat({PatchRecord, Feature(kLogo, 0, 1)})},
      {"SetCustomized of a feature enabled only through UML",
       [&] { return Object(kOff)->SetCustomized(Protocol(kOff), TRUE); }, Concat({Initial, Feature(kOff, 0, 1)})},
      {"RestoreContent", [&] { return Protocol(kLogo)->RestoreContent(Protocol(kLogo)); },
       Concat({PatchRecord, Feature(kLogo, 0, 1)}), true},
  };
  SetStream(Initial);
  const Bytes Before = WorkingVolume();
  // Puts back the complete volume, size included, because an operation that gets as far as writing
  // leaves a changed volume for the next run.
  auto Restore = [&] {
    PoolFree(Private()->WorkingVolume);
    Private()->WorkingVolume = static_cast<UINT8 *>(PoolDuplicate(Before.size(), Before.data()));
    Private()->WorkingVolumeSize = (UINT32)Before.size();
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    fwtest::WalkAllocationFailures(Fw, {.Setup = Restore,
                                        .Operation = C.Operation,
                                        .Check =
                                            [&](EFI_STATUS Status, uint64_t) {
                                              EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                                              // Only RestoreContent may fail with the volume
                                              // changed: its record is already written when the
                                              // deletion fails. In other failures the volume must
                                              // match byte for byte, which also rules out
                                              // half-finished writes.
                                              if (C.DeletesAfterWriting && WorkingVolume() != Before) {
                                                EXPECT_EQ(Stream(), C.After);
                                                EXPECT_TRUE(FileData(kLogo)) << "the file stays";
                                              } else {
                                                EXPECT_EQ(WorkingVolume(), Before);
                                              }
                                            },
                                        .Cleanup = nullptr});
    // Start again from the initial volume, so that C.After describes one run of the operation.
    Restore();
    ASSERT_EQ(C.Operation(), EFI_SUCCESS);
    EXPECT_EQ(Stream(), C.After);
  }
}

TEST_F(FeatureState, QueriesSurviveEveryAllocationFailure) {
  StartWith(Dependencies());
  SetUml(GuidArray({kTop}));
  SetStream(Concat({Feature(kX, 0, 1), Feature(kY, 0, 0)}));
  BOOLEAN Value = 0;
  // Z is asked because its answer needs the walk: it is on only through X and Y. A failed
  // allocation on the way must come back as an error and not as a plain answer built from
  // defaults.
  for (auto Slot : {&FEATURE_PROTOCOL::GetEnabled, &FEATURE_PROTOCOL::GetLocked}) {
    fwtest::WalkAllocationFailures(Fw, {.Setup = nullptr,
                                        .Operation = [&] { return (Protocol(kZ)->*Slot)(Protocol(kZ), &Value); },
                                        .Check =
                                            [&](EFI_STATUS Status, uint64_t) {
                                              EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                                            },
                                        .Cleanup = nullptr});
  }
}

}  // namespace
