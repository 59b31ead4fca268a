// The board builder: the home volume and flash image it makes are well-formed
// (by our own reader and by Debian's UEFIExtract), carry what was asked, and
// place every region's content at its base address.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Guids.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/FvReader.h"
#include "boardlib/RecordBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "host/codecs/LzmaCodec.h"
#include "tests/support/DriverHarness.h"
#include "tests/support/UefiExtract.h"
#include "tests/support/Installed.h"

namespace {

namespace fs = std::filesystem;
using namespace host::board;
using host::fv::GuidText;
using host::fv::NumberedGuid;

// ---- An independent walk: volumes in depth-first order with their files --------

using VolumeListing = std::vector<std::vector<std::string>>;  // per volume: "GUID type" of each file

// The result has the form "GUID TT", the form the UEFIExtract listing is compared in. The buffer
// needs four bytes for a one-byte type: a space, two hex digits and the terminator, so type 0x0B
// becomes " 0B".
std::string FileEntry(const EFI_GUID &Name, unsigned Type) {
  char T[8];
  snprintf(T, sizeof T, " %02X", Type);
  return GuidText(Name) + T;
}

// Declared ahead because volumes hold sections and sections hold volumes: the two walkers call
// each other until a section stream has nothing left to open.
void WalkVolume(const uint8_t *Image, size_t Size, VolumeListing *Out);

// Steps through a section stream and opens the two section types that can lead to another volume.
// Other sections leave no trace in the listing. A size that cannot be right ends the walk without
// a test failure, so damage shows up only as entries missing from the caller's comparison.
void WalkSections(const uint8_t *S, size_t Length, VolumeListing *Out) {
  size_t Offset = 0;
  while (Offset + SECTION_HEADER_SIZE <= Length) {
    const uint32_t Size = ReadLe24(S + Offset);
    // The lower bound keeps a size of 0 from holding Offset in place for good. The upper bound is
    // written as a subtraction that cannot wrap, because the loop condition already keeps Offset
    // below Length.
    if (Size < SECTION_HEADER_SIZE || Size > Length - Offset) return;
    const uint8_t *Body = S + Offset + SECTION_HEADER_SIZE;
    const uint8_t Type = S[Offset + 3];
    if (Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) WalkVolume(Body, Size - SECTION_HEADER_SIZE, Out);
    // This section type has a longer header than the common one. The extra size test keeps the
    // unsigned subtraction for PackedSize from wrapping on a short section.
    if (Type == EFI_SECTION_COMPRESSION && Size >= COMPRESSION_SECTION_HEADER_SIZE) {
      const uint8_t *Packed = S + Offset + COMPRESSION_SECTION_HEADER_SIZE;
      const uint32_t PackedSize = Size - COMPRESSION_SECTION_HEADER_SIZE;
      std::vector<uint8_t> Unpacked;
      const uint8_t Kind = S[Offset + COMPRESSION_OFFSET_TYPE];
      // Stays in force for a compression type other than the two handled below, so such a section
      // fails the expectation after the branches instead of being passed over.
      EFI_STATUS Status = EFI_UNSUPPORTED;
      if (Kind == EFI_STANDARD_COMPRESSION) {
        Status = host::codecs::EfiDecompressBytes(Packed, PackedSize, &Unpacked);
      } else if (Kind == EFI_CUSTOMIZED_COMPRESSION) {
        // The LZMA decoder writes into a buffer of the caller's, so the unpacked size is asked for
        // first and the vector resized to it. The EFI decoder above is handed the vector itself.
        uint32_t DestinationSize = 0;
        Status = host::codecs::LzmaGetInfo(Packed, PackedSize, &DestinationSize);
        if (Status == EFI_SUCCESS) {
          Unpacked.resize(DestinationSize);
          Status = host::codecs::LzmaDecompress(Packed, PackedSize, Unpacked.data(), DestinationSize);
        }
      }
      // A failed unpacking is recorded but does not end the walk. The nested stream is left out
      // and the loop goes on with the next section.
      EXPECT_EQ(Status, EFI_SUCCESS) << "compression type " << (int)Kind;
      if (Status == EFI_SUCCESS) WalkSections(Unpacked.data(), Unpacked.size(), Out);
    }
    // Sections start on 4-byte boundaries counted from the start of the stream. A section of 0x1D
    // bytes at offset 0 puts the next one at 0x20. Rounding may carry Offset past Length after the
    // last section, and the loop condition then ends the walk.
    Offset = (Offset + Size + 3) & ~(size_t)3;
  }
}

// Adds this volume's slot before looking into its files, so a volume comes before the ones nested
// in it and siblings follow in file order. The expected listings in the tests depend on that
// order.
void WalkVolume(const uint8_t *Image, size_t Size, VolumeListing *Out) {
  std::string Problem;
  EXPECT_TRUE(host::CheckVolume(Image, Size, &Problem)) << Problem;
  Out->emplace_back();
  // An index is kept, not a reference: the nested walks append to the same vector, and a
  // reallocation would leave a reference to this slot dangling.
  const size_t Me = Out->size() - 1;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Image, Size)) {
    (*Out)[Me].push_back(FileEntry(F.Name, F.Type));
    // F.Size counts the file header, so the header is added to the start and taken off the length
    // to leave just the section stream.
    WalkSections(Image + F.Offset + FFS_HEADER_SIZE, F.Size - FFS_HEADER_SIZE, Out);
  }
}

// Element 0 of the result is the volume passed in, so the size of the listing is one more than the
// number of volumes found inside it.
VolumeListing Walk(const Bytes &Volume) {
  VolumeListing Out;
  WalkVolume(Volume.data(), Volume.size(), &Out);
  return Out;
}

// GUIDs as text, so that comparisons print readably.
std::vector<std::string> Texts(const std::vector<EFI_GUID> &Guids) {
  std::vector<std::string> Out;
  for (const EFI_GUID &G : Guids) Out.push_back(GuidText(G));
  return Out;
}

// The names of the files of a volume, top level only.
std::vector<std::string> TopNames(const Bytes &Volume) {
  std::vector<std::string> Names;
  for (const host::VolumeFileInfo &F : host::ListVolumeFiles(Volume.data(), Volume.size()))
    Names.push_back(GuidText(F.Name));
  return Names;
}

// The data of the first raw section of a top-level file.
std::optional<Bytes> DataOf(const Bytes &Volume, const EFI_GUID &Name) {
  Bytes Data;
  // A failed read becomes nullopt and so stays distinct from a file that was read. Tests use this
  // to check that a file is absent.
  if (!host::ReadFileData(Volume, Name, &Data)) return std::nullopt;
  return Data;
}

// The template volume inside a region template file of the home volume.
std::optional<Bytes> TemplateIn(const Bytes &Home, size_t Row, uint8_t *Type = nullptr) {
  uint32_t FileSize = 0;
  const uint8_t *File = host::ReadVolumeFile(Home.data(), Home.size(), Region(Row).Guid, &FileSize);
  // The three outcomes differ: nullopt when the row has no file, an empty vector when the file has
  // no volume section, and the volume's bytes otherwise.
  if (File == nullptr) return std::nullopt;
  // Stored as soon as the file is found, before its section is looked for. When there is no file
  // the caller's variable keeps its old value, which is why callers start it at 0 and assert the
  // result first.
  if (Type != nullptr) *Type = File[FFS_OFFSET_TYPE];
  const uint8_t *Data = nullptr;
  uint32_t Length = 0;
  if (!host::ReadFileSection(File, FileSize, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, &Data, &Length)) return Bytes{};
  return Bytes(Data, Data + Length);
}

// ---- The default board ----------------------------------------------------------

TEST(DefaultBoard, HomeVolumeCarriesManifestFeatureFilesAndFourTemplates) {
  Board B = DefaultBoard();
  std::string Problem;
  ASSERT_TRUE(host::CheckVolume(B.HomeVolume.data(), B.HomeVolume.size(), &Problem)) << Problem;
  ASSERT_EQ(B.Features.size(), 7u);
  EXPECT_EQ(GuidText(B.FeatureOfKind(0)), GuidText(kDefaultBadge));
  EXPECT_EQ(GuidText(B.FeatureOfKind(1)), GuidText(kDefaultEnglish));
  EXPECT_EQ(GuidText(B.FeatureOfKind(2)), GuidText(kDefaultPanel));
  // Features are picked by position here and in the next line, so reordering the default board's
  // features changes which entries these two checks look at.
  EXPECT_EQ(Texts(B.Features[4].Required), Texts({kDefaultStack}));
  EXPECT_TRUE(B.Features[6].Replaceable);

  std::optional<Bytes> Manifest = DataOf(B.HomeVolume, gFeatureManifestFileGuid);
  ASSERT_TRUE(Manifest.has_value());
  EXPECT_EQ(Manifest->size(), ReadLe32(Manifest->data() + 8)) << "TotalSize";
  // The four signature bytes are read as a little-endian number: 43 46 4D 4C in file order, the
  // letters CFML, give 0x4C4D4643.
  EXPECT_EQ(ReadLe32(Manifest->data()), 0x4C4D4643u) << "CFML";
  for (const EFI_GUID &G : B.FeatureGuids()) EXPECT_TRUE(DataOf(B.HomeVolume, G).has_value()) << GuidText(G);
  EXPECT_FALSE(DataOf(B.HomeVolume, gConfigFileGuid).has_value()) << "no CONFIG_FILE unless asked";

  // The kind-2 picture names class 640 x 480 plus colour 1.
  Bytes Panel = *DataOf(B.HomeVolume, kDefaultPanel);
  // Offsets 6 and 8 are the two reserved words of a BMP file header, which the board uses to carry
  // the resolution class. The second word is height plus colour, so 480 and colour 1 give 481.
  EXPECT_EQ(ReadLe16(&Panel[6]), 640);
  EXPECT_EQ(ReadLe16(&Panel[8]), 481);

  for (size_t Row = 0; Row < kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    uint8_t Type = 0;
    std::optional<Bytes> T = TemplateIn(B.HomeVolume, Row, &Type);
    ASSERT_TRUE(T.has_value());
    EXPECT_EQ(Type, Row == kMemoryInit ? EFI_FV_FILETYPE_FREEFORM : EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE);
    // The template read back out of the home volume must equal the one the board reports, so later
    // tests may use B.Templates without unpacking the home volume again.
    EXPECT_EQ(*T, B.Templates[Row]);
    EXPECT_TRUE(host::CheckVolume(T->data(), T->size(), &Problem)) << Problem;
  }
}

TEST(DefaultBoard, MainTemplateNestsAnEfiAndAnLzmaVolume) {
  Board B = DefaultBoard();
  const VolumeListing Main = Walk(B.Templates[kMain]);
  // Asserted, not just expected, because the checks below index elements 0 to 2.
  ASSERT_EQ(Main.size(), 3u) << "the main template and its two nested volumes";
  // A packed volume appears at the top level as a single entry of type 0B. Its own files are in a
  // later element, and the EFI volume's come first because its file precedes the LZMA one.
  EXPECT_EQ(Main[0], (std::vector<std::string>{
                         FileEntry(RowFileGuid(kMain), 0x02), FileEntry(kDefaultBadge, 0x02),
                         FileEntry(kDefaultPanel, 0x02), FileEntry(kDefaultSplash, 0x02),
                         FileEntry(kDefaultDriver, 0x07), FileEntry(kDefaultEfiVolume, 0x0B),
                         FileEntry(kDefaultLzmaVolume, 0x0B)}));
  EXPECT_EQ(Main[1], (std::vector<std::string>{FileEntry(kDefaultEnglish, 0x02), FileEntry(kDefaultFrench, 0x02)}));
  EXPECT_EQ(Main[2], (std::vector<std::string>{FileEntry(kDefaultNetwork, 0x02), FileEntry(kDefaultStack, 0x02)}));

  // The packing is the one asked for: compression section types 1 and 2.
  for (auto [Name, Type] : {std::pair{kDefaultEfiVolume, EFI_STANDARD_COMPRESSION},
                            std::pair{kDefaultLzmaVolume, EFI_CUSTOMIZED_COMPRESSION}}) {
    uint32_t FileSize = 0;
    const uint8_t *File = host::ReadVolumeFile(B.Templates[kMain].data(), B.Templates[kMain].size(), Name, &FileSize);
    ASSERT_NE(File, nullptr);
    const uint8_t *Data = nullptr;
    uint32_t Length = 0;
    ASSERT_TRUE(host::ReadFileSection(File, FileSize, EFI_SECTION_COMPRESSION, 0, &Data, &Length));
    // Data points behind the common section header, while the constant counts from the section's
    // start. With PI's layout, a 4-byte common header and the type at offset 8, this reads
    // Data[4].
    EXPECT_EQ(Data[COMPRESSION_OFFSET_TYPE - SECTION_HEADER_SIZE], Type);
  }
  // Feature file contents in the template match the home volume's.
  EXPECT_EQ(DataOf(B.Templates[kMain], kDefaultBadge), DataOf(B.HomeVolume, kDefaultBadge));
}

TEST(DefaultBoard, FlashHoldsEachTemplateAtItsBase) {
  Board B = DefaultBoard();
  EXPECT_FALSE(B.Flash.Swapped);
  for (size_t Row = 0; Row < kRegionCount; Row++) {
    SCOPED_TRACE(Row);
    const RegionInfo &R = Region(Row);
    const Bytes &T = B.Templates[Row];
    EXPECT_EQ(B.FlashVolumes[Row], T);
    // Only the template's own length is read back, since a default template may be shorter than
    // its region. What lies behind it is checked separately below.
    EXPECT_EQ(B.Flash.Get(R.Base, (uint32_t)T.size()), T);
    std::string Problem;
    EXPECT_TRUE(host::HoldsValidVolume(B.Flash, R.Base, R.Size, &Problem)) << Problem;
  }
  // Behind each template the region is erased; row 0 sits inside row 3.
  EXPECT_TRUE(B.Flash.IsErased(Region(kRecovery).Base + B.Templates[kRecovery].size(),
                               Region(kRecovery).Size - (uint32_t)B.Templates[kRecovery].size()));
  // The range ends 0x40000 past the main base rather than at the end of the region, because row
  // 0's template lies further up in the same region and is not erased.
  EXPECT_TRUE(B.Flash.IsErased(Region(kMain).Base + B.Templates[kMain].size(),
                               0x40000 - (uint32_t)B.Templates[kMain].size()));
  // The difference of the two addresses is 0x1A0000. Taking off the template's length makes the
  // checked range start right behind the template and end 0x1A0000 past the row's base.
  EXPECT_TRUE(B.Flash.IsErased(Region(kBackupRecovery).Base + B.Templates[kBackupRecovery].size(),
                               0xFFFC0000 - 0xFFE20000 - (uint32_t)B.Templates[kBackupRecovery].size()));
  EXPECT_EQ(host::WhichTopBlockBoots(B.Flash), host::BootSource::TopBlock);
}

// ---- Choices per region -------------------------------------------------------------

TEST(BoardBuilder, RegionChoicesShapeHomeVolumeAndFlash) {
  const Bytes Other = VolumeOf({VolumeFile::Raw(NumberedGuid(9), {9, 9, 9})});
  // The recovery row gets one choice for the home volume and one for the flash, which shows that a
  // region's template file and its flash content are set independently of each other.
  Board B = DefaultBoardBuilder()
                .NoRegion(kBackupRecovery)
                .TemplateFileType(kRecovery, EFI_FV_FILETYPE_DRIVER)
                .FlashGarbage(kRecovery)
                .FlashErased(kMemoryInit)
                .FlashVolume(kMain, Other)
                .ConfigFile({1, 2, 3})
                .SwapState(true)
                .Build();
  EXPECT_FALSE(TemplateIn(B.HomeVolume, kBackupRecovery).has_value());
  EXPECT_TRUE(B.Templates[kBackupRecovery].empty());
  // The comparison goes through FlashVolumes because Templates is empty for a row without a region
  // file.
  EXPECT_EQ(B.Flash.Get(Region(kBackupRecovery).Base, (uint32_t)B.FlashVolumes[kBackupRecovery].size()),
            B.FlashVolumes[kBackupRecovery])
      << "without a template file the region's flash content is still the template";
  uint8_t Type = 0;
  ASSERT_TRUE(TemplateIn(B.HomeVolume, kRecovery, &Type).has_value());
  EXPECT_EQ(Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_FALSE(host::HoldsValidVolume(B.Flash, Region(kRecovery).Base, Region(kRecovery).Size));
  // Garbage has to differ from both other states: the line above rules out a valid volume, and
  // this one rules out erased flash at the start of the region.
  EXPECT_FALSE(B.Flash.IsErased(Region(kRecovery).Base, 0x1000));
  EXPECT_TRUE(B.Flash.IsErased(Region(kMemoryInit).Base, Region(kMemoryInit).Size));
  EXPECT_EQ(B.Flash.Get(Region(kMain).Base, (uint32_t)Other.size()), Other);
  EXPECT_EQ(DataOf(B.HomeVolume, gConfigFileGuid), (Bytes{1, 2, 3}));
  EXPECT_TRUE(B.Flash.Swapped);
  EXPECT_EQ(host::WhichTopBlockBoots(B.Flash), host::BootSource::BackupBlock);
}

TEST(BoardBuilder, CustomizedRegionCarriesNewFilesAndTheirGuidList) {
  const Bytes NewBadge = SmallBmp(3, 0x8000, 0x55);
  const Bytes Extra = {7, 7, 7};
  // The two customised files take different paths. The badge is a top-level file of the template
  // and is replaced where it stands; the French file exists only inside the nested EFI volume, so
  // a new top-level file is appended.
  Board B = DefaultBoardBuilder()
                .Customize(kMain, kDefaultBadge, NewBadge)
                .Customize(kMain, kDefaultFrench, Extra)  // nested in the template: added at the top
                .Build();
  const Bytes &Flash = B.FlashVolumes[kMain];
  EXPECT_EQ(B.Flash.Get(Region(kMain).Base, (uint32_t)Flash.size()), Flash);
  EXPECT_TRUE(host::HoldsValidVolume(B.Flash, Region(kMain).Base, Region(kMain).Size));
  // Starting from the template's names checks order as well as presence: the old files keep their
  // places, then comes the added file, then the GUID list as the last file.
  std::vector<std::string> Expected = TopNames(B.Templates[kMain]);
  Expected.push_back(GuidText(kDefaultFrench));
  Expected.push_back(GuidText(gGuidListGuid));
  EXPECT_EQ(TopNames(Flash), Expected) << "the badge keeps its place";
  EXPECT_EQ(DataOf(Flash, kDefaultBadge), NewBadge);
  EXPECT_EQ(DataOf(Flash, kDefaultFrench), Extra);
  EXPECT_EQ(DataOf(Flash, kDefaultPanel), DataOf(B.Templates[kMain], kDefaultPanel));
  // The list file is plain GUIDs back to back, with no count or header. The badge comes before the
  // French file, which is the order of the Customize calls.
  Bytes List = host::records::GuidBytes(kDefaultBadge), French = host::records::GuidBytes(kDefaultFrench);
  List.insert(List.end(), French.begin(), French.end());
  EXPECT_EQ(DataOf(Flash, gGuidListGuid), List);
  EXPECT_EQ(Walk(Flash).size(), 3u) << "nested volumes carried over";
  EXPECT_EQ(DataOf(B.HomeVolume, kDefaultBadge), DataOf(B.Templates[kMain], kDefaultBadge))
      << "the home volume keeps the original";
}

TEST(BoardBuilder, TemplatesFromFilesOrWholeVolumes) {
  using host::fv::FvBuilder;
  using host::fv::Section;
  const Bytes Whole = FvBuilder().Blocks(4, 0x1000).File(NumberedGuid(5), 0x02, {Section::Raw({5})}).Build();
  // Kept as a named object, not a temporary, so that TemplateOf can still be asked after Build and
  // compared with the template that went into the board.
  BoardBuilder Builder;
  Builder.TemplateVolume(kRecovery, Whole)
      .TemplateFiles(kMain, {VolumeFile::Volume(NumberedGuid(1),
                                                {VolumeFile::Volume(NumberedGuid(2), {VolumeFile::Raw(NumberedGuid(3), {3})},
                                                                    Packing::Lzma)},
                                                Packing::None)})
      .FeatureFile(NumberedGuid(4), {4}, kMemoryInit);
  Board B = Builder.Build();
  EXPECT_EQ(B.Templates[kRecovery], Whole);
  EXPECT_EQ(B.Templates[kMain], Builder.TemplateOf(kMain));
  // Each level holds a single file, so the listing is a chain: the outer template, the unpacked
  // volume in it, and the LZMA-packed volume inside that one.
  EXPECT_EQ(Walk(B.Templates[kMain]),
            (VolumeListing{{FileEntry(NumberedGuid(1), 0x0B)}, {FileEntry(NumberedGuid(2), 0x0B)},
                           {FileEntry(NumberedGuid(3), 0x02)}}));
  // FeatureFile places the file in the named row's template, behind that row's own file, and in
  // the home volume. It declares no feature, so the manifest below has no entries.
  EXPECT_EQ(TopNames(B.Templates[kMemoryInit]), Texts({RowFileGuid(kMemoryInit), NumberedGuid(4)}));
  EXPECT_EQ(DataOf(B.HomeVolume, NumberedGuid(4)), (Bytes{4}));
  EXPECT_TRUE(B.Features.empty());
  EXPECT_TRUE(DataOf(B.HomeVolume, gFeatureManifestFileGuid).has_value()) << "an empty manifest all the same";
}

TEST(BoardBuilder, BackupRecoveryIsWrittenOverTheMainRegion) {
  // The main content is 0x50000 zero bytes, not a volume, so it can be told apart both from erased
  // flash and from row 0's template.
  Board B = DefaultBoardBuilder().FlashVolume(kMain, Bytes(0x50000, 0x00)).Build();
  EXPECT_EQ(B.Flash.Get(Region(kMain).Base, 0x40000), Bytes(0x40000, 0x00));
  const Bytes &Row0 = B.Templates[kBackupRecovery];
  EXPECT_EQ(B.Flash.Get(Region(kBackupRecovery).Base, (uint32_t)Row0.size()), Row0);
  // Zeros from the main content left behind row 0's template would fail this check, so writing the
  // template over them would not be enough: the space behind it has to be erased too.
  EXPECT_TRUE(B.Flash.IsErased(Region(kBackupRecovery).Base + Row0.size(), 0x10000));
}

// ---- Debian's UEFIExtract reads the same volumes and files ----------------------

std::string FindUefiExtract() { return fwtest::FindUefiExtract(); }

// Every firmware-file-system volume UEFIExtract lists, depth first, with its
// valid files as "GUID TT"; the messages it gives that are not expected.
VolumeListing RunUefiExtract(const std::string &Tool, const Bytes &Image, std::vector<std::string> *Messages) {
  fwtest::ExtractResult Result = fwtest::RunUefiExtract(Image);
  EXPECT_TRUE(Result.Finished) << "UEFIExtract did not finish";
  // A volume without a volume top file is normal for these images, so that message is dropped.
  // Whatever else the tool reports is handed to the caller, which turns each message into a
  // failure.
  for (const std::string &M : Result.Messages)
    if (!(M.find("not a single Volume Top File is found") != std::string::npos)) Messages->push_back(M);
  return fwtest::FileListing(Result);
}

TEST(BoardInterop, UefiExtractSeesTheSameVolumesAndFiles) {
  const std::string Tool = FindUefiExtract();
  FW_REQUIRE_INSTALLED(!Tool.empty(), "UEFIExtract", "uefitool-cli");
  // Customising the splash makes the flash copy of the main region differ from its template: the
  // file is replaced and a GUID list is added. The number of volumes stays the same.
  Board B = DefaultBoardBuilder().Customize(kMain, kDefaultSplash, {1, 2, 3}).Build();

  std::vector<std::string> Messages;
  // Fixing the count first keeps the comparison from passing on two listings that are equally
  // short.
  ASSERT_EQ(Walk(B.HomeVolume).size(), 7u) << "the home volume, four templates, two nested volumes";
  EXPECT_EQ(RunUefiExtract(Tool, B.HomeVolume, &Messages), Walk(B.HomeVolume)) << "home volume";
  for (const std::string &M : Messages) ADD_FAILURE() << "home volume: UEFIExtract says: " << M;

  // The flash image: the regions' volumes in address order.
  VolumeListing Ours;
  // The tool reads the image from low to high addresses, and row numbers do not follow that order,
  // so the rows are named in address order.
  for (size_t Row : {kRecovery, kMain, kBackupRecovery, kMemoryInit}) {
    VolumeListing V = Walk(B.FlashVolumes[Row]);
    Ours.insert(Ours.end(), V.begin(), V.end());
  }
  // Four region volumes and the two nested in the main one. The home volume had one more because
  // it is itself a volume around the templates.
  ASSERT_EQ(Ours.size(), 6u);
  // Cleared so that messages about the home volume are not reported a second time under the flash
  // image's name.
  Messages.clear();
  EXPECT_EQ(RunUefiExtract(Tool, B.Flash.Image(), &Messages), Ours) << "flash image";
  for (const std::string &M : Messages) ADD_FAILURE() << "flash image: UEFIExtract says: " << M;
}

// ---- The driver takes the default board ------------------------------------------

class BoardStart : public fwtest::DriverTest {};

TEST_F(BoardStart, DriverStartsOnTheDefaultBoard) {
  Board B = DefaultBoard();
  // The decompression protocols and the flash have to be in place before Start, which runs the
  // driver and leaves its result in Driver.Status.
  ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  host::HostFlash Flash(Fw, B.Flash);
  Start(B.HomeVolume);
  ASSERT_EQ(Driver.Status, EFI_SUCCESS);
  // The driver publishes one feature interface for each manifest entry, which makes seven on this
  // board.
  EXPECT_EQ(Fw.InterfacesOf(gFeatureProtocolGuid).size(), B.Features.size());
  EXPECT_EQ(Fw.InterfacesOf(gBadgeProtocolGuid).size(), 1u) << "the badge feature's small BMP is accepted";
  EXPECT_TRUE(Flash.Log().empty()) << "start-up only reads the flash";
}

}  // namespace
