// The manifest reader: header checks through the home volume's firmware
// volume protocol, and the entry walk over byte-packed, unaligned entries.
#include "LittleEndian.h"
#include "base/PoolBuffer.h"
#include "features/FeatureManifest.h"
#include "host/HostHomeVolume.h"
#include "tests/features/FeatureTestUtil.h"

namespace {

using namespace feattest;
using host::manifest::Entry;
using host::manifest::EntryBytes;
using host::fv::operator==;
using host::records::Concat;

const EFI_GUID kA = NumberedGuid(0x301), kB = NumberedGuid(0x302), kC = NumberedGuid(0x303);

class Manifest : public fwtest::FirmwareTest {
 protected:
  // Reads a manifest served as the raw section of the manifest file.
  EFI_STATUS Read(const Bytes &Data, PoolPtr<UINT8> *Out) {
    return ReadVolume(host::manifest::HomeVolumeWith(Data), Out);
  }
  EFI_STATUS ReadVolume(const Bytes &Volume, PoolPtr<UINT8> *Out) {
    host::HostHomeVolume Home(Fw, Volume);
    UINT8 *M = reinterpret_cast<UINT8 *>(1);
    EFI_STATUS Status = FeatureManifestRead(Home.Fv(), &M);
    if (EFI_ERROR(Status)) { EXPECT_EQ(M, nullptr); }
    Out->Reset(M);
    return Status;
  }

  // Walks every entry; returns the walk's final status and the entries read.
  struct Parsed {
    // Parsed holds copies in standard containers, so the entries stay usable after Walk has freed
    // the pool buffers they came from.
    EFI_GUID Guid;
    UINT32 Kind;
    bool Fixed, Replaceable, DefaultEnabled;
    std::u16string Name, Description;
    std::vector<EFI_GUID> Required;
  };
  EFI_STATUS Walk(const UINT8 *M, std::vector<Parsed> *Entries) {
    UINT32 Offset = 0;
    for (;;) {
      FEATURE_PRIVATE F{};
      UINT32 Before = Offset;
      EFI_STATUS Status = FeatureManifestNextEntry(&F, M, &Offset);
      if (EFI_ERROR(Status)) {
        EXPECT_EQ(Offset, Before) << "a failed step does not move";
        EXPECT_EQ(F.Name, nullptr);
        EXPECT_EQ(F.Description, nullptr);
        EXPECT_EQ(F.Required, nullptr);
        return Status;
      }
      EXPECT_NE(F.Name, nullptr);
      EXPECT_NE(F.Description, nullptr);
      Parsed P{F.Guid, F.Kind, F.Fixed == 1, F.Replaceable == 1, F.DefaultEnabled == 1, F.Name, F.Description, {}};
      EXPECT_TRUE(F.Fixed <= 1 && F.Replaceable <= 1 && F.DefaultEnabled <= 1);
      for (UINT32 I = 0; I < F.RequiredCount; I++) P.Required.push_back(F.Required[I]);
      if (F.RequiredCount == 0) { EXPECT_EQ(F.Required, nullptr); }
      Entries->push_back(P);
      PoolFree(F.Name);
      PoolFree(F.Description);
      PoolFree(F.Required);
    }
  }
};

TEST_F(Manifest, HeaderIsTestedAndABadManifestIsReleased) {
  const Bytes Good = ManifestBuilder().Feature(kA, u"A").Build();
  struct Case {
    const char *Name;
    Bytes Data;
    EFI_STATUS Expected;
  };
  // TotalSize has to equal the length of the section data, so one byte too few is refused just
  // like one too many. A manifest with a header and no entries is still valid.
  const Case Cases[] = {
      {"good", Good, EFI_SUCCESS},
      {"header only", ManifestBuilder().Build(), EFI_SUCCESS},
      {"wrong signature", ManifestBuilder().Feature(kA, u"A").Signature(0x4C4D4644).Build(), EFI_INVALID_PARAMETER},
      {"reserved not 0", ManifestBuilder().Feature(kA, u"A").Reserved(1).Build(), EFI_INVALID_PARAMETER},
      {"TotalSize one short", ManifestBuilder().Feature(kA, u"A").TotalSize((UINT32)Good.size() - 1).Build(),
       EFI_INVALID_PARAMETER},
      {"TotalSize one long", ManifestBuilder().Feature(kA, u"A").TotalSize((UINT32)Good.size() + 1).Build(),
       EFI_INVALID_PARAMETER},
      {"TotalSize 0", ManifestBuilder().TotalSize(0).Build(), EFI_INVALID_PARAMETER},
      {"shorter than a header", Bytes(Good.begin(), Good.begin() + 8), EFI_INVALID_PARAMETER},
      {"empty section", Bytes{}, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PoolPtr<UINT8> M;
    EXPECT_EQ(Read(C.Data, &M), C.Expected);
    if (C.Expected == EFI_SUCCESS) {
      ASSERT_TRUE(M);
      EXPECT_EQ(Bytes(M.Get(), M.Get() + C.Data.size()), C.Data);
    }
  }
  PoolPtr<UINT8> M;
  // This volume has no manifest file. The status tells that apart from a manifest that is present
  // but malformed.
  EXPECT_EQ(ReadVolume(FvBuilder().File(kA, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})}).Build(), &M),
            EFI_NOT_FOUND)
      << "the failure of ReadSection";
}

TEST_F(Manifest, EntriesOfEveryShapeParse) {
  // Full sets each field to something other than its default, so a field read from the wrong
  // offset shows up.
  Entry Full;
  Full.Guid = kB;
  Full.Kind = 0x12345678;
  Full.Fixed = 1;
  Full.Replaceable = 1;
  Full.DefaultEnabled = 1;
  Full.Name = u"Network boot";
  Full.Description = u"engPXE";
  Full.Required = {kA, kC};
  // The flag bytes 2 and 0xFF are neither 0 nor 1 and must read as false.
  Entry Odd;
  Odd.Guid = kC;
  Odd.Fixed = 2;
  Odd.Replaceable = 0xFF;
  Odd.DefaultEnabled = 0;
  Odd.Name = u"x";
  // Wide has characters outside ASCII and 255 required GUIDs, the most that the one-byte count can
  // express.
  Entry Wide;
  Wide.Guid = kA;
  Wide.Name = u"\u00e9t\u00e9";
  Wide.Description = u"\u4e2d";
  Wide.Required.assign(255, kB);
  const Bytes M = ManifestBuilder().Feature(kA, u"").Add(Full).Add(Odd).Add(Wide).Build();
  // The GUID takes 16 bytes, the kind 4, the flags 3, two empty strings 2 each for their
  // terminators, and the count 1. That makes 28.
  EXPECT_EQ(EntryBytes(Entry{kA}).size(), 28u) << "the smallest entry";

  PoolPtr<UINT8> Read;
  // The local variable Read hides the fixture's method of the same name, hence the explicit this.
  ASSERT_EQ(this->Read(M, &Read), EFI_SUCCESS);
  std::vector<Parsed> E;
  EXPECT_EQ(Walk(Read.Get(), &E), EFI_NOT_FOUND);
  ASSERT_EQ(E.size(), 4u);
  EXPECT_EQ(E[0].Name, u"");
  EXPECT_EQ(E[0].Description, u"");
  EXPECT_TRUE(E[0].Required.empty());
  EXPECT_TRUE(E[1].Guid == kB);
  EXPECT_EQ(E[1].Kind, 0x12345678u);
  EXPECT_TRUE(E[1].Fixed && E[1].Replaceable && E[1].DefaultEnabled);
  EXPECT_EQ(E[1].Name, u"Network boot");
  EXPECT_EQ(E[1].Description, u"engPXE");
  ASSERT_EQ(E[1].Required.size(), 2u);
  EXPECT_TRUE(E[1].Required[0] == kA && E[1].Required[1] == kC);
  EXPECT_FALSE(E[2].Fixed || E[2].Replaceable || E[2].DefaultEnabled) << "only 1 is true";
  EXPECT_EQ(E[3].Name, u"\u00e9t\u00e9");
  EXPECT_EQ(E[3].Required.size(), 255u) << "4,080 bytes of GUIDs";
}

TEST_F(Manifest, MalformedEntriesStopTheWalkWithNothingAllocated) {
  const Bytes First = EntryBytes(Entry{kA, 7, 0, 0, 0, u"A", u"a", {}});
  // This entry is 64 bytes long: 23 fixed bytes, 4 for the name, 4 for the description, 1 for the
  // count and 32 for two GUIDs. The cuts below follow from that. Dropping 33 leaves 31 bytes,
  // which end just before the count; dropping 34 splits the description's terminator, and dropping
  // 35 removes it. Keeping 25 bytes leaves a name character without its terminator.
  Entry Two{kB, 7, 0, 0, 0, u"B", u"b", {kA, kC}};
  const Bytes Second = EntryBytes(Two);
  auto Cut = [](const Bytes &B, size_t Drop) { return Bytes(B.begin(), B.end() - Drop); };
  struct Case {
    const char *Name;
    Bytes Tail;  // behind the first, good entry
    EFI_STATUS Expected;
    size_t Parsed;
  };
  const Case Cases[] = {
      {"GUID list ends exactly at TotalSize", Second, EFI_NOT_FOUND, 2},
      {"GUID list one byte short", Cut(Second, 1), EFI_INVALID_PARAMETER, 1},
      {"count byte missing", Cut(Second, 33), EFI_INVALID_PARAMETER, 1},
      {"description terminator cut in half", Cut(Second, 34), EFI_INVALID_PARAMETER, 1},
      {"description without terminator", Cut(Second, 35), EFI_INVALID_PARAMETER, 1},
      {"name without terminator", Bytes(Second.begin(), Second.begin() + 25), EFI_INVALID_PARAMETER, 1},
      {"fixed part cut", Bytes(Second.begin(), Second.begin() + 22), EFI_INVALID_PARAMETER, 1},
      {"a single stray byte", Bytes{0}, EFI_INVALID_PARAMETER, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The builder sets TotalSize for the bytes it was given, cut or not. The header check
    // therefore passes, and only the walk can notice the damage.
    Bytes M = ManifestBuilder().RawBytes(Concat({First, C.Tail})).Build();
    PoolPtr<UINT8> Read;
    ASSERT_EQ(this->Read(M, &Read), EFI_SUCCESS);
    // An exact-size copy: a read past TotalSize is caught.
    std::unique_ptr<UINT8[]> Exact(new UINT8[M.size()]);
    std::copy(M.begin(), M.end(), Exact.get());
    std::vector<Parsed> E;
    // Taken after the manifest was read, so its buffer counts on both sides. A string left behind
    // by a half-parsed entry would raise the second figure.
    const uint64_t Live = Fw.Pool().LiveAllocations();
    EXPECT_EQ(Walk(Exact.get(), &E), C.Expected);
    EXPECT_EQ(E.size(), C.Parsed);
    EXPECT_EQ(Fw.Pool().LiveAllocations(), Live);
  }
}

TEST_F(Manifest, NextEntryArguments) {
  const Bytes M = ManifestBuilder().Feature(kA, u"A").Build();
  FEATURE_PRIVATE F{};
  EXPECT_EQ(FeatureManifestNextEntry(&F, M.data(), nullptr), EFI_INVALID_PARAMETER);
  // An offset equal to the size is the normal end and gives EFI_NOT_FOUND. One byte further is an
  // error.
  UINT32 Offset = (UINT32)M.size();
  EXPECT_EQ(FeatureManifestNextEntry(&F, M.data(), &Offset), EFI_NOT_FOUND);
  Offset = (UINT32)M.size() + 1;
  EXPECT_EQ(FeatureManifestNextEntry(&F, M.data(), &Offset), EFI_INVALID_PARAMETER) << "beyond the manifest";
  // Offset 0 means the start of the walk, although the header lies there. Other values inside the
  // header are refused.
  Offset = 5;
  EXPECT_EQ(FeatureManifestNextEntry(&F, M.data(), &Offset), EFI_INVALID_PARAMETER) << "inside the header";
  const Bytes Empty = ManifestBuilder().Build();
  Offset = 0;
  EXPECT_EQ(FeatureManifestNextEntry(&F, Empty.data(), &Offset), EFI_NOT_FOUND) << "header only: no features";
}

TEST_F(Manifest, NextEntrySurvivesEveryAllocationFailure) {
  // A name, a description and one required GUID make the entry need all three of its allocations.
  const Bytes M = ManifestBuilder().Feature(kB, u"Name", u"Description").Requires({kA}).Build();
  FEATURE_PRIVATE F{};
  UINT32 Offset = 0;
  uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {.Setup =
               [&] {
                 // Cleanup frees the buffers but leaves the pointers in F. They have to be cleared
                 // before the next run, or Check would take the old values for new ones.
                 F = FEATURE_PRIVATE{};
                 Offset = 0;
               },
           .Operation = [&] { return FeatureManifestNextEntry(&F, M.data(), &Offset); },
           .Check =
               [&](EFI_STATUS Status, uint64_t) {
                 EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                 // Since a failed step leaves Offset alone, a caller can repeat it for the same
                 // entry.
                 EXPECT_EQ(Offset, 0u);
                 EXPECT_EQ(F.Name, nullptr);
                 EXPECT_EQ(F.Description, nullptr);
                 EXPECT_EQ(F.Required, nullptr);
               },
           .Cleanup =
               [&] {
                 PoolFree(F.Name);
                 PoolFree(F.Description);
                 PoolFree(F.Required);
               }});
  // One failure for each of name, description and required list.
  EXPECT_EQ(Attempts, 3u);
}

}  // namespace
