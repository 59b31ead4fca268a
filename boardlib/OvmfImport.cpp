#include "boardlib/OvmfImport.h"

#include <cstring>
#include <fstream>

#include "FvLayout.h"
#include "host/FvReader.h"
#include "host/codecs/LzmaCodec.h"

namespace host::ovmf {

namespace {

// GUID-defined section header: the common header, the GUID, then the offset
// of the data from the start of the section and the attributes.
constexpr uint32_t kGuidedOffsetGuid = 4;
constexpr uint32_t kGuidedOffsetDataOffset = 20;
constexpr uint32_t kGuidedHeaderSize = 24;

bool Fail(std::string *Problem, const std::string &What) {
  if (Problem != nullptr) *Problem = What;
  return false;
}

// The sections of a section stream (Data[0..Length)), each as its header
// address and whole size. False when a size does not fit.
struct SectionRef {
  const uint8_t *At;
  uint32_t Size;
  uint8_t Type() const { return At[3]; }
};
bool Sections(const uint8_t *Data, size_t Length, std::vector<SectionRef> *Out) {
  size_t Offset = 0;
  while (Offset + SECTION_HEADER_SIZE <= Length) {
    const uint32_t Size = ReadLe24(Data + Offset);
    if (Size < SECTION_HEADER_SIZE || Size > Length - Offset) return false;
    Out->push_back({Data + Offset, Size});
    Offset = (Offset + Size + 3) & ~(size_t)3;
  }
  return true;
}

std::u16string UiNameOf(const uint8_t *File, uint32_t FileSize) {
  const uint8_t *Data = nullptr;
  uint32_t Length = 0;
  std::u16string Name;
  if (!ReadFileSection(File, FileSize, EFI_SECTION_USER_INTERFACE, 0, &Data, &Length)) return Name;
  for (uint32_t I = 0; I + 1 < Length; I += 2) {
    const char16_t C = (char16_t)ReadLe16(Data + I);
    if (C == 0) break;
    Name.push_back(C);
  }
  return Name;
}

// The valid files of one volume, pad files left out.
std::vector<OvmfFile> FilesOf(const uint8_t *Volume, size_t Size) {
  std::vector<OvmfFile> Out;
  for (const VolumeFileInfo &F : ListVolumeFiles(Volume, Size)) {
    if (F.Type == EFI_FV_FILETYPE_FFS_PAD) continue;
    const uint8_t *At = Volume + F.Offset;
    OvmfFile File;
    File.Name = F.Name;
    File.Type = F.Type;
    File.Attributes = At[FFS_OFFSET_ATTRIBUTES];
    File.UiName = UiNameOf(At, F.Size);
    File.Data.assign(At, At + F.Size);
    Out.push_back(std::move(File));
  }
  return Out;
}

bool HasType(const std::vector<OvmfFile> &Files, uint8_t Type) {
  for (const OvmfFile &F : Files)
    if (F.Type == Type) return true;
  return false;
}

// Sorts one volume's files into the image by the core it holds.
void Classify(std::vector<OvmfFile> Files, OvmfImage *Out) {
  if (HasType(Files, EFI_FV_FILETYPE_SECURITY_CORE) && Out->Sec.empty()) Out->Sec = std::move(Files);
  else if (HasType(Files, EFI_FV_FILETYPE_PEI_CORE) && Out->Pei.empty()) Out->Pei = std::move(Files);
  else if (HasType(Files, EFI_FV_FILETYPE_DXE_CORE) && Out->Dxe.empty()) Out->Dxe = std::move(Files);
}

// Unpacks the LZMA GUID-defined sections of a volume image file and sorts
// the volumes found in them.
bool UnpackVolumeFile(const uint8_t *File, uint32_t FileSize, OvmfImage *Out, std::string *Problem) {
  std::vector<SectionRef> List;
  if (!Sections(File + FFS_HEADER_SIZE, FileSize - FFS_HEADER_SIZE, &List))
    return Fail(Problem, "a volume image file with a malformed section stream");
  for (const SectionRef &S : List) {
    if (S.Type() != EFI_SECTION_GUID_DEFINED || S.Size < kGuidedHeaderSize) continue;
    if (std::memcmp(S.At + kGuidedOffsetGuid, &kLzmaSectionGuid, sizeof(EFI_GUID)) != 0) continue;
    const uint32_t DataOffset = ReadLe16(S.At + kGuidedOffsetDataOffset);
    if (DataOffset < kGuidedHeaderSize || DataOffset > S.Size) return Fail(Problem, "a GUID-defined section's data offset");
    const uint8_t *Packed = S.At + DataOffset;
    const uint32_t PackedSize = S.Size - DataOffset;
    uint32_t Size = 0;
    if (codecs::LzmaGetInfo(Packed, PackedSize, &Size) != EFI_SUCCESS) return Fail(Problem, "an LZMA header");
    Bytes Unpacked(Size);
    if (codecs::LzmaDecompress(Packed, PackedSize, Unpacked.data(), Size) != EFI_SUCCESS)
      return Fail(Problem, "an LZMA stream that does not unpack");
    std::vector<SectionRef> Inner;
    if (!Sections(Unpacked.data(), Unpacked.size(), &Inner)) return Fail(Problem, "the unpacked section stream");
    for (const SectionRef &V : Inner)
      if (V.Type() == EFI_SECTION_FIRMWARE_VOLUME_IMAGE)
        Classify(FilesOf(V.At + SECTION_HEADER_SIZE, V.Size - SECTION_HEADER_SIZE), Out);
  }
  return true;
}

}  // namespace

uint32_t OvmfFile::DataAlignment() const {
  static constexpr uint32_t kAlignments[8] = {1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024};
  return kAlignments[(Attributes >> 3) & 7];
}

std::optional<OvmfImage> ParseOvmfImage(const Bytes &Image, std::string *Problem) {
  OvmfImage Out;
  size_t Offset = 0;
  // The volumes of the flash device, back to back.
  while (Offset + FV_OFFSET_BLOCK_MAP <= Image.size()) {
    const uint8_t *Volume = Image.data() + Offset;
    const size_t Length = VolumeLength(Volume, Image.size() - Offset);
    if (ReadLe32(Volume + FV_OFFSET_SIGNATURE) != FV_SIGNATURE || Length == 0) break;
    std::vector<OvmfFile> Files = FilesOf(Volume, Length);
    for (const OvmfFile &F : Files)
      if (F.Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE &&
          !UnpackVolumeFile(F.Data.data(), (uint32_t)F.Data.size(), &Out, Problem))
        return std::nullopt;
    Classify(std::move(Files), &Out);
    Offset += Length;
  }
  if (Out.Sec.empty() || Out.Pei.empty() || Out.Dxe.empty()) {
    Fail(Problem, "no security, PEI or DXE volume found");
    return std::nullopt;
  }
  return Out;
}

std::optional<OvmfImage> ReadOvmfImage(const std::string &Path, std::string *Problem) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Fail(Problem, "cannot open " + Path);
    return std::nullopt;
  }
  In.seekg(0, std::ios::end);
  Bytes Image((size_t)In.tellg());
  In.seekg(0);
  In.read(reinterpret_cast<char *>(Image.data()), (std::streamsize)Image.size());
  if (!In) {
    Fail(Problem, "cannot read " + Path);
    return std::nullopt;
  }
  return ParseOvmfImage(Image, Problem);
}

const OvmfFile *FindByUiName(const std::vector<OvmfFile> &Files, const std::u16string &Name) {
  for (const OvmfFile &F : Files)
    if (F.UiName == Name) return &F;
  return nullptr;
}

}  // namespace host::ovmf
