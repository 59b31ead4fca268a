#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "Guids.h"
#include "base/CommonHelpers.h"
#include "base/Globals.h"
#include "boardlib/FvBuilder.h"
#include "tests/support/FirmwareTest.h"
#include "tests/varpatch/VarpatchTestUtil.h"
#include "varpatch/DmiFields.h"

namespace {

using fwtest::FirmwareTest;
using host::fv::operator==;
using vptest::FieldName;
using vptest::PatternBlob;
using vptest::Suffix;
using vptest::UnlockedName;
using vptest::WrongSuffix;

using Bytes = std::vector<uint8_t>;

// A GUID that no table row uses, so a lookup under it must find nothing even when the name is a
// valid field name.
constexpr EFI_GUID kOtherGuid = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Fixture whose helpers go through the redirected entry points, so a test using them sees both the
// field handling and the fallback to the runtime service.
class DmiFields : public FirmwareTest {
 protected:
  // Looks into the store directly, bypassing the code under test, and gives null when the variable
  // is absent. The pointer refers to the stored data itself and is not a snapshot, so the tests
  // call this again after each operation.
  const Bytes *DmiData() {
    const host::Variable *V = Fw.Variables().Find(u"DmiData", gDmiDataGuid);
    return V ? &V->Data : nullptr;
  }
  const Bytes *Uuid() {
    const host::Variable *V = Fw.Variables().Find(u"UUID", gUuidGuid);
    return V ? &V->Data : nullptr;
  }
  // Empty Data is passed as size 0 with a null pointer, which is the clearing or deleting form of
  // a write. The defaults suit the DMI rows; UUID tests must pass gUuidGuid themselves.
  EFI_STATUS Set(const std::u16string &Name, const Bytes &Data, const EFI_GUID &Guid = gDmiDataGuid,
                 UINT32 Attributes = FW_VARIABLE_ATTRIBUTES) {
    return SetVariableRedirected(Name.c_str(), &Guid, Attributes, Data.size(), Data.empty() ? nullptr : Data.data());
  }
  // Reads through the redirection; Size in, Size out.
  EFI_STATUS Get(const std::u16string &Name, UINTN *Size, Bytes *Out, const EFI_GUID &Guid = gDmiDataGuid) {
    // The buffer is sized from the incoming Size and filled with 0xEE, so that bytes the read
    // leaves alone can be recognised afterwards. A capacity of 0 becomes a null buffer, which is
    // how a caller asks for the needed size.
    Out->assign(*Size, 0xEE);
    return GetVariableRedirected(Name.c_str(), &Guid, nullptr, Size, Out->empty() ? nullptr : Out->data());
  }
};

// ---- Table and lookup --------------------------------------------------------

TEST_F(DmiFields, TableLaysTheFieldsBackToBackInDmiData) {
  // The order here is the row order that the other tests rely on: row 0 is 1.4, row 9 is 3.5, row
  // 12 is 3.8 and row 13 is UUID.
  const char16_t *Names[] = {u"1.4", u"1.5", u"1.6", u"1.7", u"2.4", u"2.5", u"2.6",
                             u"2.7", u"3.4", u"3.5", u"3.6", u"3.7", u"3.8", u"UUID"};
  // Running sum of the field lengths. Each DMI row must start exactly where the previous one
  // ended, which rules out both gaps and overlaps.
  UINT16 Offset = 0;
  for (UINT8 Row = 0; Row < DMI_FIELD_COUNT; Row++) {
    const DMI_FIELD &F = DMI_FIELD_TABLE[Row];
    SCOPED_TRACE(testing::Message() << "row " << (int)Row);
    EXPECT_TRUE(FieldName(Row) == Names[Row]);
    EXPECT_EQ(WideStrLen(F.UnlockSuffix), Suffix(vptest::kRowGroup[Row]).size());
    EXPECT_TRUE(std::u16string(F.UnlockSuffix) == Suffix(vptest::kRowGroup[Row]))
        << "the row refers to its group's suffix";
    // The UUID row is a variable of its own, so it leaves the loop before adding to Offset. Its 16
    // bytes must not count towards the size of DmiData.
    if (Row == DMI_FIELD_UUID_ROW) {
      EXPECT_TRUE(F.VendorGuid == gUuidGuid);
      EXPECT_FALSE(F.InDmiData);
      EXPECT_EQ(F.FieldLength, 16);
      EXPECT_EQ(F.BlobOffset, 0);
      continue;
    }
    EXPECT_TRUE(F.VendorGuid == gDmiDataGuid);
    EXPECT_TRUE(F.InDmiData);
    EXPECT_EQ(F.BlobOffset, Offset);
    EXPECT_EQ(F.FieldLength, Row == 9 ? 1 : 33);
    // The digits of the name are the SMBIOS type and offset: "2.7" must give type 2 and offset 7.
    // This works only while both parts have one digit.
    EXPECT_EQ(F.SmbiosType, Names[Row][0] - u'0');
    EXPECT_EQ(F.SmbiosOffset, Names[Row][2] - u'0');
    Offset += F.FieldLength;
  }
  // Twelve fields of 33 bytes and one of a single byte give 12 * 33 + 1 = 397.
  EXPECT_EQ(Offset, DMI_DATA_SIZE);
  EXPECT_EQ(Suffix(1).size(), 8u);
  EXPECT_EQ(Suffix(2).size(), 32u);
  EXPECT_EQ(Suffix(3).size(), 8u);
}

TEST_F(DmiFields, LookupMatchesPlainNamesAndEachGroupsSuffix) {
  for (UINT8 Row = 0; Row < DMI_FIELD_COUNT; Row++) {
    SCOPED_TRACE(testing::Message() << "row " << (int)Row);
    const EFI_GUID &Guid = DMI_FIELD_TABLE[Row].VendorGuid;
    int Group = vptest::kRowGroup[Row];
    // Preset to TRUE, so that the FALSE expected after a plain name proves the lookup wrote the
    // flag and did not just leave it.
    BOOLEAN Unlocked = TRUE;
    EXPECT_EQ(DmiFieldLookup(&Guid, FieldName(Row).c_str(), &Unlocked), Row) << "plain name";
    EXPECT_FALSE(Unlocked) << "a plain name is never unlocked";
    EXPECT_EQ(DmiFieldLookup(&Guid, UnlockedName(Row).c_str(), &Unlocked), Row) << "with the group's suffix";
    EXPECT_TRUE(Unlocked) << "with the group's suffix";
    // The row is still found here, and only the unlock is withheld. That distinction matters for
    // writes: an unmatched name would be stored as an ordinary variable, whereas a matched but
    // locked one is refused.
    std::u16string Wrong = FieldName(Row) + WrongSuffix(Group);
    Unlocked = TRUE;
    EXPECT_EQ(DmiFieldLookup(&Guid, Wrong.c_str(), &Unlocked), Row) << "with a wrong suffix of the right length";
    EXPECT_FALSE(Unlocked) << "with a wrong suffix of the right length";
    EXPECT_EQ(DmiFieldLookup(&Guid, UnlockedName(Row).c_str(), nullptr), Row) << "Unlocked may be NULL";
    EXPECT_EQ(DmiFieldLookup(&kOtherGuid, FieldName(Row).c_str(), &Unlocked), DMI_FIELD_NONE) << "other GUID";
  }
}

TEST_F(DmiFields, LookupRefusesNamesThatOnlyBeginLikeAField) {
  struct Case {
    const char *What;
    std::u16string Name;
    EFI_GUID Guid;
    UINT8 Row;
    bool Unlocked;
  };
  // None of these may match a row. A suffix has to have the length the row's group expects: group
  // 1 has 8 characters and group 2 has 32, so "2.4" with a group 1 suffix is 11 characters long
  // where 35 are needed. Names are also case-sensitive and tied to their row's GUID.
  std::vector<Case> Cases = {
      {"group 1 suffix on a group 2 row", u"2.4" + Suffix(1), gDmiDataGuid, DMI_FIELD_NONE, false},
      {"group 2 suffix on a group 1 row", u"1.4" + Suffix(2), gDmiDataGuid, DMI_FIELD_NONE, false},
      {"suffix one character short", u"1.4" + Suffix(1).substr(0, 7), gDmiDataGuid, DMI_FIELD_NONE, false},
      {"suffix and one character more", u"1.4" + Suffix(1) + u"x", gDmiDataGuid, DMI_FIELD_NONE, false},
      {"one character more", u"1.4x", gDmiDataGuid, DMI_FIELD_NONE, false},
      {"a longer number", u"1.45", gDmiDataGuid, DMI_FIELD_NONE, false},
      {"a prefix of a field", u"1.", gDmiDataGuid, DMI_FIELD_NONE, false},
      {"empty name", u"", gDmiDataGuid, DMI_FIELD_NONE, false},
      {"no such field", u"1.8", gDmiDataGuid, DMI_FIELD_NONE, false},
      {"UUID under the DMI GUID", u"UUID", gDmiDataGuid, DMI_FIELD_NONE, false},
      {"a DMI field under the UUID GUID", u"1.4", gUuidGuid, DMI_FIELD_NONE, false},
      {"UUID with a group 2 suffix", u"UUID" + Suffix(2), gUuidGuid, DMI_FIELD_NONE, false},
      {"lower-case uuid", u"uuid", gUuidGuid, DMI_FIELD_NONE, false},
      {"DmiData itself", u"DmiData", gDmiDataGuid, DMI_FIELD_NONE, false},
  };
  // A suffix of another group that has the same length matches the row but
  // does not unlock it (unless the build chose the same code for both).
  if (Suffix(1) != Suffix(3)) {
    // The bare numbers are table rows: 12 is 3.8, 0 is 1.4 and 13 is UUID.
    Cases.push_back({"group 1 suffix on the group 3 row", u"3.8" + Suffix(1), gDmiDataGuid, 12, false});
    Cases.push_back({"group 3 suffix on a group 1 row", u"1.4" + Suffix(3), gDmiDataGuid, 0, false});
    Cases.push_back({"group 3 suffix on the UUID row", u"UUID" + Suffix(3), gUuidGuid, 13, false});
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    BOOLEAN Unlocked = TRUE;
    EXPECT_EQ(DmiFieldLookup(&C.Guid, C.Name.c_str(), &Unlocked), C.Row);
    EXPECT_EQ(Unlocked != FALSE, C.Unlocked);
  }
  // A null GUID or name finds no row, and the flag must end up FALSE although it starts as TRUE.
  BOOLEAN Unlocked = TRUE;
  EXPECT_EQ(DmiFieldLookup(nullptr, u"1.4", &Unlocked), DMI_FIELD_NONE);
  EXPECT_EQ(DmiFieldLookup(&gDmiDataGuid, nullptr, &Unlocked), DMI_FIELD_NONE);
  EXPECT_FALSE(Unlocked);
}

// ---- Reads -----------------------------------------------------------------------

TEST_F(DmiFields, ReadsEveryFieldAtItsOffsetWithItsSize) {
  Bytes Blob = PatternBlob();
  Fw.Variables().Put(u"DmiData", gDmiDataGuid, Blob);
  for (UINT8 Row = 0; Row < DMI_FIELD_UUID_ROW; Row++) {
    SCOPED_TRACE(testing::Message() << "row " << (int)Row);
    const DMI_FIELD &F = DMI_FIELD_TABLE[Row];
    // The expected value is cut from the seeded blob by the table's offset and length. For row 1,
    // which is 1.5, that is bytes 33 to 65.
    Bytes Expected(Blob.begin() + F.BlobOffset, Blob.begin() + F.BlobOffset + F.FieldLength);
    // A read does not depend on the lock, so the plain and the suffixed name must return the same
    // bytes.
    for (bool WithSuffix : {false, true}) {
      std::u16string Name = WithSuffix ? UnlockedName(Row) : FieldName(Row);
      // Exact size and a larger buffer give the field; the rest of the
      // buffer is not touched.
      for (UINTN Capacity : {(UINTN)F.FieldLength, (UINTN)F.FieldLength + 20}) {
        UINTN Size = Capacity;
        Bytes Out;
        UINT32 Attributes = 0xA5A5;
        Out.assign(Capacity, 0xEE);
        BOOLEAN Handled = FALSE;
        // Called directly instead of through Get, because only this call exposes Handled, and Get
        // passes no attributes pointer.
        ASSERT_EQ(DmiGetVariable(Name.c_str(), &gDmiDataGuid, &Attributes, &Size, Out.data(), &Handled),
                  EFI_SUCCESS);
        EXPECT_TRUE(Handled);
        EXPECT_EQ(Size, F.FieldLength);
        EXPECT_EQ(Attributes, 0xA5A5u) << "attributes are never written";
        EXPECT_EQ(Bytes(Out.begin(), Out.begin() + F.FieldLength), Expected);
        EXPECT_EQ(Bytes(Out.begin() + F.FieldLength, Out.end()), Bytes(Capacity - F.FieldLength, 0xEE));
      }
      // Short buffers, including none at all.
      for (UINTN Capacity : {(UINTN)0, (UINTN)F.FieldLength - 1}) {
        UINTN Size = Capacity;
        Bytes Out;
        EXPECT_EQ(Get(Name, &Size, &Out), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(Size, F.FieldLength);
        EXPECT_EQ(Out, Bytes(Capacity, 0xEE));
      }
    }
  }
  EXPECT_TRUE(*DmiData() == Blob) << "reads change nothing";
}

TEST_F(DmiFields, ReadBeforeDmiDataExistsAndFromAShortDmiData) {
  UINTN Size = 33;
  Bytes Out;
  BOOLEAN Handled = FALSE;
  Out.assign(33, 0);
  // Not found together with Handled TRUE is a final answer. The same status with Handled FALSE
  // would send the caller on to the runtime service, which would look for a variable literally
  // named 1.4.
  EXPECT_EQ(DmiGetVariable(u"1.4", &gDmiDataGuid, nullptr, &Size, Out.data(), &Handled), EFI_NOT_FOUND);
  EXPECT_TRUE(Handled) << "a field read never reaches the runtime service as its own name";
  EXPECT_FALSE(Fw.Variables().Has(u"1.4", gDmiDataGuid));

  // A stored "DmiData" of 40 bytes: the fields beyond it read as erased.
  Bytes Short = PatternBlob();
  Short.resize(40);
  Fw.Variables().Put(u"DmiData", gDmiDataGuid, Short);
  Size = 33;
  ASSERT_EQ(Get(u"1.5", &Size, &Out), EFI_SUCCESS);
  // Field 1.5 starts at offset 33, so only bytes 33 to 39 are stored. The expected value is those
  // 7 bytes followed by 26 bytes of 0xFF.
  Bytes Expected(Short.begin() + 33, Short.end());
  Expected.resize(33, 0xFF);
  EXPECT_EQ(Out, Expected);
  // Field 3.5 lies at offset 297, wholly behind the 40 stored bytes, so its single byte must read
  // as blank.
  Size = 1;
  ASSERT_EQ(Get(u"3.5", &Size, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Bytes{0xFF});

  // One longer than the fields describe cannot be read into 397 bytes.
  Fw.Variables().Put(u"DmiData", gDmiDataGuid, Bytes(400, 0x11));
  Size = 33;
  EXPECT_EQ(Get(u"1.4", &Size, &Out), EFI_BUFFER_TOO_SMALL);
}

TEST_F(DmiFields, FirmwareIdReadsTheAsciiBuildIdentifierUnderBothGuids) {
  // sizeof counts the terminating zero, so the identifier is 32 characters plus that zero, 33
  // bytes in all.
  Bytes Id(FW_BUILD_ID, FW_BUILD_ID + sizeof(FW_BUILD_ID));
  ASSERT_EQ(Id.size(), 33u);
  EXPECT_EQ(Id.back(), 0);
  for (const EFI_GUID &Guid : {gFirmwareIdGuid, gFirmwareIdAltGuid}) {
    // The name is matched as a prefix: anything that continues after FirmwareId, even with a
    // non-ASCII character, gets the same answer.
    for (const char16_t *Name : {u"FirmwareId", u"FirmwareIdAndMore", u"FirmwareId" "\u00e9"}) {
      SCOPED_TRACE(testing::Message() << host::fv::GuidText(Guid) << ", name length "
                                      << std::u16string(Name).size());
      // The limit is the full 33 bytes including the terminating zero, so 32 is already too small.
      // With 40 the last 7 bytes must keep their 0xEE fill, and Size reports 33 in all four cases.
      struct {
        UINTN Capacity;
        EFI_STATUS Status;
      } Sizes[] = {{40, EFI_SUCCESS}, {33, EFI_SUCCESS}, {32, EFI_BUFFER_TOO_SMALL}, {0, EFI_BUFFER_TOO_SMALL}};
      for (auto S : Sizes) {
        UINTN Size = S.Capacity;
        Bytes Out;
        ASSERT_EQ(Get(Name, &Size, &Out, Guid), S.Status) << "capacity " << S.Capacity;
        EXPECT_EQ(Size, 33u);
        if (S.Status == EFI_SUCCESS) {
          EXPECT_EQ(Bytes(Out.begin(), Out.begin() + 33), Id);
          EXPECT_EQ(Bytes(Out.begin() + 33, Out.end()), Bytes(S.Capacity - 33, 0xEE));
        } else {
          EXPECT_EQ(Out, Bytes(S.Capacity, 0xEE));
        }
      }
    }
  }
  EXPECT_EQ(Fw.Variables().GetCalls(), 0u) << "no stored variable is read";
  EXPECT_EQ(std::string(FW_BUILD_ID), "RLM3350K.27C.0051.2011.0413.1154") << "the default build identifier";
}

TEST_F(DmiFields, FirmwareIdOnlyReadsUnderItsGuidsAndIsNeverWritten) {
  UINTN Size = 40;
  Bytes Out(40);
  BOOLEAN Handled = TRUE;
  // Here not found comes with Handled FALSE, meaning the request is passed on and not answered.
  // The flag is set to TRUE again in each round so that a stale value cannot satisfy the check.
  for (const EFI_GUID &Guid : {gDmiDataGuid, gUuidGuid, kOtherGuid}) {
    Handled = TRUE;
    EXPECT_EQ(DmiGetVariable(u"FirmwareId", &Guid, nullptr, &Size, Out.data(), &Handled), EFI_NOT_FOUND);
    EXPECT_FALSE(Handled);
  }
  Handled = TRUE;
  EXPECT_EQ(DmiGetVariable(u"Firmware", &gFirmwareIdGuid, nullptr, &Size, Out.data(), &Handled), EFI_NOT_FOUND);
  EXPECT_FALSE(Handled) << "a shorter name is not the firmware identifier";
  // Through the redirection the runtime service answers.
  Fw.Variables().Put(u"FirmwareId", kOtherGuid, {1, 2, 3});
  Size = 40;
  ASSERT_EQ(Get(u"FirmwareId", &Size, &Out, kOtherGuid), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);

  Handled = TRUE;
  UINT8 Byte = 1;
  // The firmware identifier is special for reads only. The write hook declines it, and the
  // redirected write below therefore creates a normal stored variable of that name.
  EXPECT_EQ(DmiSetVariable(u"FirmwareId", &gFirmwareIdGuid, FW_VARIABLE_ATTRIBUTES, 1, &Byte, &Handled),
            EFI_NOT_FOUND);
  EXPECT_FALSE(Handled);
  ASSERT_EQ(Set(u"FirmwareId", {1}, gFirmwareIdGuid), EFI_SUCCESS);
  EXPECT_TRUE(Fw.Variables().Has(u"FirmwareId", gFirmwareIdGuid)) << "a write is an ordinary variable";
}

TEST_F(DmiFields, UuidReadsGoToTheRuntimeServiceUnchanged) {
  Bytes Stored(16);
  for (int I = 0; I < 16; I++) Stored[I] = (uint8_t)(0x40 + I);
  Fw.Variables().Put(u"UUID", gUuidGuid, Stored);
  UINTN Size = 16;
  Bytes Out(16);
  BOOLEAN Handled = TRUE;
  // Success comes with Handled FALSE here, so the status alone does not tell a caller whether the
  // hook answered. The flag has to be checked.
  EXPECT_EQ(DmiGetVariable(u"UUID", &gUuidGuid, nullptr, &Size, Out.data(), &Handled), EFI_SUCCESS);
  EXPECT_FALSE(Handled);
  Size = 4;
  EXPECT_EQ(Get(u"UUID", &Size, &Out, gUuidGuid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 16u);
  Size = 16;
  ASSERT_EQ(Get(u"UUID", &Size, &Out, gUuidGuid), EFI_SUCCESS);
  EXPECT_EQ(Out, Stored);
}

TEST_F(DmiFields, UuidReadUnderASuffixedNameReadsTheStoredUuid) {
  Bytes Stored(16);
  for (int I = 0; I < 16; I++) Stored[I] = (uint8_t)(0x60 + I);
  Fw.Variables().Put(u"UUID", gUuidGuid, Stored);
  // The right and the wrong suffix both lead to the plain UUID variable, since the suffix decides
  // about writing and not about reading.
  for (const std::u16string &Name : {u"UUID" + Suffix(1), u"UUID" + WrongSuffix(1)}) {
    UINTN Size = 16;
    Bytes Out(16);
    ASSERT_EQ(Get(Name, &Size, &Out, gUuidGuid), EFI_SUCCESS);
    EXPECT_EQ(Out, Stored);
  }
}

TEST_F(DmiFields, MalformedCallsAreLeftToTheRuntimeService) {
  UINTN Size = 4;
  UINT8 Buffer[4] = {};
  // 7 is neither TRUE nor FALSE, so a later value of 7 proves that the rejected reads never wrote
  // the flag. Rejected writes differ: below they are expected to set it to FALSE.
  BOOLEAN Handled = 7;
  EXPECT_EQ(DmiGetVariable(nullptr, &gDmiDataGuid, nullptr, &Size, Buffer, &Handled), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DmiGetVariable(u"1.4", nullptr, nullptr, &Size, Buffer, &Handled), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DmiGetVariable(u"1.4", &gDmiDataGuid, nullptr, nullptr, Buffer, &Handled), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DmiGetVariable(u"1.4", &gDmiDataGuid, nullptr, &Size, nullptr, &Handled), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DmiGetVariable(u"FirmwareId", &gFirmwareIdGuid, nullptr, &Size, nullptr, &Handled),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handled, 7) << "not handled, not touched";
  EXPECT_EQ(DmiGetVariable(u"1.4", &gDmiDataGuid, nullptr, &Size, Buffer, nullptr), EFI_INVALID_PARAMETER);

  // A write of some bytes from no buffer must not fill a field.
  Handled = TRUE;
  EXPECT_EQ(DmiSetVariable(u"1.4", &gDmiDataGuid, FW_VARIABLE_ATTRIBUTES, 5, nullptr, &Handled),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Handled);
  EXPECT_EQ(SetVariableRedirected(u"1.4", &gDmiDataGuid, FW_VARIABLE_ATTRIBUTES, 5, nullptr),
            EFI_INVALID_PARAMETER);
  // Size 0 with a null buffer is a valid clearing request, so in these calls the null name, GUID
  // or Handled pointer is the only reason for the refusal.
  EXPECT_EQ(DmiSetVariable(nullptr, &gDmiDataGuid, FW_VARIABLE_ATTRIBUTES, 0, nullptr, &Handled),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(DmiSetVariable(u"1.4", nullptr, FW_VARIABLE_ATTRIBUTES, 0, nullptr, &Handled), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Handled);
  EXPECT_EQ(DmiSetVariable(u"1.4", &gDmiDataGuid, FW_VARIABLE_ATTRIBUTES, 0, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(DmiData(), nullptr);
  EXPECT_EQ(Fw.Variables().Count(), 0u);
}

// ---- Writes ----------------------------------------------------------------------

TEST_F(DmiFields, EachFieldIsWriteOnceUnlessTheNameCarriesItsSuffix) {
  // A mirror of what DmiData should hold, updated after each accepted write. Comparing the whole
  // blob every time also catches a write that spills into a neighbouring field.
  Bytes Expected(DMI_DATA_SIZE, 0xFF);
  for (UINT8 Row = 0; Row < DMI_FIELD_UUID_ROW; Row++) {
    SCOPED_TRACE(testing::Message() << "row " << (int)Row);
    const DMI_FIELD &F = DMI_FIELD_TABLE[Row];
    // Five bytes leave the rest of a 33-byte field at 0xFF, which shows that a short write is not
    // padded with zeros. The one-byte field 3.5 can only take one.
    UINTN Short = F.FieldLength == 1 ? 1 : 5;
    Bytes First(Short, (uint8_t)(0x10 + Row));
    // The first write to a blank field; the caller's attributes do not count.
    ASSERT_EQ(Set(FieldName(Row), First, gDmiDataGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
    std::copy(First.begin(), First.end(), Expected.begin() + F.BlobOffset);
    ASSERT_NE(DmiData(), nullptr);
    EXPECT_EQ(*DmiData(), Expected);
    EXPECT_EQ(Fw.Variables().Find(u"DmiData", gDmiDataGuid)->Attributes, FW_VARIABLE_ATTRIBUTES);

    // Written fields are locked against the plain name and wrong suffixes.
    Bytes Second(Short, 0x77);
    EXPECT_EQ(Set(FieldName(Row), Second), EFI_INVALID_PARAMETER) << "plain name";
    EXPECT_EQ(Set(FieldName(Row) + WrongSuffix(vptest::kRowGroup[Row]), Second), EFI_INVALID_PARAMETER)
        << "wrong suffix";
    // Clearing counts as a change too. Were it allowed under the plain name, clearing and then
    // writing would get round the write-once rule.
    EXPECT_EQ(Set(FieldName(Row), {}), EFI_INVALID_PARAMETER) << "clearing without the suffix";
    EXPECT_EQ(*DmiData(), Expected);

    // The suffix unlocks: a full-length value, then clearing with size 0.
    Bytes Full(F.FieldLength, (uint8_t)(0x80 + Row));
    ASSERT_EQ(Set(UnlockedName(Row), Full), EFI_SUCCESS);
    std::copy(Full.begin(), Full.end(), Expected.begin() + F.BlobOffset);
    EXPECT_EQ(*DmiData(), Expected);
    ASSERT_EQ(Set(UnlockedName(Row), {}), EFI_SUCCESS);
    // Clearing fills the whole field with 0xFF, not only the bytes last written, and leaves
    // DmiData at its full length.
    std::fill(Expected.begin() + F.BlobOffset, Expected.begin() + F.BlobOffset + F.FieldLength, 0xFF);
    EXPECT_EQ(*DmiData(), Expected) << "size 0 returns the field to blank";

    // Blank again: the plain name writes, and the value stays for the
    // following rows to prove they leave it alone.
    ASSERT_EQ(Set(FieldName(Row), First), EFI_SUCCESS);
    std::copy(First.begin(), First.end(), Expected.begin() + F.BlobOffset);
    EXPECT_EQ(*DmiData(), Expected);
  }
  EXPECT_EQ(Fw.Variables().Count(), 1u) << "only DmiData was written";
}

TEST_F(DmiFields, WritesLongerThanTheFieldAreRefused) {
  // The first two sizes sit one past the limit: 34 for a 33-byte field and 2 for the one-byte
  // field 3.5.
  struct Case {
    const char16_t *Name;
    UINTN Size;
  } Cases[] = {{u"1.4", 34}, {u"3.5", 2}, {u"3.8", 34}, {u"2.7", 100}};
  for (const Case &C : Cases) {
    EXPECT_EQ(Set(C.Name, Bytes(C.Size, 1)), EFI_INVALID_PARAMETER) << "size " << C.Size;
  }
  EXPECT_EQ(Set(u"1.4" + Suffix(1), Bytes(34, 1)), EFI_INVALID_PARAMETER) << "the suffix lifts no bound";
  EXPECT_EQ(DmiData(), nullptr);
  // The length is checked before the store is touched, so a refused value causes no write at all,
  // not even of a blank DmiData.
  EXPECT_EQ(Fw.Variables().SetCalls(), 0u);
}

TEST_F(DmiFields, AShortStoredDmiDataIsLengthenedSoNoFieldIsDropped) {
  // 140 bytes: "1.4" to "1.7" whole, the first 8 bytes of "2.4".
  Bytes Stored = PatternBlob();
  Stored.resize(140);
  Fw.Variables().Put(u"DmiData", gDmiDataGuid, Stored);

  // Field 2.4 covers bytes 132 to 164, of which 132 to 139 are stored. One written byte is enough
  // to lock the whole field, although its remainder is missing.
  EXPECT_EQ(Set(u"2.4", {1, 2}), EFI_INVALID_PARAMETER) << "the stored part of 2.4 is written";
  EXPECT_EQ(Set(u"1.4", {1, 2}), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(*DmiData() == Stored);

  ASSERT_EQ(Set(u"3.8", {9, 8, 7}), EFI_SUCCESS);
  Bytes Expected = Stored;
  Expected.resize(DMI_DATA_SIZE, 0xFF);
  // 364 is the offset of 3.8: eleven fields of 33 bytes and the single byte of 3.5 come before it.
  Expected[364] = 9;
  Expected[365] = 8;
  Expected[366] = 7;
  EXPECT_EQ(*DmiData(), Expected) << "stored bytes kept, 0xFF behind them, the new field in place";
  UINTN Size = 33;
  Bytes Out;
  ASSERT_EQ(Get(u"3.8", &Size, &Out), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Out.begin(), Out.begin() + 3), (Bytes{9, 8, 7}));
}

TEST_F(DmiFields, FailuresToReadOrWriteDmiDataChangeNothing) {
  // Stored longer than the fields: it cannot be read into 397 bytes.
  Bytes Long(400, 0x22);
  Fw.Variables().Put(u"DmiData", gDmiDataGuid, Long);
  // Changing one field means reading the whole blob first, so an unreadable DmiData stops even an
  // unlocked write. The status of the failed read is handed through to the caller.
  EXPECT_EQ(Set(u"1.4" + Suffix(1), {1}), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(*DmiData(), Long);

  Fw.Variables().Erase(u"DmiData", gDmiDataGuid);
  // With a count of 0 the very next store write fails. The field is blank and the request valid,
  // so the device error can come only from the store.
  Fw.Variables().FailSetAfter(0, EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"1.4", {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(DmiData(), nullptr);
}

TEST_F(DmiFields, UuidIsWriteOnceUnlessTheNameCarriesTheGroupOneSuffix) {
  Bytes First(16, 0x31), Second(16, 0x32);
  // Caller attributes are replaced by NV, BS and RT.
  ASSERT_EQ(Set(u"UUID", First, gUuidGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS), EFI_SUCCESS);
  ASSERT_NE(Uuid(), nullptr);
  EXPECT_EQ(*Uuid(), First);
  EXPECT_EQ(Fw.Variables().Find(u"UUID", gUuidGuid)->Attributes, FW_VARIABLE_ATTRIBUTES);

  EXPECT_EQ(Set(u"UUID", Second, gUuidGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"UUID" + WrongSuffix(1), Second, gUuidGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"UUID", {}, gUuidGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(*Uuid(), First);

  // Unlike a DMI field, the UUID is replaced as a whole variable, and clearing it deletes the
  // variable instead of leaving 0xFF bytes behind.
  ASSERT_EQ(Set(u"UUID" + Suffix(1), Second, gUuidGuid), EFI_SUCCESS);
  EXPECT_EQ(*Uuid(), Second);
  EXPECT_FALSE(Fw.Variables().Has(u"UUID" + Suffix(1), gUuidGuid)) << "stored under the plain name";
  ASSERT_EQ(Set(u"UUID" + Suffix(1), {}, gUuidGuid), EFI_SUCCESS);
  EXPECT_EQ(Uuid(), nullptr) << "size 0 deletes the UUID";

  // A stored UUID of erased bytes is blank; the UUID row sets no size bound.
  Fw.Variables().Put(u"UUID", gUuidGuid, Bytes(16, 0xFF));
  // Accepted under the plain name because sixteen 0xFF bytes count as blank. The 20 bytes must be
  // stored in full, although the table gives this row a length of 16.
  ASSERT_EQ(Set(u"UUID", Bytes(20, 0x33), gUuidGuid), EFI_SUCCESS);
  EXPECT_EQ(*Uuid(), Bytes(20, 0x33));
  EXPECT_EQ(DmiData(), nullptr) << "the UUID does not live in DmiData";
}

// The lock looks at the first 16 stored bytes: one that differs from 0xFF locks the UUID. Byte 20
// of a 24-byte value is ignored, while byte 15 still counts. A value of 25 bytes cannot be read
// for this check, so the write fails even though all its bytes are 0xFF.
TEST_F(DmiFields, UuidLockFollowsTheStoredBytes) {
  struct Case {
    const char *What;
    Bytes Stored;
    EFI_STATUS Status;
  } Cases[] = {
      {"four written bytes", {1, 2, 3, 4}, EFI_INVALID_PARAMETER},
      {"erased first 16 bytes, written behind them", [] {
         Bytes B(24, 0xFF);
         B[20] = 0;
         return B;
       }(), EFI_SUCCESS},
      {"one written byte at 15", [] {
         Bytes B(16, 0xFF);
         B[15] = 0xFE;
         return B;
       }(), EFI_INVALID_PARAMETER},
      {"longer than 24 bytes: it cannot be read", Bytes(25, 0xFF), EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Fw.Variables().Put(u"UUID", gUuidGuid, C.Stored);
    EXPECT_EQ(Set(u"UUID", Bytes(16, 0x44), gUuidGuid), C.Status);
    // An accepted write replaces the stored value completely, so the 24-byte case ends with 16
    // bytes. After a refusal the seeded bytes must be intact.
    EXPECT_EQ(*Uuid(), C.Status == EFI_SUCCESS ? Bytes(16, 0x44) : C.Stored);
  }
}

TEST_F(DmiFields, OtherNamesPassStraightToTheRuntimeService) {
  struct Case {
    const char *What;
    std::u16string Name;
    EFI_GUID Guid;
  } Cases[] = {
      {"ordinary variable", u"Setup", kOtherGuid},
      {"a field name under another GUID", u"1.4", kOtherGuid},
      {"group 1 suffix on a group 2 row", u"2.4" + Suffix(1), gDmiDataGuid},
      {"DmiData itself", u"DmiData", gDmiDataGuid},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    BOOLEAN Handled = TRUE;
    UINT8 Byte = 5;
    // The hook itself must store nothing for these names. It reports not found with Handled FALSE,
    // and the redirected call then writes the variable under exactly the name given, including any
    // suffix that did not match.
    EXPECT_EQ(DmiSetVariable(C.Name.c_str(), &C.Guid, FW_VARIABLE_ATTRIBUTES, 1, &Byte, &Handled), EFI_NOT_FOUND);
    EXPECT_FALSE(Handled);
    ASSERT_EQ(Set(C.Name, {5, 6}, C.Guid), EFI_SUCCESS);
    const host::Variable *V = Fw.Variables().Find(C.Name, C.Guid);
    ASSERT_NE(V, nullptr);
    EXPECT_EQ(V->Data, (Bytes{5, 6}));
    UINTN Size = 8;
    Bytes Out;
    ASSERT_EQ(Get(C.Name, &Size, &Out, C.Guid), EFI_SUCCESS);
    EXPECT_EQ(Size, 2u);
    // Removed so that the next case starts without a variable left over from this one.
    Fw.Variables().Erase(C.Name, C.Guid);
  }
}

// ---- Allocation failures ---------------------------------------------------------

TEST_F(DmiFields, EveryAllocationFailureOfTheDmiPathsLeavesTheVariablesAsTheyWere) {
  Bytes Blob(DMI_DATA_SIZE, 0xFF);
  // One written byte makes 1.4 a locked field, so its rewrite case really depends on the suffix.
  // Field 2.4 stays blank, so the plain write to it gets past the lock and reaches the
  // allocations.
  Blob[0] = 0x41;
  Bytes Uuid16(16, 0x55);
  struct Case {
    const char *What;
    std::function<EFI_STATUS()> Operation;
  } Cases[] = {
      {"field write", [&] { return Set(u"2.4", {1, 2, 3}); }},
      {"unlocked field rewrite", [&] { return Set(u"1.4" + Suffix(1), {1, 2, 3}); }},
      {"UUID write", [&] { return Set(u"UUID" + Suffix(1), Bytes(16, 0x66), gUuidGuid); }},
      {"field read", [&] {
         UINTN Size = 33;
         Bytes Out;
         return Get(u"1.4", &Size, &Out);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // The first callback restores both variables to known contents, the second is the operation,
    // and the third checks that a failed allocation surfaces as out of resources with both
    // variables unchanged.
    uint64_t Attempts = fwtest::WalkAllocationFailures(
        Fw, {[&] {
               Fw.Variables().Put(u"DmiData", gDmiDataGuid, Blob);
               Fw.Variables().Put(u"UUID", gUuidGuid, Uuid16);
             },
             C.Operation,
             [&](EFI_STATUS Status, uint64_t) {
               EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
               EXPECT_EQ(*DmiData(), Blob);
               EXPECT_EQ(*Uuid(), Uuid16);
             },
             nullptr});
    // Requires at least one attempt, so that an operation whose allocations were never made to
    // fail cannot pass unnoticed.
    EXPECT_GE(Attempts, 1u);
  }
}

}  // namespace
