// Editing firmware volume images: first-fit insertion of complete files, the
// volume top file, growth by whole blocks, and deletion by rebuilding the
// image without the named files.
//
// Every failure leaves the image as it was: the searches write only once
// they place a file, growth releases the old buffer only after the new one
// holds its copy, and deletion works in a copy written back at the end.
#include "base/PoolBuffer.h"
#include "fvimage/FvImage.h"
#include "fvimage/FvInternal.h"

namespace {

// The reserved range that holds Offset; NULL when none does.
const FV_RESERVED_RANGE *ReservedAt(const FV_RESERVED_RANGE *Reserved, UINT32 Count, UINT32 Offset) {
  for (UINT32 I = 0; I < Count; I++)
    if (Offset >= Reserved[I].Offset && Offset - Reserved[I].Offset < Reserved[I].Length) return &Reserved[I];
  return nullptr;
}

// The end of the reserved range that the Size bytes from Offset run into
// (the first of them, by start); 0 when they run into none.
UINT64 ReservedEndAhead(const FV_RESERVED_RANGE *Reserved, UINT32 Count, UINT32 Offset, UINT32 Size) {
  const FV_RESERVED_RANGE *Hit = nullptr;
  for (UINT32 I = 0; I < Count; I++) {
    const FV_RESERVED_RANGE &R = Reserved[I];
    if (R.Length != 0 && R.Offset >= Offset && R.Offset - Offset < Size && (Hit == nullptr || R.Offset < Hit->Offset))
      Hit = &R;
  }
  return Hit == nullptr ? 0 : (UINT64)Hit->Offset + Hit->Length;
}

// How far an image of Length bytes grows so that a file of Size bytes finds
// room behind its files: Size, and, when reserved room reaches past the
// image's end, Size behind that room.
UINT32 GrowthFor(UINT32 Length, UINT32 Size, const FV_RESERVED_RANGE *Reserved, UINT32 Count) {
  UINT64 Extra = Size;
  for (UINT32 I = 0; I < Count; I++) {
    const UINT64 End = ((UINT64)Reserved[I].Offset + Reserved[I].Length + 7) & ~(UINT64)7;
    if (Reserved[I].Length != 0 && End > Length && End - Length + Size > Extra) Extra = End - Length + Size;
  }
  // Growth past 1 GiB is refused by FvGrow anyway.
  return Extra >= FV_MAX_IMAGE_LENGTH ? FV_MAX_IMAGE_LENGTH : (UINT32)Extra;
}

// The first-fit search shared by the insertions: from Start on, the first
// 8-byte aligned place whose Size bytes are erased, lie in the image and in
// no reserved room, and which is no header-valid place; the file is copied
// there. Resume (may be NULL) receives the first place the search met that
// holds neither a file nor reserved room.
EFI_STATUS InsertFirstFit(UINT8 *Image, UINT32 Length, const EFI_FFS_FILE_HEADER *File,
                          const FV_RESERVED_RANGE *Reserved, UINT32 Count, UINT32 Start, UINT32 *Resume, UINT32 *At) {
  const UINT32 Size = FfsSizeOf(File);
  const UINT8 Erase = FvEraseByte(Image);
  // Length < 1 GiB and Size < 16 MiB: Offset + Size never wraps.
  UINT32 Offset = Start;
  // Whether every step so far went over a file or reserved room; the first
  // place that is neither is where the next search may begin.
  BOOLEAN OverFiles = TRUE;
  while (Offset <= Length && Size <= Length - Offset) {
    if (OverFiles && Resume != nullptr) *Resume = Offset;
    const FV_RESERVED_RANGE *Inside = ReservedAt(Reserved, Count, Offset);
    if (Inside != nullptr) {
      // Reserved room is stepped over as a file is; its end may lie past
      // the image (then nothing fits behind it).
      const UINT64 End = (UINT64)Inside->Offset + Inside->Length;
      if (End > Length) break;
      Offset = (UINT32)End;
    } else if (Length - Offset >= FFS_HEADER_SIZE && FvHeaderValidAt(Image, Offset)) {
      // A header-valid place needs its whole header inside the image; near
      // the end only free bytes can follow.
      // No file is smaller than its own header, as the walk holds.
      const UINT32 Occupied = FfsFileSize(Image + Offset + FFS_OFFSET_SIZE);
      if (Occupied < FFS_HEADER_SIZE) return EFI_VOLUME_CORRUPTED;
      Offset += Occupied;
      if (Offset > Length) return EFI_VOLUME_CORRUPTED;
    } else {
      OverFiles = FALSE;
      const UINT32 InTheWay = FvFirstUnerased(Image + Offset, Size, Erase);
      if (InTheWay == Size) {
        // Free bytes that run into reserved room: every start before that
        // room's end would run into it too.
        const UINT64 Ahead = ReservedEndAhead(Reserved, Count, Offset, Size);
        if (Ahead == 0) {
          BytesCopy(Image + Offset, File, Size);
          if (At != nullptr) *At = Offset;
          return EFI_SUCCESS;
        }
        if (Ahead > Length) break;
        Offset = (UINT32)Ahead;
      } else {
        // Every start up to the byte in the way would hold it too, and one
        // whose state byte (+23) still lies in the erased run before it is
        // no header-valid place: the search goes on where either may
        // change, as stepping one by one would.
        Offset += InTheWay > FFS_HEADER_SIZE ? InTheWay - (FFS_HEADER_SIZE - 1) : 1;
      }
    }
    Offset = AlignUp8(Offset);
  }
  return FW_NO_ROOM;
}

}  // namespace

EFI_STATUS FvInsertFile(UINT8 *Image, const EFI_FFS_FILE_HEADER *File) {
  UINT32 Resume = 0;
  return FvInsertFileResuming(Image, File, &Resume);
}

EFI_STATUS FvInsertFileResuming(UINT8 *Image, const EFI_FFS_FILE_HEADER *File, UINT32 *Resume) {
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Start = AlignUp8(ReadLe16(Image + FV_OFFSET_HEADER_LENGTH));
  // Every search from the start steps over the same files up to the place
  // *Resume names, whatever the size it looks for: it may begin there. A
  // place that is not a multiple of 8 or lies past the image is no such place.
  if (*Resume > Start && *Resume <= Length && *Resume % 8 == 0) Start = *Resume;
  return InsertFirstFit(Image, Length, File, nullptr, 0, Start, Resume, nullptr);
}

EFI_STATUS FvInsertFileAround(UINT8 *Image, const EFI_FFS_FILE_HEADER *File, const FV_RESERVED_RANGE *Reserved,
                              UINT32 Count, UINT32 *At) {
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Start = AlignUp8(ReadLe16(Image + FV_OFFSET_HEADER_LENGTH));
  if (*At > Length) return FW_NO_ROOM;
  if (*At > Start) Start = AlignUp8(*At);
  return InsertFirstFit(Image, Length, File, Reserved, Count, Start, nullptr, At);
}

EFI_STATUS FvInsertFileGrowingAround(UINT8 **Image, const EFI_FFS_FILE_HEADER *File, const FV_RESERVED_RANGE *Reserved,
                                     UINT32 Count, UINT32 *At) {
  const UINT32 From = *At;
  EFI_STATUS Status = FvInsertFileAround(*Image, File, Reserved, Count, At);
  if (Status != FW_NO_ROOM) return Status;
  UINT32 Length = 0;
  Status = FvImageLength(*Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  Status = FvGrow(Image, GrowthFor(Length, FfsSizeOf(File), Reserved, Count));
  if (EFI_ERROR(Status)) return Status;
  *At = From;
  return FvInsertFileAround(*Image, File, Reserved, Count, At);
}

EFI_STATUS FvGrow(UINT8 **Image, UINT32 Extra) {
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(*Image, &Length);
  if (EFI_ERROR(Status)) return Status;

  const UINT32 BlockLength = ReadLe32(*Image + FV_OFFSET_BLOCK_MAP + 4);
  if (BlockLength == 0) return EFI_VOLUME_CORRUPTED;
  const UINT64 Blocks = (UINT64)(Extra / BlockLength) + (Extra % BlockLength != 0 ? 1 : 0);
  const UINT64 NewLength = (UINT64)Length + Blocks * BlockLength;
  // A volume of 1 GiB or more could not be measured again, and on the
  // 32-bit target its length would not fit an allocation size.
  if (NewLength >= FV_MAX_IMAGE_LENGTH) return FW_NO_ROOM;

  UINT8 *New = static_cast<UINT8 *>(PoolAlloc((UINTN)NewLength));
  if (New == nullptr) return EFI_OUT_OF_RESOURCES;
  BytesCopy(New, *Image, Length);
  PoolFree(*Image);

  WriteLe64(New + FV_OFFSET_FV_LENGTH, NewLength);
  WriteLe32(New + FV_OFFSET_BLOCK_MAP, ReadLe32(New + FV_OFFSET_BLOCK_MAP) + (UINT32)Blocks);
  FvHeaderChecksum(New);
  BytesFill(New + Length, (UINTN)(NewLength - Length), FvEraseByte(New));
  *Image = New;
  return EFI_SUCCESS;
}

EFI_STATUS FvInsertFileGrowing(UINT8 **Image, const EFI_FFS_FILE_HEADER *File) {
  UINT32 Resume = 0;
  return FvInsertFileGrowingResuming(Image, File, &Resume);
}

EFI_STATUS FvInsertFileGrowingResuming(UINT8 **Image, const EFI_FFS_FILE_HEADER *File, UINT32 *Resume) {
  EFI_STATUS Status = FvInsertFileResuming(*Image, File, Resume);
  if (Status != FW_NO_ROOM) return Status;
  // Growth keeps every byte of the image: the place to resume from stays.
  Status = FvGrow(Image, FfsSizeOf(File));
  if (EFI_ERROR(Status)) return Status;
  return FvInsertFileResuming(*Image, File, Resume);
}

EFI_STATUS FvInsertTopFile(UINT8 *Image, const EFI_FFS_FILE_HEADER *File) {
  return FvInsertTopFileAround(Image, File, nullptr, 0);
}

EFI_STATUS FvInsertTopFileAround(UINT8 *Image, const EFI_FFS_FILE_HEADER *File, const FV_RESERVED_RANGE *Reserved,
                                 UINT32 Count) {
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;

  const UINT32 Size = FfsSizeOf(File);
  if (Size % 8 != 0) return EFI_INVALID_PARAMETER;

  UINT32 Bound = ReadLe16(Image + FV_OFFSET_HEADER_LENGTH);
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *Last = nullptr;
  while (!EFI_ERROR(FvNextFile(Image, &Key, &Last))) {
    Bound = (UINT32)(FfsBytes(Last) - Image) + FfsSizeOf(Last);
  }

  if (Size > Length || Length - Size < Bound) return FW_NO_ROOM;
  const UINT32 Place = Length - Size;
  for (UINT32 I = 0; I < Count; I++)
    if (Reserved[I].Length != 0 && Reserved[I].Offset < Length && (UINT64)Reserved[I].Offset + Reserved[I].Length > Place)
      return FW_NO_ROOM;
  UINT8 *Destination = Image + Place;
  if (FvFirstUnerased(Destination, Size, FvEraseByte(Image)) != Size) return FW_NO_ROOM;
  BytesCopy(Destination, File, Size);
  return EFI_SUCCESS;
}

EFI_STATUS FvInsertTopFileGrowingAround(UINT8 **Image, const EFI_FFS_FILE_HEADER *File,
                                        const FV_RESERVED_RANGE *Reserved, UINT32 Count) {
  EFI_STATUS Status = FvInsertTopFileAround(*Image, File, Reserved, Count);
  if (Status != FW_NO_ROOM) return Status;
  UINT32 Length = 0;
  Status = FvImageLength(*Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  Status = FvGrow(Image, GrowthFor(Length, FfsSizeOf(File), Reserved, Count));
  if (EFI_ERROR(Status)) return Status;
  return FvInsertTopFileAround(*Image, File, Reserved, Count);
}

EFI_STATUS FvDeleteFile(UINT8 *Image, const EFI_GUID *Name) {
  EFI_STATUS Status = FvFindFile(Image, Name, nullptr);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Length = 0;
  Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;

  PoolPtr<UINT8> Copy;
  Status = FvDuplicateEmpty(Image, Copy.Out());
  if (EFI_ERROR(Status)) return Status;

  UINT32 Key = 0;
  UINT32 Resume = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  for (;;) {
    Status = FvNextFile(Image, &Key, &File);
    if (EFI_ERROR(Status)) break;
    if (FfsNameIs(File, Name)) continue;
    Status = FvInsertFileResuming(Copy.Get(), File, &Resume);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Status != EFI_NOT_FOUND) return Status;
  BytesCopy(Image, Copy.Get(), Length);
  return EFI_SUCCESS;
}
