/*
 * Encodes firmware volumes byte by byte: sections are joined into file bodies, files get their
 * headers and checksums, and FvBuilder places them behind a volume header. The builder's calls
 * queue entries and header settings, and Build() does the layout, so polarity or block map may be
 * set after the files. File modifiers act on the entry queued last, whereas Gap() acts on the next
 * one. Several settings override a single header field without changing the real layout, which
 * allows volumes whose headers disagree with their content. Misuse and oversized input print a
 * message and abort.
 */
#include "boardlib/FvBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Guids.h"

namespace host::fv {

namespace {

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "FvBuilder: %s\n", What);
  std::abort();
}

// The Put helpers store little-endian and do not check bounds, so the buffer must already have its
// full size. Put24 of 0x012345, for example, writes 45 23 01.
void Put16(Bytes &B, size_t At, uint16_t V) {
  B[At] = (uint8_t)V;
  B[At + 1] = (uint8_t)(V >> 8);
}
void Put24(Bytes &B, size_t At, uint32_t V) {
  for (int I = 0; I < 3; I++) B[At + I] = (uint8_t)(V >> (8 * I));
}
void Put32(Bytes &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; I++) B[At + I] = (uint8_t)(V >> (8 * I));
}
void Put64(Bytes &B, size_t At, uint64_t V) {
  Put32(B, At, (uint32_t)V);
  Put32(B, At + 4, (uint32_t)(V >> 32));
}
// The first three fields are stored little-endian and Data4 byte by byte in order, so the stored
// bytes run differently from the GUID's text.
void PutGuid(Bytes &B, size_t At, const EFI_GUID &G) {
  Put32(B, At, G.Data1);
  Put16(B, At + 4, G.Data2);
  Put16(B, At + 6, G.Data3);
  for (int I = 0; I < 8; I++) B[At + 8 + I] = G.Data4[I];
}

// Works for any non-zero A, not just powers of two: 9 aligned to 4 gives 12, and 12 stays 12.
uint32_t AlignUp(uint32_t V, uint32_t A) { return (V + A - 1) / A * A; }

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

EFI_GUID ParseGuid(const std::string &Text) {
  if (Text.size() != 36) Fail("malformed GUID text");
  std::string Hex;
  for (size_t I = 0; I < Text.size(); I++) {
    bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    // One comparison catches both a missing dash and a dash in the wrong place.
    if (Dash != (Text[I] == '-')) Fail("malformed GUID text");
    if (!Dash) {
      if (HexDigit(Text[I]) < 0) Fail("malformed GUID text");
      Hex.push_back(Text[I]);
    }
  }
  // Reads digits from the text without its dashes: 32 of them, with Data4 starting at digit 16.
  // They were checked above, so HexDigit() cannot return -1 here.
  auto Field = [&](size_t From, size_t Digits) {
    uint32_t V = 0;
    for (size_t I = 0; I < Digits; I++) V = V * 16 + (uint32_t)HexDigit(Hex[From + I]);
    return V;
  };
  EFI_GUID G{};
  G.Data1 = Field(0, 8);
  G.Data2 = (uint16_t)Field(8, 4);
  G.Data3 = (uint16_t)Field(12, 4);
  for (int I = 0; I < 8; I++) G.Data4[I] = (uint8_t)Field(16 + 2 * I, 2);
  return G;
}

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

EFI_GUID NumberedGuid(uint32_t Number, int Polarity) {
  const uint8_t Erase = Polarity != 0 ? 0xFF : 0x00;
  EFI_GUID G{0x6B0E6F10u + Number, 0x3C5D, (uint16_t)(Erase << 8 | 0x2A),
             {0x9F, 0x41, 0x27, 0x00, 0x00, 0x00, 0x00, Erase}};
  // Data4 holds the full number, high byte first, so two numbers give two GUIDs even if the sum in
  // Data1 wraps. Number 0x102 gives Data1 0x6B0E7012 and the bytes 00 00 01 02 here. The erase
  // byte in Data3 and at the end keeps the GUIDs of the two polarities apart.
  G.Data4[3] = (uint8_t)(Number >> 24);
  G.Data4[4] = (uint8_t)(Number >> 16);
  G.Data4[5] = (uint8_t)(Number >> 8);
  G.Data4[6] = (uint8_t)Number;
  return G;
}

bool operator==(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// ---- Sections -----------------------------------------------------------------

Section Section::Of(uint8_t Type, const Bytes &Body) {
  uint32_t Size = (uint32_t)Body.size() + SECTION_HEADER_SIZE;
  // The size field has three bytes and counts the header too; a larger value would lose its top
  // byte in Put24.
  if (Size > 0xFFFFFF) Fail("section too large for a 24-bit size");
  Section S;
  S.Data.assign(Size, 0);
  Put24(S.Data, 0, Size);
  S.Data[3] = Type;
  std::copy(Body.begin(), Body.end(), S.Data.begin() + SECTION_HEADER_SIZE);
  return S;
}

Section Section::Ui(const std::u16string &Name) {
  Bytes Body;
  for (char16_t C : Name) {
    Body.push_back((uint8_t)C);
    Body.push_back((uint8_t)(C >> 8));
  }
  Body.push_back(0);
  Body.push_back(0);
  return Of(EFI_SECTION_USER_INTERFACE, Body);
}

Section Section::Uncompressed(const std::vector<Section> &Inner) {
  Bytes Stream = SectionStream(Inner);
  // The stream is stored as it is, so the unpacked length equals the length of the data behind the
  // header.
  return Packed(EFI_NOT_COMPRESSED, (uint32_t)Stream.size(), Stream);
}

Section Section::Packed(uint8_t CompressionType, uint32_t UncompressedLength, const Bytes &PackedData) {
  uint32_t Size = (uint32_t)PackedData.size() + COMPRESSION_SECTION_HEADER_SIZE;
  if (Size > 0xFFFFFF) Fail("compression section too large for a 24-bit size");
  Section S;
  S.Data.assign(Size, 0);
  Put24(S.Data, 0, Size);
  S.Data[3] = EFI_SECTION_COMPRESSION;
  // The length is taken on the caller's word and not compared with what PackedData unpacks to.
  Put32(S.Data, COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH, UncompressedLength);
  S.Data[COMPRESSION_OFFSET_TYPE] = CompressionType;
  std::copy(PackedData.begin(), PackedData.end(), S.Data.begin() + COMPRESSION_SECTION_HEADER_SIZE);
  return S;
}

Bytes SectionStream(const std::vector<Section> &Sections) {
  Bytes Stream;
  for (const Section &S : Sections) {
    // Padding goes before a section and not after the last, so the stream ends with the last
    // section's own bytes. A 9-byte section followed by another puts the second at offset 12.
    Stream.resize(AlignUp((uint32_t)Stream.size(), 4), 0);
    Stream.insert(Stream.end(), S.Data.begin(), S.Data.end());
  }
  return Stream;
}

// ---- Files ---------------------------------------------------------------------

Bytes FileBytes(const FileSpec &Spec, int Polarity) {
  const bool Tail = (Spec.Attributes & FFS_ATTRIB_TAIL_PRESENT) != 0;
  const uint32_t Size = FFS_HEADER_SIZE + (uint32_t)Spec.Body.size() + (Tail ? FFS_TAIL_SIZE : 0);
  if (Size > 0xFFFFFF) Fail("file too large for a 24-bit size");
  Bytes F(Size, 0);
  PutGuid(F, FFS_OFFSET_NAME, Spec.Name);
  F[FFS_OFFSET_TYPE] = Spec.Type;
  F[FFS_OFFSET_ATTRIBUTES] = Spec.Attributes;
  // An override changes this field alone; the buffer keeps the real size. It is written before the
  // checksum, so the header still sums correctly with the false size.
  Put24(F, FFS_OFFSET_SIZE, Spec.SizeOverride.value_or(Size));
  std::copy(Spec.Body.begin(), Spec.Body.end(), F.begin() + FFS_HEADER_SIZE);

  // Header checksum over the 24 header bytes with both checksum bytes and
  // State still 0.
  uint8_t Sum = 0;
  for (uint32_t I = 0; I < FFS_HEADER_SIZE; I++) Sum = (uint8_t)(Sum + F[I]);
  // Makes the header bytes sum to 0 modulo 256: a sum of 0x30 gives 0xD0, and a sum of 0 gives 0
  // after the cast.
  F[FFS_OFFSET_INTEGRITY_HEADER] = (uint8_t)(0x100 - Sum);
  if ((Spec.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    uint8_t BodySum = 0;
    for (uint8_t B : Spec.Body) BodySum = (uint8_t)(BodySum + B);
    F[FFS_OFFSET_INTEGRITY_FILE] = (uint8_t)(0x100 - BodySum);
  } else {
    F[FFS_OFFSET_INTEGRITY_FILE] = FFS_FIXED_CHECKSUM;
  }
  if (Tail) {
    // The tail is the complement of both integrity bytes, so it can be worked out only once they
    // are final.
    uint16_t Integrity = (uint16_t)(F[FFS_OFFSET_INTEGRITY_HEADER] | (F[FFS_OFFSET_INTEGRITY_FILE] << 8));
    Put16(F, Size - FFS_TAIL_SIZE, (uint16_t)~Integrity);
  }
  // Set last because the header checksum counts the state as 0. With polarity 1 the byte is stored
  // inverted.
  F[FFS_OFFSET_STATE] = Polarity != 0 ? (uint8_t)~Spec.State : Spec.State;
  return F;
}

Bytes RawFileOfSize(const EFI_GUID &Name, uint32_t Size, uint8_t Fill, int Polarity) {
  constexpr uint32_t Overhead = FFS_HEADER_SIZE + SECTION_HEADER_SIZE + FFS_TAIL_SIZE;
  if (Size < Overhead) Fail("RawFileOfSize: size below 30");
  FileSpec Spec;
  Spec.Name = Name;
  // Size is that of the whole file, so the fill gets what the headers and tail leave: a size of 64
  // holds 34 fill bytes.
  Spec.Body = Section::Raw(Bytes(Size - Overhead, Fill)).Data;
  return FileBytes(Spec, Polarity);
}

// ---- Volume ------------------------------------------------------------------------

FvBuilder &FvBuilder::Polarity(int ErasePolarity) {
  Polarity_ = ErasePolarity != 0 ? 1 : 0;
  return *this;
}

FvBuilder &FvBuilder::Blocks(uint32_t NumBlocks, uint32_t BlockLength) {
  // Entries are written in call order. Once there is one, Build() no longer sizes the volume to
  // its content, and files that exceed the map abort it.
  Map_.push_back({NumBlocks, BlockLength});
  return *this;
}

FvBuilder &FvBuilder::Attributes(uint32_t Bits) {
  // The erase polarity bit need not be given here; Build() adds it when the polarity is 1.
  Attributes_ = Bits;
  return *this;
}

FvBuilder &FvBuilder::HeaderLength(uint16_t Length) {
  // Moves the first file and the end of the checksummed range, but the block map and extra bytes
  // are still written in full.
  HeaderLength_ = Length;
  return *this;
}

FvBuilder &FvBuilder::ExtraHeaderBytes(const Bytes &Data) {
  ExtraHeader_ = Data;
  return *this;
}

FvBuilder &FvBuilder::Revision(uint8_t Value) {
  Revision_ = Value;
  return *this;
}

FvBuilder &FvBuilder::FvLength(uint64_t Value) {
  // Changes the length field alone, not the size of the image.
  FvLength_ = Value;
  return *this;
}

FvBuilder &FvBuilder::NoTerminator() {
  Terminator_ = false;
  return *this;
}

FvBuilder &FvBuilder::File(const EFI_GUID &Name, uint8_t Type, const std::vector<Section> &Sections) {
  FileSpec Spec;
  Spec.Name = Name;
  Spec.Type = Type;
  Spec.Body = SectionStream(Sections);
  return File(Spec);
}

FvBuilder &FvBuilder::RawFile(const EFI_GUID &Name, const Bytes &Data) {
  FileSpec Spec;
  Spec.Name = Name;
  Spec.Type = EFI_FV_FILETYPE_RAW;
  // The data becomes the file body directly, with no section header around it.
  Spec.Body = Data;
  return File(Spec);
}

FvBuilder &FvBuilder::FileOfSize(const EFI_GUID &Name, uint32_t Size, uint8_t Fill) {
  constexpr uint32_t Overhead = FFS_HEADER_SIZE + SECTION_HEADER_SIZE + FFS_TAIL_SIZE;
  if (Size < Overhead) Fail("FileOfSize: size below 30");
  return File(Name, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(Size - Overhead, Fill))});
}

FvBuilder &FvBuilder::File(const FileSpec &Spec) {
  Entry E;
  E.Spec = Spec;
  // The pending gap is used up by this file, so it does not carry over to the next.
  E.GapBefore = PendingGap_;
  PendingGap_ = 0;
  Entries_.push_back(std::move(E));
  return *this;
}

FvBuilder &FvBuilder::Pad(uint32_t Size) {
  if (Size < FFS_HEADER_SIZE + FFS_TAIL_SIZE) Fail("Pad: size below 26");
  FileSpec Spec;
  // Pad files carry a name of all 0xFF bytes. The zero body set below is a placeholder, since the
  // polarity may still change before Build().
  std::memset(&Spec.Name, 0xFF, sizeof Spec.Name);
  Spec.Type = EFI_FV_FILETYPE_FFS_PAD;
  Spec.Body.assign(Size - FFS_HEADER_SIZE - FFS_TAIL_SIZE, 0);
  File(Spec);
  Entries_.back().ErasedBody = true;  // filled with the erase byte at Build()
  return *this;
}

FvBuilder &FvBuilder::Prebuilt(const Bytes &FileData) {
  Entry E;
  // Without a Spec the bytes go into the volume unchanged, so their state byte must already suit
  // its polarity. State(), FileAttributes() and SizeField() refuse such an entry; At() accepts it
  // because it affects placement alone.
  E.Data = FileData;
  E.GapBefore = PendingGap_;
  PendingGap_ = 0;
  Entries_.push_back(std::move(E));
  return *this;
}

FvBuilder::Entry &FvBuilder::Last() {
  if (Entries_.empty()) Fail("a file modifier needs a file before it");
  return Entries_.back();
}

FvBuilder &FvBuilder::State(uint8_t NormalisedState) {
  Entry &E = Last();
  if (!E.Spec) Fail("State() applies to built files, not prebuilt bytes");
  // Given as for polarity 0; FileBytes() inverts it when the volume needs that.
  E.Spec->State = NormalisedState;
  return *this;
}

FvBuilder &FvBuilder::FileAttributes(uint8_t Attributes) {
  Entry &E = Last();
  if (!E.Spec) Fail("FileAttributes() applies to built files, not prebuilt bytes");
  E.Spec->Attributes = Attributes;
  return *this;
}

FvBuilder &FvBuilder::SizeField(uint32_t Value) {
  Entry &E = Last();
  if (!E.Spec) Fail("SizeField() applies to built files, not prebuilt bytes");
  E.Spec->SizeOverride = Value;
  return *this;
}

FvBuilder &FvBuilder::At(uint32_t Offset) {
  if (Offset % 8 != 0) Fail("At: files start at multiples of 8");
  // The offset counts from the start of the volume and replaces the computed position, any gap
  // included. It may lie before earlier files, and later files continue from the end of this one.
  Last().Offset = Offset;
  return *this;
}

FvBuilder &FvBuilder::Gap(uint32_t Count) {
  // Repeated calls add up until the next file takes the total.
  PendingGap_ += Count;
  return *this;
}

FvBuilder &FvBuilder::RawBytes(uint32_t Offset, const Bytes &Data) {
  // Applied in call order after the files and the header checksum, so it can alter any byte, and
  // checksums are not recomputed for it.
  Raw_.emplace_back(Offset, Data);
  return *this;
}

Bytes FvBuilder::Build() {
  const uint8_t Erase = Polarity_ != 0 ? 0xFF : 0x00;
  // Without a map from the caller, room is kept for the one entry made further down.
  const uint32_t MapEntries = (uint32_t)std::max<size_t>(Map_.size(), 1) + (Terminator_ ? 1 : 0);
  const uint32_t Computed = FV_OFFSET_BLOCK_MAP + FV_BLOCK_MAP_ENTRY_SIZE * MapEntries + (uint32_t)ExtraHeader_.size();
  const uint32_t Header = HeaderLength_.value_or((uint16_t)Computed);

  // Lay out the files first: the volume size may depend on them.
  std::vector<Bytes> Files;
  // Starting afresh lets Build() run more than once on the same builder.
  Offsets_.clear();
  uint32_t Cursor = AlignUp(Header, 8);
  uint32_t FilesEnd = 0;
  for (const Entry &E : Entries_) {
    if (E.Spec && E.ErasedBody) {
      // The fill works on a copy, so the queued entry stays usable if the polarity changes before
      // another Build().
      FileSpec Spec = *E.Spec;
      std::fill(Spec.Body.begin(), Spec.Body.end(), Erase);
      Files.push_back(FileBytes(Spec, Polarity_));
    } else {
      Files.push_back(E.Spec ? FileBytes(*E.Spec, Polarity_) : E.Data);
    }
    // The gap is added before aligning, so it is a minimum: a gap of 1 at offset 0x50 puts the
    // file at 0x58.
    Cursor = AlignUp(Cursor + E.GapBefore, 8);
    if (E.Offset) Cursor = *E.Offset;
    Offsets_.push_back(Cursor);
    Cursor += (uint32_t)Files.back().size();
    // A file placed with At() can end before an earlier one, so the furthest end is kept rather
    // than the last.
    FilesEnd = std::max(FilesEnd, Cursor);
    Cursor = AlignUp(Cursor, 8);
  }
  uint32_t End = std::max({Computed, Header, FilesEnd});
  for (const auto &[Offset, Data] : Raw_) End = std::max(End, Offset + (uint32_t)Data.size());

  std::vector<EFI_FV_BLOCK_MAP_ENTRY> Map = Map_;
  // Rounds up to whole 0x1000-byte blocks: content ending at 0x1234 gives two blocks and a volume
  // of 0x2000 bytes.
  if (Map.empty()) Map.push_back({std::max<uint32_t>(1, AlignUp(End, 0x1000) / 0x1000), 0x1000});
  uint64_t Total = 0;
  for (const EFI_FV_BLOCK_MAP_ENTRY &M : Map) Total += (uint64_t)M.NumBlocks * M.BlockLength;
  // The buffer always holds the header, block map and content, even when the
  // block map deliberately says less.
  const uint64_t BufferSize = std::max<uint64_t>(Total, End);
  if (BufferSize > 0x10000000) Fail("volume larger than 256 MiB");

  Bytes Image((size_t)BufferSize, Erase);
  // Clears the header area, since with polarity 1 the image starts as 0xFF. Fields not written
  // below, the checksum and the map terminator rely on being 0.
  std::fill(Image.begin(), Image.begin() + std::min<uint64_t>(Computed, BufferSize), 0);
  PutGuid(Image, FV_OFFSET_FILE_SYSTEM_GUID, gFrameworkFfsFileSystemGuid);
  Put64(Image, FV_OFFSET_FV_LENGTH, FvLength_.value_or(Total));
  Put32(Image, FV_OFFSET_SIGNATURE, FV_SIGNATURE);
  Put32(Image, FV_OFFSET_ATTRIBUTES, Attributes_ | (Polarity_ != 0 ? EFI_FVB_ERASE_POLARITY : 0));
  Put16(Image, FV_OFFSET_HEADER_LENGTH, (uint16_t)Header);
  Image[FV_OFFSET_REVISION] = Revision_;
  uint32_t At = FV_OFFSET_BLOCK_MAP;
  for (const EFI_FV_BLOCK_MAP_ENTRY &M : Map_) {
    Put32(Image, At, M.NumBlocks);
    Put32(Image, At + 4, M.BlockLength);
    At += FV_BLOCK_MAP_ENTRY_SIZE;
  }
  if (Map_.empty()) {
    Put32(Image, At, Map[0].NumBlocks);
    Put32(Image, At + 4, Map[0].BlockLength);
    At += FV_BLOCK_MAP_ENTRY_SIZE;
  }
  if (Terminator_) At += FV_BLOCK_MAP_ENTRY_SIZE;  // already zero
  std::copy(ExtraHeader_.begin(), ExtraHeader_.end(), Image.begin() + At);

  uint16_t Sum = 0;
  // Adds up 16-bit words over the stated header length, overrides included, while the checksum
  // field is still 0. The value stored brings the sum to 0 modulo 0x10000.
  for (uint32_t I = 0; I + 1 < Header && I + 1 < Image.size(); I += 2)
    Sum = (uint16_t)(Sum + (Image[I] | (Image[I + 1] << 8)));
  Put16(Image, FV_OFFSET_CHECKSUM, (uint16_t)(0x10000 - Sum));

  // Files are copied in queue order, so where two overlap the later one wins.
  for (size_t I = 0; I < Files.size(); I++) std::copy(Files[I].begin(), Files[I].end(), Image.begin() + Offsets_[I]);
  for (const auto &[Offset, Data] : Raw_) std::copy(Data.begin(), Data.end(), Image.begin() + Offset);

  // Applies to the caller's block map alone, as the default one is sized from the content. Raw
  // bytes past the map are allowed and simply make the image longer than the map says.
  if (!Map_.empty() && FilesEnd > Total) Fail("the files do not fit the block map");
  return Image;
}

}  // namespace host::fv
