// Test helpers for the DMI and variable patch tests.
//
// The unlock suffixes come from the generated build configuration, the same
// header the driver is built with. They are access codes: tests never print
// them, so names that carry them are compared with EXPECT_TRUE(a == b) and
// described in messages by what they are, not by their text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EfiTypes.h"
#include "UnlockSuffixes.h"
#include "varpatch/DmiFields.h"

namespace vptest {

inline const std::u16string &Suffix(int Group) {
  static const std::u16string Groups[] = {std::u16string{FW_DMI_UNLOCK_SUFFIX_1_UNITS},
                                          std::u16string{FW_DMI_UNLOCK_SUFFIX_2_UNITS},
                                          std::u16string{FW_DMI_UNLOCK_SUFFIX_3_UNITS}};
  return Groups[Group - 1];
}

// The suffix group of each row of DMI_FIELD_TABLE.
constexpr int kRowGroup[DMI_FIELD_COUNT] = {1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 3, 1};

inline std::u16string FieldName(UINT8 Row) { return std::u16string(DMI_FIELD_TABLE[Row].FieldName); }
inline std::u16string UnlockedName(UINT8 Row) { return FieldName(Row) + Suffix(kRowGroup[Row]); }

// A suffix of the same length that differs from the real one in its last
// character.
inline std::u16string WrongSuffix(int Group) {
  std::u16string S = Suffix(Group);
  S.back() = S.back() == u'x' ? u'y' : u'x';
  return S;
}

// 397 bytes of a recognisable pattern.
inline std::vector<uint8_t> PatternBlob(uint8_t Seed = 1) {
  std::vector<uint8_t> Blob(DMI_DATA_SIZE);
  for (size_t I = 0; I < Blob.size(); I++) Blob[I] = (uint8_t)((I * 7 + Seed) % 251);
  return Blob;
}

}  // namespace vptest
