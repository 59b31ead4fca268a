#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LittleEndian.h"
#include "service/ConfigFile.h"
#include "base/PoolBuffer.h"
#include "fvimage/FvImage.h"
#include "tests/configfile/ConfigFileTestUtil.h"

namespace {

using namespace host::records;
using cftest::ConfigFileTest;
using host::fv::NumberedGuid;

// Serves both as a feature GUID in records and as the name of a content file, because a customised
// record is tied to the file that has the same GUID as its feature.
const EFI_GUID kA = NumberedGuid(0xA1);
const EFI_GUID kB = NumberedGuid(0xB2);
const EFI_GUID kVendor = NumberedGuid(0x77);

// Builds the record through the production builder, so the tests pass SetFeatureState what a real
// caller would. The Feature helper makes the expected bytes independently of it.
CONFIG_RECORD StateRecord(const EFI_GUID &Guid, uint8_t Customized, uint8_t Enabled) {
  CONFIG_RECORD R;
  ConfigRecordBuildFeatureState(&R, &Guid, Customized, Enabled);
  return R;
}

// Records that cannot be walked past.
const Bytes kSize0 = RecordWithSize(7, 0, {1, 2, 3, 4});
// A record has a 6-byte header, four bytes of type and two of size, so a size of 5 cannot even
// cover its own header.
const Bytes kSize5 = RecordWithSize(3, 5, {1, 2, 3, 4});
// 6 header bytes plus 19 give 25, while a type-1 record must have exactly 24. Its size is
// consistent, so a plain walk gets past it; only code that parses feature states rejects it.
const Bytes kType1Size25 = Record(1, Bytes(19, 0));
const Bytes kType1Size23 = Record(1, Bytes(17, 0));
// Declares 9 bytes but supplies 6 + 2 = 8, so it overruns by one byte when it comes last in a
// stream.
const Bytes kOverrunBy1 = RecordWithSize(3, 9, {0, 0});
// Four bytes hold the type but no size field, so the header itself is incomplete.
const Bytes kHeaderCut = {0x03, 0x00, 0x00, 0x00};
// Unlike the others in this group, this record can be stepped over: its size of 9 matches its
// bytes, and only its type is unknown. Edits must keep it.
const Bytes kUnknownType = Record(7, {9, 9, 9});
// A well-formed type-2 record of 30 + 10 + 2 x 2 = 44 bytes, used to show that feature edits leave
// patches in place and in order.
const Bytes kPatch = Patch(kVendor, u"Lang", 4, {0xFF, 0x0F}, {0x12, 0x34});

// One row of the edit table: the starting stream, the call to make and what must come of it.
struct EditCase {
  const char *Name;
  std::optional<Bytes> Before;  // CONFIG_FILE data, absent when nullopt
  std::function<EFI_STATUS(FW_CONFIG_PRIVATE *)> Edit;
  EFI_STATUS Expected;
  std::optional<Bytes> After;  // ignored on failure: the file must be unchanged
};

EFI_STATUS Reset(FW_CONFIG_PRIVATE *P) { return ResetFeatureStates(P); }
// Returns a call to be made later. The lambda captures by value, so it keeps its own copy of the
// GUID and builds a fresh record at each run.
std::function<EFI_STATUS(FW_CONFIG_PRIVATE *)> Set(const EFI_GUID &G, uint8_t Customized, uint8_t Enabled) {
  return [=](FW_CONFIG_PRIVATE *P) {
    CONFIG_RECORD R = StateRecord(G, Customized, Enabled);
    return SetFeatureState(P, &R);
  };
}

TEST_F(ConfigFileTest, StreamEditsGiveTheExpectedStream) {
  // The expected streams show the rule of the edits: a set drops each type-1 record of that
  // feature and appends the new one, and a reset drops the type-1 records of all features and
  // appends a 6-byte type-3 marker. What stays keeps its order.
  const EditCase Cases[] = {
      {"reset without a file creates a bare marker", std::nullopt, Reset, EFI_SUCCESS, Bytes{3, 0, 0, 0, 6, 0}},
      {"set without a file creates the record", std::nullopt, Set(kA, 0, 1), EFI_SUCCESS, Feature(kA, 0, 1)},
      {"set replaces the earlier record at the end", Concat({Feature(kA, 0, 1), Feature(kB, 0, 1)}), Set(kA, 0, 0),
       EFI_SUCCESS, Concat({Feature(kB, 0, 1), Feature(kA, 0, 0)})},
      {"set removes every record of the feature",
       Concat({Feature(kA, 0, 1), kPatch, Feature(kA, 0, 0), Feature(kB, 0, 0)}), Set(kA, 0, 1), EFI_SUCCESS,
       Concat({kPatch, Feature(kB, 0, 0), Feature(kA, 0, 1)})},
      {"set after a marker follows the marker", Marker(), Set(kA, 0, 1), EFI_SUCCESS,
       Concat({Marker(), Feature(kA, 0, 1)})},
      {"reset keeps patches and appends a marker", Concat({Feature(kA, 0, 1), kPatch, Feature(kB, 0, 0)}), Reset,
       EFI_SUCCESS, Concat({kPatch, Marker()})},
      {"reset keeps earlier markers", Concat({Marker(), Feature(kA, 0, 1)}), Reset, EFI_SUCCESS,
       Concat({Marker(), Marker()})},
      {"unknown types are stepped over and kept", Concat({kUnknownType, Feature(kA, 0, 1)}), Set(kB, 0, 1),
       EFI_SUCCESS, Concat({kUnknownType, Feature(kA, 0, 1), Feature(kB, 0, 1)})},
      {"reset of an empty file", Bytes{}, Reset, EFI_SUCCESS, Marker()},
      // Streams that cannot be walked: nothing changes.
      {"set: type-1 of 25 bytes", Concat({Feature(kB, 0, 1), kType1Size25}), Set(kA, 0, 1), EFI_VOLUME_CORRUPTED,
       {}},
      {"reset: type-1 of 25 bytes", Concat({kType1Size25, Feature(kB, 0, 1)}), Reset, EFI_VOLUME_CORRUPTED, {}},
      {"set: type-1 of 23 bytes", kType1Size23, Set(kA, 0, 1), EFI_VOLUME_CORRUPTED, {}},
      {"set: last record overruns by one byte", Concat({Marker(), kOverrunBy1}), Set(kA, 0, 1),
       EFI_VOLUME_CORRUPTED, {}},
      {"reset: last record overruns by one byte", Concat({Feature(kA, 0, 1), kOverrunBy1}), Reset,
       EFI_VOLUME_CORRUPTED, {}},
      {"set: record of size 0", Concat({Feature(kA, 0, 1), kSize0}), Set(kA, 0, 1), EFI_VOLUME_CORRUPTED, {}},
      {"reset: record of size 0", kSize0, Reset, EFI_VOLUME_CORRUPTED, {}},
      {"reset: record of size 5", Concat({kSize5, Marker()}), Reset, EFI_VOLUME_CORRUPTED, {}},
      {"set: header cut by the end", Concat({Feature(kB, 0, 1), kHeaderCut}), Set(kA, 0, 1), EFI_VOLUME_CORRUPTED,
       {}},
      // Malformed records handed to SetFeatureState.
      {"set: customised without content file", Bytes{}, Set(kA, 1, 1), EFI_VOLUME_CORRUPTED, {}},
      {"set: wrong type",
       Bytes{},
       [](FW_CONFIG_PRIVATE *P) {
         CONFIG_RECORD R = StateRecord(kA, 0, 1);
         // Overwrites one field of an otherwise valid record, so the type alone can be the reason
         // for the refusal.
         WriteLe32(R.Type, 2);
         return SetFeatureState(P, &R);
       },
       EFI_VOLUME_CORRUPTED,
       {}},
      {"set: wrong size",
       Bytes{},
       [](FW_CONFIG_PRIVATE *P) {
         CONFIG_RECORD R = StateRecord(kA, 0, 1);
         // One less than the 24 bytes that a feature-state record must have; the type stays valid.
         WriteLe16(R.Size, 23);
         return SetFeatureState(P, &R);
       },
       EFI_VOLUME_CORRUPTED,
       {}},
  };
  for (const EditCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    UseStream(C.Before);
    // Taken after UseStream has built this row's volume, and covers the whole volume rather than
    // just the file, so a stray write elsewhere is noticed too.
    const Bytes Before = Volume();
    const UINT64 Count = P.ChangeCount;
    EXPECT_EQ(C.Edit(&P), C.Expected);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Stream(), C.After);
      // One successful edit moves the counter by exactly one, even if it removed several records
      // and appended another.
      EXPECT_EQ(P.ChangeCount, Count + 1);
    } else {
      EXPECT_EQ(Volume(), Before) << "the working volume is untouched";
      EXPECT_EQ(P.ChangeCount, Count);
    }
  }
}

TEST_F(ConfigFileTest, CustomisedRecordNeedsItsContentFile) {
  // Places a content file named kA in the volume. The same customised record is refused in the
  // table above, where that file is absent.
  UseStream(Feature(kB, 0, 1), {kA});
  CONFIG_RECORD R = StateRecord(kA, 1, 0);
  ASSERT_EQ(SetFeatureState(&P, &R), EFI_SUCCESS);
  EXPECT_EQ(Stream(), Concat({Feature(kB, 0, 1), Feature(kA, 1, 0)}));
}

TEST_F(ConfigFileTest, ConfigFileThatIsNotFreeformIsPassedOn) {
  // The file has the right name and holds a valid marker, but its type is driver instead of
  // freeform, so what follows depends on the file type alone.
  UseVolume(host::fv::FvBuilder()
                .Blocks(2, 0x1000)
                .File(gConfigFileGuid, EFI_FV_FILETYPE_DRIVER, {host::fv::Section::Raw(Marker())})
                .Build());
  const Bytes Before = Volume();
  CONFIG_RECORD R = StateRecord(kA, 0, 1);
  UINT8 Byte = 1;
  EXPECT_EQ(SetFeatureState(&P, &R), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ResetFeatureStates(&P), EFI_INVALID_PARAMETER);
  // MaxSize and Length are both 1 and the pointers are valid, so the error can come only from the
  // file and not from the arguments.
  EXPECT_EQ(AddVariablePatch(&P, &kVendor, u"V", 1, 1, &Byte, &Byte), EFI_INVALID_PARAMETER);
  // This query has no status to return, so a file of the wrong type reads as having no marker
  // although its section contains one.
  EXPECT_FALSE(HasDefaultsMarker(&P));
  EXPECT_EQ(Volume(), Before);
}

TEST_F(ConfigFileTest, AddVariablePatchLaysOutTheRecord) {
  UseStream(std::nullopt);
  const UINT8 Value[2] = {0xAA, 0xBB};
  const UINT8 Mask[2] = {0x0F, 0xF0};
  // The call takes Value before Mask, whereas the record stores Mask before Value. The two arrays
  // differ so that a swap would show.
  ASSERT_EQ(AddVariablePatch(&P, &kVendor, u"Ab", 9, 2, Value, Mask), EFI_SUCCESS);
  std::optional<Bytes> S = Stream();
  ASSERT_TRUE(S);
  // The fixed 30 bytes are type 4, size 2, vendor GUID 16, MaxSize 4 and Length 4. N counts the
  // name with its terminator: three units, 6 bytes.
  ASSERT_EQ(S->size(), 40u) << "30 + N (6) + 2 x Length (4)";
  const UINT8 *R = S->data();
  EXPECT_EQ(ReadLe32(R), 2u);
  EXPECT_EQ(ReadLe16(R + 4), 40u);
  // The GUID starts right behind the 6-byte header and ends at 22. The name follows it, which puts
  // MaxSize at 22 + 6 = 28.
  EXPECT_EQ(Bytes(R + 6, R + 22), GuidBytes(kVendor));
  EXPECT_EQ(Bytes(R + 22, R + 28), (Bytes{'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(ReadLe32(R + 28), 9u) << "MaxSize";
  EXPECT_EQ(ReadLe32(R + 32), 2u) << "Length";
  EXPECT_EQ(Bytes(R + 36, R + 38), (Bytes{0x0F, 0xF0})) << "Mask first";
  EXPECT_EQ(Bytes(R + 38, R + 40), (Bytes{0xAA, 0xBB})) << "then Value";
  EXPECT_EQ(*S, Patch(kVendor, u"Ab", 9, {0x0F, 0xF0}, {0xAA, 0xBB}));

  // An empty patch is 30 + N bytes; a second patch of the same variable is
  // appended, not merged; a corrupt stream does not stop the append.
  ASSERT_EQ(AddVariablePatch(&P, &kVendor, u"Ab", 0, 0, nullptr, nullptr), EFI_SUCCESS);
  // Both patches name the same variable, and the older one stays in front, unchanged.
  EXPECT_EQ(Stream(), Concat({Patch(kVendor, u"Ab", 9, {0x0F, 0xF0}, {0xAA, 0xBB}), Patch(kVendor, u"Ab", 0, {}, {})}));
  EXPECT_EQ(Patch(kVendor, u"Ab", 0, {}, {}).size(), 36u);

  // A walk would stop at once on this record of size 0. Adding a patch still succeeds, because it
  // does not depend on walking the old stream, unlike setting or resetting feature states.
  UseStream(kSize0);
  ASSERT_EQ(AddVariablePatch(&P, &kVendor, u"Ab", 2, 2, Value, Mask), EFI_SUCCESS);
  EXPECT_EQ(Stream(), Concat({kSize0, Patch(kVendor, u"Ab", 2, {0x0F, 0xF0}, {0xAA, 0xBB})}));
}

TEST_F(ConfigFileTest, AddVariablePatchRefusesWhatTheRecordCannotHold) {
  struct Case {
    const char *Name;
    std::u16string VariableName;
    UINT32 MaxSize, Length;
    EFI_STATUS Expected;
  };
  // With the 4-byte name u"V" the size is 34 + 2 x Length: 32750 gives 65534, and 32751 gives
  // 65536, which no longer fits 16 bits. In 32-bit arithmetic 2 x 0x80000001 is 2, so a wrapped
  // sum would look like a 36-byte record. The long name takes 65522 bytes, and 30 more exceed the
  // limit.
  const Case Cases[] = {
      {"Length above MaxSize", u"V", 4, 5, EFI_INVALID_PARAMETER},
      {"largest record, 65534 bytes", u"V", 40000, 32750, EFI_SUCCESS},
      {"two bytes too long for the 16-bit Size", u"V", 40000, 32751, EFI_INVALID_PARAMETER},
      {"2 x Length wraps on 32 bits", u"V", 0xFFFFFFFFu, 0x80000001u, EFI_INVALID_PARAMETER},
      {"name too long", std::u16string(32760, u'n'), 0, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // 40 blocks of 0x1000 bytes leave ample room for a record of nearly 64 KiB, so a refusal comes
    // from the record's limits and not from a full volume.
    UseStream(Marker(), {}, 40);
    const Bytes Before = Volume();
    // Only the bytes the record can describe are ever read.
    Bytes Data(C.Length <= 0x10000 ? C.Length : 0, 0x5A);
    EXPECT_EQ(AddVariablePatch(&P, &kVendor, C.VariableName.c_str(), C.MaxSize, C.Length, Data.data(), Data.data()),
              C.Expected);
    if (C.Expected != EFI_SUCCESS) {
      EXPECT_EQ(Volume(), Before);
    } else {
      std::optional<Bytes> S = Stream();
      ASSERT_TRUE(S);
      // The marker that was there first accounts for the 6 bytes in front of the new record.
      EXPECT_EQ(S->size(), 6u + 65534u);
      // The second record starts at 6 and its size field lies 4 bytes into it.
      EXPECT_EQ(ReadLe16(S->data() + 6 + 4), 65534u);
    }
  }
}

// A pointer that the record is built from and that is missing refuses the
// patch; nothing is recorded and nothing is read through it.
TEST_F(ConfigFileTest, AddVariablePatchRefusesMissingInputs) {
  const UINT8 Bytes2[2] = {1, 2};
  struct Case {
    const char *Name;
    const EFI_GUID *Vendor;
    const CHAR16 *VariableName;
    UINT32 Length;
    const UINT8 *Value, *Mask;
  };
  const Case Cases[] = {
      {"no Value", &kVendor, u"V", 2, nullptr, Bytes2},
      {"no Mask", &kVendor, u"V", 2, Bytes2, nullptr},
      {"neither", &kVendor, u"V", 1, nullptr, nullptr},
      {"no name", &kVendor, nullptr, 0, nullptr, nullptr},
      {"no vendor GUID", nullptr, u"V", 2, Bytes2, Bytes2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UseStream(Marker());
    const Bytes Before = Volume();
    const UINT64 Count = P.ChangeCount;
    EXPECT_EQ(AddVariablePatch(&P, C.Vendor, C.VariableName, 8, C.Length, C.Value, C.Mask), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Volume(), Before);
    EXPECT_EQ(P.ChangeCount, Count);
  }
  // Through the protocol too, with the status its callers are given.
  UseStream(std::nullopt);
  EFI_GUID Vendor = kVendor;
  EXPECT_EQ(P.Protocol.AddVariablePatch(&P.Protocol, &Vendor, const_cast<CHAR16 *>(u"V"), 8, 2, nullptr,
                                        const_cast<UINT8 *>(Bytes2)),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Stream());
}

// A stream that would outgrow 32 bits with the record has no room for it:
// the no-room answer, not the out-of-pool one (nothing was allocated for
// it), and the protocol hands it out as EFI_OUT_OF_RESOURCES.
TEST_F(ConfigFileTest, AddVariablePatchToAStreamWithoutRoomAnswersNoRoom) {
  UseStream(Marker());
  P.ReadFileData = [](FW_CONFIG_PRIVATE *, const EFI_GUID *, VOID **Data, UINT32 *Size) -> EFI_STATUS {
    // A small copy that claims to be nearly 4 GiB long; the length is
    // refused before a byte of it is read.
    if (Data != nullptr) *Data = PoolAllocZeroed(16);
    if (Size != nullptr) *Size = 0xFFFFFFF0u;
    return EFI_SUCCESS;
  };
  const Bytes Before = Volume();
  const UINT8 Byte = 1;
  EXPECT_EQ(AddVariablePatch(&P, &kVendor, u"V", 1, 1, &Byte, &Byte), FW_NO_ROOM);
  EFI_GUID Vendor = kVendor;
  EXPECT_EQ(P.Protocol.AddVariablePatch(&P.Protocol, &Vendor, const_cast<CHAR16 *>(u"V"), 1, 1,
                                        const_cast<UINT8 *>(&Byte), const_cast<UINT8 *>(&Byte)),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Volume(), Before);
}

TEST_F(ConfigFileTest, HasDefaultsMarker) {
  struct Case {
    const char *Name;
    std::optional<Bytes> Data;
    bool Expected;
  };
  // The answer is true as soon as a type-3 record is reached, so damage behind the marker does not
  // matter while damage in front hides it. The record that claims 100 bytes stands in a stream of
  // 12, so the walk ends before the marker. A type-1 record of 25 bytes does not stop this walk,
  // though it stops set and reset.
  const Case Cases[] = {
      {"no file", std::nullopt, false},
      {"empty", Bytes{}, false},
      {"marker", Marker(), true},
      {"marker behind records", Concat({Feature(kA, 0, 1), kPatch, kUnknownType, Marker()}), true},
      {"records only", Concat({Feature(kA, 0, 1), kPatch}), false},
      {"marker before an overrun", Concat({Marker(), kOverrunBy1}), true},
      {"marker behind an overrun is not seen", Concat({RecordWithSize(7, 100, {}), Marker()}), false},
      {"marker behind a record of size 0 is not seen", Concat({kSize0, Marker()}), false},
      {"marker before a cut header", Concat({Marker(), kHeaderCut}), true},
      {"marker behind a corrupt type-1 record still counts", Concat({kType1Size25, Marker()}), true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UseStream(C.Data);
    EXPECT_EQ(HasDefaultsMarker(&P), C.Expected);
  }
  UseStream(Marker());
  // The marker is present, so only the failed allocation can turn the answer to false.
  Fw.Pool().FailAll(true);
  EXPECT_FALSE(HasDefaultsMarker(&P)) << "an unreadable file counts as empty";
  Fw.Pool().ClearFaults();
}

TEST_F(ConfigFileTest, DeleteConfigFile) {
  UseStream(std::nullopt, {kA});
  EXPECT_EQ(DeleteConfigFile(&P), EFI_SUCCESS) << "no file is no error";
  UseStream(Concat({Feature(kA, 0, 1), Marker()}), {kA});
  const UINT64 Count = P.ChangeCount;
  EXPECT_EQ(DeleteConfigFile(&P), EFI_SUCCESS);
  EXPECT_EQ(Stream(), std::nullopt);
  EXPECT_EQ(P.ChangeCount, Count + 1) << "a deletion is a change like any other";
  Bytes Data;
  EXPECT_TRUE(host::ReadFileData(Volume(), kA, &Data)) << "other files stay";
  EXPECT_FALSE(HasDefaultsMarker(&P));
}

// Every allocation failure of the three writers: EFI_OUT_OF_RESOURCES, nothing
// leaked, the working volume byte for byte as it was. The volume is nearly
// full so that the write has to grow it as well.
TEST_F(ConfigFileTest, WritersSurviveEveryAllocationFailure) {
  const UINT8 Bytes4[4] = {1, 2, 3, 4};
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Operation;
    bool Grows;  // the new file is larger than the old one
  };
  const Case Cases[] = {
      {"SetFeatureState",
       [&] {
         CONFIG_RECORD R = StateRecord(kA, 1, 1);
         return SetFeatureState(&P, &R);
       },
       true},
      {"ResetFeatureStates", [&] { return ResetFeatureStates(&P); }, false},
      {"AddVariablePatch", [&] { return AddVariablePatch(&P, &kVendor, u"Name", 8, 4, Bytes4, Bytes4); }, true},
  };
  auto Layout = [&](uint32_t FillerSize) {
    host::fv::FvBuilder B;
    B.Blocks(1, 0x1000).File(kA, EFI_FV_FILETYPE_FREEFORM, {host::fv::Section::Raw({1})});
    B.File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM,
           {host::fv::Section::Raw(Concat({kPatch, Feature(kB, 0, 0), Marker()}))});
    B.FileOfSize(NumberedGuid(0xF1), FillerSize);
    Bytes Built = B.Build();
    return std::make_pair(Built, B.FileOffsets().back());
  };
  // A filler that leaves just 8 free bytes behind it.
  const uint32_t FillerAt = Layout(32).second;
  const Bytes Image = Layout(0x1000 - FillerAt - 8).first;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    uint64_t Attempts = fwtest::WalkAllocationFailures(
        Fw, {.Setup = [&] { UseVolume(Image); },
             .Operation = C.Operation,
             .Check =
                 [&](EFI_STATUS Status, uint64_t) {
                   EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                   EXPECT_EQ(Volume(), Image);
                 },
             .Cleanup = nullptr});
    EXPECT_GE(Attempts, 3u);
    UseVolume(Image);
    EXPECT_EQ(C.Operation(), EFI_SUCCESS);
    if (C.Grows) { EXPECT_GT(P.WorkingVolumeSize, Image.size()) << "the write had to grow the volume"; }
  }
}

}  // namespace
