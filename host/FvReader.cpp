#include "host/FvReader.h"

#include <cstring>

#include "FvLayout.h"

namespace host {

const uint8_t *ReadVolumeFile(const uint8_t *Image, size_t Size, const EFI_GUID &Name, uint32_t *FileSize) {
  if (Size < FV_OFFSET_BLOCK_MAP) return nullptr;
  bool Polarity = (ReadLe32(Image + FV_OFFSET_ATTRIBUTES) & EFI_FVB_ERASE_POLARITY) != 0;
  size_t Offset = (ReadLe16(Image + FV_OFFSET_HEADER_LENGTH) + 7u) & ~7u;
  while (Offset + FFS_HEADER_SIZE < Size) {
    const uint8_t *F = Image + Offset;
    uint8_t State = Polarity ? (uint8_t)~F[FFS_OFFSET_STATE] : F[FFS_OFFSET_STATE];
    uint32_t S = ReadLe24(F + FFS_OFFSET_SIZE);
    bool HeaderValid = (State & EFI_FILE_HEADER_VALID) && !(State & EFI_FILE_HEADER_INVALID);
    if (!HeaderValid) {
      Offset += 8;
      continue;
    }
    if (S < FFS_HEADER_SIZE || S > Size - Offset) return nullptr;
    bool Valid = (State & EFI_FILE_DATA_VALID) && !(State & (EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE));
    if (Valid && std::memcmp(F, &Name, 16) == 0) {
      *FileSize = S;
      return F;
    }
    Offset = (Offset + S + 7) & ~(size_t)7;
  }
  return nullptr;
}

bool ReadFileSection(const uint8_t *File, uint32_t FileSize, uint8_t Type, size_t Instance, const uint8_t **Data,
                     uint32_t *Length) {
  uint32_t Offset = FFS_HEADER_SIZE;
  size_t Seen = 0;
  while (Offset + SECTION_HEADER_SIZE <= FileSize) {
    const uint8_t *S = File + Offset;
    uint32_t Z = ReadLe24(S);
    if (Z < SECTION_HEADER_SIZE || Z > FileSize - Offset) return false;
    if (S[3] == Type && Seen++ == Instance) {
      *Data = S + SECTION_HEADER_SIZE;
      *Length = Z - SECTION_HEADER_SIZE;
      return true;
    }
    Offset = (Offset + Z + 3) & ~3u;
  }
  return false;
}

bool ReadFileData(const std::vector<uint8_t> &Image, const EFI_GUID &Name, std::vector<uint8_t> *Data) {
  uint32_t FileSize = 0;
  const uint8_t *File = ReadVolumeFile(Image.data(), Image.size(), Name, &FileSize);
  const uint8_t *Contents = nullptr;
  uint32_t Length = 0;
  if (File == nullptr || !ReadFileSection(File, FileSize, EFI_SECTION_RAW, 0, &Contents, &Length)) return false;
  if (Data != nullptr) Data->assign(Contents, Contents + Length);
  return true;
}

}  // namespace host
