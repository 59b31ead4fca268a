// Firmware volume images in memory: image length from the block map, the
// walk over valid files, lookup by name, copying and emptying an image, and
// the header upkeep (checksum, block map rewrite, trimming).
//
// Every bound is taken against the length the block map gives. That length
// stays below 1 GiB and file and section sizes are 24-bit, so sums of an
// in-image offset and a size never wrap 32 bits; offsets handed in by callers
// (walk keys) are checked against the length before any arithmetic.
#include "fvimage/FvImage.h"

#include "base/CommonHelpers.h"
#include "fvimage/FvInternal.h"

namespace {

// Sums the block map into *Total and gives in *MapEnd the offset just past
// its terminator. Only entries that lie inside the header are read: a map
// without its terminator inside HeaderLength would otherwise be read on into
// the file area. Such a map, one whose total is 0 or reaches 1 GiB, and one
// whose header does not fit in the image it describes, are corrupt. This is
// the one rule for where the map ends; every reader of the map uses it.
EFI_STATUS MeasureBlockMap(const UINT8 *Image, UINT32 *Total, UINT32 *MapEnd) {
  const UINT32 HeaderLength = ReadLe16(Image + FV_OFFSET_HEADER_LENGTH);
  UINT64 Sum = 0;
  UINT32 Entry = FV_OFFSET_BLOCK_MAP;
  for (;; Entry += FV_BLOCK_MAP_ENTRY_SIZE) {
    if (Entry + FV_BLOCK_MAP_ENTRY_SIZE > HeaderLength) return EFI_VOLUME_CORRUPTED;
    const UINT32 NumBlocks = ReadLe32(Image + Entry);
    const UINT32 BlockLength = ReadLe32(Image + Entry + 4);
    if (NumBlocks == 0 && BlockLength == 0) break;
    Sum += (UINT64)NumBlocks * BlockLength;
    if (Sum >= FV_MAX_IMAGE_LENGTH) return EFI_VOLUME_CORRUPTED;
  }
  *Total = (UINT32)Sum;
  *MapEnd = Entry + FV_BLOCK_MAP_ENTRY_SIZE;
  if (Sum == 0) return EFI_VOLUME_CORRUPTED;
  // The header with its block map must lie inside the image it describes.
  if (HeaderLength > Sum) return EFI_VOLUME_CORRUPTED;
  return EFI_SUCCESS;
}

// The State byte as stored under erase polarity 0: state bits read as set
// when they are 1.
UINT8 NormalisedState(const UINT8 *Image, const UINT8 *Header) {
  const UINT8 State = Header[FFS_OFFSET_STATE];
  return FvEraseByte(Image) == 0xFF ? (UINT8)~State : State;
}

}  // namespace

EFI_STATUS FvImageLength(const UINT8 *Image, UINT32 *Length) {
  UINT32 Total = 0;
  UINT32 MapEnd = 0;
  EFI_STATUS Status = MeasureBlockMap(Image, &Total, &MapEnd);
  *Length = Total;
  return Status;
}

EFI_STATUS FvImageLengthWithin(const UINT8 *Image, UINT32 Available, UINT32 *Length) {
  *Length = 0;
  // The HeaderLength field first, then the header it names (block map
  // included) must lie inside the buffer before the map is summed.
  if (Available < FV_OFFSET_HEADER_LENGTH + 2) return EFI_VOLUME_CORRUPTED;
  if (ReadLe16(Image + FV_OFFSET_HEADER_LENGTH) > Available) return EFI_VOLUME_CORRUPTED;
  UINT32 Total = 0;
  EFI_STATUS Status = FvImageLength(Image, &Total);
  if (EFI_ERROR(Status)) return Status;
  if (Total > Available) return EFI_VOLUME_CORRUPTED;
  *Length = Total;
  return EFI_SUCCESS;
}

UINT8 FvEraseByte(const UINT8 *Image) {
  return (ReadLe32(Image + FV_OFFSET_ATTRIBUTES) & EFI_FVB_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
}

UINT32 FvFirstUnerased(const UINT8 *Bytes, UINT32 Count, UINT8 Erase) {
  UINT32 I = 0;
  // Whole erased words are skipped a word at a time where the bytes are
  // aligned for it; the byte loop finds the exact place.
  while (I < Count && (reinterpret_cast<UINTN>(Bytes + I) & (sizeof(UINTN) - 1)) != 0 && Bytes[I] == Erase) I++;
  if ((reinterpret_cast<UINTN>(Bytes + I) & (sizeof(UINTN) - 1)) == 0) {
    const UINTN Pattern = (UINTN)-1 / 0xFF * Erase;
    while (Count - I >= sizeof(UINTN) && *reinterpret_cast<const UINTN *>(Bytes + I) == Pattern) I += sizeof(UINTN);
  }
  for (; I < Count; I++) {
    if (Bytes[I] != Erase) return I;
  }
  return Count;
}

BOOLEAN FvHeaderValidAt(const UINT8 *Image, UINT32 Offset) {
  return (NormalisedState(Image, Image + Offset) & EFI_FILE_HEADER_VALID) != 0;
}

EFI_STATUS FvNextFile(const UINT8 *Image, UINT32 *Key, EFI_FFS_FILE_HEADER **File) {
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;

  if (*Key == 0) *Key = ReadLe16(Image + FV_OFFSET_HEADER_LENGTH);
  // A key at or past the end has nothing behind it; checking first keeps the
  // rounding below from wrapping on a key handed in from outside.
  if (*Key >= Length) return EFI_NOT_FOUND;
  UINT32 Offset = AlignUp8(*Key);
  *Key = Offset;
  // A header is examined only when at least one byte follows its 24 bytes.
  if (Offset >= Length || Length - Offset <= FFS_HEADER_SIZE) return EFI_NOT_FOUND;

  // Offset is a multiple of 8 here and stays one: a step of one byte is a
  // step to the next multiple of 8. Stray bytes are passed in a tight loop
  // that reads only the State byte, free space in one step.
  const UINT8 Flip = FvEraseByte(Image);
  for (;;) {
    const UINT8 *Header = Image + Offset;
    const UINT8 State = (UINT8)(Header[FFS_OFFSET_STATE] ^ Flip);
    if ((State & EFI_FILE_HEADER_VALID) == 0 || (State & EFI_FILE_HEADER_INVALID) != 0) {
      if (Header[FFS_OFFSET_STATE] == Flip) {
        // An erased state byte is never header-valid: every place whose
        // state byte lies in the same erased run is passed over at once, as
        // stepping one by one would (free space is walked a word at a time).
        const UINT32 StateAt = Offset + FFS_OFFSET_STATE;
        Offset = AlignUp8(StateAt + FvFirstUnerased(Image + StateAt, Length - StateAt, Flip) - FFS_OFFSET_STATE);
      } else {
        Offset += 8;
      }
    } else if ((State & (EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED)) != 0) {
      // No file is smaller than its own header: a Size below it (0 would
      // stall the walk) is corrupt wherever a file is passed or returned,
      // so no caller ever sees a file whose header reaches past its Size.
      const UINT32 Size = FfsFileSize(Header + FFS_OFFSET_SIZE);
      if (Size < FFS_HEADER_SIZE) return EFI_VOLUME_CORRUPTED;
      // Offset < 1 GiB and Size < 16 MiB: the sum does not wrap.
      Offset = AlignUp8(Offset + Size);
    } else if ((State & EFI_FILE_DATA_VALID) != 0) {
      const UINT32 Size = FfsFileSize(Header + FFS_OFFSET_SIZE);
      if (Size < FFS_HEADER_SIZE || Size > Length - Offset) return EFI_VOLUME_CORRUPTED;
      *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(const_cast<UINT8 *>(Header));
      *Key = Offset + Size;
      return EFI_SUCCESS;
    } else {
      Offset += 8;
    }
    *Key = Offset;
    if (Offset >= Length || Length - Offset <= FFS_HEADER_SIZE) return EFI_NOT_FOUND;
  }
}

EFI_STATUS FvFindFile(const UINT8 *Image, const EFI_GUID *Name, EFI_FFS_FILE_HEADER **File) {
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *Candidate = nullptr;
  for (;;) {
    EFI_STATUS Status = FvNextFile(Image, &Key, &Candidate);
    if (EFI_ERROR(Status)) return Status;
    if (FfsNameIs(Candidate, Name)) {
      if (File != nullptr) *File = Candidate;
      return EFI_SUCCESS;
    }
  }
}

namespace {

// What both duplications start with: the image's length, and the
// destination (a new pool buffer of that length when *Copy is NULL).
EFI_STATUS PrepareCopy(const UINT8 *Image, UINT8 **Copy, UINT32 *Length) {
  if (Copy == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = FvImageLength(Image, Length);
  if (EFI_ERROR(Status)) return Status;
  if (*Copy == nullptr) {
    *Copy = static_cast<UINT8 *>(PoolAlloc(*Length));
    if (*Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FvDuplicate(const UINT8 *Image, UINT8 **Copy) {
  UINT32 Length = 0;
  EFI_STATUS Status = PrepareCopy(Image, Copy, &Length);
  if (EFI_ERROR(Status)) return Status;
  BytesCopy(*Copy, Image, Length);
  return EFI_SUCCESS;
}

EFI_STATUS FvDuplicateEmpty(const UINT8 *Image, UINT8 **Copy) {
  UINT32 Length = 0;
  EFI_STATUS Status = PrepareCopy(Image, Copy, &Length);
  if (EFI_ERROR(Status)) return Status;
  // FvImageLength guarantees HeaderLength <= Length.
  const UINT32 HeaderLength = ReadLe16(Image + FV_OFFSET_HEADER_LENGTH);
  BytesCopy(*Copy, Image, HeaderLength);
  BytesFill(*Copy + HeaderLength, Length - HeaderLength, FvEraseByte(Image));
  return EFI_SUCCESS;
}

EFI_STATUS FvEraseFiles(UINT8 *Image) {
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  // FvImageLength guarantees HeaderLength <= Length.
  const UINT32 HeaderLength = ReadLe16(Image + FV_OFFSET_HEADER_LENGTH);
  BytesFill(Image + HeaderLength, Length - HeaderLength, FvEraseByte(Image));
  return EFI_SUCCESS;
}

UINT16 Checksum16(const UINT8 *Words, UINT32 Count) {
  UINT16 Sum = 0;
  for (UINT32 I = 0; I < Count; I++) Sum = (UINT16)(Sum + ReadLe16(Words + 2 * I));
  return (UINT16)(0x10000 - Sum);
}

EFI_STATUS FvHeaderChecksum(UINT8 *Image) {
  WriteLe16(Image + FV_OFFSET_CHECKSUM, 0);
  WriteLe16(Image + FV_OFFSET_CHECKSUM, Checksum16(Image, ReadLe16(Image + FV_OFFSET_HEADER_LENGTH) / 2));
  return EFI_SUCCESS;
}

EFI_STATUS FvSetBlockSize(UINT8 *Image, UINT32 BlockSize) {
  if (BlockSize == 0) return EFI_INVALID_PARAMETER;
  // Only a map the walk accepts is rewritten, and only up to its terminator.
  UINT32 Length = 0;
  UINT32 MapEnd = 0;
  EFI_STATUS Status = MeasureBlockMap(Image, &Length, &MapEnd);
  if (EFI_ERROR(Status)) return Status;
  if (Length % BlockSize != 0) return EFI_INVALID_PARAMETER;

  BytesFill(Image + FV_OFFSET_BLOCK_MAP, MapEnd - FV_OFFSET_BLOCK_MAP, 0);
  WriteLe32(Image + FV_OFFSET_BLOCK_MAP, Length / BlockSize);
  WriteLe32(Image + FV_OFFSET_BLOCK_MAP + 4, BlockSize);
  return EFI_SUCCESS;
}

EFI_STATUS FvTrim(UINT8 *Image) {
  constexpr UINT32 TrimBlock = 128;
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  Status = FvSetBlockSize(Image, TrimBlock);
  if (EFI_ERROR(Status)) return Status;

  // Without valid files the end is the recorded FvLength; it can only shrink
  // the image, never claim bytes past the length the block map had.
  UINT32 End = ReadLe32(Image + FV_OFFSET_FV_LENGTH);
  if (End > Length) End = Length;
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  while (!EFI_ERROR(FvNextFile(Image, &Key, &File))) {
    End = (UINT32)(FfsBytes(File) - Image) + FfsSizeOf(File);
  }

  const UINT32 Blocks = (End + TrimBlock - 1) / TrimBlock;  // End <= Length < 1 GiB
  WriteLe32(Image + FV_OFFSET_FV_LENGTH + 4, 0);
  WriteLe32(Image + FV_OFFSET_BLOCK_MAP, Blocks);
  WriteLe32(Image + FV_OFFSET_FV_LENGTH, Blocks * TrimBlock);
  return FvHeaderChecksum(Image);
}

UINT32 FfsFileSize(const UINT8 *Size) { return ReadLe24(Size); }

VOID FfsSetFileSize(UINT8 *Size, UINT32 Value) { WriteLe24(Size, Value & 0x00FFFFFF); }
