// GUID lists: the four slots, the "UML" variable and the list files of a
// volume image.
#include "LittleEndian.h"
#include "base/PoolBuffer.h"
#include "features/GuidList.h"
#include "fvimage/FvImage.h"
#include "tests/features/FeatureTestUtil.h"

namespace {

using namespace feattest;
using host::fv::operator==;

// These numbers must stay apart from those the tests make for themselves (0x404, 0x405, and the
// runs from 0x500, 0x600 and 0x1000). A clash would turn an addition into a duplicate, which the
// list accepts without growing.
const EFI_GUID kG1 = NumberedGuid(0x401), kG2 = NumberedGuid(0x402), kG3 = NumberedGuid(0x403);

// Expected and actual lists both go through this, so one vector comparison covers values, order
// and count together.
std::vector<std::string> Texts(const std::vector<EFI_GUID> &Guids) {
  std::vector<std::string> Out;
  for (const EFI_GUID &G : Guids) Out.push_back(host::fv::GuidText(G));
  return Out;
}

// List belongs to the fixture and is freed in TearDown, even when an assertion ends the test
// early. A test that frees List itself must set it to null afterwards, or it would be freed twice.
class GuidList : public fwtest::FirmwareTest {
 protected:
  void TearDown() override {
    // The list goes before the base TearDown, while the firmware that its pool memory came from is
    // still in use.
    if (List != nullptr) List->Free(List);
    List = nullptr;
    FirmwareTest::TearDown();
  }
  // The entries in order, as registry strings (readable in failures).
  std::vector<std::string> Entries(GUID_LIST_PROTOCOL *L) const {
    // Steps from the interface to the object around it and reads the array directly, without the
    // list's own methods. A new list has null Entries and a Count of 0, which gives an empty
    // range.
    GUID_LIST *Object = GUID_LIST_FROM_PROTOCOL(L);
    return Texts(std::vector<EFI_GUID>(Object->Entries, Object->Entries + Object->Count));
  }
  GUID_LIST_PROTOCOL *List = nullptr;
};

TEST_F(GuidList, SlotsKeepASetInInsertionOrder) {
  ASSERT_EQ(GuidListCreate(&List), EFI_SUCCESS);
  GUID_LIST *Object = GUID_LIST_FROM_PROTOCOL(List);
  EXPECT_EQ(Object->Signature, SignatureOf("fuml"));
  // The entry array does not exist before the first Add, so Contains has to answer for a list
  // without one.
  EXPECT_EQ(Object->Entries, nullptr);
  EXPECT_FALSE(List->Contains(List, &kG1)) << "empty";
  EXPECT_EQ(List->Add(List, &kG2), EFI_SUCCESS);
  EXPECT_EQ(List->Add(List, &kG1), EFI_SUCCESS);
  // A duplicate counts as success and leaves both count and order alone: adding 2, 1, 2 gives 2,
  // 1.
  EXPECT_EQ(List->Add(List, &kG2), EFI_SUCCESS) << "already present";
  EXPECT_EQ(Entries(List), Texts({kG2, kG1}));
  EXPECT_TRUE(List->Contains(List, &kG1));
  EXPECT_FALSE(List->Contains(List, &kG3));

  // Fill the room the list has, so that the next addition must grow it.
  const EFI_GUID kG4 = NumberedGuid(0x404), kG5 = NumberedGuid(0x405);
  // The loop asks the list for its Capacity, so the test does not depend on a particular starting
  // size. Count is 2 here, so the fillers start at 0x502, and each success raises Count and
  // thereby the next number.
  while (Object->Count < Object->Capacity) {
    const EFI_GUID G = NumberedGuid(0x500 + Object->Count);
    ASSERT_EQ(List->Add(List, &G), EFI_SUCCESS);
  }
  const std::vector<std::string> Full = Entries(List);
  // FailAfter(N) lets N allocations through and fails the next one. A failed Add must leave the
  // list full and unchanged, otherwise the next round would no longer need to grow and would test
  // nothing.
  for (uint64_t Failing = 0; Failing < 3; Failing++) {
    Fw.Pool().FailAfter(Failing);  // each of the three arrays the growth takes
    EXPECT_EQ(List->Add(List, &kG4), EFI_OUT_OF_RESOURCES) << Failing;
    Fw.Pool().ClearFaults();
    EXPECT_EQ(Entries(List), Full) << "unchanged";
    // Entries shows only the array. This asks the lookup as well, which must not find a GUID whose
    // addition failed.
    EXPECT_FALSE(List->Contains(List, &kG4));
  }
  // The list is full and the pool refuses everything, so this passes only if Add looks for a
  // duplicate before it tries to grow.
  Fw.Pool().FailAll(true);
  EXPECT_EQ(List->Add(List, &kG1), EFI_SUCCESS) << "present: nothing to allocate";
  Fw.Pool().ClearFaults();
  EXPECT_EQ(Entries(List), Full) << "unchanged";
  // Growth works again once the faults are cleared, which shows that the three failed attempts
  // left the list usable.
  ASSERT_EQ(List->Add(List, &kG5), EFI_SUCCESS);
  EXPECT_TRUE(List->Contains(List, &kG5));
  EXPECT_EQ(Entries(List).back(), host::fv::GuidText(kG5));
  EXPECT_EQ(List->Free(List), EFI_SUCCESS);
  List = nullptr;

  Fw.Pool().FailAll(true);
  EXPECT_EQ(GuidListCreate(&List), EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  // What a failed create leaves in List is not tested here. Null keeps TearDown from freeing it.
  List = nullptr;
}

TEST_F(GuidList, FromVariable) {
  struct Case {
    const char *Name;
    std::optional<Bytes> Uml;
    std::vector<EFI_GUID> Expected;
  };
  // Two GUIDs take 32 bytes. The 24-byte case cuts this to one and a half, and expects an empty
  // list: a value that is not a whole number of GUIDs is dropped entirely, without keeping its
  // intact first GUID.
  const Bytes Two = GuidArray({kG1, kG2});
  const Case Cases[] = {
      {"missing", std::nullopt, {}},
      {"empty", Bytes{}, {}},
      {"24 bytes", Bytes(Two.begin(), Two.begin() + 24), {}},
      {"32 bytes", Two, {kG1, kG2}},
      {"32 bytes, the same GUID twice", GuidArray({kG3, kG3}), {kG3}},
      {"three", GuidArray({kG3, kG1, kG2}), {kG3, kG1, kG2}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The variable store lasts through the whole loop, so a case without a value must erase what
    // an earlier one stored.
    if (C.Uml)
      Fw.Variables().Put(u"UML", gGuidListGuid, *C.Uml);
    else
      Fw.Variables().Erase(u"UML", gGuidListGuid);
    GUID_LIST_PROTOCOL *L = nullptr;
    // Missing and malformed variables still give EFI_SUCCESS and a list object, which the caller
    // has to free.
    ASSERT_EQ(GuidListFromVariable(&L), EFI_SUCCESS);
    EXPECT_EQ(Entries(L), Texts(C.Expected));
    L->Free(L);
  }
  // Another vendor GUID is another variable.
  Fw.Variables().Erase(u"UML", gGuidListGuid);
  // The name matches but the vendor GUID is kG1. A lookup by name alone would return a list
  // holding kG1 here.
  Fw.Variables().Put(u"UML", kG1, GuidArray({kG1}));
  GUID_LIST_PROTOCOL *L = nullptr;
  ASSERT_EQ(GuidListFromVariable(&L), EFI_SUCCESS);
  EXPECT_TRUE(Entries(L).empty());
  L->Free(L);
}

TEST_F(GuidList, FromVariableSurvivesEveryAllocationFailure) {
  Fw.Variables().Put(u"UML", gGuidListGuid, GuidArray({kG1, kG2, kG3}));
  GUID_LIST_PROTOCOL *L = nullptr;
  // Setup plants a non-null junk pointer before the call, so the null test in Check proves that
  // the failing function itself cleared L.
  uint64_t Attempts = fwtest::WalkAllocationFailures(
      Fw, {.Setup = [&] { L = reinterpret_cast<GUID_LIST_PROTOCOL *>(1); },
           .Operation = [&] { return GuidListFromVariable(&L); },
           .Check =
               [&](EFI_STATUS Status, uint64_t) {
                 EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                 EXPECT_EQ(L, nullptr);
               },
           .Cleanup =
               [&] {
                 // L is null after a failed run and holds a list after the one that succeeds, so
                 // only the latter has something to free.
                 if (L != nullptr) L->Free(L);
                 L = nullptr;
               }});
  // The count pins how many pool allocations a three-GUID load makes. A change to how the list
  // allocates has to change this number too.
  EXPECT_EQ(Attempts, 5u) << "object, buffer, three entries";
}

// Builds a bare file, header included but without a volume around it, for tests that pass a file
// header straight to GuidListAddFileData.
Bytes ListFile(const Bytes &Data) {
  return host::fv::FileBytes({.Name = gGuidListGuid, .Type = EFI_FV_FILETYPE_FREEFORM, .Body = Section::Raw(Data).Data});
}

TEST_F(GuidList, FromVolumeMergesEveryListFile) {
  struct Case {
    const char *Name;
    std::optional<Bytes> Volume;
    std::vector<EFI_GUID> Expected;
  };
  // GUIDs keep the order of the files and of the entries inside them, with repeats dropped: {1, 2}
  // followed by {2, 3} gives 1, 2, 3. Forty bytes are two and a half GUIDs, so that file adds
  // nothing, yet the load still succeeds. A RAW file has no section header, so its body is taken
  // as the GUID array itself.
  const Case Cases[] = {
      {"no volume", std::nullopt, {}},
      {"no list file", FvBuilder().File(kG1, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})}).Build(), {}},
      {"two files merge",
       FvBuilder()
           .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG1, kG2}))})
           .File(kG3, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG3}))})
           .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG2, kG3}))})
           .Build(),
       {kG1, kG2, kG3}},
      {"a 40-byte list file is skipped, the others count",
       FvBuilder()
           .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(40, 0x77))})
           .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG2}))})
           .Build(),
       {kG2}},
      {"a RAW list file (no tail) counts by its body",
       FvBuilder()
           .File({.Name = gGuidListGuid, .Type = EFI_FV_FILETYPE_RAW, .Attributes = 0, .Body = GuidArray({kG3, kG1})})
           .Build(),
       {kG3, kG1}},
      {"a deleted list file does not count",
       FvBuilder().File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG1}))}).Deleted().File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG2}))}).Build(),
       {kG2}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The "no volume" case passes a null pointer. The other cases get a pool copy, which is
    // released at the end of each pass.
    PoolPtr<UINT8> Volume(C.Volume ? PoolDuplicate(C.Volume->size(), C.Volume->data()) : nullptr);
    GUID_LIST_PROTOCOL *L = nullptr;
    ASSERT_EQ(GuidListFromVolume(Volume.Get(), &L), EFI_SUCCESS);
    EXPECT_EQ(Entries(L), Texts(C.Expected));
    L->Free(L);
  }
}

TEST_F(GuidList, FromVolumeReportsALackOfPool) {
  const Bytes Image =
      FvBuilder().File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG1, kG2}))}).File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG3}))}).Build();
  PoolPtr<UINT8> Volume(PoolDuplicate(Image.size(), Image.data()));
  GUID_LIST_PROTOCOL *L = nullptr;
  // Unlike a malformed list file, which is skipped, a lack of pool fails the whole load. A
  // shortened list would look complete to the caller.
  fwtest::WalkAllocationFailures(Fw, {.Setup = nullptr,
                                      .Operation = [&] { return GuidListFromVolume(Volume.Get(), &L); },
                                      .Check =
                                          [&](EFI_STATUS Status, uint64_t) {
                                            EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
                                            EXPECT_EQ(L, nullptr) << "never a list that lacks GUIDs";
                                          },
                                      .Cleanup =
                                          [&] {
                                            if (L != nullptr) L->Free(L);
                                            L = nullptr;
                                          }});
}

TEST_F(GuidList, AddFileDataKeepsWhatWasAddedBeforeAFailure) {
  // Twenty bytes hold one whole GUID and four bytes more. The list stays at kG2 alone, so the
  // length is judged before any GUID is added.
  const Bytes Bad = ListFile(Bytes(20, 1));
  ASSERT_EQ(GuidListCreate(&List), EFI_SUCCESS);
  // This first Add also gives the list its array. With a Capacity of 0, the subtraction for Room
  // below would wrap around.
  ASSERT_EQ(List->Add(List, &kG2), EFI_SUCCESS);
  EXPECT_EQ(GuidListAddFileData(reinterpret_cast<const EFI_FFS_FILE_HEADER *>(Bad.data()), List),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Entries(List), Texts({kG2}));
  // More GUIDs than the list has room for: the first ones fit, the one that
  // needs the list to grow fails.
  const uint32_t Room = GUID_LIST_FROM_PROTOCOL(List)->Capacity - 1;
  std::vector<EFI_GUID> More;
  for (uint32_t I = 0; I <= Room; I++) More.push_back(NumberedGuid(0x600 + I));
  const Bytes File = ListFile(GuidArray(More));
  // The very first allocation fails, so reading the file and filling the free slots must get by
  // without the pool.
  Fw.Pool().FailAfter(0);
  EXPECT_EQ(GuidListAddFileData(reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data()), List),
            EFI_OUT_OF_RESOURCES);
  Fw.Pool().ClearFaults();
  std::vector<EFI_GUID> Kept = {kG2};
  // There is no rollback: kG2 and the first Room GUIDs stay, and just the one that needed growth
  // is absent.
  Kept.insert(Kept.end(), More.begin(), More.begin() + Room);
  EXPECT_EQ(Entries(List), Texts(Kept));
}

// Large lists against a plain model: order of first appearance, no
// duplicates, Contains for every member and for absent GUIDs, across run
// merges of every size up to a few thousand entries.
TEST_F(GuidList, LargeListsKeepFirstAppearanceOrderWithoutDuplicates) {
  // N is the number of different GUIDs that can be drawn, and 2 * N are drawn. The sizes include
  // both neighbours of 8 and one just above 4096; the largest stores 8,194 GUIDs in the variable.
  for (uint32_t N : {1u, 2u, 3u, 7u, 8u, 9u, 255u, 1000u, 4097u}) {
    SCOPED_TRACE(N);
    std::vector<EFI_GUID> Input, Model;
    // The seed depends on N alone and unsigned arithmetic wraps by definition, so a failing size
    // fails the same way on each run.
    uint32_t Seed = N * 2654435761u;
    for (uint32_t I = 0; I < 2 * N; I++) {
      // The lowest bits of such a generator repeat after very few steps, so the draw below shifts
      // eight of them out before taking the remainder.
      Seed = Seed * 1103515245u + 12345u;
      // About half the draws repeat an earlier GUID.
      Input.push_back(NumberedGuid(0x1000 + (Seed >> 8) % N));
    }
    // The model is a linear search that shares nothing with the list's lookup. Its cost grows with
    // the square of N, which limits how large the sizes above can sensibly get.
    for (const EFI_GUID &G : Input) {
      bool Seen = false;
      for (const EFI_GUID &M : Model) Seen = Seen || GuidEqual(&M, &G);
      if (!Seen) Model.push_back(G);
    }
    Fw.Variables().Put(u"UML", gGuidListGuid, GuidArray(Input));
    GUID_LIST_PROTOCOL *L = nullptr;
    ASSERT_EQ(GuidListFromVariable(&L), EFI_SUCCESS);
    EXPECT_EQ(Entries(L), Texts(Model));
    for (const EFI_GUID &G : Model) EXPECT_TRUE(L->Contains(L, &G));
    for (uint32_t I = 0; I < 64; I++) {
      // Draws end at 0x1000 + N - 1, so these numbers start right behind them. For N = 8 the draws
      // cover 0x1000 to 0x1007 and the absent ones 0x1008 to 0x1047.
      const EFI_GUID Absent = NumberedGuid(0x1000 + N + I);
      EXPECT_FALSE(L->Contains(L, &Absent));
    }
    L->Free(L);
  }
}

// Adds a volume in pool memory that Save edits in place. The tests then read the same buffer back
// to see what was written.
class GuidListSave : public GuidList {
 protected:
  void UseVolume(const Bytes &Image) { Volume.Reset(static_cast<UINT8 *>(PoolDuplicate(Image.size(), Image.data()))); }
  // Takes the length from the volume itself and returns a snapshot, which a later Save does not
  // alter.
  Bytes Image() {
    UINT32 Length = 0;
    EXPECT_EQ(FvImageLength(Volume.Get(), &Length), EFI_SUCCESS);
    return Bytes(Volume.Get(), Volume.Get() + Length);
  }
  size_t ListFiles() {
    size_t Count = 0;
    // A Key of 0 starts the walk, and FvNextFile moves it on with each file.
    UINT32 Key = 0;
    EFI_FFS_FILE_HEADER *File = nullptr;
    while (FvNextFile(Volume.Get(), &Key, &File) == EFI_SUCCESS) {
      EFI_GUID Name;
      // The name is the first field of a file header, so the GUID can be read from the header's
      // own address.
      ReadGuid(File, &Name);
      if (Name == gGuidListGuid) Count++;
    }
    return Count;
  }
  void TearDown() override {
    // The member's destructor would run only after TearDown, too late for the pool to be empty
    // when the base fixture finishes.
    Volume.Reset();
    GuidList::TearDown();
  }
  PoolPtr<UINT8> Volume;
};

TEST_F(GuidListSave, WritesOneFreeformFileOrNone) {
  ASSERT_EQ(GuidListCreate(&List), EFI_SUCCESS);
  UseVolume(FvBuilder().Blocks(2, 0x1000).File(kG1, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})}).Build());
  const UINT32 Length = (UINT32)Image().size();
  EXPECT_EQ(List->Save(List, Volume.Get()), EFI_SUCCESS) << "empty list, no file";
  EXPECT_EQ(ListFiles(), 0u);

  // The order 3, 1, 2 is not sorted, so the data read back can tell insertion order from numeric
  // order.
  for (const EFI_GUID *G : {&kG3, &kG1, &kG2}) ASSERT_EQ(List->Add(List, G), EFI_SUCCESS);
  ASSERT_EQ(List->Save(List, Volume.Get()), EFI_SUCCESS);
  EXPECT_EQ(ListFiles(), 1u);
  Bytes Data;
  ASSERT_TRUE(host::ReadFileData(Image(), gGuidListGuid, &Data));
  EXPECT_EQ(Data, GuidArray({kG3, kG1, kG2})) << "48 bytes in insertion order";
  uint32_t FileSize = 0;
  // ReadVolumeFile returns a pointer into the bytes it is given, so the snapshot needs a name that
  // outlives File.
  const Bytes Now = Image();
  const uint8_t *File = host::ReadVolumeFile(Now.data(), Now.size(), gGuidListGuid, &FileSize);
  ASSERT_NE(File, nullptr);
  // The type byte follows the 16-byte name and the 2-byte checksum field, at offset 18.
  EXPECT_EQ(File[18], EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(Image().size(), Length) << "the volume does not grow";

  // Saving again replaces the file; an empty list removes it.
  ASSERT_EQ(List->Save(List, Volume.Get()), EFI_SUCCESS);
  EXPECT_EQ(ListFiles(), 1u);
  // This list shares nothing with List except the volume, so the removal goes by the file's name
  // and not by who wrote it.
  GUID_LIST_PROTOCOL *Empty = nullptr;
  ASSERT_EQ(GuidListCreate(&Empty), EFI_SUCCESS);
  EXPECT_EQ(Empty->Save(Empty, Volume.Get()), EFI_SUCCESS);
  EXPECT_EQ(ListFiles(), 0u);
  Empty->Free(Empty);
}

TEST_F(GuidListSave, AFullVolumeKeepsNoListFile) {
  ASSERT_EQ(GuidListCreate(&List), EFI_SUCCESS);
  for (const EFI_GUID *G : {&kG1, &kG2, &kG3}) ASSERT_EQ(List->Add(List, G), EFI_SUCCESS);
  // A filler behind the old list file leaves 8 bytes free.
  auto Layout = [&](uint32_t Filler) {
    FvBuilder B;
    B.Blocks(1, 0x1000).File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(GuidArray({kG2}))}).FileOfSize(kG3, Filler);
    Bytes Built = B.Build();
    return std::make_pair(Built, B.FileOffsets().back());
  };
  UseVolume(Layout(0x1000 - Layout(32).second - 8).first);
  ASSERT_EQ(ListFiles(), 1u);
  EXPECT_EQ(List->Save(List, Volume.Get()), FW_NO_ROOM) << "three GUIDs do not fit where one was";
  EXPECT_EQ(ListFiles(), 0u) << "the old file was deleted before the placement failed";
}

}  // namespace
