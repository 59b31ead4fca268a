// The sample board: its volumes are well-formed by our reader and by Debian's
// UEFIExtract, its DXE volume carries the OVMF files byte for byte, its
// string sections, badges and manifest hold what the board promises, its
// flash image is laid out as the platform's, and the driver starts on it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "FeatureProtocol.h"
#include "Guids.h"
#include "host/FvReader.h"
#include "host/HostFlash.h"
#include "boardlib/OvmfImport.h"
#include "boardlib/SampleBoard.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/UefiExtract.h"
#include "tests/support/Installed.h"

namespace {

namespace fs = std::filesystem;
using namespace host::board;
using namespace host::sample;
using host::fv::GuidText;
using host::fv::operator==;

// ---- Reading the board back -----------------------------------------------------

struct FileView {
  // Points into the volume that was searched and owns nothing, so that volume must outlive the
  // view. Null means the file was not found. The view starts at the file header, and Size counts
  // the header too.
  const uint8_t *At = nullptr;
  uint32_t Size = 0;
  Bytes Copy() const { return Bytes(At, At + Size); }
};

FileView FindFile(const Bytes &Volume, const EFI_GUID &Name) {
  FileView F;
  F.At = host::ReadVolumeFile(Volume.data(), Volume.size(), Name, &F.Size);
  return F;
}

// The sections of a section stream: type and contents behind the header.
std::vector<std::pair<uint8_t, Bytes>> SectionsIn(const uint8_t *S, size_t Length) {
  // Copies each section's contents without its header. A size that does not fit is a test failure
  // here; the sections read before it are still returned.
  std::vector<std::pair<uint8_t, Bytes>> Out;
  size_t Offset = 0;
  while (Offset + SECTION_HEADER_SIZE <= Length) {
    const uint32_t Size = ReadLe24(S + Offset);
    // A size below the header's would make no useful progress, and one beyond the remaining bytes
    // would copy past the end of the stream. Offset is below Length at this point, so the
    // subtraction cannot wrap.
    if (Size < SECTION_HEADER_SIZE || Size > Length - Offset) {
      ADD_FAILURE() << "section size 0x" << std::hex << Size << " at 0x" << Offset;
      break;
    }
    Out.emplace_back(S[Offset + 3], Bytes(S + Offset + SECTION_HEADER_SIZE, S + Offset + Size));
    // The next section starts at the next multiple of 4 from the start of the stream: a first
    // section of 0x16 bytes is followed by one at 0x18.
    Offset = (Offset + Size + 3) & ~(size_t)3;
  }
  return Out;
}
std::vector<std::pair<uint8_t, Bytes>> SectionsOf(const FileView &F) {
  // The view covers the whole file, so the file header is stepped over and its size taken off the
  // length. The caller must have checked that the file was found.
  return SectionsIn(F.At + FFS_HEADER_SIZE, F.Size - FFS_HEADER_SIZE);
}

// The section stream a type-1 compression section holds.
Bytes Unpacked(const Bytes &CompressionBody) {
  // The body handed in has already lost its common section header, so offsets counted from the
  // section's start are reduced by that header's size. The at() call throws on a body too short to
  // hold the type byte.
  EXPECT_EQ(CompressionBody.at(COMPRESSION_OFFSET_TYPE - SECTION_HEADER_SIZE), EFI_STANDARD_COMPRESSION);
  Bytes Out;
  // With PI's 9-byte compression header and 4-byte common header this is 5: four bytes of unpacked
  // length and one byte of compression type stand before the packed data.
  const uint32_t Skip = COMPRESSION_SECTION_HEADER_SIZE - SECTION_HEADER_SIZE;
  EXPECT_EQ(host::codecs::EfiDecompressBytes(CompressionBody.data() + Skip, (uint32_t)(CompressionBody.size() - Skip),
                                             &Out),
            EFI_SUCCESS);
  // The body's first four bytes state the unpacked length, which must agree with what the decoder
  // produced.
  EXPECT_EQ(Out.size(), ReadLe32(CompressionBody.data()));
  return Out;
}

// The DXE volume inside the main template.
Bytes DxeVolumeOf(const Bytes &Main) {
  // Goes from the file to its single compression section, and from the unpacked stream to its
  // first section. Any step that does not match gives an empty vector, so callers can assert on
  // empty() or find that no file is in it.
  FileView F = FindFile(Main, kDxeVolumeFile);
  if (F.At == nullptr) return {};
  auto Outer = SectionsOf(F);
  if (Outer.size() != 1 || Outer[0].first != EFI_SECTION_COMPRESSION) return {};
  const Bytes Stream = Unpacked(Outer[0].second);
  auto Inner = SectionsIn(Stream.data(), Stream.size());
  if (Inner.empty() || Inner[0].first != EFI_SECTION_FIRMWARE_VOLUME_IMAGE) return {};
  return Inner[0].second;
}

// Every volume, depth first, with "GUID type" per valid file; compression
// sections (type 1) are unpacked.
using VolumeListing = std::vector<std::vector<std::string>>;

// Uses the same "GUID TT" text as the UEFIExtract listing, with the type as two hex digits, so the
// two listings can be compared directly.
std::string Entry(const EFI_GUID &Name, unsigned Type) {
  char T[8];
  snprintf(T, sizeof T, " %02X", Type);
  return GuidText(Name) + T;
}

// Needed because the two walkers call each other, once for each level of nesting.
void WalkVolume(const uint8_t *Image, size_t Size, VolumeListing *Out);
void WalkSections(const uint8_t *S, size_t Length, VolumeListing *Out) {
  for (const auto &[Type, Body] : SectionsIn(S, Length)) {
    if (Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) WalkVolume(Body.data(), Body.size(), Out);
    if (Type == EFI_SECTION_COMPRESSION) {
      // The unpacked bytes live only as long as this call. That is enough, because the listing
      // stores text and keeps no pointers into the stream.
      const Bytes Stream = Unpacked(Body);
      WalkSections(Stream.data(), Stream.size(), Out);
    }
  }
}
void WalkVolume(const uint8_t *Image, size_t Size, VolumeListing *Out) {
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image, Size, &Problem)) << Problem;
  Out->emplace_back();
  // The slot is remembered by index because nested walks append to the same vector and may move
  // its elements. Taking the slot before descending also puts a volume ahead of those inside it.
  const size_t Me = Out->size() - 1;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Image, Size)) {
    (*Out)[Me].push_back(Entry(F.Name, F.Type));
    // Pad files and raw files hold no sections.
    if (F.Type != EFI_FV_FILETYPE_FFS_PAD && F.Type != EFI_FV_FILETYPE_RAW)
      WalkSections(Image + F.Offset + FFS_HEADER_SIZE, F.Size - FFS_HEADER_SIZE, Out);
  }
}
VolumeListing Walk(const Bytes &Volume) {
  VolumeListing Out;
  WalkVolume(Volume.data(), Volume.size(), &Out);
  return Out;
}

// ---- The fixture -------------------------------------------------------------------

class SampleBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Missing;
    // The board is made from the installed OVMF files, so this check comes before a test body asks
    // for the board, its contents or the OVMF image.
    FW_REQUIRE_INSTALLED(SampleSourcesAvailable(&Missing), Missing, "ovmf-ia32");
  }
  const Board &B() { return host::SampleBoard(); }
  const SampleContents &C() { return host::SampleBoardContents(); }
  const host::ovmf::OvmfImage &Ovmf() {
    // Read once and shared by the tests of this fixture. The result is dereferenced without a
    // check of its own, relying on SetUp having found the sources. Pointers to its files stay
    // valid until the program ends.
    static const host::ovmf::OvmfImage I = *host::ovmf::ReadOvmfImage();
    return I;
  }
};

// ---- Volumes and layout ---------------------------------------------------------------

TEST_F(SampleBoardTest, TemplatesHaveTheRegionSizesAndAreWellFormed) {
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    const Bytes &T = B().Templates[Row];
    // These templates fill their regions completely, so the byte count and the length stated by
    // the volume's own block map must both equal the region size.
    EXPECT_EQ(T.size(), Region(Row).Size);
    EXPECT_EQ(host::VolumeLength(T.data(), T.size()), Region(Row).Size) << "block map";
    std::string Problem;
    EXPECT_TRUE(host::CheckVolume(T.data(), T.size(), &Problem)) << Problem;
  }
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(B().HomeVolume.data(), B().HomeVolume.size(), &Problem)) << Problem;
  // Row 1 is held in a FREEFORM file, the others in FIRMWARE_VOLUME_IMAGE files.
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    FileView F = FindFile(B().HomeVolume, Region(Row).Guid);
    ASSERT_NE(F.At, nullptr);
    EXPECT_EQ(F.At[FFS_OFFSET_TYPE], Row == kMemoryInit ? EFI_FV_FILETYPE_FREEFORM : EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE);
    auto S = SectionsOf(F);
    // Exactly one section is required, so a template file can hold nothing besides the volume
    // compared below.
    ASSERT_EQ(S.size(), 1u);
    EXPECT_EQ(S[0].first, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
    EXPECT_EQ(S[0].second, B().Templates[Row]);
  }
}

TEST_F(SampleBoardTest, MainTemplateKeepsRowZerosWindowInsideOnePadFile) {
  const Bytes &Main = B().Templates[kMain];
  // Both the template and the customised flash copy are checked, since customising rebuilds the
  // volume and could move the pad file off the window.
  for (const Bytes *V : {&Main, &B().FlashVolumes[kMain]}) {
    bool Covered = false;
    for (const host::VolumeFileInfo &F : host::ListVolumeFiles(V->data(), V->size())) {
      const size_t Start = F.Offset, End = F.Offset + F.Size;
      // The window must lie in the pad file's body, behind its header. Row 0 is written over these
      // bytes, and if the header were hit the walk could no longer step over the file to those
      // behind it.
      if (F.Type == EFI_FV_FILETYPE_FFS_PAD && Start + FFS_HEADER_SIZE <= kRowZeroWindowStart &&
          End >= kRowZeroWindowEnd)
        Covered = true;
      else
        EXPECT_TRUE(End <= kRowZeroWindowStart || Start >= kRowZeroWindowEnd) << GuidText(F.Name) << " in the window";
    }
    // The checks in the loop would also pass if no file reached into the window at all, so finding
    // the covering pad file is required separately.
    EXPECT_TRUE(Covered);
  }
  // So the flash, where row 0 was written over the window, still walks as
  // the main region's own copy.
  const Bytes InFlash = B().Flash.Get(Region(kMain).Base, Region(kMain).Size);
  auto Names = [](const Bytes &V) {
    std::vector<std::string> N;
    for (const host::VolumeFileInfo &F : host::ListVolumeFiles(V.data(), V.size())) N.push_back(Entry(F.Name, F.Type));
    return N;
  };
  // The names are the same although the flash differs inside the pad file, because the walk sees
  // only that file's header and size.
  EXPECT_EQ(Names(InFlash), Names(B().FlashVolumes[kMain]));
  std::string Problem;
  // The volume must still check out with the pad file's contents replaced, so its validity may not
  // depend on what the pad file holds.
  EXPECT_TRUE(host::CheckVolume(InFlash.data(), InFlash.size(), &Problem)) << Problem;
  EXPECT_EQ(B().Flash.Get(Region(kBackupRecovery).Base, Region(kBackupRecovery).Size),
            B().Templates[kBackupRecovery]);
}

TEST_F(SampleBoardTest, FlashHoldsEveryRegionAndTheResetVector) {
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    // The main region is left out of the byte comparison because its flash copy is customised and
    // has row 0 written over its window. It must still hold a valid volume, which is checked below
    // for every row.
    if (Row != kMain) {
      EXPECT_EQ(B().FlashVolumes[Row], B().Templates[Row]);
      EXPECT_EQ(B().Flash.Get(Region(Row).Base, Region(Row).Size), B().Templates[Row]);
    }
    std::string Problem;
    EXPECT_TRUE(host::HoldsValidVolume(B().Flash, Region(Row).Base, Region(Row).Size, &Problem)) << Problem;
  }
  // The volume top file ends the memory initialization region, at 4 GiB.
  const Bytes &MemoryInit = B().Templates[kMemoryInit];
  std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(MemoryInit.data(), MemoryInit.size());
  ASSERT_FALSE(Files.empty());
  EXPECT_EQ(GuidText(Files.back().Name), GuidText(gEfiFfsVolumeTopFileGuid));
  // The last file has to end exactly at the end of the volume, with no padding behind it, for its
  // final bytes to be the last ones below 4 GiB.
  EXPECT_EQ(Files.back().Offset + Files.back().Size, MemoryInit.size());
  const host::ovmf::OvmfFile *Top = nullptr;
  for (const host::ovmf::OvmfFile &F : Ovmf().Sec)
    if (F.Name == gEfiFfsVolumeTopFileGuid) Top = &F;
  ASSERT_NE(Top, nullptr);
  // 0xFFFFFFF0 is the x86 reset vector, 16 bytes below 4 GiB, so the last 16 bytes of OVMF's
  // volume top file must appear there.
  EXPECT_EQ(B().Flash.Get(0xFFFFFFF0ull, 16), Bytes(Top->Data.end() - 16, Top->Data.end()));
}

// ---- OVMF files ------------------------------------------------------------------------

TEST_F(SampleBoardTest, DxeVolumeHoldsTheOvmfFilesByteForByte) {
  const Bytes Dxe = DxeVolumeOf(B().Templates[kMain]);
  ASSERT_FALSE(Dxe.empty()) << "a single EFI compression section holding a firmware volume image section";
  std::string Problem;
  ASSERT_TRUE(host::CheckVolume(Dxe.data(), Dxe.size(), &Problem)) << Problem;

  std::vector<const host::ovmf::OvmfFile *> Expected;
  // Applies the size limit to OVMF's own list, so the expectation is worked out independently of
  // what the sample says it included. The pointers refer to the shared image and remain valid.
  for (const host::ovmf::OvmfFile &F : Ovmf().Dxe)
    if (F.Data.size() < kOvmfFileLimit) Expected.push_back(&F);
  EXPECT_GE(Expected.size(), 100u);
  EXPECT_LT(Expected.size(), Ovmf().Dxe.size()) << "the few larger files stay out";
  // The loop below uses one index for both lists, so their lengths must agree before it runs.
  ASSERT_EQ(C().DxeOvmfFiles.size(), Expected.size());

  std::vector<host::VolumeFileInfo> Files = host::ListVolumeFiles(Dxe.data(), Dxe.size());
  // Counts the OVMF files matched so far. Pad files do not advance it, and once it reaches the end
  // of the expected list the remaining files, which are the board's own additions, are skipped.
  size_t I = 0;
  for (const host::VolumeFileInfo &F : Files) {
    if (F.Type == EFI_FV_FILETYPE_FFS_PAD || I == Expected.size()) continue;
    SCOPED_TRACE(GuidText(Expected[I]->Name));
    EXPECT_EQ(GuidText(F.Name), GuidText(Expected[I]->Name)) << "OVMF order";
    // Compares header and contents together. EXPECT_TRUE around the comparison keeps a mismatch
    // from printing two whole files.
    EXPECT_TRUE(Bytes(Dxe.begin() + (std::ptrdiff_t)F.Offset, Dxe.begin() + (std::ptrdiff_t)(F.Offset + F.Size)) ==
                Expected[I]->Data);
    EXPECT_EQ(GuidText(C().DxeOvmfFiles[I]), GuidText(F.Name));
    I++;
  }
  // The loop alone would pass on a volume that ends early, so all expected files must have been
  // used up.
  EXPECT_EQ(I, Expected.size());
  // Behind them the language feature files and the diagnostics driver.
  for (const EFI_GUID &G : {kEnglish, kFrench, kGerman, kSpanish, kJapanese, kDiagnosticsDriver})
    EXPECT_NE(FindFile(Dxe, G).At, nullptr) << GuidText(G);
  // The DXE core, the apriori file and the SMM modules came along.
  std::set<unsigned> Types;
  for (const host::VolumeFileInfo &F : Files) Types.insert(F.Type);
  // In PI's numbering these are freeform, DXE core, driver, application, SMM module and SMM core.
  // Types is a set, so a count of 1 means that the type occurs, not that it occurs once.
  for (unsigned T : {0x02u, 0x05u, 0x07u, 0x09u, 0x0Au, 0x0Du}) EXPECT_EQ(Types.count(T), 1u) << "type " << T;
}

TEST_F(SampleBoardTest, SmallRegionsHoldTheOvmfPeiAndSecurityFilesAligned) {
  // Pairs a region row with the OVMF files it must carry. Both recovery rows point at the same PEI
  // list, so each of them is checked for the full set.
  struct Case {
    size_t Row;
    const std::vector<host::ovmf::OvmfFile> *Files;
  } Cases[] = {{kBackupRecovery, &Ovmf().Pei}, {kRecovery, &Ovmf().Pei}, {kMemoryInit, &Ovmf().Sec}};
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Row);
    const Bytes &T = B().Templates[K.Row];
    for (const host::ovmf::OvmfFile &O : *K.Files) {
      FileView F = FindFile(T, O.Name);
      ASSERT_NE(F.At, nullptr) << GuidText(O.Name);
      EXPECT_TRUE(F.Copy() == O.Data) << GuidText(O.Name);
      // Alignment applies to the data behind the file header, measured from the start of the
      // volume. With a 24-byte header and an alignment of 16, a file may start at 0x48, because
      // its data then starts at 0x60.
      EXPECT_EQ((size_t)(F.At + FFS_HEADER_SIZE - T.data()) % O.DataAlignment(), 0u) << "data alignment";
    }
  }
  // The PEI files are placed in two regions but listed once in the contents, so the count equals
  // the size of OVMF's list and not twice that.
  EXPECT_EQ(C().PeiOvmfFiles.size(), Ovmf().Pei.size());
  EXPECT_EQ(C().SecOvmfFiles.size(), Ovmf().Sec.size());
}

// ---- String sections ------------------------------------------------------------------

struct ParsedPack {
  // One string pack taken apart. The language and printable names are kept apart from Strings,
  // which starts with the pack's entry 2.
  std::u16string Language, Printable;
  std::vector<std::u16string> Strings;
};

std::u16string StringAt(const Bytes &Pack, uint32_t Offset) {
  std::u16string S;
  // Reads 16-bit units until a zero. Testing I + 1 makes sure both bytes of a unit lie in the
  // pack; running into the end is a failure, and the part read so far is returned.
  for (uint32_t I = Offset; I + 1 < Pack.size(); I += 2) {
    char16_t C = (char16_t)ReadLe16(&Pack[I]);
    if (C == 0) return S;
    S.push_back(C);
  }
  ADD_FAILURE() << "string without terminator at " << Offset;
  return S;
}

// Walks the packs as the rebuild does; checks each pack's header and offsets.
std::vector<ParsedPack> ParsePacks(const Bytes &Data) {
  std::vector<ParsedPack> Out;
  size_t At = 0;
  for (;;) {
    // A pack header takes 22 bytes: length at 0, type at 4, the two name offsets at 6 and 10,
    // string count at 14 and attributes at 18. The table of string offsets follows at 22.
    if (At + 22 > Data.size()) {
      ADD_FAILURE() << "no terminating pack";
      return Out;
    }
    const uint32_t Length = ReadLe32(&Data[At]);
    EXPECT_EQ(ReadLe16(&Data[At + 4]), 2) << "type EFI_HII_STRING";
    // A length of zero marks the end of the list. That last pack is a bare header, and its bytes
    // from 6 on must be zero; the first six hold the length and the type checked above.
    if (Length == 0) {
      EXPECT_EQ(Data.size() - At, 22u) << "the terminating pack ends the section";
      EXPECT_TRUE(std::all_of(Data.begin() + (std::ptrdiff_t)At + 6, Data.end(), [](uint8_t B) { return B == 0; }));
      return Out;
    }
    // A length of at least 22 also guarantees that At moves forward. The upper limit keeps the
    // copy below inside the section.
    if (Length < 22 || Length > Data.size() - At) {
      ADD_FAILURE() << "pack length " << Length;
      return Out;
    }
    // Offsets in a pack count from the pack's own start. Working on a copy of just this pack makes
    // them usable as they are and stops a string from running on into the next pack.
    const Bytes Pack(Data.begin() + (std::ptrdiff_t)At, Data.begin() + (std::ptrdiff_t)(At + Length));
    const uint32_t Count = ReadLe32(&Pack[14]);
    EXPECT_GE(Count, 2u);
    EXPECT_EQ(ReadLe32(&Pack[18]), 0u) << "attributes";
    ParsedPack P;
    P.Language = StringAt(Pack, ReadLe32(&Pack[6]));
    P.Printable = StringAt(Pack, ReadLe32(&Pack[10]));
    EXPECT_EQ(ReadLe32(&Pack[6]), ReadLe32(&Pack[22])) << "the language name is string 0";
    for (uint32_t I = 2; I < Count && 22 + 4 * I + 4 <= Pack.size(); I++)
      P.Strings.push_back(StringAt(Pack, ReadLe32(&Pack[22 + 4 * I])));
    Out.push_back(P);
    // Packs follow each other directly, without the rounding that sections have.
    At += Length;
  }
}

TEST_F(SampleBoardTest, DriverStringSectionsParseAsPacksOfFourOrMoreLanguages) {
  const Bytes Dxe = DxeVolumeOf(B().Templates[kMain]);
  ASSERT_EQ(C().StringDrivers.size(), 3u);
  for (const auto &[Driver, Packs] : C().StringDrivers) {
    SCOPED_TRACE(GuidText(Driver));
    FileView F = FindFile(B().Templates[kMain], Driver);
    // A string driver may be at the top of the main template or inside the DXE volume, so the
    // second place is tried when the first has nothing. Dxe stays in scope as long as F may point
    // into it.
    if (F.At == nullptr) F = FindFile(Dxe, Driver);
    ASSERT_NE(F.At, nullptr);
    EXPECT_EQ(F.At[FFS_OFFSET_TYPE], EFI_FV_FILETYPE_DRIVER);
    // The setup driver must have the data checksum attribute and the other string drivers must
    // not, so the sample covers both forms of file.
    EXPECT_EQ((F.At[FFS_OFFSET_ATTRIBUTES] & FFS_ATTRIB_CHECKSUM) != 0, Driver == kSetupDriver);
    const Bytes *Strings = nullptr;
    // Held in a variable of its own because Strings will point at one of its bodies and is used
    // after the loop.
    auto Sections = SectionsOf(F);
    for (const auto &[Type, Body] : Sections)
      if (Type == 0x1C) Strings = &Body;
    ASSERT_NE(Strings, nullptr);
    std::vector<ParsedPack> Parsed = ParsePacks(*Strings);
    EXPECT_GE(Parsed.size(), 4u);
    // The comparison by index below needs equal counts, and packs must come in the order in which
    // the contents list them.
    ASSERT_EQ(Parsed.size(), Packs.size());
    for (size_t I = 0; I < Parsed.size(); I++) {
      EXPECT_TRUE(Parsed[I].Language == Packs[I].Language);
      EXPECT_TRUE(Parsed[I].Printable == Packs[I].PrintableName);
      EXPECT_TRUE(Parsed[I].Strings == Packs[I].Strings);
    }
  }
  // Every language of a pack has its kind-1 feature.
  std::set<std::u16string> Codes;
  // The first three characters of a kind-1 feature's description are its language code, and this
  // is what ties a pack to its feature.
  for (const host::manifest::Entry &E : B().Features)
    if (E.Kind == 1) Codes.insert(E.Description.substr(0, 3));
  for (const auto &[Driver, Packs] : C().StringDrivers)
    for (const StringPack &P : Packs) EXPECT_EQ(Codes.count(P.Language), 1u);
}

// ---- Features -------------------------------------------------------------------------

// Width and height of a BMP or of a JPEG's SOF0 segment.
std::pair<uint32_t, uint32_t> Dimensions(const Bytes &Image) {
  // The size test covers the furthest field read, the four bytes at 22. A DIB header of 12 bytes
  // has 16-bit width and height at 18 and 20; other header sizes are read as 32-bit values at 18
  // and 22.
  if (Image.size() > 26 && Image[0] == 'B' && Image[1] == 'M') {
    if (ReadLe32(&Image[14]) == 12) return {ReadLe16(&Image[18]), ReadLe16(&Image[20])};
    return {ReadLe32(&Image[18]), ReadLe32(&Image[22])};
  }
  // Starts behind the two-byte start marker and moves from segment to segment. The bound keeps the
  // dimension bytes, up to I + 8, inside the image.
  for (size_t I = 2; I + 9 < Image.size();) {
    if (Image[I] != 0xFF) break;
    const uint8_t Code = Image[I + 1];
    const uint32_t Length = (Image[I + 2] << 8) | Image[I + 3];
    // Behind the marker come the length, one precision byte, then height at I + 5 and width at I +
    // 7. The file puts height first, so the two are swapped to return width first.
    if (Code == 0xC0) return {(uint32_t)(Image[I + 7] << 8 | Image[I + 8]), (uint32_t)(Image[I + 5] << 8 | Image[I + 6])};
    // The stored length counts its own two bytes but not the two of the marker. A segment of
    // length 16 is therefore passed by moving 18 bytes.
    I += 2 + Length;
  }
  // Reached when the image is not a BMP and no SOF0 segment was found. The caller's check for a
  // width above 0 then fails.
  return {0, 0};
}

TEST_F(SampleBoardTest, ManifestDeclaresAllKindsWithFilesAndAcyclicRequirements) {
  const std::vector<host::manifest::Entry> &F = B().Features;
  ASSERT_GE(F.size(), 12u);
  std::map<uint32_t, int> Kinds;
  std::map<std::string, const host::manifest::Entry *> ByGuid;
  for (const host::manifest::Entry &E : F) {
    Kinds[E.Kind]++;
    // Maps each GUID to its entry for the requirement lookups below. The emplace reports false
    // when the GUID is already there, which exposes a duplicate. The pointers refer to the board's
    // own feature list.
    EXPECT_TRUE(ByGuid.emplace(GuidText(E.Guid), &E).second) << "one entry per GUID";
  }
  EXPECT_EQ(Kinds[0], 2);
  EXPECT_GE(Kinds[1], 4);
  EXPECT_EQ(Kinds[2], 1);
  EXPECT_GE(Kinds[7], 8);

  // Every requirement names an entry, and the requirement graph has no cycle.
  std::function<bool(const host::manifest::Entry &, std::set<std::string> &)> Acyclic =
      [&](const host::manifest::Entry &E, std::set<std::string> &Path) {
        // Path holds the entries between the starting one and this one. Meeting an entry that is
        // already on the path means that it requires itself by some route.
        if (!Path.insert(GuidText(E.Guid)).second) return false;
        for (const EFI_GUID &R : E.Required) {
          auto It = ByGuid.find(GuidText(R));
          // A requirement that names no entry fails in the same way as a cycle. Path is then left
          // partly filled, which does no harm because each starting entry gets a fresh one.
          if (It == ByGuid.end() || !Acyclic(*It->second, Path)) return false;
        }
        // Taken off again on the way back, so reaching an entry by two routes is not mistaken for
        // a cycle. If A requires B and C, and both require D, then D is added and removed once for
        // each of them.
        Path.erase(GuidText(E.Guid));
        return true;
      };
  int WithRequirements = 0;
  for (const host::manifest::Entry &E : F) {
    std::set<std::string> Path;
    EXPECT_TRUE(Acyclic(E, Path)) << GuidText(E.Guid);
    if (!E.Required.empty()) WithRequirements++;
  }
  // Keeps the graph check from passing merely because hardly any feature requires another.
  EXPECT_GE(WithRequirements, 4);

  // Every feature has its file in the home volume and in the main template
  // (at its top or in the DXE volume).
  const Bytes Dxe = DxeVolumeOf(B().Templates[kMain]);
  for (const host::manifest::Entry &E : F) {
    SCOPED_TRACE(GuidText(E.Guid));
    EXPECT_NE(FindFile(B().HomeVolume, E.Guid).At, nullptr);
    EXPECT_TRUE(FindFile(B().Templates[kMain], E.Guid).At != nullptr || FindFile(Dxe, E.Guid).At != nullptr);
    if (E.Kind == 1) {
      // Asserted first because the next check reads three characters from the start of the
      // description.
      ASSERT_GT(E.Description.size(), 3u);
      EXPECT_TRUE(std::all_of(E.Description.begin(), E.Description.begin() + 3,
                              [](char16_t Ch) { return Ch >= u'a' && Ch <= u'z'; }));
    }
  }
}

TEST_F(SampleBoardTest, BadgesAndPanelPictureMatchOneResolutionClass) {
  Bytes Bmp, Jpeg;
  ASSERT_TRUE(host::ReadFileData(B().Templates[kMain], kBootBadge, &Bmp));
  ASSERT_TRUE(host::ReadFileData(B().Templates[kMain], kVendorBadge, &Jpeg));
  // BMP: file size, compression 0, within 1024 x 768; flag TRUE (bit 15 clear).
  EXPECT_EQ(ReadLe32(&Bmp[2]), Bmp.size());
  EXPECT_EQ(ReadLe32(&Bmp[30]), 0u);
  // Offset 8 is the second reserved word of the BMP file header; its top bit holds the flag.
  EXPECT_EQ(ReadLe16(&Bmp[8]) & 0x8000, 0);
  // JPEG: JFIF first, one colour marker.
  EXPECT_EQ(Bytes(Jpeg.begin(), Jpeg.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
  // The bytes are the marker, a length of 10 and the tag. The length covers its own two bytes, the
  // four of the tag and four more for two 16-bit values, colour and attribute.
  const Bytes Tag = {0xFF, 0xFE, 0x00, 0x0A, 'C', 'O', 'L', '$'};
  EXPECT_NE(std::search(Jpeg.begin(), Jpeg.end(), Tag.begin(), Tag.end()), Jpeg.end());

  // Largest width and largest height are collected separately, so the class must fit both images
  // even if one is wider and the other taller.
  uint32_t W = 0, H = 0;
  for (const Bytes *Image : {&Bmp, &Jpeg}) {
    auto [Width, Height] = Dimensions(*Image);
    EXPECT_GT(Width, 0u);
    EXPECT_LE(Width, 1024u);
    EXPECT_LE(Height, 768u);
    W = std::max(W, Width);
    H = std::max(H, Height);
  }
  // Picks the smallest class that holds both dimensions. An extent of 640 x 500 fits the first
  // class in width but not in height, so it falls to 800 x 600.
  const uint32_t ClassW = W <= 640 && H <= 480 ? 640 : W <= 800 && H <= 600 ? 800 : W <= 1024 && H <= 768 ? 1024 : 1280;
  const uint32_t ClassH = ClassW == 640 ? 480 : ClassW == 800 ? 600 : ClassW == 1024 ? 768 : 800;

  // The kind-2 file: one EFI compression section around a raw section with
  // a BMP naming that class and the default background colour 1.
  FileView Panel = FindFile(B().Templates[kMain], kPanel);
  ASSERT_NE(Panel.At, nullptr);
  auto S = SectionsOf(Panel);
  ASSERT_EQ(S.size(), 1u);
  ASSERT_EQ(S[0].first, EFI_SECTION_COMPRESSION);
  const Bytes Stream = Unpacked(S[0].second);
  auto Inner = SectionsIn(Stream.data(), Stream.size());
  ASSERT_EQ(Inner.size(), 1u);
  ASSERT_EQ(Inner[0].first, EFI_SECTION_RAW);
  // Refers into Inner, which keeps the unpacked section contents alive until the end of the test.
  const Bytes &Picture = Inner[0].second;
  EXPECT_EQ(Picture[0], 'B');
  EXPECT_EQ(ReadLe16(&Picture[6]), ClassW);
  // Height and colour share this word: a class of 800 x 600 with colour 1 is stored as 601.
  EXPECT_EQ(ReadLe16(&Picture[8]), ClassH + 1);
}

TEST_F(SampleBoardTest, FlashCarriesCustomisedContentAndItsGuidList) {
  const Bytes &Flash = B().FlashVolumes[kMain];
  ASSERT_EQ(C().Customized.size(), 2u);
  std::vector<std::string> Customised;
  for (const auto &[Guid, Data] : C().Customized) {
    SCOPED_TRACE(GuidText(Guid));
    Customised.push_back(GuidText(Guid));
    Bytes InFlash, InTemplate;
    ASSERT_TRUE(host::ReadFileData(Flash, Guid, &InFlash));
    ASSERT_TRUE(host::ReadFileData(B().Templates[kMain], Guid, &InTemplate));
    EXPECT_EQ(InFlash, Data);
    // Without this difference the customised content would be the same as the template's, and the
    // flash copy could not show that anything had been replaced.
    EXPECT_NE(InFlash, InTemplate);
    // Starts as false, so a customised file without a manifest entry fails the check just as one
    // marked not replaceable does.
    bool Replaceable = false;
    for (const host::manifest::Entry &E : B().Features)
      if (E.Guid == Guid) Replaceable = E.Replaceable;
    EXPECT_TRUE(Replaceable);
  }
  Bytes List;
  ASSERT_TRUE(host::ReadFileData(Flash, gGuidListGuid, &List));
  // The list has no count of its own, so its length must be a whole number of 16-byte GUIDs. The
  // loop relies on this when it copies 16 bytes at each step.
  ASSERT_EQ(List.size() % 16, 0u);
  std::vector<std::string> Listed;
  for (size_t I = 0; I < List.size(); I += 16) {
    EFI_GUID G;
    std::memcpy(&G, &List[I], 16);
    Listed.push_back(GuidText(G));
  }
  // Order counts too: the GUID list must name the files in the order in which the contents give
  // them.
  EXPECT_EQ(Listed, Customised);
  EXPECT_EQ(FindFile(B().Templates[kMain], gGuidListGuid).At, nullptr) << "the template has no GUID list file";
  // Apart from those, the flash copy holds the template's files.
  std::vector<std::string> T, Fl;
  // Pad files are left out on both sides, because files of a different size can change the padding
  // around them. The order of the remaining files is still compared.
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(B().Templates[kMain].data(), B().Templates[kMain].size()))
    if (F.Type != EFI_FV_FILETYPE_FFS_PAD) T.push_back(GuidText(F.Name));
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Flash.data(), Flash.size()))
    if (F.Type != EFI_FV_FILETYPE_FFS_PAD && !(F.Name == gGuidListGuid)) Fl.push_back(GuidText(F.Name));
  EXPECT_EQ(T, Fl);
  EXPECT_TRUE(FindFile(Flash, kDxeVolumeFile).Copy() == FindFile(B().Templates[kMain], kDxeVolumeFile).Copy());
}

TEST_F(SampleBoardTest, GenerationIsDeterministic) {
  SampleContents Again;
  // Builds the board again from its sources, while B() returns the shared one. Two separate builds
  // must agree in the home volume, the flash and the description.
  const Board Second = SampleBoardBuilder(&Again).Build();
  EXPECT_TRUE(Second.HomeVolume == B().HomeVolume);
  EXPECT_TRUE(Second.Flash == B().Flash);
  EXPECT_EQ(SampleDescription(Second, Again), SampleDescription(B(), C()));
}

// ---- Debian's UEFIExtract reads the same volumes and files --------------------------------

std::string FindUefiExtract() { return fwtest::FindUefiExtract(); }

// Messages UEFIExtract gives about a sound sample: no volume top file in a
// volume that needs none, and the string sections (type 0x1C), which it
// reads as PI's MM dependency sections.
bool Expected(const std::string &M) {
  // The first message is accepted wherever its text appears. The second must stand at the start,
  // which is what rfind with position 0 tests.
  return M.find("not a single Volume Top File is found") != std::string::npos ||
         M.rfind("parseDepexSectionBody: unknown opcode", 0) == 0;
}

// Every firmware-file-system volume UEFIExtract lists, depth first, with its
// valid files as "GUID TT"; the messages it gives that are not expected.
VolumeListing RunUefiExtract(const std::string &Tool, const Bytes &Image, std::vector<std::string> *Messages) {
  fwtest::ExtractResult Result = fwtest::RunUefiExtract(Image);
  EXPECT_TRUE(Result.Finished) << "UEFIExtract did not finish";
  // Keeps only what Expected does not accept, so each remaining message can be reported as a
  // failure by the caller.
  for (const std::string &M : Result.Messages)
    if (!(Expected(M))) Messages->push_back(M);
  return fwtest::FileListing(Result);
}

TEST_F(SampleBoardTest, UefiExtractSeesTheSameVolumesAndFiles) {
  const std::string Tool = FindUefiExtract();
  FW_REQUIRE_INSTALLED(!Tool.empty(), "UEFIExtract", "uefitool-cli");
  // The home volume holds the four templates and, in the main one, the
  // DXE volume: six volumes.
  std::vector<std::string> Messages;
  const VolumeListing Ours = Walk(B().HomeVolume);
  // Checked before the comparison, so that two listings that both miss a volume cannot pass by
  // agreeing.
  ASSERT_EQ(Ours.size(), 6u);
  EXPECT_EQ(RunUefiExtract(Tool, B().HomeVolume, &Messages), Ours);
  for (const std::string &M : Messages) ADD_FAILURE() << "home volume: UEFIExtract says: " << M;

  // The flash image: recovery, main (whose pad file over row 0's window now
  // holds row 0's volume, which UEFIExtract leaves unopened), memory init.
  VolumeListing FlashOurs;
  // The backup recovery row is left out because its bytes lie inside the main volume's pad file.
  // FlashVolumes holds the main region as built, before row 0 was written over it, but the file
  // list is the same.
  for (size_t Row : {kRecovery, kMain, kMemoryInit}) {
    VolumeListing V = Walk(B().FlashVolumes[Row]);
    FlashOurs.insert(FlashOurs.end(), V.begin(), V.end());
  }
  Messages.clear();
  EXPECT_EQ(RunUefiExtract(Tool, B().Flash.Image(), &Messages), FlashOurs);
  // One more message is accepted here and not for the home volume, since only in the flash has the
  // pad file been filled with row 0's volume.
  for (const std::string &M : Messages)
    if (M != "parsePadFileBody: non-UEFI data found in padding file") ADD_FAILURE() << "flash: UEFIExtract says: " << M;
}

// ---- The driver starts on the sample ------------------------------------------------------

class SampleBoardStart : public fwtest::DriverTest {
 protected:
  void SetUp() override {
    std::string Missing;
    FW_REQUIRE_INSTALLED(SampleSourcesAvailable(&Missing), Missing, "ovmf-ia32");
    // The override replaces the base class's setup, so it has to be called explicitly; the test
    // body uses the firmware and driver that the base class provides.
    DriverTest::SetUp();
  }
};

TEST_F(SampleBoardStart, DriverPublishesEveryFeatureAndBadge) {
  const Board &Sample = host::SampleBoard();
  // The protocols and the flash must be ready before Start, because the test looks at the driver's
  // result right after it.
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  host::HostFlash Flash(Fw, Sample.Flash);
  Start(Sample.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  std::vector<std::string> Published;
  for (VOID *I : Fw.InterfacesOf(gFeatureProtocolGuid)) {
    FEATURE_PROTOCOL *F = static_cast<FEATURE_PROTOCOL *>(I);
    EFI_GUID G;
    // The GUID is asked for through the published interface, so the check covers what a user of
    // the protocol sees and not only the number of interfaces.
    ASSERT_EQ(F->GetGuid(F, &G), EFI_SUCCESS);
    Published.push_back(GuidText(G));
  }
  std::vector<std::string> Declared;
  for (const EFI_GUID &G : Sample.FeatureGuids()) Declared.push_back(GuidText(G));
  // Both lists are sorted because the order of publication is not part of what is tested. A
  // missing, extra or repeated feature still makes them differ.
  std::sort(Published.begin(), Published.end());
  std::sort(Declared.begin(), Declared.end());
  EXPECT_EQ(Published, Declared);
  // One for each of the two kind-0 features in the manifest, the BMP and the JPEG badge, so both
  // image formats are accepted.
  EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocolGuid).size(), 2u);
  EXPECT_TRUE(Flash.Log().empty()) << "start-up only reads the flash";
}

}  // namespace
