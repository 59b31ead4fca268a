#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LittleEndian.h"
#include "service/ConfigRecords.h"
#include "base/PoolBuffer.h"
#include "boardlib/FvBuilder.h"
#include "boardlib/RecordBuilder.h"
#include "tests/support/FirmwareTest.h"

namespace {

using namespace host::records;
using host::fv::NumberedGuid;
using host::fv::operator==;

const EFI_GUID kA = NumberedGuid(0xA1);
const EFI_GUID kVendor = NumberedGuid(0x77);

// Plain copy of a view's type, offset and size, without its data pointer, so it stays valid after
// the buffer walked by Walk is gone.
struct Step {
  UINT32 Type;
  UINT32 Offset;
  UINT32 Size;
};

// Walks a stream as every reader does; returns the records seen and the
// final status. The stream is copied to an exact-size heap buffer at an odd
// address, so reads past its end or unaligned accesses are caught.
EFI_STATUS Walk(const Bytes &Stream, std::vector<Step> *Steps, UINT32 *Stopped = nullptr) {
  std::vector<uint8_t> Storage(Stream.size() + 1);
  std::copy(Stream.begin(), Stream.end(), Storage.begin() + 1);
  std::vector<uint8_t> Exact(Storage.begin() + 1, Storage.end());
  // The caller owns the offset: it starts at 0, and each successful step leaves it at the next
  // record.
  UINT32 Offset = 0;
  CONFIG_RECORD_VIEW Record{};
  EFI_STATUS Status;
  // Bounds the loop. A step that succeeded without moving the offset would otherwise run forever;
  // here it ends with EFI_ABORTED, which no row expects.
  int Guard = 0;
  // An empty stream is passed as a null pointer with length 0, so the walk must report the end
  // without touching the data.
  while ((Status = ConfigRecordNext(Exact.empty() ? nullptr : Exact.data(), (UINT32)Exact.size(), &Offset,
                                    &Record)) == EFI_SUCCESS) {
    Steps->push_back({Record.Type, Record.Offset, Record.Size});
    if (++Guard > 1000) return EFI_ABORTED;
  }
  // After a corrupt record this is the start of that record, and after a clean end it is the
  // stream's length.
  if (Stopped) *Stopped = Offset;
  return Status;
}

TEST(ConfigRecords, WalkStepsOverEveryRecordAndStopsAtTheFirstThatCannotBeSteppedOver) {
  struct Case {
    const char *Name;
    Bytes Stream;
    EFI_STATUS Expected;
    std::vector<UINT32> Types;  // records handed out before the stop
    UINT32 StoppedAt;
  };
  const Bytes F = Feature(kA, 0, 1);
  const Bytes P = Patch(kVendor, u"V", 2, {1, 2}, {3, 4});
  // The second row ends at 24 + 38 + 6 + 7 = 75; the patch is 38 because 30 + 4 + 2 x 2. A size of
  // 7 with just 6 bytes present is an overrun, while with 7 bytes present it ends exactly at the
  // end and is accepted. The rows with a cut header stop where that header starts.
  const Case Cases[] = {
      {"empty", {}, EFI_NOT_FOUND, {}, 0},
      {"three kinds and an unknown", Concat({F, P, Marker(), Record(9, {1})}), EFI_NOT_FOUND, {1, 2, 3, 9}, 75},
      {"size 0", Concat({F, RecordWithSize(1, 0, {})}), EFI_VOLUME_CORRUPTED, {1}, 24},
      {"size 5", Concat({RecordWithSize(3, 5, {0})}), EFI_VOLUME_CORRUPTED, {}, 0},
      {"one byte past the end", Concat({Marker(), RecordWithSize(3, 7, {})}), EFI_VOLUME_CORRUPTED, {3}, 6},
      {"exactly to the end", RecordWithSize(3, 7, {0}), EFI_NOT_FOUND, {3}, 7},
      {"header of 5 bytes at the end", Concat({Marker(), Bytes{3, 0, 0, 0, 6}}), EFI_VOLUME_CORRUPTED, {3}, 6},
      {"a single stray byte", Bytes{3}, EFI_VOLUME_CORRUPTED, {}, 0},
      {"size 0xFFFF in a short stream", RecordWithSize(2, 0xFFFF, Bytes(20, 0)), EFI_VOLUME_CORRUPTED, {}, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<Step> Steps;
    UINT32 Stopped = 0;
    EXPECT_EQ(Walk(C.Stream, &Steps, &Stopped), C.Expected);
    std::vector<UINT32> Types;
    for (const Step &S : Steps) Types.push_back(S.Type);
    // The records in front of the bad one must still have been delivered, and the bad one must not
    // be among them.
    EXPECT_EQ(Types, C.Types);
    EXPECT_EQ(Stopped, C.StoppedAt);
  }
}

TEST(ConfigRecords, CorruptStepNamesTheRecordAndAnOffsetBeyondTheStreamIsCorrupt) {
  // 12 bytes in all: the marker, then at offset 6 a bare header whose size of 3 is smaller than
  // the header itself.
  Bytes S = Concat({Marker(), RecordWithSize(7, 3, {})});
  UINT32 Offset = 6;
  CONFIG_RECORD_VIEW R{};
  EXPECT_EQ(ConfigRecordNext(S.data(), (UINT32)S.size(), &Offset, &R), EFI_VOLUME_CORRUPTED);
  // A corrupt step does not advance, yet it fills the view, so a caller can tell which record
  // stopped it.
  EXPECT_EQ(Offset, 6u);
  EXPECT_EQ(R.Offset, 6u);
  EXPECT_EQ(R.Type, 7u);
  EXPECT_EQ(R.Size, 3u);
  EXPECT_EQ(R.Data, S.data() + 6);
  // 13 in a stream of 12. An offset equal to the length is the regular end; one beyond it counts
  // as corruption.
  Offset = (UINT32)S.size() + 1;
  EXPECT_EQ(ConfigRecordNext(S.data(), (UINT32)S.size(), &Offset, &R), EFI_VOLUME_CORRUPTED);
}

TEST(ConfigRecords, RemoveLetsTheWalkGoOnWithTheNextRecord) {
  // Two neighbouring type-1 records, a marker and a last type-1 record, 78 bytes in all. The
  // neighbours would reveal a removal that skips the record moving into the gap, and the last one
  // tests removal at the end.
  Bytes S = Concat({Feature(kA, 0, 1), Feature(kA, 0, 0), Marker(), Feature(kA, 1, 1)});
  UINT32 Length = (UINT32)S.size(), Offset = 0;
  CONFIG_RECORD_VIEW R;
  std::vector<UINT32> Kept;
  // The length is passed anew in each round because a removal shortens it. The removal also sets
  // the offset, so the next step reads the record that followed the removed one.
  while (ConfigRecordNext(S.data(), Length, &Offset, &R) == EFI_SUCCESS) {
    if (R.Type == 1)
      ConfigRecordRemove(S.data(), &Length, &Offset, &R);
    else
      Kept.push_back(R.Type);
  }
  EXPECT_EQ(Kept, std::vector<UINT32>{3});
  // Only the first Length bytes count, 78 - 3 x 24 = 6. The vector itself keeps its old size, with
  // leftovers behind them.
  EXPECT_EQ(Bytes(S.begin(), S.begin() + Length), Marker());
}

TEST(ConfigRecords, FeatureStateParsesOnlyRecordsOf24Bytes) {
  Bytes Good = Concat({Bytes{0}, Feature(kA, 1, 0)});  // at an odd address
  // The view is written by hand: type, size, offset, data. The data pointer is at the one-byte
  // shift, so the parser has to cope with a GUID at an unaligned address.
  CONFIG_RECORD_VIEW R{1, 24, 1, Good.data() + 1};
  CONFIG_FEATURE_STATE State{};
  ASSERT_EQ(ConfigRecordParseFeatureState(&R, &State), EFI_SUCCESS);
  EXPECT_TRUE(State.FeatureGuid == kA);
  EXPECT_EQ(State.Customized, 1);
  EXPECT_EQ(State.Enabled, 0);
  for (UINT32 Size : {23u, 25u}) {
    // The body is the size less the 6 header bytes, so each record is consistent in itself and is
    // refused only for not being 24 bytes.
    Bytes Other = Record(1, Bytes(Size - 6, 0));
    CONFIG_RECORD_VIEW V{1, Size, 0, Other.data()};
    EXPECT_EQ(ConfigRecordParseFeatureState(&V, &State), EFI_VOLUME_CORRUPTED) << Size;
  }
  CONFIG_RECORD Built;
  ConfigRecordBuildFeatureState(&Built, &kA, 0, 1);
  // Compares the raw structure with the independently made bytes, which pins its layout as well as
  // its values.
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(&Built), reinterpret_cast<UINT8 *>(&Built) + 24), Feature(kA, 0, 1));
}

// A type-2 record as raw bytes with every field chosen by the test.
Bytes RawPatch(uint16_t Size, const Bytes &Name, uint32_t MaxSize, uint32_t Length, const Bytes &Arrays) {
  Bytes Body = GuidBytes(kVendor);
  Body.insert(Body.end(), Name.begin(), Name.end());
  // Writes both numbers low byte first, whatever the byte order of the host.
  for (uint32_t V : {MaxSize, Length})
    for (int I = 0; I < 4; I++) Body.push_back((uint8_t)(V >> (8 * I)));
  Body.insert(Body.end(), Arrays.begin(), Arrays.end());
  return RecordWithSize(2, Size, Body);
}

TEST(ConfigRecords, PatchRecordsAreValidatedInsideTheirOwnBytes) {
  const Bytes Name2 = {'A', 0, 'b', 0, 0, 0};  // N = 6
  struct Case {
    const char *Name;
    Bytes Record;
    EFI_STATUS Expected;
  };
  // A valid record satisfies Size = 30 + N + 2 x Length, so N = 6 and Length 2 give 40. For Length
  // 0x80000001 a wrapped doubling gives 2 and 30 + 6 + 2 = 38, exactly the declared size. The name
  // with no room behind it ends at 30 and leaves 4 of the 8 bytes that MaxSize and Length need. In
  // the last row the second unit is 0x6200, not zero, so the name ends at the third unit and N is
  // 6.
  const Case Cases[] = {
      {"well formed", RawPatch(40, Name2, 2, 2, {1, 2, 3, 4}), EFI_SUCCESS},
      {"Length 0", RawPatch(36, Name2, 0, 0, {}), EFI_SUCCESS},
      {"empty name", RawPatch(34, {0, 0}, 1, 1, {1, 2}), EFI_SUCCESS},
      {"Size one too large", RawPatch(41, Name2, 2, 2, {1, 2, 3, 4, 5}), EFI_VOLUME_CORRUPTED},
      {"Size one too small", RawPatch(39, Name2, 2, 2, {1, 2, 3}), EFI_VOLUME_CORRUPTED},
      {"Length above MaxSize", RawPatch(40, Name2, 1, 2, {1, 2, 3, 4}), EFI_VOLUME_CORRUPTED},
      {"Length that doubles past 32 bits", RawPatch(38, Name2, 0xFFFFFFFF, 0x80000001u, {1, 2}), EFI_VOLUME_CORRUPTED},
      // A name without terminator: the record is all name.
      {"no terminator", RecordWithSize(2, 40, Concat({GuidBytes(kVendor), Bytes(18, 'x')})), EFI_VOLUME_CORRUPTED},
      {"terminator leaves no room for MaxSize and Length",
       RecordWithSize(2, 34, Concat({GuidBytes(kVendor), Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0}, Bytes(4, 0)})),
       EFI_VOLUME_CORRUPTED},
      {"shorter than the fixed part", RecordWithSize(2, 24, Concat({GuidBytes(kVendor), Bytes{0, 0}})),
       EFI_VOLUME_CORRUPTED},
      {"zero bytes straddling two characters are no terminator",
       RawPatch(40, Bytes{'a', 0, 0, 'b', 0, 0}, 2, 2, {1, 2, 3, 4}), EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Exactly the record's bytes, at an odd address.
    std::vector<uint8_t> Storage(C.Record.size() + 1);
    std::copy(C.Record.begin(), C.Record.end(), Storage.begin() + 1);
    // The view takes its size from the record's own header, as a walk would set it, and the next
    // check makes sure that this many bytes are really present.
    UINT32 Size = ReadLe16(C.Record.data() + 4);
    ASSERT_LE(Size, C.Record.size());
    CONFIG_RECORD_VIEW R{2, Size, 0, Storage.data() + 1};
    CONFIG_VARIABLE_PATCH Patch{};
    EXPECT_EQ(ConfigRecordParsePatch(&R, &Patch), C.Expected);
  }
}

TEST(ConfigRecords, ParsedPatchPointsAtItsFields) {
  // The patch starts at offset 13: its name lies at an odd offset.
  Bytes Stream = Concat({Marker(), Record(8, {0}), Patch(kVendor, u"Ab", 9, {0x0F, 0xF0}, {0xAA, 0xBB})});
  UINT32 Offset = 0;
  CONFIG_RECORD_VIEW R;
  CONFIG_VARIABLE_PATCH Patch{};
  // The loop leaves R on the first type-2 record. The offset has already moved past it, but R
  // still describes it.
  while (ConfigRecordNext(Stream.data(), (UINT32)Stream.size(), &Offset, &R) == EFI_SUCCESS && R.Type != 2) {
  }
  ASSERT_EQ(R.Type, 2u);
  // 6 bytes of marker and 7 of the unknown record. The name lies 22 bytes further, at 35, so it
  // cannot be read in place as aligned 16-bit units.
  EXPECT_EQ(R.Offset, 13u);
  ASSERT_EQ(ConfigRecordParsePatch(&R, &Patch), EFI_SUCCESS);
  EXPECT_TRUE(Patch.VendorGuid == kVendor);
  EXPECT_EQ(Patch.NameBytes, 6u);
  EXPECT_EQ(Patch.MaxSize, 9u);
  EXPECT_EQ(Patch.Length, 2u);
  EXPECT_EQ(Bytes(Patch.Mask, Patch.Mask + 2), (Bytes{0x0F, 0xF0}));
  EXPECT_EQ(Bytes(Patch.Value, Patch.Value + 2), (Bytes{0xAA, 0xBB}));
  // The name copy is pool memory, and this plain test has no firmware of its own, so one must
  // exist before the call and until the buffer is freed.
  host::HostFirmware Fw;
  CHAR16 *Name = ConfigPatchNameCopy(&Patch);
  ASSERT_NE(Name, nullptr);
  EXPECT_EQ(std::u16string(Name), u"Ab");
  PoolFree(Name);
}

TEST(ConfigRecords, PatchRecordSizeStaysWithinTheSixteenBitField) {
  struct Case {
    UINTN NameBytes;
    UINT32 Length;
    EFI_STATUS Expected;
    UINT32 Size;
  };
  // Size is 30 + NameBytes + 2 x Length. 4 with 32750 gives 65534, while 4 with 32751 and 65506
  // with 0 both give 65536 and are refused. The last two rows would wrap to small values: 2 x
  // 0x80000000 is 0 in 32 bits, and -2 + 30 is 28.
  const Case Cases[] = {
      {6, 2, EFI_SUCCESS, 40},
      {2, 0, EFI_SUCCESS, 32},
      {4, 32750, EFI_SUCCESS, 65534},
      {4, 32751, EFI_INVALID_PARAMETER, 0},
      {65506, 0, EFI_INVALID_PARAMETER, 0},
      {4, 0x80000000u, EFI_INVALID_PARAMETER, 0},
      {(UINTN)-2, 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    UINT32 Size = 0;
    EXPECT_EQ(ConfigPatchRecordSize(C.NameBytes, C.Length, &Size), C.Expected);
    // A refused size leaves 0 in the output, not a truncated number.
    EXPECT_EQ(Size, C.Size);
  }
}

}  // namespace
