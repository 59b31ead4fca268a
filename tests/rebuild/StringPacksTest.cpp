// The string pack filter against hand-made string section data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/CommonHelpers.h"
#include "regions/StringPacks.h"
#include "tests/support/FirmwareTest.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes &B, size_t At, uint16_t V) {
  B[At] = (uint8_t)V;
  B[At + 1] = (uint8_t)(V >> 8);
}
void Put32(Bytes &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; I++) B[At + I] = (uint8_t)(V >> (8 * I));
}

// One string pack: the 22-byte header, the UCS-2 language name right behind
// it, then Payload bytes of strings.
Bytes Pack(const std::u16string &Language, size_t Payload, uint8_t Fill) {
  Bytes P(22 + 2 * (Language.size() + 1) + Payload, Fill);
  std::fill(P.begin(), P.begin() + 22, 0);
  Put32(P, 0, (uint32_t)P.size());
  Put16(P, 4, 2);
  Put32(P, 6, 22);
  Put32(P, 10, 22);  // PrintableLanguageName
  Put32(P, 14, 1);   // NumStringPointers
  for (size_t I = 0; I <= Language.size(); I++) Put16(P, 22 + 2 * I, I < Language.size() ? Language[I] : 0);
  return P;
}

Bytes Terminator() {
  Bytes T(22, 0);
  Put16(T, 4, 2);
  return T;
}

Bytes Concat(const std::vector<Bytes> &Parts) {
  Bytes All;
  for (const Bytes &P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

// The code list: entries of three characters and a zero, closed by a zero.
std::u16string Codes(const std::vector<std::u16string> &Entries) {
  std::u16string List;
  for (const std::u16string &E : Entries) List += E + u'\0';
  List += u'\0';
  List.resize(LANGUAGE_CODES_LENGTH, u'\0');
  return List;
}

class StringPacksTest : public fwtest::FirmwareTest {
 protected:
  EFI_STATUS Filter(const std::u16string &List, Bytes &Data) {
    return FilterStringPacks(reinterpret_cast<const CHAR16 *>(List.data()), Data.data(), (UINT32)Data.size());
  }
};

TEST_F(StringPacksTest, KeepsTheListedPacksInListOrderBehindNothingElse) {
  const Bytes Fra = Pack(u"fra", 10, 0xF1), Deu = Pack(u"deu", 6, 0xD1), Eng = Pack(u"eng", 14, 0xE1);
  Bytes Data = Concat({Fra, Deu, Eng, Terminator()});
  const size_t Length = Data.size();
  ASSERT_EQ(Filter(Codes({u"eng", u"fra"}), Data), EFI_SUCCESS);

  Bytes Expected = Concat({Eng, Fra, Terminator()});
  Expected.resize(Length, 0);
  EXPECT_EQ(Data, Expected);
}

TEST_F(StringPacksTest, NothingToKeepLeavesTheDataAsItWas) {
  const Bytes Original = Concat({Pack(u"fra", 4, 0xF1), Terminator()});
  struct Case {
    const char *What;
    std::u16string List;
  } Cases[] = {
      {"empty list", Codes({})},
      {"no pack of a listed language", Codes({u"eng", u"deu"})},
      {"a code matches only a prefix of the name", Codes({u"fr"})},
  };
  for (const Case &C : Cases) {
    Bytes Data = Original;
    EXPECT_EQ(Filter(C.List, Data), EFI_NOT_FOUND) << C.What;
    EXPECT_EQ(Data, Original) << C.What;
  }
}

TEST_F(StringPacksTest, APackMatchedTwiceIsKeptTwiceWhileItFits) {
  const Bytes Eng = Pack(u"eng", 4, 0xE1);
  // Room for two copies and the terminator.
  Bytes Data = Concat({Eng, Terminator()});
  Data.resize(2 * Eng.size() + 22, 0);
  ASSERT_EQ(Filter(Codes({u"eng", u"eng"}), Data), EFI_SUCCESS);
  EXPECT_EQ(Data, Concat({Eng, Eng, Terminator()}));

  // Room for one copy only: the second is not kept, nothing is written past
  // the data (the sanitizer would see it: the data is a pool buffer of its own).
  Bytes Tight = Concat({Eng, Terminator()});
  ASSERT_EQ(Filter(Codes({u"eng", u"eng"}), Tight), EFI_SUCCESS);
  EXPECT_EQ(Tight, Concat({Eng, Terminator()}));
}

TEST_F(StringPacksTest, UntrustworthyPacksEndThePacks) {
  const Bytes Eng = Pack(u"eng", 4, 0xE1);
  struct Case {
    const char *What;
    size_t Field;
    uint32_t Value;
  } Cases[] = {
      {"Length below the header", 0, 21},
      {"Length past the data", 0, 0x10000},
      {"language name outside the pack", 6, 0x1000},
      {"language name of fewer than three characters inside the pack", 6, (uint32_t)(Eng.size() - 4)},
  };
  for (const Case &C : Cases) {
    // A bad pack in front of a good English one: the walk ends at the bad one.
    Bytes Bad = Pack(u"fra", 4, 0xF1);
    Put32(Bad, C.Field, C.Value);
    Bytes Data = Concat({Bad, Eng, Terminator()});
    const Bytes Original = Data;
    EXPECT_EQ(Filter(Codes({u"eng"}), Data), EFI_NOT_FOUND) << C.What;
    EXPECT_EQ(Data, Original) << C.What;
  }
}

TEST_F(StringPacksTest, ATerminatorThatDoesNotFitIsWrittenAsFarAsItFits) {
  const Bytes Eng = Pack(u"eng", 4, 0xE1);
  // The data ends with a short terminator: 6 bytes behind the kept pack.
  Bytes Data = Concat({Eng, Bytes(6, 0)});
  Data[Eng.size() + 4] = 0x77;  // garbage where the terminator's Type goes
  ASSERT_EQ(Filter(Codes({u"eng"}), Data), EFI_SUCCESS);
  Bytes Expected = Concat({Eng, Bytes{0, 0, 0, 0, 2, 0}});
  EXPECT_EQ(Data, Expected);

  // No room at all behind the pack.
  Bytes Exact = Eng;
  ASSERT_EQ(Filter(Codes({u"eng"}), Exact), EFI_SUCCESS);
  EXPECT_EQ(Exact, Eng);
}

TEST_F(StringPacksTest, WithoutScratchMemoryNothingChanges) {
  Bytes Data = Concat({Pack(u"eng", 4, 0xE1), Terminator()});
  const Bytes Original = Data;
  const uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {nullptr, [&] { return Filter(Codes({u"eng"}), Data); },
           [&](EFI_STATUS Status, uint64_t) {
             EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
             EXPECT_EQ(Data, Original);
           },
           [&] { Data = Original; }});
  EXPECT_EQ(Attempts, 1u);
}

}  // namespace
