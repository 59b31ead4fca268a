// Interoperability with an independent parser: Debian's UEFIExtract (package
// uefitool-cli) reads the volumes the builder makes and the library edits,
// and the real OVMF firmware images of the ovmf and ovmf-ia32 packages. In
// every firmware-file-system volume our walk must find exactly the valid
// files UEFIExtract lists (names, types, sizes, order), nested volumes
// included, and UEFIExtract must find nothing wrong with what we built.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Guids.h"
#include "host/codecs/CompressionProtocols.h"
#include "tests/fvimage/FvTestUtil.h"
#include "tests/support/UefiExtract.h"
#include "tests/support/Installed.h"

namespace {

namespace fs = std::filesystem;
using namespace fvtest;
using namespace host::fv;
using fwtest::FirmwareTest;

// ---- What a volume holds, as either side sees it ------------------------------

// Both sides list volumes and files in the form of the UEFIExtract runner.
using ListedFile = fwtest::ExtractFile;
using ListedVolume = fwtest::ExtractVolume;

std::string Describe(const ListedVolume &V) {
  std::ostringstream Out;
  Out << V.FileSystem << " length 0x" << std::hex << V.Length << (V.Packed ? " (packed)" : "") << ", "
      << std::dec << V.Files.size() << " files";
  return Out.str();
}

const char *const kFfsFileSystems[] = {
    "7A9354D9-0468-444A-81CE-0BF617D890DF",  // Framework
    "8C8CE578-8A3D-4F1C-9935-896185C32DD3",  // FFS2
    "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A",  // FFS3
};
bool IsFfsFileSystem(const std::string &Guid) {
  return std::find(std::begin(kFfsFileSystems), std::end(kFfsFileSystems), Guid) != std::end(kFfsFileSystems);
}

// LZMA in a GUID-defined section: the same stream format as compression
// type 2, so the customized decompress protocol unpacks it.
const EFI_GUID kLzmaSectionGuid = ParseGuid("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
constexpr uint16_t kGuidedProcessingRequired = 0x01;
// Where volumes of header revision 2 record the offset of their extended
// header (the bytes that Framework volumes leave reserved).
constexpr uint32_t kExtHeaderOffset = 52;

// ---- Our side: the library's walks, through nested and packed sections -------

class LibraryView {
 public:
  std::vector<ListedVolume> Volumes;
  std::vector<std::string> Unreached;  // packed sections we could not open

  // The volumes of a flash image: back to back, or found by signature at
  // 8-byte steps in between.
  void ScanImage(const Bytes &Image) {
    size_t At = 0;
    while (At + 0x48 <= Image.size()) {
      UINT32 Length = 0;
      if (ReadLe32(&Image[At + FV_OFFSET_SIGNATURE]) == FV_SIGNATURE &&
          !EFI_ERROR(FvImageLength(&Image[At], &Length)) && Length <= Image.size() - At) {
        Volume(&Image[At], false);
        At += Length;
      } else {
        At += 8;
      }
    }
  }

  void Volume(const UINT8 *Image, bool Packed) {
    EFI_GUID FileSystem;
    ReadGuid(Image + FV_OFFSET_FILE_SYSTEM_GUID, &FileSystem);
    if (!IsFfsFileSystem(GuidText(FileSystem))) return;
    const size_t Index = Volumes.size();
    Volumes.push_back({});
    Volumes[Index].FileSystem = GuidText(FileSystem);
    Volumes[Index].Length = ImageLength(Image);
    Volumes[Index].Polarity = FvEraseByte(Image) == 0xFF ? 1 : 0;
    Volumes[Index].Packed = Packed;
    // A volume with an extended header (revision 2 on) keeps it as the body
    // of a pad file at the start of the file area. Our walk returns that pad
    // file like any other; UEFIExtract counts it as part of the header.
    const uint16_t ExtHeader = Image[FV_OFFSET_REVISION] >= 2 ? ReadLe16(Image + kExtHeaderOffset) : 0;
    EFI_STATUS End = EFI_SUCCESS;
    for (const WalkedFile &F : WalkFiles(Image, &End)) {
      if (ExtHeader != 0 && F.Type == EFI_FV_FILETYPE_FFS_PAD && F.Offset + FFS_HEADER_SIZE == ExtHeader) continue;
      Volumes[Index].Files.push_back({GuidText(F.Name), F.Type, F.Size});
      const UINT8 *File = Image + F.Offset;
      if (F.Type != EFI_FV_FILETYPE_RAW && F.Type != EFI_FV_FILETYPE_FFS_PAD && F.Size > FFS_HEADER_SIZE)
        Sections(File + FFS_HEADER_SIZE, F.Size - FFS_HEADER_SIZE, Packed);
    }
    EXPECT_EQ(End, EFI_NOT_FOUND) << "walk of " << Describe(Volumes[Index]) << " ended with " << StatusText(End);
  }

  void Sections(const UINT8 *Base, UINT32 Length, bool Packed) {
    UINT32 Offset = 0;
    EFI_COMMON_SECTION_HEADER *Header = nullptr;
    while (!EFI_ERROR(FfsNextSection(Base, Length, &Offset, &Header))) {
      const UINT8 *S = AsBytes(Header);
      const UINT32 Size = FfsFileSize(S);
      switch (S[3]) {
        case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
          if (Size > 0x48) Volume(S + SECTION_HEADER_SIZE, Packed);
          break;
        case EFI_SECTION_COMPRESSION: {
          VOID *Data = nullptr;
          EFI_STATUS Status = SectionDecompress(reinterpret_cast<const EFI_COMPRESSION_SECTION *>(S), &Data);
          if (EFI_ERROR(Status)) {
            Unreached.push_back("compression type " + std::to_string(S[8]) + ": " + StatusText(Status));
            break;
          }
          PoolPtr<UINT8> Unpacked(Data);
          Sections(Unpacked.Get(), ReadLe32(S + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH), true);
          break;
        }
        case EFI_SECTION_GUID_DEFINED:
          Guided(S, Size, Packed);
          break;
        default:
          break;
      }
    }
  }

  void Guided(const UINT8 *S, UINT32 Size, bool Packed) {
    if (Size < 24) return;
    EFI_GUID Definition;
    ReadGuid(S + 4, &Definition);
    const uint16_t DataOffset = ReadLe16(S + 20), Attributes = ReadLe16(S + 22);
    if (DataOffset < 24 || DataOffset > Size) return;
    if ((Attributes & kGuidedProcessingRequired) == 0) {
      Sections(S + DataOffset, Size - DataOffset, Packed);
      return;
    }
    if (!(Definition == kLzmaSectionGuid)) {
      Unreached.push_back("GUID-defined section " + GuidText(Definition));
      return;
    }
    EFI_DECOMPRESS_PROTOCOL *Lzma = nullptr;
    EFI_STATUS Status = LocateDecompressor(EFI_CUSTOMIZED_COMPRESSION, &Lzma);
    UINT32 Unpacked = 0, Scratch = 0;
    if (!EFI_ERROR(Status)) Status = Lzma->GetInfo(Lzma, S + DataOffset, Size - DataOffset, &Unpacked, &Scratch);
    Bytes Out(Unpacked), ScratchBuffer(Scratch + 1);
    if (!EFI_ERROR(Status))
      Status = Lzma->Decompress(Lzma, S + DataOffset, Size - DataOffset, Out.data(), Unpacked, ScratchBuffer.data(),
                                Scratch);
    if (EFI_ERROR(Status)) {
      Unreached.push_back("LZMA section: " + StatusText(Status));
      return;
    }
    Sections(Out.data(), Unpacked, true);
  }
};

// ---- Their side: UEFIExtract's dump tree ----------------------------------------

std::string FindUefiExtract() { return fwtest::FindUefiExtract(); }

struct ExtractView {
  std::vector<ListedVolume> Volumes;
  std::vector<std::string> Messages;
};

ExtractView RunUefiExtract(const std::string &Tool, const Bytes &Image, const std::string &Label) {
  fwtest::ExtractResult Result = fwtest::RunUefiExtract(Image);
  EXPECT_TRUE(Result.Finished) << Label << ": UEFIExtract did not finish";
  return {Result.FfsVolumes(), Result.Messages};
}

// Both sides list the same volumes, in depth-first order, with the same
// valid files.
void CompareVolumes(const ExtractView &Theirs, const LibraryView &Ours, const std::string &Label) {
  std::vector<const ListedVolume *> A, B;
  for (const ListedVolume &V : Theirs.Volumes) A.push_back(&V);
  for (const ListedVolume &V : Ours.Volumes) B.push_back(&V);
  ASSERT_EQ(A.size(), B.size()) << Label << ": volume count";
  for (size_t I = 0; I < A.size(); I++) {
    SCOPED_TRACE(Label + ", volume " + std::to_string(I) + ": " + Describe(*A[I]));
    EXPECT_EQ(A[I]->FileSystem, B[I]->FileSystem);
    EXPECT_EQ(A[I]->Length, B[I]->Length);
    EXPECT_EQ(A[I]->Polarity, B[I]->Polarity);
    EXPECT_EQ(A[I]->Files, B[I]->Files);
  }
}

// Messages UEFIExtract may print about a correct image of ours: the notice
// that no volume top file exists; the note on a name that two files carry
// (deliberate: deletion removes every file of a name); and, for erase
// polarity 0, whose free space it does not recognise, the size complaint at
// the start of the free space.
void ExpectNoComplaints(const ExtractView &Theirs, const std::string &Label, bool PolarityZeroFreeSpace) {
  for (const std::string &M : Theirs.Messages) {
    if (M.find("not a single Volume Top File is found") != std::string::npos) continue;
    if (M.find("parseVolumeBody: file with duplicate GUID") == 0) continue;
    if (PolarityZeroFreeSpace && M == "parseVolumeBody: file header parsing failed with invalid size") continue;
    ADD_FAILURE() << Label << ": UEFIExtract says: " << M;
  }
}

class FvInteropTest : public FirmwareTest {
 protected:
  void SetUp() override {
    Tool = FindUefiExtract();
    FW_REQUIRE_INSTALLED(!Tool.empty(), "UEFIExtract", "uefitool-cli");
    ASSERT_EQ(host::codecs::InstallCompressionProtocols(Fw), EFI_SUCCESS);
  }

  // Our walk and UEFIExtract agree on Image, and UEFIExtract finds no fault.
  void Check(const Bytes &Image, const std::string &Label, bool PolarityZero = false) {
    LibraryView Ours;
    Ours.ScanImage(Image);
    EXPECT_TRUE(Ours.Unreached.empty()) << Label << ": " << Ours.Unreached.front();
    ExtractView Theirs = RunUefiExtract(Tool, Image, Label);
    CompareVolumes(Theirs, Ours, Label);
    ExpectNoComplaints(Theirs, Label, PolarityZero);
  }

  std::string Tool;
};

// ---- Volumes we build and edit -----------------------------------------------------

const EFI_GUID kDriver = NumberedGuid(0x200), kData = NumberedGuid(0x201), kNested = NumberedGuid(0x202),
               kPacked = NumberedGuid(0x203), kTwice = NumberedGuid(0x204), kGone = NumberedGuid(0x205),
               kHalf = NumberedGuid(0x206), kSummed = NumberedGuid(0x207), kInner = NumberedGuid(0x208),
               kRaw = NumberedGuid(0x209), kNew = NumberedGuid(0x20A), kBig = NumberedGuid(0x20B);

constexpr uint8_t kDxeDepexSection = 0x13, kVersionSection = 0x14, kDepexTrue = 0x06, kDepexEnd = 0x08;

// A compression section packed by the platform protocol of the type.
Section Compressed(UINT8 Type, const std::vector<Section> &Inner) {
  Bytes Stream = SectionStream(Inner);
  EFI_COMPRESSION_SECTION *Packed = nullptr;
  EXPECT_EQ(SectionCompress(Stream.data(), (UINT32)Stream.size(), Type, &Packed), EFI_SUCCESS);
  if (Packed == nullptr) return Section::Raw({});
  Section S{Snapshot(AsBytes(Packed), FfsFileSize(AsBytes(Packed)))};
  PoolFree(Packed);
  return S;
}

Bytes InnerVolume(int Polarity) {
  return FvBuilder()
      .Polarity(Polarity)
      .Blocks(2, 0x200)
      .File(kInner, EFI_FV_FILETYPE_DRIVER, {Section::Raw({1, 2, 3, 4}), Section::Ui(u"Inner")})
      .FileOfSize(kData, 0x45)
      .Build();
}

// UEFIExtract takes the body of a pad file on a volume of erase polarity 0
// for hidden data unless it is 0xFF, so pad files are left to polarity 1.
Bytes RichVolume(int Polarity) {
  FvBuilder Builder;
  Builder.Polarity(Polarity)
      .Blocks(0x10, 0x1000)
      .File(kDriver, EFI_FV_FILETYPE_DRIVER,
            {Section::Of(kDxeDepexSection, {kDepexTrue, kDepexEnd}), Section::Of(kVersionSection, {1, 0, 'v', 0, 0, 0}),
             Section::Raw(Bytes(0x61, 0xCC)), Section::Ui(u"Driver")})
      .FileOfSize(kTwice, 0x40)
      .FileOfSize(kGone, 0x80)
      .Deleted()
      .FileOfSize(kHalf, 0x3D)
      .HalfWritten();
  if (Polarity != 0) Builder.Pad(0x58);
  return Builder.RawFile(kRaw, Bytes(0x33, 0x5A))
      .File(kNested, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, {Section::Volume(InnerVolume(Polarity))})
      .File(kPacked, EFI_FV_FILETYPE_FREEFORM,
            {Section::Uncompressed({Section::Raw({7, 7, 7}), Section::Volume(InnerVolume(Polarity))}),
             Compressed(EFI_STANDARD_COMPRESSION, {Section::Raw(Bytes(0x300, 0x42)), Section::Ui(u"Type1")}),
             Compressed(EFI_CUSTOMIZED_COMPRESSION, {Section::Volume(InnerVolume(Polarity))})})
      .File(kSummed, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2, 3, 4, 5, 6})})
      .FileAttributes(FFS_ATTRIB_TAIL_PRESENT | FFS_ATTRIB_CHECKSUM)
      .FileOfSize(kTwice, 0x50)
      .Build();
}

TEST_F(FvInteropTest, BuiltVolumesOfBothPolarities) {
  for (int Polarity : {1, 0}) {
    Bytes Image = RichVolume(Polarity);
    Check(Image, "built volume, polarity " + std::to_string(Polarity), Polarity == 0);
  }
}

TEST_F(FvInteropTest, VolumesTheLibraryEdited) {
  Bytes Volume = RichVolume(1);
  PoolPtr<UINT8> Image = InPool(Volume);
  const UINT32 Length = ImageLength(Image.Get());

  // Insertion of files the library built.
  EFI_FFS_FILE_HEADER *File = nullptr;
  const UINT8 Data[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(FfsBuildRawFile(&kNew, Data, sizeof Data, &File), EFI_SUCCESS);
  PoolPtr<EFI_FFS_FILE_HEADER> RawFile(File);
  ASSERT_EQ(FvInsertFile(Image.Get(), RawFile.Get()), EFI_SUCCESS);
  Bytes Stream = SectionStream({Section::Ui(u"Built"), Compressed(EFI_CUSTOMIZED_COMPRESSION, {Section::Raw(Bytes(0x100, 3))}),
                                Section::Volume(InnerVolume(1))});
  ASSERT_EQ(FfsBuildFile(&kBig, EFI_FV_FILETYPE_DRIVER, Stream.data(), (UINT32)Stream.size(), &File), EFI_SUCCESS);
  PoolPtr<EFI_FFS_FILE_HEADER> Built(File);
  ASSERT_EQ(FvInsertFile(Image.Get(), Built.Get()), EFI_SUCCESS);
  Check(Snapshot(Image.Get(), Length), "after insertion");

  // Deletion of a name that two files carry.
  ASSERT_EQ(FvDeleteFile(Image.Get(), &kTwice), EFI_SUCCESS);
  Check(Snapshot(Image.Get(), Length), "after deletion");

  // Growth: fill the volume until the next file needs another block.
  UINT8 *P = Image.Release();
  EFI_STATUS Status = EFI_SUCCESS;
  for (int I = 0; I < 40 && ImageLength(P) == Length; I++) {
    Bytes Filler = RawFileOfSize(NumberedGuid(0x300 + I), 0x7F8);
    Status = FvInsertFileGrowing(&P, AsFile(Filler));
    if (EFI_ERROR(Status)) break;
  }
  Image.Reset(P);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(ImageLength(Image.Get()), Length + 0x1000);
  Check(Snapshot(Image.Get(), Length + 0x1000), "after growth");

  // Trimming to the last file, then the volume top file at the very end.
  ASSERT_EQ(FvTrim(Image.Get()), EFI_SUCCESS);
  const UINT32 Trimmed = ImageLength(Image.Get());
  ASSERT_LT(Trimmed, Length + 0x1000);
  Check(Snapshot(Image.Get(), Trimmed), "after trimming");

  // The volume top file fills the room behind the last file exactly: one
  // more 128-byte block, and the top file from the next multiple of 8 behind
  // the last file to the end. (With free space before it, UEFIExtract would
  // take it for stray data in the free space: it expects no file behind free
  // space.)
  P = Image.Release();
  ASSERT_EQ(FvGrow(&P, 0x80), EFI_SUCCESS);
  Image.Reset(P);
  const UINT32 Final = ImageLength(Image.Get());
  const WalkedFile Last = WalkFiles(Image.Get()).back();
  const UINT32 TopStart = (Last.Offset + Last.Size + 7) & ~7u;
  FileSpec Top;
  Top.Name = gEfiFfsVolumeTopFileGuid;
  Top.Type = EFI_FV_FILETYPE_RAW;
  Top.Body.assign(Final - TopStart - FFS_HEADER_SIZE - FFS_TAIL_SIZE, 0x90);
  Bytes TopFile = FileBytes(Top);
  ASSERT_EQ(FvInsertTopFile(Image.Get(), AsFile(TopFile)), EFI_SUCCESS);
  EXPECT_EQ(FileOffsets(Image.Get()).back(), TopStart);
  LibraryView Ours;
  Ours.ScanImage(Snapshot(Image.Get(), Final));
  ExtractView Theirs = RunUefiExtract(Tool, Snapshot(Image.Get(), Final), "with a volume top file");
  CompareVolumes(Theirs, Ours, "with a volume top file");
  for (const std::string &M : Theirs.Messages) ADD_FAILURE() << "with a volume top file: UEFIExtract says: " << M;
}

// ---- The real firmware of Debian's OVMF packages -----------------------------

std::vector<std::string> OvmfImages() {
  std::vector<std::string> Images;
  FILE *List = popen("dpkg -L ovmf ovmf-ia32 2>/dev/null", "r");
  if (List == nullptr) return Images;
  std::set<std::string> Seen;
  std::set<uintmax_t> Sizes;
  char Line[4096];
  while (fgets(Line, sizeof Line, List) != nullptr) {
    std::string Path(Line);
    while (!Path.empty() && (Path.back() == '\n' || Path.back() == '\r')) Path.pop_back();
    if (Path.size() < 3 || Path.compare(Path.size() - 3, 3, ".fd") != 0) continue;
    std::error_code Error;
    fs::path Real = fs::canonical(Path, Error);
    if (Error || !fs::is_regular_file(Real) || !Seen.insert(Real.string()).second) continue;
    Images.push_back(Real.string());
  }
  pclose(List);
  std::sort(Images.begin(), Images.end());
  return Images;
}

TEST_F(FvInteropTest, RealOvmfImages) {
  std::vector<std::string> Images = OvmfImages();
  FW_REQUIRE_INSTALLED(!Images.empty(), "the OVMF images", "ovmf and ovmf-ia32");
  std::set<Bytes> Done;
  size_t Compared = 0, Files = 0;
  for (const std::string &Path : Images) {
    Bytes Image = fwtest::ReadFileBytes(Path);
    if (Image.empty() || !Done.insert(Image).second) continue;  // same bytes under another name
    SCOPED_TRACE(Path);
    LibraryView Ours;
    Ours.ScanImage(Image);
    for (const std::string &U : Ours.Unreached) ADD_FAILURE() << Path << ": not unpacked: " << U;
    ExtractView Theirs = RunUefiExtract(Tool, Image, Path);
    CompareVolumes(Theirs, Ours, Path);
    for (const ListedVolume &V : Ours.Volumes) Files += V.Files.size();
    Compared += Ours.Volumes.size();
  }
  RecordProperty("ComparedVolumes", (int)Compared);
  RecordProperty("ComparedFiles", (int)Files);
  EXPECT_GT(Compared, 0u);
  std::printf("[ interop  ] %zu OVMF images, %zu firmware file system volumes, %zu files agree\n", Done.size(),
              Compared, Files);
}

}  // namespace
