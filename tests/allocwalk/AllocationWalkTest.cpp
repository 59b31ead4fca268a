// Every protocol operation of the driver, and the whole start-up, walked
// through every allocation failure it can meet, from the prepared state of
// the walk board (WalkFixture.h). For each failing attempt the walk checks
// the status against the statuses the operation documents for it, that the
// pool holds exactly what it held before the call, and that the working
// volume, CONFIG_FILE, the variables, the flash and the counters are as
// before, apart from what the operation's own failure rules let change. The
// successful run must leave a consistent state too.
//
// The operations are rows of one table: a new operation is one more row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Guids.h"
#include "base/CommonHelpers.h"
#include "features/FeatureProtocol.h"
#include "host/FvReader.h"
#include "regions/RegionFlash.h"
#include "regions/RegionTable.h"
#include "startup/DriverStartup.h"
#include "tests/allocwalk/WalkFixture.h"
#include "tests/badge/BadgeTestUtil.h"

namespace allocwalk {
namespace {

using namespace host::board;

struct Row;
using RowCall = std::function<EFI_STATUS(WalkTest &T, std::string &Answer)>;
using RowArrange = std::function<void(WalkTest &T)>;

struct Row {
  Row(std::string Name, RowCall Call, EFI_STATUS Normal = EFI_SUCCESS,
      std::vector<EFI_STATUS> OnFailure = {EFI_OUT_OF_RESOURCES}, Allowed May = {}, RowArrange Arrange = {})
      : Name(std::move(Name)), Call(std::move(Call)), Normal(Normal), OnFailure(std::move(OnFailure)), May(May),
        Arrange(std::move(Arrange)) {}

  std::string Name;
  // Calls the operation on the prepared state; Answer may describe what it
  // gave back (a success under a fault must give the same answer).
  std::function<EFI_STATUS(WalkTest &T, std::string &Answer)> Call;
  // Status of the run without faults.
  EFI_STATUS Normal = EFI_SUCCESS;
  // Statuses documented for a failed allocation (EFI_SUCCESS where the
  // operation swallows the failure).
  std::vector<EFI_STATUS> OnFailure = {EFI_OUT_OF_RESOURCES};
  // A failure must leave the state as before, a success as after the run
  // without faults (within what May allows at all).
  bool AllOrNothing = false;
  Allowed May;
  // Puts in place, on the prepared state, what the operation consumes (it
  // runs before the pool count is taken).
  RowArrange Arrange;
};

std::string Hex(uint64_t V) {
  std::ostringstream Out;
  Out << "0x" << std::hex << V;
  return Out.str();
}

std::string WideText(const CHAR16 *S) {
  std::string Out;
  for (; S != nullptr && *S != 0; S++) Out.push_back(*S < 0x80 ? (char)*S : '?');
  return Out;
}

// ---- FW_CONFIG_PROTOCOL ---------------------------------------------------

std::vector<Row> ConfigRows() {
  std::vector<Row> Rows;
  Rows.push_back({"Config_GetBuildId", [](WalkTest &T, std::string &A) {
                    CHAR16 *Id = nullptr;
                    EFI_STATUS S = T.Config()->GetBuildId(T.Config(), &Id);
                    T.Keep(Id);
                    if (S == EFI_SUCCESS) A = WideText(Id);
                    return S;
                  }});
  Rows.push_back({"Config_GetFreeSpace",
                  [](WalkTest &T, std::string &A) {
                    INT32 Free = 0;
                    EFI_STATUS S = T.Config()->GetFreeSpace(T.Config(), &Free);
                    A = std::to_string(Free);
                    return S;
                  },
                  EFI_SUCCESS,
                  {EFI_OUT_OF_RESOURCES},
                  // The rebuild applies the variable patches whenever it
                  // meets a resolution-checked file, whatever comes after;
                  // the regions built before the failing one keep their new
                  // BuiltLists.
                  {.Variables = May::Finish, .Built = May::Finish}});
  Rows.push_back({"Config_BuildCapsule", [](WalkTest &T, std::string &A) {
                    VOID *Capsule = nullptr;
                    UINT32 Size = 0;
                    EFI_STATUS S = T.Config()->BuildCapsule(T.Config(), &Capsule, &Size);
                    T.Keep(Capsule);
                    A = std::to_string(Size);
                    return S;
                  }});
  Rows.push_back({"Config_GetChangeCount", [](WalkTest &T, std::string &A) {
                    UINT64 Count = 0;
                    EFI_STATUS S = T.Config()->GetChangeCount(T.Config(), &Count);
                    A = std::to_string(Count);
                    return S;
                  }});
  Rows.push_back({"Config_SetCapsuleHeader", [](WalkTest &T, std::string &) {
                    std::vector<UINT8> Header(80, 0x5C);
                    return T.Config()->SetCapsuleHeader(T.Config(), Header.data(), (UINT32)Header.size());
                  }});
  Rows.push_back({"Config_ResetFeatureStates", [](WalkTest &T, std::string &) {
                    return T.Config()->ResetFeatureStates(T.Config());
                  }});
  Rows.push_back({"Config_AddVariablePatch", [](WalkTest &T, std::string &) {
                    EFI_GUID Vendor = kPatchVendor;
                    UINT8 Value[2] = {1, 2};
                    UINT8 Mask[2] = {0xFF, 0xFF};
                    return T.Config()->AddVariablePatch(T.Config(), &Vendor, const_cast<CHAR16 *>(u"WalkOther"), 2, 2,
                                                        Value, Mask);
                  }});
  // ResetConfiguration deletes CONFIG_FILE, then gives replaceable features
  // their installed content (the walk board lists a badge in flash, and the
  // session customised another): all or nothing. A failure leaves the
  // working volume byte for byte and the change count as they were; an
  // allocation failure that is absorbed still completes the reset.
  Allowed Reset;
  Reset.WorkingVolume = May::Finish;
  Reset.Counters = May::Finish;
  Row ResetRow("Config_ResetConfiguration",
               [](WalkTest &T, std::string &) { return T.Config()->ResetConfiguration(T.Config()); }, EFI_SUCCESS,
               {EFI_OUT_OF_RESOURCES, EFI_SUCCESS}, Reset);
  ResetRow.AllOrNothing = true;
  Rows.push_back(ResetRow);
  for (int Slot : {6, 8, 9}) {
    Rows.push_back({"Config_Reserved" + std::to_string(Slot), [Slot](WalkTest &T, std::string &) {
                      FW_CONFIG_PROTOCOL *P = T.Config();
                      FW_CONFIG_RESERVED Op = Slot == 6 ? P->Reserved1 : Slot == 8 ? P->Reserved2 : P->Reserved3;
                      return Op(P);
                    },
                    EFI_OEM_ERROR});
  }
  return Rows;
}

// ---- FEATURE_PROTOCOL -------------------------------------------------------

struct WalkFeature {
  const char *Name;
  EFI_GUID Guid;
  BOOLEAN EnableTo;         // the SetEnabled argument (the opposite of its state)
  EFI_STATUS SetEnabledIs;  // SetEnabled's normal status
  bool Badge;
  bool Customized;
};

const std::vector<WalkFeature> &WalkFeatures() {
  static const std::vector<WalkFeature> Features = {
      // Enabled by the session, requires Stack.
      {"Network", kDefaultNetwork, FALSE, EFI_SUCCESS, false, false},
      // Required by the enabled Network: locked.
      {"Stack", kDefaultStack, FALSE, EFI_INVALID_PARAMETER, false, false},
      // Replaceable, disabled by the session.
      {"Splash", kDefaultSplash, TRUE, EFI_SUCCESS, false, false},
      {"French", kDefaultFrench, TRUE, EFI_SUCCESS, false, false},
      {"Panel", kDefaultPanel, FALSE, EFI_SUCCESS, false, false},
      // Customised and recoloured by the session.
      {"Badge", kDefaultBadge, FALSE, EFI_SUCCESS, true, true},
      // Customised by the content adopted from the flash copy at start-up.
      {"SecondBadge", kSecondBadge, FALSE, EFI_SUCCESS, true, true},
  };
  return Features;
}

// A BOOLEAN query slot of a feature.
Row BooleanRow(const WalkFeature &F, const char *Slot, FEATURE_GET_BOOLEAN FEATURE_PROTOCOL::*Member) {
  EFI_GUID G = F.Guid;
  return {std::string("Feature_") + F.Name + "_" + Slot, [G, Member](WalkTest &T, std::string &A) {
            FEATURE_PROTOCOL *P = T.Feature(G);
            BOOLEAN Value = 7;
            EFI_STATUS S = (P->*Member)(P, &Value);
            A = std::to_string(Value);
            return S;
          }};
}

Row StringRow(const WalkFeature &F, const char *Slot, FEATURE_GET_STRING FEATURE_PROTOCOL::*Member) {
  EFI_GUID G = F.Guid;
  return {std::string("Feature_") + F.Name + "_" + Slot, [G, Member](WalkTest &T, std::string &A) {
            FEATURE_PROTOCOL *P = T.Feature(G);
            CHAR16 *Text = nullptr;
            EFI_STATUS S = (P->*Member)(P, &Text);
            T.Keep(Text);
            A = WideText(Text);
            return S;
          }};
}

const Bytes &WalkBmp() {
  static const Bytes B = SmallBmp(0x0A0B, 0x0C0D, 0x66);
  return B;
}

std::vector<Row> FeatureRows() {
  std::vector<Row> Rows;
  for (const WalkFeature &F : WalkFeatures()) {
    const EFI_GUID G = F.Guid;
    const std::string Prefix = std::string("Feature_") + F.Name + "_";
    Rows.push_back({Prefix + "GetGuid", [G](WalkTest &T, std::string &A) {
                      EFI_GUID Out{};
                      EFI_STATUS S = T.Feature(G)->GetGuid(T.Feature(G), &Out);
                      A = host::fv::GuidText(Out);
                      return S;
                    }});
    Rows.push_back({Prefix + "GetKind", [G](WalkTest &T, std::string &A) {
                      UINT32 Kind = 0;
                      EFI_STATUS S = T.Feature(G)->GetKind(T.Feature(G), &Kind);
                      A = std::to_string(Kind);
                      return S;
                    }});
    Rows.push_back(BooleanRow(F, "GetLocked", &FEATURE_PROTOCOL::GetLocked));
    Rows.push_back(BooleanRow(F, "GetDefaultEnabled", &FEATURE_PROTOCOL::GetDefaultEnabled));
    Rows.push_back(StringRow(F, "GetName", &FEATURE_PROTOCOL::GetName));
    Rows.push_back(StringRow(F, "GetDescription", &FEATURE_PROTOCOL::GetDescription));
    Rows.push_back(BooleanRow(F, "GetEnabled", &FEATURE_PROTOCOL::GetEnabled));
    BOOLEAN To = F.EnableTo;
    Rows.push_back({Prefix + "SetEnabled",
                    [G, To](WalkTest &T, std::string &) { return T.Feature(G)->SetEnabled(T.Feature(G), To); },
                    F.SetEnabledIs});
    Rows.push_back(BooleanRow(F, "GetReplaceable", &FEATURE_PROTOCOL::GetReplaceable));
    Rows.push_back(BooleanRow(F, "GetCustomized", &FEATURE_PROTOCOL::GetCustomized));
    for (int Slot : {4, 11}) {
      Rows.push_back({Prefix + "Reserved" + std::to_string(Slot),
                      [G, Slot](WalkTest &T, std::string &) {
                        FEATURE_PROTOCOL *P = T.Feature(G);
                        return Slot == 4 ? P->Reserved1(P) : P->Reserved2(P);
                      },
                      EFI_OEM_ERROR});
    }
    if (F.Badge) {
      // ReplaceImage: a failure puts the feature's file back as it was
      // (possibly elsewhere in the volume) and leaves CONFIG_FILE alone.
      Allowed Replace;
      Replace.WorkingVolume = May::SameFiles;
      Replace.Counters = May::Anything;
      Rows.push_back({Prefix + "SetContent_Bmp",
                      [G](WalkTest &T, std::string &) {
                        Bytes Image = WalkBmp();
                        return T.Feature(G)->SetContent(T.Feature(G), Image.data(), Image.size());
                      },
                      EFI_SUCCESS,
                      {EFI_OUT_OF_RESOURCES},
                      Replace});
      Rows.push_back({Prefix + "SetContent_Jpeg",
                      [G](WalkTest &T, std::string &) {
                        Bytes Image = badgetest::TinyJpeg(24, 12);
                        return T.Feature(G)->SetContent(T.Feature(G), Image.data(), Image.size());
                      },
                      EFI_SUCCESS,
                      {EFI_OUT_OF_RESOURCES},
                      Replace});
    } else {
      Rows.push_back({Prefix + "SetContent",
                      [G](WalkTest &T, std::string &) {
                        Bytes Image = WalkBmp();
                        return T.Feature(G)->SetContent(T.Feature(G), Image.data(), Image.size());
                      },
                      EFI_UNSUPPORTED});
    }
    // RestoreContent of a customised feature clears the mark first and then
    // deletes the file: when the deletion fails the mark is gone already
    // and the file is still there (a second call deletes it).
    Allowed Restore;
    if (F.Customized) {
      Restore.WorkingVolume = May::Anything;
      Restore.ConfigFile = May::Finish;
      Restore.Counters = May::Anything;
    }
    Rows.push_back({Prefix + "RestoreContent",
                    [G](WalkTest &T, std::string &) { return T.Feature(G)->RestoreContent(T.Feature(G)); },
                    EFI_SUCCESS,
                    {EFI_OUT_OF_RESOURCES},
                    Restore});
  }
  return Rows;
}

// ---- BADGE_PROTOCOL -----------------------------------------------------------

std::vector<Row> BadgeRows() {
  std::vector<Row> Rows;
  for (const WalkFeature &F : WalkFeatures()) {
    if (!F.Badge) continue;
    const EFI_GUID G = F.Guid;
    const std::string Prefix = std::string("Badge_") + F.Name + "_";
    // Word access answers 0xC0000000 when the customised state cannot be
    // read and EFI_NOT_FOUND when the image cannot; a plain badge has no
    // words at all.
    const EFI_STATUS WordNormal = F.Customized ? EFI_SUCCESS : EFI_OEM_ERROR;
    const std::vector<EFI_STATUS> WordGet = {EFI_OEM_ERROR, EFI_NOT_FOUND};
    const std::vector<EFI_STATUS> WordSet = {EFI_OEM_ERROR, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES};
    Rows.push_back({Prefix + "GetColor",
                    [G](WalkTest &T, std::string &A) {
                      UINT32 V = 0;
                      EFI_STATUS S = T.Badge(G)->GetColor(T.Badge(G), &V);
                      A = Hex(V);
                      return S;
                    },
                    WordNormal, WordGet});
    Rows.push_back({Prefix + "SetColor", [G](WalkTest &T, std::string &) { return T.Badge(G)->SetColor(T.Badge(G), 0x4321); },
                    WordNormal, WordSet});
    Rows.push_back({Prefix + "GetValue",
                    [G](WalkTest &T, std::string &A) {
                      UINT32 V = 0;
                      EFI_STATUS S = T.Badge(G)->GetValue(T.Badge(G), &V);
                      A = Hex(V);
                      return S;
                    },
                    WordNormal, WordGet});
    Rows.push_back({Prefix + "SetValue", [G](WalkTest &T, std::string &) { return T.Badge(G)->SetValue(T.Badge(G), 0x1234); },
                    WordNormal, WordSet});
    // Flag access: EFI_UNSUPPORTED when the customised state cannot be read,
    // 0xC0000000 when the image cannot, EFI_OUT_OF_RESOURCES when either
    // failed for want of pool.
    Rows.push_back({Prefix + "GetFlag",
                    [G](WalkTest &T, std::string &A) {
                      BOOLEAN V = 7;
                      EFI_STATUS S = T.Badge(G)->GetFlag(T.Badge(G), &V);
                      A = std::to_string(V);
                      return S;
                    },
                    EFI_SUCCESS,
                    {EFI_UNSUPPORTED, EFI_OEM_ERROR, EFI_OUT_OF_RESOURCES}});
    Rows.push_back({Prefix + "SetFlag", [G](WalkTest &T, std::string &) { return T.Badge(G)->SetFlag(T.Badge(G), FALSE); },
                    F.Customized ? EFI_SUCCESS : EFI_OEM_ERROR,
                    {EFI_UNSUPPORTED, EFI_OEM_ERROR, EFI_OUT_OF_RESOURCES}});
    Rows.push_back({Prefix + "GetDimensions",
                    [G](WalkTest &T, std::string &A) {
                      UINT32 W = 0, H = 0;
                      EFI_STATUS S = T.Badge(G)->GetDimensions(T.Badge(G), &W, &H);
                      A = std::to_string(W) + "x" + std::to_string(H);
                      return S;
                    },
                    EFI_SUCCESS,
                    {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}});
    Rows.push_back({Prefix + "GetMaxWidth", [G](WalkTest &T, std::string &A) {
                      UINT32 V = 0;
                      EFI_STATUS S = T.Badge(G)->GetMaxWidth(T.Badge(G), &V);
                      A = std::to_string(V);
                      return S;
                    }});
    Rows.push_back({Prefix + "GetMaxHeight", [G](WalkTest &T, std::string &A) {
                      UINT32 V = 0;
                      EFI_STATUS S = T.Badge(G)->GetMaxHeight(T.Badge(G), &V);
                      A = std::to_string(V);
                      return S;
                    }});
  }
  return Rows;
}

// ---- VARIABLE_PATCH_PROTOCOL ------------------------------------------------

std::vector<Row> VariablePatchRows() {
  // The records before the one that failed stay applied.
  Allowed Apply;
  Apply.Variables = May::Finish;
  return {{"VariablePatch_ApplyVariablePatches",
           [](WalkTest &T, std::string &) { return T.VariablePatch()->ApplyVariablePatches(T.VariablePatch()); },
           EFI_SUCCESS,
           {EFI_OUT_OF_RESOURCES},
           Apply}};
}

// ---- REGION_PROTOCOL and REGION_FLASH_PROTOCOL --------------------------------
//
// One row per region and operation; they run once the regions are
// published by the start-up.

std::vector<Row> RegionRows() {
  std::vector<Row> Rows;
  for (size_t R = 0; R < kRegionCount; R++) {
    const std::string Prefix = "Region" + std::to_string(R) + "_";
    auto Nth = [R](WalkTest &T) { return T.Regions().size() > R ? T.Regions()[R] : nullptr; };
    auto NthFlash = [R](WalkTest &T) { return T.RegionFlashes().size() > R ? T.RegionFlashes()[R] : nullptr; };
    Rows.push_back({Prefix + "GetName",
                    [Nth](WalkTest &T, std::string &A) {
                      CHAR16 *Name = nullptr;
                      EFI_STATUS S = Nth(T)->GetName(Nth(T), &Name);
                      T.Keep(Name);
                      A = WideText(Name);
                      return S;
                    },
                    EFI_SUCCESS, {EFI_OUT_OF_RESOURCES}, {}});
    Rows.push_back({Prefix + "GetRange",
                    [Nth](WalkTest &T, std::string &A) {
                      UINT64 Base = 0;
                      UINT32 Size = 0;
                      EFI_STATUS S = Nth(T)->GetRange(Nth(T), &Base, &Size);
                      A = Hex(Base) + "+" + Hex(Size);
                      return S;
                    },
                    EFI_SUCCESS, {EFI_OUT_OF_RESOURCES}, {}});
    Rows.push_back({Prefix + "BuildImage",
                    [Nth](WalkTest &T, std::string &A) {
                      VOID *Image = nullptr;
                      UINT32 Size = 0;
                      INT32 Free = 0;
                      EFI_STATUS S = Nth(T)->BuildImage(Nth(T), &Image, &Size, &Free);
                      T.Keep(Image);
                      A = std::to_string(Size) + "/" + std::to_string(Free);
                      return S;
                    },
                    EFI_SUCCESS, {EFI_OUT_OF_RESOURCES}, {.Variables = May::Finish}});
    Rows.push_back({Prefix + "Flash_GetName",
                    [NthFlash](WalkTest &T, std::string &A) {
                      CHAR16 *Name = nullptr;
                      EFI_STATUS S = NthFlash(T)->GetName(NthFlash(T), &Name);
                      T.Keep(Name);
                      A = WideText(Name);
                      return S;
                    },
                    EFI_SUCCESS, {EFI_OUT_OF_RESOURCES}, {}});
    for (bool Backup : {false, true}) {
      Rows.push_back({Prefix + (Backup ? "Flash_GetBackupRange" : "Flash_GetRange"),
                      [NthFlash, Backup](WalkTest &T, std::string &A) {
                        REGION_FLASH_PROTOCOL *P = NthFlash(T);
                        UINT64 Base = 0;
                        UINT32 Size = 0;
                        EFI_STATUS S = (Backup ? P->GetBackupRange : P->GetRange)(P, &Base, &Size);
                        A = Hex(Base) + "+" + Hex(Size);
                        return S;
                      },
                      EFI_SUCCESS, {EFI_OUT_OF_RESOURCES}, {}});
    }
    Rows.push_back({Prefix + "Flash_PrepareImage",
                    [NthFlash](WalkTest &T, std::string &A) {
                      INT32 Free = 0;
                      EFI_STATUS S = NthFlash(T)->PrepareImage(NthFlash(T), &Free);
                      A = std::to_string(Free);
                      return S;
                    },
                    // A failed preparation keeps no image and leaves the
                    // region's BuiltList as it was.
                    EFI_SUCCESS, {EFI_OUT_OF_RESOURCES}, {.Variables = May::Finish}});
    // WriteImage writes the image that PrepareImage kept (prepared before
    // the walk) and ends with none kept, whatever its outcome. The flash
    // device lookup takes a failed handle buffer for no device
    // (EFI_NOT_FOUND); nothing is erased before it.
    Rows.push_back({Prefix + "Flash_WriteImage",
                    [NthFlash](WalkTest &T, std::string &) { return NthFlash(T)->WriteImage(NthFlash(T)); },
                    EFI_SUCCESS,
                    {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND},
                    {.Kept = May::Become},
                    [NthFlash](WalkTest &T) {
                      INT32 Free = 0;
                      ASSERT_EQ(NthFlash(T)->PrepareImage(NthFlash(T), &Free), EFI_SUCCESS);
                    }});
  }
  return Rows;
}

std::vector<Row> AllRows() {
  std::vector<Row> Rows;
  for (auto Part : {ConfigRows, FeatureRows, BadgeRows, VariablePatchRows, RegionRows}) {
    std::vector<Row> More = Part();
    Rows.insert(Rows.end(), More.begin(), More.end());
  }
  return Rows;
}

void PrintTo(const Row &R, std::ostream *Out) { *Out << R.Name; }

bool Documented(const std::vector<EFI_STATUS> &Statuses, EFI_STATUS S) {
  return std::find(Statuses.begin(), Statuses.end(), S) != Statuses.end();
}

// ---- The walk -------------------------------------------------------------------

class OperationWalk : public WalkTest, public ::testing::WithParamInterface<Row> {};

TEST_P(OperationWalk, FailsAsDocumented) {
  const Row &R = GetParam();
  Prepare();
  if (HasFatalFailure()) return;
  uint64_t Run = 0;
  Snapshot Before, After, Success;
  std::string Answer, SuccessAnswer;
  EFI_STATUS Status = EFI_SUCCESS;
  fwtest::FailureWalk Walk;
  Walk.Setup = [&] { Prepare(); };
  Walk.Arrange = [&] {
    if (R.Arrange) R.Arrange(*this);
    Before = Take();
  };
  Walk.Operation = [&] {
    Answer.clear();
    Status = R.Call(*this, Answer);
    After = Take();
    if (Run++ == 0) {
      // The run without faults: its status is the row's normal one.
      EXPECT_EQ(Status, R.Normal) << R.Name << " without faults";
      Success = After;
      SuccessAnswer = Answer;
      return Status == R.Normal ? EFI_SUCCESS : Status;
    }
    return Status;
  };
  Walk.Check = [&](EFI_STATUS S, uint64_t Failed) {
    std::string Where = R.Name + ", allocation attempt " + std::to_string(Failed) + " failing";
    EXPECT_TRUE(Documented(R.OnFailure, S)) << "status " << Hex(S) << " is not documented: " << Where;
    if (S == EFI_SUCCESS && R.Normal == EFI_SUCCESS) {
      EXPECT_EQ(Answer, SuccessAnswer) << "a success under a fault gives another answer: " << Where;
    }
    ExpectAllowed(Before, After, Success, R.May, Where);
    ExpectConsistent(Before, After, Where);
    if (R.AllOrNothing) {
      const Snapshot &Expected = EFI_ERROR(S) ? Before : Success;
      EXPECT_TRUE(After.WorkingVolume == Expected.WorkingVolume)
          << (EFI_ERROR(S) ? "a failure changed the working volume: " : "a success left the work undone: ") << Where;
      EXPECT_EQ(After.ChangeCount, Expected.ChangeCount) << Where;
    }
  };
  Walk.Cleanup = [&] {
    // Outside the counted part of the run: the checks make queries of their own.
    if (Run == 1) ExpectConsistent(Before, Success, R.Name + " without faults");
    ReleaseHandedOut();
    ReleaseBuildState();
  };
  RecordProperty("AllocationAttempts", (int)WalkAllocationFailures(Fw, Walk));
}

std::string RowName(const ::testing::TestParamInfo<Row> &Info) {
  std::string Name = Info.param.Name;
  for (char &C : Name)
    if (!std::isalnum((unsigned char)C)) C = '_';
  return Name;
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationWalk, ::testing::ValuesIn(AllRows()), RowName);

// ---- The whole start-up ------------------------------------------------------------

class StartupWalk : public WalkTest {};

// DriverEntry on the walk board: every failing attempt returns a documented
// status and withdraws everything it published; a start-up that gets
// through despite the fault (the regions leave out an object they cannot
// make) publishes every feature with its badge and the variable patch
// protocol.
TEST_F(StartupWalk, WithdrawsEverythingWhenAnAllocationFails) {
  fwtest::FailureWalk Walk;
  Walk.Setup = [&] { PreparePlatform(); };
  Walk.Operation = [&] { return fwtest::RunDriverEntry(Fw, *SpareHome, Driver); };
  Walk.Check = [&](EFI_STATUS S, uint64_t Failed) {
    std::string Where = "start-up, allocation attempt " + std::to_string(Failed) + " failing";
    EXPECT_TRUE(S == EFI_OUT_OF_RESOURCES || S == EFI_SUCCESS) << "status " << Hex(S) << ": " << Where;
    if (EFI_ERROR(S)) {
      for (const EFI_GUID *Guid : DriverProtocolGuids())
        EXPECT_TRUE(Fw.InterfacesOf(*Guid).empty()) << host::fv::GuidText(*Guid) << " left installed: " << Where;
      EXPECT_EQ(FeatureFirst(), nullptr) << "feature objects left: " << Where;
      EXPECT_EQ(RegionFirst(), nullptr) << "region objects left: " << Where;
      EXPECT_EQ(RegionFlashFirst(), nullptr) << "flash access objects left: " << Where;
      EXPECT_EQ(Driver.Private, nullptr);
      return;
    }
    ASSERT_NE(Driver.Private, nullptr) << Where;
    size_t Badges = 0;
    for (const host::manifest::Entry &E : WalkBoard().Features) Badges += E.Kind == host::manifest::kKindBadge;
    EXPECT_EQ(Fw.InterfacesOf(gFeatureProtocolGuid).size(), WalkBoard().Features.size()) << Where;
    EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocolGuid).size(), Badges) << Where;
    EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocol2Guid).size(), Badges) << Where;
    EXPECT_EQ(Fw.InterfacesOf(gVariablePatchProtocolGuid).size(), 1u) << Where;
    // A region object that cannot be made is left out, and a region or flash
    // access protocol that its handle refuses is not reported: the one failed
    // allocation costs at most one region, which takes its flash access with
    // it, or one flash access; every other region is published with its flash
    // access, every flash access on a handle with a region protocol and
    // reaching that handle's region, every object chained for the tear-down.
    const std::vector<EFI_HANDLE> RegionHandles = Fw.HandlesWith(gRegionProtocolGuid);
    EXPECT_LE(RegionHandles.size(), kRegionCount) << Where;
    EXPECT_GE(RegionHandles.size() + 1, kRegionCount) << "more than one region left out: " << Where;
    size_t RegionObjects = 0, FlashObjects = 0;
    for (REGION_PRIVATE *P = RegionFirst(); P != nullptr; P = P->NextRegion) RegionObjects++;
    for (REGION_FLASH_PRIVATE *P = RegionFlashFirst(); P != nullptr; P = P->NextFlash) FlashObjects++;
    EXPECT_GE(FlashObjects + 1, kRegionCount) << "more than one flash access left out: " << Where;
    EXPECT_LE(FlashObjects, RegionHandles.size()) << Where;
    // A region whose handle refused the protocol keeps its object (its flash
    // read notification may still name it) until the tear-down.
    EXPECT_GE(RegionObjects, RegionHandles.size()) << Where;
    EXPECT_LE(RegionObjects, kRegionCount) << Where;
    for (VOID *Interface : Fw.InterfacesOf(gRegionProtocolGuid))
      EXPECT_NE(RegionFromOwnProtocol(static_cast<REGION_PROTOCOL *>(Interface)), nullptr) << Where;
    EXPECT_EQ(FlashObjects, Fw.InterfacesOf(gRegionFlashProtocolGuid).size()) << Where;
    for (EFI_HANDLE Handle : Fw.HandlesWith(gRegionFlashProtocolGuid)) {
      VOID *Region = nullptr, *Flash = nullptr;
      ASSERT_EQ(Fw.HandleProtocol(Handle, &gRegionProtocolGuid, &Region), EFI_SUCCESS) << Where;
      ASSERT_EQ(Fw.HandleProtocol(Handle, &gRegionFlashProtocolGuid, &Flash), EFI_SUCCESS) << Where;
      EXPECT_EQ(REGION_FLASH_PRIVATE_FROM_PROTOCOL(static_cast<REGION_FLASH_PROTOCOL *>(Flash))->Region, Region)
          << Where;
    }
  };
  Walk.Cleanup = [&] {
    ReleaseDriver(Fw, Driver);
    Driver = {};
  };
  uint64_t Attempts = WalkAllocationFailures(Fw, Walk);
  EXPECT_GT(Attempts, 0u);
  RecordProperty("AllocationAttempts", (int)Attempts);
}

}  // namespace
}  // namespace allocwalk
