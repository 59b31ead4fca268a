// Test-side builder of Framework firmware volumes (host code, full C++).
//
// It makes complete volume images as byte vectors: a header with
// FileSystemGuid gFrameworkFfsFileSystemGuid, Revision 1, signature "_FVH",
// a block map, either erase polarity and a correct header checksum, and FFS
// files at 8-byte aligned offsets with correct header checksums, the fixed
// file checksum 0x5A (or a real one with FFS_ATTRIB_CHECKSUM) and tails.
// Besides valid files it lays out deleted, marked-for-update, half-written
// and header-invalid files, pad files, prebuilt file bytes, gaps and raw bytes
// at chosen offsets, so tests can make the layouts a walk has to cope with.
//
//   using namespace host::fv;
//   std::vector<uint8_t> Image =
//       FvBuilder()
//           .Polarity(1)                       // erase byte 0xFF (default)
//           .Blocks(16, 0x1000)                // block map {16, 0x1000} {0, 0}
//           .File(NameA, EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1, 2, 3})})
//           .File(NameB, EFI_FV_FILETYPE_DRIVER, {Section::Ui(u"Drv")}).Deleted()
//           .Pad(0x40)
//           .File(NameC, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
//                 {Section::Volume(FvBuilder().File(NameD, 2, {Section::Raw({9})}).Build())})
//           .Build();
//
// The header settings may come in any order: the polarity applies to every
// file state, pad file body and free byte at Build(). Files are placed one
// after the other, each at the next multiple of 8 behind the previous one,
// unless At() or Gap() says otherwise. Modifiers
// (Deleted(), State(), SizeField(), ...) apply to the file added last.
// Without Blocks() the volume gets as many 0x1000-byte blocks as its content
// needs. After Build(), FileOffsets() gives where each file went.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FvLayout.h"

namespace host::fv {

using Bytes = std::vector<uint8_t>;

// GUID from its registry form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (case
// insensitive); aborts the test program on a malformed string.
EFI_GUID ParseGuid(const std::string &Text);
// Registry form in upper case.
std::string GuidText(const EFI_GUID &Guid);
// A distinct GUID per number, for tests that need many names. Its bytes 7
// and 15 are the erase byte of the given polarity: a walk or insertion search
// that steps 8 bytes at a time up to a file reads them as the State of a
// header-less place, never as a file it would take or jump over.
EFI_GUID NumberedGuid(uint32_t Number, int Polarity = 1);
bool operator==(const EFI_GUID &A, const EFI_GUID &B);

// Normalised file states (as stored on a volume of erase polarity 0; the
// builder complements them for polarity 1).
constexpr uint8_t kStateValid = 0x07;         // construction, header valid, data valid
constexpr uint8_t kStateHalfWritten = 0x03;   // header valid, data not yet valid
constexpr uint8_t kStateMarked = 0x0F;        // valid and marked for update
constexpr uint8_t kStateDeleted = 0x17;       // valid and deleted
constexpr uint8_t kStateHeaderInvalid = 0x27; // valid with HEADER_INVALID

// One complete section, header included.
struct Section {
  Bytes Data;

  // A section of any type around a body (4-byte common header).
  static Section Of(uint8_t Type, const Bytes &Body);
  static Section Raw(const Bytes &Body) { return Of(EFI_SECTION_RAW, Body); }
  // User interface section: the UCS-2 name with its terminator.
  static Section Ui(const std::u16string &Name);
  // Firmware volume image section (type 0x17) around a complete volume.
  static Section Volume(const Bytes &Image) { return Of(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Image); }
  // Compression section of type 0 (not compressed) around a section stream.
  static Section Uncompressed(const std::vector<Section> &Inner);
  // Compression section around packed bytes made elsewhere (for types 1 and
  // 2): Size = 9 + packed length, the given UncompressedLength and type.
  static Section Packed(uint8_t CompressionType, uint32_t UncompressedLength, const Bytes &PackedData);
  // Arbitrary bytes taken as a section as they are (for malformed headers).
  static Section Verbatim(const Bytes &Data) { return Section{Data}; }
};

// The section stream of a file body: each section at the next multiple of 4
// from the start of the stream, the gaps filled with 0.
Bytes SectionStream(const std::vector<Section> &Sections);

// One complete FFS file as bytes. Attributes default to
// FFS_ATTRIB_TAIL_PRESENT; with FFS_ATTRIB_CHECKSUM the file checksum byte is
// computed over the body (header and tail excluded), else it is 0x5A. State is
// normalised; Polarity decides how it is stored.
struct FileSpec {
  EFI_GUID Name{};
  uint8_t Type = EFI_FV_FILETYPE_FREEFORM;
  uint8_t Attributes = FFS_ATTRIB_TAIL_PRESENT;
  uint8_t State = kStateValid;
  Bytes Body = {};                            // section stream, or the raw body of a RAW file
  std::optional<uint32_t> SizeOverride = {};  // stored in Size instead of the true length
};
Bytes FileBytes(const FileSpec &Spec, int Polarity = 1);

// A freeform file with one raw section whose total length is exactly Size
// (at least 30 bytes with a tail), filled with Fill. The default fill 0x00
// never reads as a header-valid State under either polarity, so walks that
// step through such a body find nothing in it.
Bytes RawFileOfSize(const EFI_GUID &Name, uint32_t Size, uint8_t Fill = 0x00, int Polarity = 1);

class FvBuilder {
 public:
  FvBuilder() = default;

  // ---- Volume header ------------------------------------------------------
  FvBuilder &Polarity(int ErasePolarity);        // 1 (default) or 0
  FvBuilder &Blocks(uint32_t NumBlocks, uint32_t BlockLength);  // appends a block map entry
  FvBuilder &Attributes(uint32_t Bits);          // further attribute bits beside the polarity
  FvBuilder &HeaderLength(uint16_t Length);      // overrides the computed header length
  FvBuilder &ExtraHeaderBytes(const Bytes &Data); // bytes between the block map terminator and HeaderLength
  FvBuilder &Revision(uint8_t Value);            // default 1
  FvBuilder &FvLength(uint64_t Value);           // overrides the recorded FvLength
  FvBuilder &NoTerminator();                     // omit the block map terminator

  // ---- Files, in volume order ------------------------------------------------
  FvBuilder &File(const EFI_GUID &Name, uint8_t Type, const std::vector<Section> &Sections);
  // A RAW-type file (0x01) whose body is Data as is.
  FvBuilder &RawFile(const EFI_GUID &Name, const Bytes &Data);
  // A file of the given total length (freeform, one raw section).
  FvBuilder &FileOfSize(const EFI_GUID &Name, uint32_t Size, uint8_t Fill = 0x00);
  FvBuilder &File(const FileSpec &Spec);
  // A pad file (type 0xF0) of Size bytes whose body is erase bytes.
  FvBuilder &Pad(uint32_t Size);
  // Complete file bytes copied as they are (e.g. a file the library built).
  FvBuilder &Prebuilt(const Bytes &FileData);

  // ---- Modifiers of the file added last ----------------------------------
  FvBuilder &State(uint8_t NormalisedState);
  FvBuilder &Deleted() { return State(kStateDeleted); }
  FvBuilder &MarkedForUpdate() { return State(kStateMarked); }
  FvBuilder &HalfWritten() { return State(kStateHalfWritten); }
  FvBuilder &HeaderInvalid() { return State(kStateHeaderInvalid); }
  FvBuilder &FileAttributes(uint8_t Attributes);
  FvBuilder &SizeField(uint32_t Value);    // writes a wrong Size into the header
  FvBuilder &At(uint32_t Offset);          // places the file at this offset (a multiple of 8)

  // ---- Placement ----------------------------------------------------------------
  FvBuilder &Gap(uint32_t Bytes);          // leaves erase bytes before the next file
  // Bytes written at an offset after everything else (header checksum
  // included), so they may deliberately break what they overwrite.
  FvBuilder &RawBytes(uint32_t Offset, const Bytes &Data);

  // The complete image. Aborts the test program when the content does not
  // fit the block map.
  Bytes Build();
  // Offsets of the files of the last Build(), in the order they were added.
  const std::vector<uint32_t> &FileOffsets() const { return Offsets_; }

 private:
  struct Entry {
    Bytes Data;                        // complete file bytes for prebuilt files
    std::optional<FileSpec> Spec;
    std::optional<uint32_t> Offset;
    uint32_t GapBefore = 0;
    bool ErasedBody = false;  // a pad file: body of erase bytes
  };
  Entry &Last();

  int Polarity_ = 1;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> Map_;
  uint32_t Attributes_ = 0;
  std::optional<uint16_t> HeaderLength_;
  Bytes ExtraHeader_;
  uint8_t Revision_ = 1;
  std::optional<uint64_t> FvLength_;
  bool Terminator_ = true;
  std::vector<Entry> Entries_;
  uint32_t PendingGap_ = 0;
  std::vector<std::pair<uint32_t, Bytes>> Raw_;
  std::vector<uint32_t> Offsets_;
};

}  // namespace host::fv
