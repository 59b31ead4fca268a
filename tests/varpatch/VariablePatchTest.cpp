#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "Guids.h"
#include "LittleEndian.h"
#include "VariablePatchProtocol.h"
#include "base/Globals.h"
#include "boardlib/FvBuilder.h"
#include "tests/support/DriverHarness.h"
#include "tests/varpatch/VarpatchTestUtil.h"
#include "varpatch/DmiFields.h"
#include "varpatch/VariablePatch.h"

namespace {

using namespace host::fv;
using fwtest::DriverTest;
using vptest::Suffix;

constexpr EFI_GUID kVendor = {0x5EED0001, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
constexpr EFI_GUID kFeature = {0xFEA70001, 0x1111, 0x2222, {1, 1, 1, 1, 1, 1, 1, 1}};

// ---- Record encoding, independent of the driver's own ---------------------------

void PutLe16(Bytes &B, uint16_t V) {
  B.push_back((uint8_t)V);
  B.push_back((uint8_t)(V >> 8));
}
void PutLe32(Bytes &B, uint32_t V) {
  for (int I = 0; I < 4; I++) B.push_back((uint8_t)(V >> (8 * I)));
}
void PutGuid(Bytes &B, const EFI_GUID &G) {
  uint8_t Raw[16];
  WriteGuid(Raw, &G);
  B.insert(B.end(), Raw, Raw + 16);
}

// One type-2 record before encoding. The defaults give a well-formed patch with an empty mask. The
// damage switches act separately, so a corrupt case breaks one property and leaves the others
// consistent.
struct Patch {
  EFI_GUID Guid = kVendor;
  std::u16string Name = u"Var";
  uint32_t MaxSize = 16;
  Bytes Mask;
  Bytes Value;
  // Deliberate damage for corrupt-stream cases.
  int SizeDelta = 0;                     // added to the stored Size
  std::optional<uint32_t> LengthField;   // stored instead of Mask.size()
  bool NoTerminator = false;             // name without its zero character
};

// Encodes type (4 bytes), Size (2), GUID (16), zero-terminated UTF-16 name, MaxSize (4), Length
// (4), then the whole mask followed by the whole value. The body is built first because Size has
// to be known before it is written.
Bytes PatchRecord(const Patch &P) {
  Bytes Body;
  PutGuid(Body, P.Guid);
  for (char16_t C : P.Name) PutLe16(Body, C);
  if (!P.NoTerminator) PutLe16(Body, 0);
  PutLe32(Body, P.MaxSize);
  // Replaces the stored number alone; the mask and value bytes that follow stay as they are, so
  // Length and the record's real contents disagree.
  PutLe32(Body, P.LengthField ? *P.LengthField : (uint32_t)P.Mask.size());
  Body.insert(Body.end(), P.Mask.begin(), P.Mask.end());
  Body.insert(Body.end(), P.Value.begin(), P.Value.end());
  Bytes R;
  PutLe32(R, 2);
  // Size counts its own 6-byte header. With the name "Var" and two mask and two value bytes the
  // body is 16 + 8 + 4 + 4 + 2 + 2 = 36, so Size is 42. A SizeDelta of -1 stores 41, as the
  // unsigned sum wraps back before it is cut to 16 bits. Leaving out the terminator shortens the
  // body, so Size still matches in that case.
  PutLe16(R, (uint16_t)(6 + Body.size() + P.SizeDelta));
  R.insert(R.end(), Body.begin(), Body.end());
  return R;
}

// A patch that sets the first bytes of Name to Value entirely.
Bytes SetBytes(const std::u16string &Name, const Bytes &Value, uint32_t MaxSize = 64,
               const EFI_GUID &Guid = kVendor) {
  Patch P;
  P.Guid = Guid;
  P.Name = Name;
  P.MaxSize = MaxSize;
  // A mask of 0xFF takes each bit from Value. Length equals Value.size(), so bytes of a longer
  // stored variable behind it survive, up to MaxSize.
  P.Mask.assign(Value.size(), 0xFF);
  P.Value = Value;
  return PatchRecord(P);
}

Bytes FeatureRecord() {
  Bytes R;
  PutLe32(R, 1);
  // Written out by hand: 6 header bytes, 16 of GUID and the 2 bytes below make 24. Adding a field
  // means changing this number too.
  PutLe16(R, 24);
  PutGuid(R, kFeature);
  R.push_back(0);
  R.push_back(1);
  return R;
}

Bytes MarkerRecord() { return {3, 0, 0, 0, 6, 0}; }

// A record of a type no reader knows, of an odd size, so that every record
// behind it starts at an odd offset.
Bytes UnknownRecord() { return {9, 0, 0, 0, 9, 0, 0xAA, 0xBB, 0xCC}; }

// Joins the records without padding, since the reader finds the next record from Size alone.
Bytes Stream(std::initializer_list<Bytes> Records) {
  Bytes S;
  for (const Bytes &R : Records) S.insert(S.end(), R.begin(), R.end());
  return S;
}

// Builds a home volume of 8 blocks of 0x1000 bytes with a manifest, a driver file and, when
// ConfigData has a value, a CONFIG_FILE. An empty but present ConfigData still creates the file,
// which differs from nullopt. For a FileType other than freeform the bytes go in through RawFile
// without a section around them; FileType itself merely selects that branch.
Bytes HomeWithConfig(const std::optional<Bytes> &ConfigData, uint8_t FileType = EFI_FV_FILETYPE_FREEFORM) {
  FvBuilder B;
  fwtest::WithManifest(B.Blocks(8, 0x1000)).File(NumberedGuid(0xD), EFI_FV_FILETYPE_DRIVER, {Section::Ui(u"Drv")});
  if (ConfigData) {
    if (FileType == EFI_FV_FILETYPE_FREEFORM)
      B.File(gConfigFileGuid, FileType, {Section::Raw(*ConfigData)});
    else
      B.RawFile(gConfigFileGuid, *ConfigData);
  }
  return B.Build();
}

// Fixture that holds the started driver's protocol and gives short access to the variable store,
// with kVendor as the default GUID.
class VariablePatch : public DriverTest {
 protected:
  // Starts the driver with a CONFIG_FILE holding Data (none when absent)
  // and finds VARIABLE_PATCH_PROTOCOL as another driver would.
  void StartWith(const std::optional<Bytes> &Data, uint8_t FileType = EFI_FV_FILETYPE_FREEFORM) {
    // The ASSERT macros below return from the enclosing function without a value, so this helper
    // has to stay void.
    Start(HomeWithConfig(Data, FileType));
    ASSERT_EQ(Driver.Status, EFI_SUCCESS);
    // Start-up itself settles variables of its own; count from here.
    Fw.Variables().ResetCounters();
    // Baseline for tests that count new variables, because the store already holds some after
    // start-up.
    VariablesAtStart = Fw.Variables().Count();
    // A test may start the driver several times; clearing the pointer keeps the lookup below from
    // passing on the interface of the previous start.
    Protocol = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(&gVariablePatchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol)),
              EFI_SUCCESS);
    ASSERT_NE(Protocol, nullptr);
  }
  EFI_STATUS Apply() { return Protocol->ApplyVariablePatches(Protocol); }
  size_t VariablesAtStart = 0;

  // Returns null for an absent variable, so tests check that before dereferencing. The pointer
  // refers to the store's own data; copy the bytes if they must outlive an erase or a further
  // write.
  const Bytes *Var(const std::u16string &Name, const EFI_GUID &Guid = kVendor) {
    const host::Variable *V = Fw.Variables().Find(Name, Guid);
    return V ? &V->Data : nullptr;
  }
  void Put(const std::u16string &Name, const Bytes &Data, const EFI_GUID &Guid = kVendor) {
    Fw.Variables().Put(Name, Guid, Data);
  }

  VARIABLE_PATCH_PROTOCOL *Protocol = nullptr;
};

// ---- Start-up ------------------------------------------------------------------------

TEST_F(VariablePatch, StartInstallsTheProtocolOnANewHandle) {
  StartWith(std::nullopt);
  std::vector<EFI_HANDLE> Handles = Fw.HandlesWith(gVariablePatchProtocolGuid);
  ASSERT_EQ(Handles.size(), 1u);
  EXPECT_TRUE(Fw.HandlesWith(gFwConfigProtocolGuid).back() != Handles[0]) << "a handle of its own";
  // The macro steps back from the embedded protocol member to the object around it, so the checks
  // below also prove that the published interface lies inside a real private object.
  VARIABLE_PATCH_PRIVATE *Private = VARIABLE_PATCH_PRIVATE_FROM_PROTOCOL(Protocol);
  EXPECT_EQ(std::memcmp(&Private->Signature, "fvps", 4), 0);
  // Right behind the signature: offset 4 on the 32-bit target, the next
  // pointer boundary on a 64-bit host.
  EXPECT_EQ(offsetof(VARIABLE_PATCH_PRIVATE, Protocol), alignof(VOID *) > 4 ? alignof(VOID *) : 4u);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Protocol), reinterpret_cast<UINT8 *>(Private) + offsetof(VARIABLE_PATCH_PRIVATE, Protocol));
  EXPECT_EQ(Private->Handle, Handles[0]);
  EXPECT_EQ(Private->Owner, Driver.Private);
  EXPECT_EQ(Protocol->ApplyVariablePatches, &ApplyVariablePatches);

  // Without CONFIG_FILE there is nothing to apply.
  EXPECT_EQ(Apply(), EFI_SUCCESS);
  EXPECT_EQ(Fw.Variables().SetCalls(), 0u);
  EXPECT_EQ(Fw.Variables().GetCalls(), 0u);
}

// Calls VariablePatchStart directly, without starting the whole driver, so a protocol found
// afterwards can come from this call alone.
TEST_F(VariablePatch, StartFailuresReleaseTheObject) {
  FW_CONFIG_PRIVATE Owner{};
  // Repeats the start while making allocations fail. After a failure no protocol may remain
  // installed. The last callback undoes a successful start: it uninstalls the interface and frees
  // the object, which nobody else would release here. The handles and interfaces are collected
  // before the loop, since uninstalling changes the lists.
  fwtest::WalkAllocationFailures(
      Fw, {nullptr, [&] { return VariablePatchStart(&Owner); },
           [&](EFI_STATUS Status, uint64_t) {
             EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
             EXPECT_TRUE(Fw.HandlesWith(gVariablePatchProtocolGuid).empty());
           },
           [&] {
             std::vector<EFI_HANDLE> Handles = Fw.HandlesWith(gVariablePatchProtocolGuid);
             std::vector<VOID *> Interfaces = Fw.InterfacesOf(gVariablePatchProtocolGuid);
             for (size_t I = 0; I < Handles.size(); I++) {
               Fw.UninstallProtocol(Handles[I], &gVariablePatchProtocolGuid, Interfaces[I]);
               PoolFree(VARIABLE_PATCH_PRIVATE_FROM_PROTOCOL(static_cast<VARIABLE_PATCH_PROTOCOL *>(Interfaces[I])));
             }
           }});
}

// ---- The patch rule --------------------------------------------------------------------

TEST_F(VariablePatch, SizeRulesRaiseToLengthCapAtMaxSizeAndCreateAbsentVariables) {
  // One row of the size rule. Stored is what the variable holds before the patch, nullopt meaning
  // that it does not exist. Mask and Value have the same length, which becomes the record's
  // Length.
  struct Case {
    const char *What;
    std::optional<Bytes> Stored;
    uint32_t MaxSize;
    Bytes Mask, Value;
    Bytes Expected;
  };
  Bytes Eight = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes ThirtyTwo(32);
  for (int I = 0; I < 32; I++) ThirtyTwo[I] = (uint8_t)(0x40 + I);
  Bytes ThirtyTwoPatched(ThirtyTwo.begin(), ThirtyTwo.begin() + 16);
  ThirtyTwoPatched[0] = 0xA0;
  // The resulting size is the larger of the stored size and Length, capped at MaxSize. Two stored
  // bytes with Length 4 give max(2, 4) = 4, so {1, 2} grows to {1, 2, 0, 0} before the mask
  // applies: byte 2 becomes 0xCC & 0xF0 = 0xC0 and byte 3 becomes 0xDD & 0x0F = 0x0D. Eight stored
  // bytes with MaxSize 2 give min(8, 2) = 2, and the zero mask keeps {1, 2}.
  std::vector<Case> Cases = {
      {"8 bytes, Length 4, MaxSize 16: patched in place", Eight, 16, Bytes(4, 0xFF), {9, 9, 9, 9},
       {9, 9, 9, 9, 5, 6, 7, 8}},
      {"2 bytes, Length 4: lengthened with zeros before the merge", Bytes{1, 2}, 16, {0xFF, 0x00, 0xF0, 0x0F},
       {0xAA, 0xBB, 0xCC, 0xDD}, {0xAA, 2, 0xC0, 0x0D}},
      {"32 bytes, MaxSize 16: cut to 16", ThirtyTwo, 16, {0xFF}, {0xA0}, ThirtyTwoPatched},
      {"absent, Length 3: created, unmasked bits zero", std::nullopt, 16, {0xFF, 0xF0, 0x0F}, {0x12, 0x34, 0x56},
       {0x12, 0x30, 0x06}},
      {"Length 0: written back as it is", Eight, 16, {}, {}, Eight},
      {"MaxSize equal to Length shortens to Length", Eight, 2, {0, 0}, {0, 0}, {1, 2}},
      {"huge MaxSize allocates only what the variable needs", Bytes{1, 2, 3, 4, 5}, 0xFFFFFFFF, {0xFF, 0xFF},
       {7, 7}, {7, 7, 3, 4, 5}},
  };
  // The cases share one stream under the names VarA, VarB and so on, so a single Apply covers them
  // all and also shows that one record's sizes do not leak into the next.
  Bytes S;
  for (size_t I = 0; I < Cases.size(); I++) {
    Patch P;
    P.Name = u"Var" + std::u16string(1, (char16_t)(u'A' + I));
    P.MaxSize = Cases[I].MaxSize;
    P.Mask = Cases[I].Mask;
    P.Value = Cases[I].Value;
    Bytes R = PatchRecord(P);
    S.insert(S.end(), R.begin(), R.end());
  }
  StartWith(S);
  for (size_t I = 0; I < Cases.size(); I++) {
    // Seeded after the start and before Apply; the absent case is left out so that the patch has
    // to create its variable.
    if (Cases[I].Stored) Put(u"Var" + std::u16string(1, (char16_t)(u'A' + I)), *Cases[I].Stored);
  }
  ASSERT_EQ(Apply(), EFI_SUCCESS);
  for (size_t I = 0; I < Cases.size(); I++) {
    SCOPED_TRACE(Cases[I].What);
    const host::Variable *V = Fw.Variables().Find(u"Var" + std::u16string(1, (char16_t)(u'A' + I)), kVendor);
    ASSERT_NE(V, nullptr);
    EXPECT_EQ(V->Data, Cases[I].Expected);
    EXPECT_EQ(V->Attributes, FW_VARIABLE_ATTRIBUTES);
  }
}

TEST_F(VariablePatch, MaskedMergeTakesMaskedBitsFromValueAndKeepsTheRest) {
  Patch P;
  P.Mask = {0xF0, 0x00, 0xFF, 0x5A};
  P.Value = {0xAB, 0xCD, 0xEF, 0xFF};
  StartWith(PatchRecord(P));
  Put(u"Var", {0x12, 0x34, 0x56, 0x00, 0x99});
  ASSERT_EQ(Apply(), EFI_SUCCESS);
  // Per byte the result is (old & ~mask) | (value & mask). The first is (0x12 & 0x0F) | (0xAB &
  // 0xF0) = 0xA2, the second has mask 0 and keeps 0x34, and the fourth is 0xFF & 0x5A = 0x5A. The
  // fifth lies behind Length and stays 0x99.
  EXPECT_EQ(*Var(u"Var"), (Bytes{0xA2, 0x34, 0xEF, 0x5A, 0x99}));
  // The merge gives the same bytes again.
  ASSERT_EQ(Apply(), EFI_SUCCESS);
  EXPECT_EQ(*Var(u"Var"), (Bytes{0xA2, 0x34, 0xEF, 0x5A, 0x99}));
}

TEST_F(VariablePatch, RecordsApplyInStreamOrderAndOtherTypesAreSteppedOver) {
  // The unknown record has an odd size: the patches behind it lie at odd
  // offsets.
  StartWith(Stream({FeatureRecord(), SetBytes(u"A", {0x11, 0x11}), MarkerRecord(), UnknownRecord(),
                    SetBytes(u"B", {0x22}), UnknownRecord(), SetBytes(u"A", {0x33}), FeatureRecord()}));
  ASSERT_EQ(Apply(), EFI_SUCCESS);
  // The first patch creates A as {0x11, 0x11}; the later one has Length 1 and replaces byte 0.
  // Applied in reverse order, A would end as {0x11, 0x11}.
  EXPECT_EQ(*Var(u"A"), (Bytes{0x33, 0x11})) << "both patches of A apply, the later one last";
  EXPECT_EQ(*Var(u"B"), (Bytes{0x22}));
  // The two extra variables are A and B, so the feature, marker and unknown records have created
  // none.
  EXPECT_EQ(Fw.Variables().Count(), VariablesAtStart + 2);
}

TEST_F(VariablePatch, AStreamWithoutPatchesOrWithoutRecordsSucceeds) {
  // The empty stream is a CONFIG_FILE that exists with no bytes in its raw section, unlike the
  // missing file of the start-up test.
  for (const Bytes &S : {Bytes{}, Stream({FeatureRecord(), MarkerRecord(), UnknownRecord()})}) {
    StartWith(S);
    EXPECT_EQ(Apply(), EFI_SUCCESS);
    EXPECT_EQ(Fw.Variables().SetCalls(), 0u);
  }
}

TEST_F(VariablePatch, ACorruptRecordStopsTheWalkWithTheEarlierRecordsApplied) {
  // Starts from a valid two-byte patch of "Bad" and lets Edit spoil it before encoding, so the
  // record would apply if the damage went unnoticed.
  auto Damaged = [](std::function<void(Patch &)> Edit) {
    Patch P;
    P.Name = u"Bad";
    P.Mask = {0xFF, 0xFF};
    P.Value = {1, 2};
    Edit(P);
    return PatchRecord(P);
  };
  // Last marks damage that depends on the stream ending there. With a record behind it, the
  // missing bytes would be taken from that record and the case would test something else.
  struct Case {
    const char *What;
    Bytes Bad;
    bool Last;  // the bad record ends the stream
  };
  Bytes HeaderOnly = {2, 0, 0, 0};
  // The record must fit its fields exactly. In the first row a spare zero byte backs the enlarged
  // Size, so the mismatch is within the record and not at the stream's end. The wrap rows need
  // arithmetic wider than 32 bits: 2 * 0x80000002 would wrap to 4, just the mask and value bytes
  // present, and 2 * 0x80000000 to 0. Their MaxSize of 0xFFFFFFFF keeps the Length limit from
  // catching them first. A Size of 0 must be refused because the walk would never advance.
  Case Cases[] = {
      {"Size one byte too large", Stream({Damaged([](Patch &P) { P.SizeDelta = 1; }), {0}}), false},
      {"Size one byte too small", Damaged([](Patch &P) { P.SizeDelta = -1; }), false},
      {"Length above MaxSize", Damaged([](Patch &P) { P.MaxSize = 1; }), false},
      {"Length larger than the record", Damaged([](Patch &P) { P.LengthField = 3; }), false},
      {"Length whose double wraps to the record's size",
       Damaged([](Patch &P) {
         P.LengthField = 0x80000002u;
         P.MaxSize = 0xFFFFFFFF;
       }),
       false},
      {"Length whose double wraps to zero",
       Damaged([](Patch &P) {
         P.Mask.clear();
         P.Value.clear();
         P.LengthField = 0x80000000u;
         P.MaxSize = 0xFFFFFFFF;
       }),
       false},
      {"name without terminator in the record", Damaged([](Patch &P) { P.NoTerminator = true; }), false},
      {"Size 0", {2, 0, 0, 0, 0, 0}, false},
      {"Size below the header", {7, 0, 0, 0, 5, 0}, false},
      {"type-2 record too short for its fields", {2, 0, 0, 0, 8, 0, 0, 0}, false},
      {"record running past the end", Damaged([](Patch &P) { P.SizeDelta = 4; }), true},
      {"header cut short by the end", HeaderOnly, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes S = Stream({SetBytes(u"Before", {0x01}), C.Bad});
    if (!C.Last) S = Stream({S, SetBytes(u"After", {0x02})});
    StartWith(S);
    // The store keeps "Before" from the previous round; without erasing it, the check below would
    // pass even if this round's Apply never wrote it.
    Fw.Variables().Erase(u"Before", kVendor);
    EXPECT_EQ(Apply(), EFI_VOLUME_CORRUPTED);
    ASSERT_NE(Var(u"Before"), nullptr);
    EXPECT_EQ(*Var(u"Before"), Bytes{0x01});
    // Neither the damaged record nor the valid one behind it may take effect: once a record's
    // bounds are in doubt, the start of the next cannot be found.
    EXPECT_EQ(Var(u"Bad"), nullptr);
    EXPECT_EQ(Var(u"After"), nullptr);
  }
}

TEST_F(VariablePatch, FailuresOfTheVariableServicesEndTheWalk) {
  StartWith(Stream({SetBytes(u"A", {1}), SetBytes(u"B", {2}), SetBytes(u"C", {3})}));
  // Lets one write succeed and fails the next, so A is stored and B meets the error, which Apply
  // must hand back unchanged.
  Fw.Variables().FailSetAfter(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Apply(), EFI_DEVICE_ERROR);
  EXPECT_NE(Var(u"A"), nullptr);
  EXPECT_EQ(Var(u"B"), nullptr);
  EXPECT_EQ(Var(u"C"), nullptr) << "the walk ends at the failing record";

  // A variable the store cannot write with the patch's attributes.
  Fw.Variables().Erase(u"A", kVendor);
  // A is the first record, so this refusal ends the walk before B, and A keeps its old byte.
  Fw.Variables().Put(u"A", kVendor, {0}, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(Apply(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(*Var(u"A"), Bytes{0});
  EXPECT_EQ(Var(u"B"), nullptr);
}

TEST_F(VariablePatch, AConfigFileThatCannotBeReadIsReported) {
  // Not freeform: ReadFileData refuses it.
  StartWith(SetBytes(u"A", {1}), EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(Apply(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Var(u"A"), nullptr);

  // Freeform without a raw section: no records.
  FvBuilder B;
  // Built by hand because HomeWithConfig gives a freeform file a raw section. Going around
  // StartWith also means looking up the protocol and resetting the counters here.
  Start(fwtest::WithManifest(B.Blocks(8, 0x1000))
            .File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Ui(u"x")})
            .Build());
  ASSERT_EQ(gBS->LocateProtocol(&gVariablePatchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol)),
            EFI_SUCCESS);
  Fw.Variables().ResetCounters();
  EXPECT_EQ(Apply(), EFI_SUCCESS);
  EXPECT_EQ(Fw.Variables().SetCalls(), 0u);
}

// ---- Through the redirections ----------------------------------------------------------

TEST_F(VariablePatch, PatchesReachDmiFieldsTheUuidAndTheFirmwareIdentifier) {
  // Encoded through Patch and not SetBytes to give it a MaxSize of 40. That is above the 33 bytes
  // read, so they are not cut, and the three masked bytes replace just the first three.
  Patch Id;
  Id.Guid = gFirmwareIdGuid;
  Id.Name = u"FirmwareId";
  Id.MaxSize = 40;
  Id.Mask = {0xFF, 0xFF, 0xFF};
  Id.Value = {'X', 'Y', 'Z'};
  StartWith(Stream({SetBytes(u"1.5", {'A', 'B', 'C'}, 64, gDmiDataGuid),
                    SetBytes(u"3.5", {7}, 1, gDmiDataGuid), SetBytes(u"UUID", Bytes(16, 0x5C), 16, gUuidGuid),
                    PatchRecord(Id)}));
  ASSERT_EQ(Apply(), EFI_SUCCESS);

  // "1.5" is read as 33 blank-less bytes (no DmiData yet: zeros), merged and
  // written as 33 bytes; "3.5" with MaxSize 1 as one byte.
  Bytes Dmi(DMI_DATA_SIZE, 0xFF);
  std::fill(Dmi.begin() + 33, Dmi.begin() + 66, 0x00);
  Dmi[33] = 'A';
  Dmi[34] = 'B';
  Dmi[35] = 'C';
  Dmi[297] = 7;
  ASSERT_NE(Var(u"DmiData", gDmiDataGuid), nullptr);
  EXPECT_EQ(*Var(u"DmiData", gDmiDataGuid), Dmi);
  ASSERT_NE(Var(u"UUID", gUuidGuid), nullptr);
  EXPECT_EQ(*Var(u"UUID", gUuidGuid), Bytes(16, 0x5C));
  // The firmware identifier is read from the build identifier and written
  // back as an ordinary variable.
  Bytes ExpectedId(FW_BUILD_ID, FW_BUILD_ID + 33);
  ExpectedId[0] = 'X';
  ExpectedId[1] = 'Y';
  ExpectedId[2] = 'Z';
  ASSERT_NE(Var(u"FirmwareId", gFirmwareIdGuid), nullptr);
  EXPECT_EQ(*Var(u"FirmwareId", gFirmwareIdGuid), ExpectedId);
  // The field name is an alias into DmiData, so no variable called "1.5" may appear in the store.
  EXPECT_FALSE(Fw.Variables().Has(u"1.5", gDmiDataGuid));
}

TEST_F(VariablePatch, ALockedDmiFieldStopsTheWalk) {
  StartWith(Stream({SetBytes(u"A", {1}), SetBytes(u"1.4", {'N', 'e', 'w'}, 33, gDmiDataGuid), SetBytes(u"B", {2})}));
  Bytes Stored(DMI_DATA_SIZE, 0xFF);
  // One byte other than 0xFF is enough to make field "1.4", which starts at offset 0, count as
  // written, and a plain patch of it is then refused.
  Stored[0] = 'O';
  Put(u"DmiData", Stored, gDmiDataGuid);
  EXPECT_EQ(Apply(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(*Var(u"DmiData", gDmiDataGuid), Stored);
  EXPECT_NE(Var(u"A"), nullptr);
  EXPECT_EQ(Var(u"B"), nullptr);

  // With the unlock suffix the same patch goes through, merged over the
  // stored field.
  StartWith(Stream({SetBytes(u"1.4" + Suffix(1), {'N', 'e'}, 33, gDmiDataGuid), SetBytes(u"B", {2})}));
  ASSERT_EQ(Apply(), EFI_SUCCESS);
  Bytes Expected = Stored;
  Expected[0] = 'N';
  Expected[1] = 'e';
  EXPECT_EQ(*Var(u"DmiData", gDmiDataGuid), Expected);
  EXPECT_NE(Var(u"B"), nullptr);
}

// ---- Allocation failures -----------------------------------------------------------------

TEST_F(VariablePatch, EveryAllocationFailureEndsTheWalkWithWholeVariablesOnly) {
  struct Target {
    std::u16string Name;
    EFI_GUID Guid;
  };
  std::vector<Target> Targets = {{u"A", kVendor}, {u"DmiData", gDmiDataGuid}, {u"UUID", gUuidGuid}, {u"B", kVendor}};
  StartWith(Stream({SetBytes(u"A", {1, 2, 3}), UnknownRecord(), SetBytes(u"2.4", {'X'}, 33, gDmiDataGuid),
                    SetBytes(u"UUID" + Suffix(1), Bytes(16, 0x42), 16, gUuidGuid), SetBytes(u"B", {4})}));
  Bytes InitialUuid(16, 0x10);
  auto Reset = [&] {
    for (const Target &T : Targets) Fw.Variables().Erase(T.Name, T.Guid);
    Put(u"A", {9, 9, 9, 9});
    Put(u"UUID", InitialUuid, gUuidGuid);
  };
  // The state after a complete application.
  Reset();
  ASSERT_EQ(Apply(), EFI_SUCCESS);
  std::vector<std::optional<Bytes>> Initial, Final;
  for (const Target &T : Targets) {
    const Bytes *V = Var(T.Name, T.Guid);
    Final.push_back(V ? std::optional<Bytes>(*V) : std::nullopt);
  }
  Reset();
  for (const Target &T : Targets) {
    const Bytes *V = Var(T.Name, T.Guid);
    Initial.push_back(V ? std::optional<Bytes>(*V) : std::nullopt);
  }

  uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {Reset, [&] { return Apply(); },
           [&](EFI_STATUS Status, uint64_t Failed) {
             EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "attempt " << Failed;
             // Each variable holds its old or its new bytes, and the new
             // ones only for a prefix of the stream.
             bool Untouched = false;
             for (size_t I = 0; I < Targets.size(); I++) {
               const Bytes *V = Var(Targets[I].Name, Targets[I].Guid);
               std::optional<Bytes> Now = V ? std::optional<Bytes>(*V) : std::nullopt;
               bool IsFinal = Now == Final[I];
               bool IsInitial = Now == Initial[I];
               EXPECT_TRUE(IsFinal || IsInitial) << "variable " << I << " half-written, attempt " << Failed;
               if (Untouched) { EXPECT_TRUE(IsInitial) << "variable " << I << " patched after a failure"; }
               if (!IsFinal) Untouched = true;
             }
           },
           nullptr});
  EXPECT_GE(Attempts, 8u) << "the stream copy, and a name and a buffer per record at least";
}

// ---- End to end --------------------------------------------------------------------------

TEST_F(VariablePatch, ToolRecordsPatchesAndAnotherDriverAppliesThem) {
  Start(HomeWithConfig(std::nullopt));
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  FW_CONFIG_PROTOCOL *Config = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gFwConfigProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Config)), EFI_SUCCESS);

  struct Record {
    EFI_GUID Guid;
    std::u16string Name;
    uint32_t MaxSize;
    Bytes Value, Mask;
  };
  Bytes Maker = {'M', 'a', 'k', 'e', 'r', 0};
  Bytes Product = {'B', 'o', 'a', 'r', 'd'};
  Bytes SystemUuid(16);
  for (int I = 0; I < 16; I++) SystemUuid[I] = (uint8_t)(0xC0 + I);
  Record Records[] = {
      {gDmiDataGuid, u"1.4", 33, Maker, Bytes(Maker.size(), 0xFF)},
      {gDmiDataGuid, u"1.5", (uint32_t)Product.size(), Product, Bytes(Product.size(), 0xFF)},
      {gUuidGuid, u"UUID", 16, SystemUuid, Bytes(16, 0xFF)},
      {kVendor, u"Setup", 8, {0x01, 0x80}, {0x0F, 0xF0}},
  };
  for (Record &R : Records) {
    EFI_GUID Guid = R.Guid;
    std::u16string Name = R.Name;
    ASSERT_EQ(Config->AddVariablePatch(Config, &Guid, Name.data(), R.MaxSize, (uint32_t)R.Value.size(),
                                       R.Value.data(), R.Mask.data()),
              EFI_SUCCESS);
  }
  Put(u"Setup", {0xFF, 0xFF, 0xFF});

  VARIABLE_PATCH_PROTOCOL *Patches = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gVariablePatchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Patches)),
            EFI_SUCCESS);
  ASSERT_EQ(Patches->ApplyVariablePatches(Patches), EFI_SUCCESS);

  // "1.4": 33 bytes read over no DmiData (zeros), the name merged in;
  // "1.5": MaxSize 5 writes the five bytes, erased behind them.
  Bytes Dmi(DMI_DATA_SIZE, 0xFF);
  std::fill(Dmi.begin(), Dmi.begin() + 33, 0x00);
  std::copy(Maker.begin(), Maker.end(), Dmi.begin());
  std::copy(Product.begin(), Product.end(), Dmi.begin() + 33);
  ASSERT_NE(Var(u"DmiData", gDmiDataGuid), nullptr);
  EXPECT_EQ(*Var(u"DmiData", gDmiDataGuid), Dmi);
  ASSERT_NE(Var(u"UUID", gUuidGuid), nullptr);
  EXPECT_EQ(*Var(u"UUID", gUuidGuid), SystemUuid);
  EXPECT_EQ(*Var(u"Setup"), (Bytes{0xF1, 0x8F, 0xFF}));

  // A second application finds every written field holding what its record
  // stores: the fields stay as they are and the walk reaches "Setup".
  Put(u"Setup", {0x00, 0x00});
  EXPECT_EQ(Patches->ApplyVariablePatches(Patches), EFI_SUCCESS);
  EXPECT_EQ(*Var(u"DmiData", gDmiDataGuid), Dmi);
  EXPECT_EQ(*Var(u"UUID", gUuidGuid), SystemUuid);
  EXPECT_EQ(*Var(u"Setup"), (Bytes{0x01, 0x80}));
}

// ---- Applying the same records again ------------------------------------------------

Bytes Text(const char *T) {
  Bytes B(T, T + std::strlen(T));
  B.push_back(0);
  return B;
}

Bytes Uuid(uint8_t First) {
  Bytes U(16);
  for (int I = 0; I < 16; I++) U[I] = (uint8_t)(First + I);
  return U;
}

// A DMI field patch as the tools record it: the bytes with an all-ones mask,
// MaxSize the value's length.
Bytes DmiSet(const std::u16string &Name, const Bytes &Value) {
  return SetBytes(Name, Value, (uint32_t)Value.size(), gDmiDataGuid);
}
Bytes UuidSet(const std::u16string &Name, const Bytes &Value) { return SetBytes(Name, Value, 16, gUuidGuid); }

// "DmiData" with one field's bytes in place, erased elsewhere.
Bytes DmiWith(UINT8 Row, const Bytes &Value) {
  Bytes D(DMI_DATA_SIZE, 0xFF);
  std::copy(Value.begin(), Value.end(), D.begin() + DMI_FIELD_TABLE[Row].BlobOffset);
  return D;
}

// Every stream is applied three times: once, again in the same boot, and
// once more after the next boot (the variables kept, the driver started
// anew on the same home volume). Each ends with a patch of "Tail", removed
// before every application, which shows whether the walk got through.
TEST_F(VariablePatch, ApplyingAgainGoesOnPastFieldsThatHoldWhatTheRecordStores) {
  const Bytes Tail = SetBytes(u"Tail", {0x7A}, 1);
  Patch Masked;
  Masked.Guid = gDmiDataGuid;
  Masked.Name = u"1.7";
  Masked.MaxSize = 33;
  Masked.Mask = {0xF0, 0xFF};
  Masked.Value = {0xA5, 0x42};
  std::vector<Bytes> EveryField;
  for (UINT8 Row = 0; Row < DMI_FIELD_COUNT - 1; Row++)
    EveryField.push_back(DmiSet(vptest::FieldName(Row), Row == 9 ? Bytes{0x03} : Text("Field")));
  EveryField.push_back(UuidSet(u"UUID", Uuid(0x10)));

  struct Case {
    const char *Name;
    std::vector<Bytes> Records;  // Tail is appended
    std::optional<Bytes> DmiBefore, UuidBefore;
    EFI_STATUS Expected;          // every one of the three applications
    int StopsAt;                  // the record that refuses, -1 for none
  };
  const Case Cases[] = {
      {"one plain field", {DmiSet(u"1.6", Text("V1"))}, {}, {}, EFI_SUCCESS, -1},
      {"every field and the UUID, with records of other types between",
       {FeatureRecord(), EveryField[0], MarkerRecord(), EveryField[1], EveryField[2], EveryField[3], EveryField[4],
        EveryField[5], EveryField[6], EveryField[7], EveryField[8], EveryField[9], EveryField[10], EveryField[11],
        EveryField[12], UnknownRecord(), EveryField[13]},
       {}, {}, EFI_SUCCESS, -1},
      {"the same field twice with the same bytes", {DmiSet(u"1.6", Text("V1")), DmiSet(u"1.6", Text("V1"))}, {}, {},
       EFI_SUCCESS, -1},
      {"a masked patch of part of a field", {PatchRecord(Masked)}, {}, {}, EFI_SUCCESS, -1},
      {"the UUID already holding the record's bytes", {UuidSet(u"UUID", Uuid(0x20))}, {}, Uuid(0x20), EFI_SUCCESS,
       -1},
      {"an unlocked rewrite, then the plain record of the same bytes",
       {DmiSet(vptest::UnlockedName(2), Text("V2")), DmiSet(u"1.6", Text("V2"))}, DmiWith(2, Text("Old")), {},
       EFI_SUCCESS, -1},
      {"the same field twice with other bytes",
       {DmiSet(u"1.5", Text("P")), DmiSet(u"1.6", Text("V1")), DmiSet(u"1.6", Text("V2"))}, {}, {},
       EFI_INVALID_PARAMETER, 2},
      {"a field that held other bytes before", {DmiSet(u"1.6", Text("V1"))}, DmiWith(2, Text("Old")), {},
       EFI_INVALID_PARAMETER, 0},
      {"a field that holds the bytes with more behind them", {DmiSet(u"1.6", Text("V1"))},
       DmiWith(2, Text("V1X")), {}, EFI_INVALID_PARAMETER, 0},
      {"the UUID holding other bytes", {DmiSet(u"1.4", Text("M")), UuidSet(u"UUID", Uuid(0x20))}, {}, Uuid(0x30),
       EFI_INVALID_PARAMETER, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    for (const auto &[Name, Guid] : {std::pair{u"DmiData", gDmiDataGuid}, std::pair{u"UUID", gUuidGuid}})
      Fw.Variables().Erase(Name, Guid);
    if (C.DmiBefore) Put(u"DmiData", *C.DmiBefore, gDmiDataGuid);
    if (C.UuidBefore) Put(u"UUID", *C.UuidBefore, gUuidGuid);
    Bytes Data;
    std::vector<UINT32> Offsets;
    for (const Bytes &R : C.Records) {
      Offsets.push_back((UINT32)Data.size());
      Data.insert(Data.end(), R.begin(), R.end());
    }
    Data.insert(Data.end(), Tail.begin(), Tail.end());

    std::optional<Bytes> DmiAfterFirst, UuidAfterFirst;
    for (const char *Round : {"first", "again", "after the next boot"}) {
      SCOPED_TRACE(Round);
      if (std::strcmp(Round, "first") == 0 || std::strcmp(Round, "after the next boot") == 0) {
        StartWith(Data);
        if (HasFatalFailure()) return;
      }
      Fw.Variables().Erase(u"Tail", kVendor);
      EXPECT_EQ(Apply(), C.Expected);
      UINT32 Offset = 0;
      EFI_STATUS Stop = EFI_SUCCESS;
      if (C.StopsAt < 0) {
        EXPECT_EQ(VariablePatchStoppedAt(Protocol, &Offset, &Stop), EFI_NOT_FOUND);
        EXPECT_NE(Var(u"Tail"), nullptr) << "the walk went through";
      } else {
        ASSERT_EQ(VariablePatchStoppedAt(Protocol, &Offset, &Stop), EFI_SUCCESS);
        EXPECT_EQ(Offset, Offsets[C.StopsAt]);
        EXPECT_EQ(Stop, C.Expected);
        EXPECT_EQ(Var(u"Tail"), nullptr) << "records behind the refusal are not applied";
      }
      const Bytes *Dmi = Var(u"DmiData", gDmiDataGuid);
      const Bytes *Uid = Var(u"UUID", gUuidGuid);
      if (std::strcmp(Round, "first") == 0) {
        if (Dmi) DmiAfterFirst = *Dmi;
        if (Uid) UuidAfterFirst = *Uid;
        if (C.StopsAt == 0) {
          EXPECT_EQ(DmiAfterFirst, C.DmiBefore) << "a refused field is left as it was";
          EXPECT_EQ(UuidAfterFirst, C.UuidBefore);
        }
      } else {
        EXPECT_EQ(Dmi ? std::optional<Bytes>(*Dmi) : std::nullopt, DmiAfterFirst) << "applying again changes nothing";
        EXPECT_EQ(Uid ? std::optional<Bytes>(*Uid) : std::nullopt, UuidAfterFirst);
      }
    }
  }
}

EFI_STATUS EFIAPI ForeignApply(VARIABLE_PATCH_PROTOCOL *) { return EFI_SUCCESS; }

// The record that stopped a walk is forgotten by the next walk that gets
// through; an interface that is not this driver's is not answered.
TEST_F(VariablePatch, StoppedAtFollowsTheLastWalk) {
  StartWith(Stream({DmiSet(u"1.6", Text("V1"))}));
  EXPECT_EQ(VariablePatchStoppedAt(Protocol, nullptr, nullptr), EFI_NOT_FOUND) << "no walk yet";
  Put(u"DmiData", DmiWith(2, Text("Old")), gDmiDataGuid);
  EXPECT_EQ(Apply(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePatchStoppedAt(Protocol, nullptr, nullptr), EFI_SUCCESS);
  Put(u"DmiData", DmiWith(2, Text("V1")), gDmiDataGuid);
  EXPECT_EQ(Apply(), EFI_SUCCESS);
  EXPECT_EQ(VariablePatchStoppedAt(Protocol, nullptr, nullptr), EFI_NOT_FOUND);
  VARIABLE_PATCH_PROTOCOL Foreign = {ForeignApply};
  EXPECT_EQ(VariablePatchStoppedAt(&Foreign, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(VariablePatchStoppedAt(nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
}

}  // namespace
