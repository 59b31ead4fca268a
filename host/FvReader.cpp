/*
 * Reads firmware volume images and checks their structure without changing them. The lookup and
 * listing functions share one walk that steps through free space, jumps over files by their
 * recorded size and hands valid ones to a callback; a section reader then searches inside a single
 * file. The checker has its own stricter walk, which reports a damaged file where the shared walk
 * simply stops. Returned pointers lead into the caller's image, so they last only as long as that
 * buffer.
 */
#include "host/FvReader.h"

#include <cstdio>
#include <cstring>

#include "FvLayout.h"

namespace host {

namespace {

// Visits every valid file of a volume image of Size bytes in volume order
// (header-less places stepped over 8 bytes at a time, a file whose size does
// not fit ends the walk) until Visit returns false.
template <typename Visitor>
void ForEachValidFile(const uint8_t *Image, size_t Size, Visitor Visit) {
  // The attributes and header length lie in front of the block map, so they can be read only from
  // this size on.
  if (Size < FV_OFFSET_BLOCK_MAP) return;
  bool Polarity = (ReadLe32(Image + FV_OFFSET_ATTRIBUTES) & EFI_FVB_ERASE_POLARITY) != 0;
  size_t Offset = (ReadLe16(Image + FV_OFFSET_HEADER_LENGTH) + 7u) & ~7u;
  while (Offset + FFS_HEADER_SIZE < Size) {
    const uint8_t *F = Image + Offset;
    // Undoes the storage form, so 0xF8 on polarity 1 becomes 0x07. An erased byte becomes 0 under
    // either polarity, which has no header-valid bit, and free space is stepped over.
    uint8_t State = Polarity ? (uint8_t)~F[FFS_OFFSET_STATE] : F[FFS_OFFSET_STATE];
    uint32_t S = ReadLe24(F + FFS_OFFSET_SIZE);
    if (!(State & EFI_FILE_HEADER_VALID) || (State & EFI_FILE_HEADER_INVALID)) {
      Offset += 8;
      continue;
    }
    // The lower bound guarantees that the walk moves on, the upper one keeps the file inside the
    // image. The loop condition keeps Size - Offset from wrapping.
    if (S < FFS_HEADER_SIZE || S > Size - Offset) return;
    // Deleted, marked and half-written files are not shown to the visitor, but their size is still
    // used to jump over them.
    if ((State & EFI_FILE_DATA_VALID) && !(State & (EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE)) &&
        !Visit(Offset, F, S))
      return;
    Offset = (Offset + S + 7) & ~(size_t)7;
  }
}

}  // namespace

const uint8_t *ReadVolumeFile(const uint8_t *Image, size_t Size, const EFI_GUID &Name, uint32_t *FileSize) {
  const uint8_t *Found = nullptr;
  ForEachValidFile(Image, Size, [&](size_t, const uint8_t *F, uint32_t S) {
    // The name is the first field of a file header. Returning true goes on to the next file, and
    // *FileSize stays untouched unless a name matches.
    if (std::memcmp(F, &Name, 16) != 0) return true;
    *FileSize = S;
    Found = F;
    return false;
  });
  return Found;
}

size_t VolumeLength(const uint8_t *Image, size_t Size) {
  if (Size < FV_OFFSET_BLOCK_MAP) return 0;
  const uint32_t HeaderLength = ReadLe16(Image + FV_OFFSET_HEADER_LENGTH);
  uint64_t Length = 0;
  for (uint32_t At = FV_OFFSET_BLOCK_MAP; At + FV_BLOCK_MAP_ENTRY_SIZE <= HeaderLength && At + FV_BLOCK_MAP_ENTRY_SIZE <= Size;
       At += FV_BLOCK_MAP_ENTRY_SIZE) {
    uint32_t NumBlocks = ReadLe32(Image + At), BlockLength = ReadLe32(Image + At + 4);
    // Only a terminator gives a result: {16, 0x1000} {0, 0} yields 0x10000. A terminator in first
    // place yields 0, which callers cannot tell from a failure.
    if (NumBlocks == 0 && BlockLength == 0) return Length <= Size ? (size_t)Length : 0;
    Length += (uint64_t)NumBlocks * BlockLength;
    if (Length > Size) return 0;
  }
  return 0;
}

std::vector<VolumeFileInfo> ListVolumeFiles(const uint8_t *Image, size_t Size) {
  std::vector<VolumeFileInfo> Files;
  if (Size < FV_OFFSET_BLOCK_MAP) return Files;
  // Ends the walk at the volume's own length, so bytes behind it in a larger buffer are not
  // listed. ReadVolumeFile() has no such limit and walks all of Size.
  if (size_t Length = VolumeLength(Image, Size); Length != 0) Size = Length;
  ForEachValidFile(Image, Size, [&](size_t Offset, const uint8_t *F, uint32_t S) {
    VolumeFileInfo Info;
    Info.Offset = Offset;
    Info.Size = S;
    ReadGuid(F, &Info.Name);
    Info.Type = F[FFS_OFFSET_TYPE];
    Files.push_back(Info);
    return true;
  });
  return Files;
}

bool ReadFileSection(const uint8_t *File, uint32_t FileSize, uint8_t Type, size_t Instance, const uint8_t **Data,
                     uint32_t *Length) {
  uint32_t Offset = FFS_HEADER_SIZE;
  size_t Seen = 0;
  // FileSize still includes a tail, but its 2 bytes are too few for a section header and end the
  // loop.
  while (Offset + SECTION_HEADER_SIZE <= FileSize) {
    const uint8_t *S = File + Offset;
    uint32_t Z = ReadLe24(S);
    // A broken size gives no way to find the next section, so the search ends even if a match
    // might follow. The minimum also rules out a size of 0, which would loop forever.
    if (Z < SECTION_HEADER_SIZE || Z > FileSize - Offset) return false;
    // The counter moves only when the type matches, so Instance counts from 0 among sections of
    // that type.
    if (S[3] == Type && Seen++ == Instance) {
      *Data = S + SECTION_HEADER_SIZE;
      *Length = Z - SECTION_HEADER_SIZE;
      return true;
    }
    // Rounds up to a multiple of 4: a 7-byte section at 24 ends at 31 and the next starts at 32.
    // The file header is 24 bytes, so this matches alignment from the start of the body.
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
  // A null Data turns the call into a test for presence. On failure the vector is left as it was.
  if (Data != nullptr) Data->assign(Contents, Contents + Length);
  return true;
}

namespace {

// Returns false so that a check can report and leave in one statement. Format may hold at most one
// conversion, and it must be an unsigned long long one such as %llX.
bool Fault(std::string *Problem, const char *Format, uint64_t Value = 0) {
  if (Problem != nullptr) {
    char Text[160];
    snprintf(Text, sizeof Text, Format, (unsigned long long)Value);
    *Problem = Text;
  }
  return false;
}

}  // namespace

bool CheckVolume(const uint8_t *Image, size_t Size, std::string *Problem) {
  // Room for one block map entry and the terminator is the least a volume can have.
  if (Size < FV_OFFSET_BLOCK_MAP + 2 * FV_BLOCK_MAP_ENTRY_SIZE) return Fault(Problem, "shorter than a volume header");
  if (ReadLe32(Image + FV_OFFSET_SIGNATURE) != FV_SIGNATURE) return Fault(Problem, "no _FVH signature");
  const uint32_t HeaderLength = ReadLe16(Image + FV_OFFSET_HEADER_LENGTH);
  // An even length lets the checksum loop read whole words without passing the end of the header,
  // and the bound by Size keeps those reads in the buffer.
  if (HeaderLength < FV_OFFSET_BLOCK_MAP + 2 * FV_BLOCK_MAP_ENTRY_SIZE || HeaderLength > Size || HeaderLength % 2 != 0)
    return Fault(Problem, "header length 0x%llX does not fit", HeaderLength);
  uint16_t Sum = 0;
  // The stored checksum is part of the sum, so a correct header gives exactly 0.
  for (uint32_t I = 0; I < HeaderLength; I += 2) Sum = (uint16_t)(Sum + ReadLe16(Image + I));
  if (Sum != 0) return Fault(Problem, "header checksum off by 0x%llX", Sum);

  // The block map, terminated inside the header.
  uint64_t Length = 0;
  uint32_t At = FV_OFFSET_BLOCK_MAP;
  for (;; At += FV_BLOCK_MAP_ENTRY_SIZE) {
    // The header length was checked against Size above, so this bound also protects the reads
    // below.
    if (At + FV_BLOCK_MAP_ENTRY_SIZE > HeaderLength) return Fault(Problem, "block map without terminator");
    uint32_t NumBlocks = ReadLe32(Image + At), BlockLength = ReadLe32(Image + At + 4);
    if (NumBlocks == 0 && BlockLength == 0) break;
    Length += (uint64_t)NumBlocks * BlockLength;
    if (Length > Size) return Fault(Problem, "block map length beyond the 0x%llX bytes available", Size);
  }
  // Catches a map of length 0 too, since the header length is at least 72 here.
  if (Length < HeaderLength) return Fault(Problem, "block map length 0x%llX below the header", Length);

  const bool Polarity = (ReadLe32(Image + FV_OFFSET_ATTRIBUTES) & EFI_FVB_ERASE_POLARITY) != 0;
  // Volumes of header revision 2 (the PI-era format) carry files whose fixed
  // checksum is 0xAA; files built into them by Framework-era code keep 0x5A.
  const uint8_t Revision = Image[FV_OFFSET_REVISION];
  constexpr uint8_t kRevision2FixedChecksum = 0xAA;
  uint64_t Offset = (HeaderLength + 7u) & ~7u;
  // The walk is bounded by the block map length, not by Size, so bytes behind the volume are not
  // judged.
  while (Offset + FFS_HEADER_SIZE <= Length) {
    const uint8_t *F = Image + Offset;
    const uint8_t State = Polarity ? (uint8_t)~F[FFS_OFFSET_STATE] : F[FFS_OFFSET_STATE];
    if (!(State & EFI_FILE_HEADER_VALID) || (State & EFI_FILE_HEADER_INVALID)) {
      Offset += 8;
      continue;
    }
    const uint32_t FileSize = ReadLe24(F + FFS_OFFSET_SIZE);
    // Checked before anything else uses the size; the tail and body reads below depend on it.
    if (FileSize < FFS_HEADER_SIZE || FileSize > Length - Offset)
      return Fault(Problem, "file at 0x%llX has a size outside the volume", Offset);
    uint8_t HeaderSum = 0;
    // Leaves out the two bytes that count as 0 in the header checksum. The header checksum byte
    // itself is included, which brings the total to 0.
    for (uint32_t I = 0; I < FFS_HEADER_SIZE; I++)
      if (I != FFS_OFFSET_INTEGRITY_FILE && I != FFS_OFFSET_STATE) HeaderSum = (uint8_t)(HeaderSum + F[I]);
    if (HeaderSum != 0) return Fault(Problem, "file at 0x%llX has a bad header checksum", Offset);
    const bool Tail = (F[FFS_OFFSET_ATTRIBUTES] & FFS_ATTRIB_TAIL_PRESENT) != 0;
    // Without this, a 25-byte file with a tail would have its body end at 23, inside its own
    // header.
    if (Tail && FileSize < FFS_HEADER_SIZE + FFS_TAIL_SIZE)
      return Fault(Problem, "file at 0x%llX is too short for its tail", Offset);
    // A file whose data is not yet valid is held only to the size and header checks above. A
    // deleted file that was once complete still has its data-valid bit and is checked in full.
    if (State & EFI_FILE_DATA_VALID) {
      const uint32_t BodyEnd = FileSize - (Tail ? FFS_TAIL_SIZE : 0);
      if (F[FFS_OFFSET_ATTRIBUTES] & FFS_ATTRIB_CHECKSUM) {
        // Starts from the stored byte, so a matching body brings the sum to 0: the body 1, 2, 3
        // sums to 6 and needs 0xFA.
        uint8_t BodySum = F[FFS_OFFSET_INTEGRITY_FILE];
        for (uint32_t I = FFS_HEADER_SIZE; I < BodyEnd; I++) BodySum = (uint8_t)(BodySum + F[I]);
        if (BodySum != 0) return Fault(Problem, "file at 0x%llX has a bad file checksum", Offset);
      } else if (F[FFS_OFFSET_INTEGRITY_FILE] != FFS_FIXED_CHECKSUM &&
                 !(Revision >= 2 && F[FFS_OFFSET_INTEGRITY_FILE] == kRevision2FixedChecksum)) {
        return Fault(Problem, "file at 0x%llX has a file checksum byte other than the fixed one", Offset);
      }
      if (Tail) {
        const uint16_t Integrity =
            (uint16_t)(F[FFS_OFFSET_INTEGRITY_HEADER] | (F[FFS_OFFSET_INTEGRITY_FILE] << 8));
        // Uses the checksum bytes as stored: 0x12 and 0x5A call for a tail of 0xA5ED.
        if (ReadLe16(F + FileSize - FFS_TAIL_SIZE) != (uint16_t)~Integrity)
          return Fault(Problem, "file at 0x%llX has a bad tail", Offset);
      }
    }
    Offset = (Offset + FileSize + 7) & ~(uint64_t)7;
  }
  return true;
}

}  // namespace host
