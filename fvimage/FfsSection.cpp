// Sections inside FFS files: the section walk, lookup by type, raw data,
// construction of complete files (header checksum, fixed file checksum,
// tail, state), and packing and unpacking of compression sections through
// the platform protocols, located afresh on every call.
#include "fvimage/FfsSection.h"

#include "Guids.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "fvimage/FvImage.h"
#include "fvimage/FvInternal.h"
#include "fvimage/UnpackCache.h"

namespace {

// Walks the sections of a file's body; a file shorter than its header has
// none.
struct FileSections {
  // Points into the file itself, just past its header; nothing is copied, so it stays usable only
  // while the file does.
  const UINT8 *Base;
  UINT32 Length;
};

// Bounds the body by the file's own Size field, which the caller must already know to lie inside
// readable memory. A tail, when present, is counted in Length. A file of exactly the header size
// succeeds with Length 0, and the section walk then ends at once.
BOOLEAN SectionsOf(const EFI_FFS_FILE_HEADER *File, FileSections *Sections) {
  const UINT32 Size = FfsSizeOf(File);
  if (Size < FFS_HEADER_SIZE) return FALSE;
  Sections->Base = FfsBytes(File) + FFS_HEADER_SIZE;
  Sections->Length = Size - FFS_HEADER_SIZE;
  return TRUE;
}

// Completes a file whose Name is not yet written and whose other header
// bytes are 0: type, attributes, size, both checksum bytes, tail and state,
// in the order the file format fixes (State last, so that the header
// checksum is taken with State 0).
VOID FinishFile(UINT8 *Buffer, const EFI_GUID *Name, UINT8 Type, UINT32 Total) {
  WriteGuid(Buffer + FFS_OFFSET_NAME, Name);
  Buffer[FFS_OFFSET_TYPE] = Type;
  Buffer[FFS_OFFSET_ATTRIBUTES] = FFS_ATTRIB_TAIL_PRESENT;
  FfsSetFileSize(Buffer + FFS_OFFSET_SIZE, Total);
  // The three bytes the checksum must leave out (both integrity bytes and State) are still 0 here.
  // The stored value brings the header's byte sum to 0 modulo 256: a sum of 0x34 gives 0xCC, and a
  // sum of 0 gives 0x100, which the cast cuts to 0.
  Buffer[FFS_OFFSET_INTEGRITY_HEADER] = (UINT8)(0x100 - Checksum8(Buffer, FFS_HEADER_SIZE));
  Buffer[FFS_OFFSET_INTEGRITY_FILE] = FFS_FIXED_CHECKSUM;
  // The tail is the complement of both integrity bytes read as one 16-bit word, so it can be
  // formed only after both are in place.
  const UINT16 Integrity = ReadLe16(Buffer + FFS_OFFSET_INTEGRITY_HEADER);
  WriteLe16(Buffer + Total - FFS_TAIL_SIZE, (UINT16)~Integrity);
  Buffer[FFS_OFFSET_STATE] = FFS_BUILT_FILE_STATE;
}

// A null result means that no protocol packs this type; SectionCompress then fails with
// EFI_NOT_FOUND before it asks the boot services.
const EFI_GUID *CompressProtocolFor(UINT8 CompressionType) {
  switch (CompressionType) {
    case EFI_STANDARD_COMPRESSION:
      return &gStandardCompressProtocolGuid;
    case EFI_CUSTOMIZED_COMPRESSION:
      return &gCustomizedCompressProtocolGuid;
    default:
      return nullptr;
  }
}

// EFI_NOT_COMPRESSED has no protocol either and yields null, which is why SectionDecompress deals
// with stored data before it looks for a codec.
const EFI_GUID *DecompressProtocolFor(UINT8 CompressionType) {
  switch (CompressionType) {
    case EFI_STANDARD_COMPRESSION:
      return &gStandardDecompressProtocolGuid;
    case EFI_CUSTOMIZED_COMPRESSION:
      return &gCustomizedDecompressProtocolGuid;
    default:
      return nullptr;
  }
}

}  // namespace

// One step of the walk: start with *Offset at 0 and pass it back unchanged. Success leaves it just
// past the section, not yet rounded. The end of the data and a malformed section both give
// EFI_NOT_FOUND, so a caller can't tell them apart, and *Section is then left untouched.
EFI_STATUS FfsNextSection(const UINT8 *Base, UINT32 Length, UINT32 *Offset, EFI_COMMON_SECTION_HEADER **Section) {
  // Checked before rounding so that an offset near 4 GiB cannot wrap.
  if (*Offset > Length) return EFI_NOT_FOUND;
  // Sections start at multiples of 4 counted from Base. With Length 20, a section of 5 bytes at 0
  // leaves the offset at 5; the next call rounds it to 8, where a section may take at most 12
  // bytes.
  const UINT32 Off = (UINT32)(((UINT64)*Offset + 3) & ~(UINT64)3);
  *Offset = Off;
  // Testing Length first keeps the subtraction from wrapping when fewer bytes than a section
  // header remain in total.
  if (Length < SECTION_HEADER_SIZE || Off > Length - SECTION_HEADER_SIZE) return EFI_NOT_FOUND;
  const UINT32 Size = FfsFileSize(Base + Off);
  // The lower bound also guarantees progress: a Size of 0 would otherwise return the same section
  // forever.
  if (Size < SECTION_HEADER_SIZE || Size > Length - Off) return EFI_NOT_FOUND;
  *Section = reinterpret_cast<EFI_COMMON_SECTION_HEADER *>(const_cast<UINT8 *>(Base + Off));
  *Offset = Off + Size;
  return EFI_SUCCESS;
}

// Returns the first match in file order. Section may be null when only the presence of the type
// matters. Sections behind a malformed one are not reached.
EFI_STATUS FfsFindSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, EFI_COMMON_SECTION_HEADER **Section) {
  FileSections Sections;
  if (!SectionsOf(File, &Sections)) return EFI_NOT_FOUND;
  UINT32 Offset = 0;
  EFI_COMMON_SECTION_HEADER *Candidate = nullptr;
  while (!EFI_ERROR(FfsNextSection(Sections.Base, Sections.Length, &Offset, &Candidate))) {
    // The type byte follows the 24-bit size in the common section header.
    if (SectionBytes(Candidate)[3] == Type) {
      if (Section != nullptr) *Section = Candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID FfsSetSectionHeader(UINT8 *Section, UINT32 Size, UINT8 Type) {
  FfsSetFileSize(Section, Size);
  Section[3] = Type;
}

namespace {

VOID ViewBody(const EFI_COMMON_SECTION_HEADER *Section, FFS_SECTION_VIEW *View) {
  View->Data = SectionBytes(Section) + SECTION_HEADER_SIZE;
  View->Length = FfsFileSize(SectionBytes(Section)) - SECTION_HEADER_SIZE;
}

// Unpacks the compression section at Bytes into *Data. A caller that hands
// no Loan receives a pool buffer of its own in *Out; one that does (and only
// reads) may instead have the data on loan from the installed unpack cache.
// The statuses are SectionDecompress's.
EFI_STATUS Unpack(const UINT8 *Bytes, PoolPtr<UINT8> *Out, UnpackLoan *Loan, const UINT8 **Data) {
  if (Bytes[3] != EFI_SECTION_COMPRESSION) return EFI_INVALID_PARAMETER;
  const UINT32 Size = FfsFileSize(Bytes);
  if (Size < COMPRESSION_SECTION_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  const UINT32 PackedLength = Size - COMPRESSION_SECTION_HEADER_SIZE;
  const UINT8 *Packed = Bytes + COMPRESSION_SECTION_HEADER_SIZE;
  const UINT32 Unpacked = ReadLe32(Bytes + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
  const UINT8 CompressionType = Bytes[COMPRESSION_OFFSET_TYPE];
  if (CompressionType == EFI_NOT_COMPRESSED) {
    if (Unpacked > PackedLength) return EFI_INVALID_PARAMETER;
    Out->Reset(static_cast<UINT8 *>(PoolAlloc(Unpacked)));
    if (!*Out) return EFI_OUT_OF_RESOURCES;
    BytesCopy(Out->Get(), Packed, Unpacked);
    *Data = Out->Get();
    return EFI_SUCCESS;
  }

  // Nothing is allocated until the codec has read the size the packed
  // stream declares: UncompressedLength is only a claim of the section, and
  // a section of a few bytes may claim 4 GiB.
  EFI_DECOMPRESS_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = LocateDecompressor(CompressionType, &Protocol);
  if (EFI_ERROR(Status)) return Status;
  UINT32 DestinationSize = 0;
  UINT32 ScratchSize = 0;
  Status = Protocol->GetInfo(Protocol, Packed, PackedLength, &DestinationSize, &ScratchSize);
  if (EFI_ERROR(Status)) return Status;
  // A section that disagrees with its own stream is corrupt; the codec is
  // never handed a destination of another size than the stream's.
  if (DestinationSize != Unpacked) return EFI_VOLUME_CORRUPTED;

  // A section unpacked before is answered from the installed cache: the
  // same bytes (header and stream) give the same data, so only the decoding
  // is saved; the protocol is still located and asked as above.
  UNPACK_CACHE *Cache = UnpackCacheInstalled();
  if (Cache != nullptr) {
    UNPACK_CACHE_ENTRY *Kept = UnpackCacheFind(Cache, Bytes, Size);
    if (Kept != nullptr && Kept->UnpackedSize == Unpacked) {
      if (Loan != nullptr) {
        Loan->Take(Kept);
        *Data = Kept->Unpacked;
        return EFI_SUCCESS;
      }
      Out->Reset(static_cast<UINT8 *>(PoolDuplicate(Unpacked, Kept->Unpacked)));
      if (!*Out) return EFI_OUT_OF_RESOURCES;
      *Data = Out->Get();
      return EFI_SUCCESS;
    }
  }

  PoolPtr<UINT8> Decoded(PoolAlloc(Unpacked));
  if (!Decoded) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT8> Scratch(PoolAlloc(ScratchSize));
  if (!Scratch) return EFI_OUT_OF_RESOURCES;
  Status = Protocol->Decompress(Protocol, Packed, PackedLength, Decoded.Get(), Unpacked, Scratch.Get(), ScratchSize);
  if (EFI_ERROR(Status)) return Status;
  Scratch.Reset();
  // Best effort: data that cannot be kept is unpacked again next time. A
  // borrower hands the decoded buffer itself to the cache; anyone else
  // keeps a buffer of its own and the cache a copy.
  if (Cache != nullptr && Loan != nullptr) {
    UNPACK_CACHE_ENTRY *Kept = UnpackCacheAdopt(Cache, Bytes, Size, Decoded.Get(), Unpacked);
    if (Kept != nullptr) {
      Decoded.Release();
      Loan->Take(Kept);
      *Data = Kept->Unpacked;
      return EFI_SUCCESS;
    }
  } else if (Cache != nullptr) {
    (VOID) UnpackCacheKeep(Cache, Bytes, Size, Decoded.Get(), Unpacked);
  }
  *Out = Move(Decoded);
  *Data = Out->Get();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FfsOpenSection(const EFI_FFS_FILE_HEADER *File, UINT8 Type, FFS_SECTION_PLACE Place,
                          FFS_SECTION_VIEW *View) {
  View->Release();
  View->Packed = FALSE;
  View->CompressionType = 0;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  if (Place == FfsSectionInFile) {
    EFI_STATUS Status = FfsFindSection(File, Type, &Section);
    if (EFI_ERROR(Status)) return Status;
    ViewBody(Section, View);
    return EFI_SUCCESS;
  }

  EFI_COMMON_SECTION_HEADER *Compressed = nullptr;
  if (EFI_ERROR(FfsFindSection(File, EFI_SECTION_COMPRESSION, &Compressed))) return EFI_NOT_FOUND;
  // Unpack refuses a section shorter than its header, so the length word is
  // read only from one that holds it. The view only reads the data: it may
  // borrow it from the unpack cache instead of holding a copy.
  PoolPtr<UINT8> Unpacked;
  UnpackLoan Loan;
  const UINT8 *Data = nullptr;
  EFI_STATUS Status = Unpack(SectionBytes(Compressed), &Unpacked, &Loan, &Data);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  const UINT8 *Header = SectionBytes(Compressed);
  const UINT32 Length = ReadLe32(Header + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
  UINT32 Offset = 0;
  if (EFI_ERROR(FfsNextSection(Data, Length, &Offset, &Section)) || SectionBytes(Section)[3] != Type)
    return EFI_VOLUME_CORRUPTED;
  ViewBody(Section, View);
  View->Packed = TRUE;
  View->CompressionType = Header[COMPRESSION_OFFSET_TYPE];
  View->Unpacked = Move(Unpacked);
  View->Loan = Move(Loan);
  return EFI_SUCCESS;
}

// Succeeds even for a file too short to have a body, with a count of 0; otherwise counts the
// sections up to the first one the walk rejects.
EFI_STATUS FfsSectionCount(const EFI_FFS_FILE_HEADER *File, UINT32 *Count) {
  *Count = 0;
  FileSections Sections;
  if (!SectionsOf(File, &Sections)) return EFI_SUCCESS;
  UINT32 Offset = 0;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  while (!EFI_ERROR(FfsNextSection(Sections.Base, Sections.Length, &Offset, &Section))) (*Count)++;
  return EFI_SUCCESS;
}

// Gives a pointer into the file, not a copy, so the caller must not free it. A file of type RAW
// has no section structure and its body is returned as it stands; other types are searched for
// their first RAW section.
EFI_STATUS FfsRawData(const EFI_FFS_FILE_HEADER *File, VOID **Data, UINT32 *Size) {
  if (FfsBytes(File)[FFS_OFFSET_TYPE] == EFI_FV_FILETYPE_RAW) {
    FileSections Body;
    if (!SectionsOf(File, &Body)) return EFI_NOT_FOUND;
    *Data = const_cast<UINT8 *>(Body.Base);
    *Size = Body.Length;
    return EFI_SUCCESS;
  }
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  EFI_STATUS Status = FfsFindSection(File, EFI_SECTION_RAW, &Section);
  if (EFI_ERROR(Status)) return Status;
  *Data = const_cast<UINT8 *>(SectionBytes(Section) + SECTION_HEADER_SIZE);
  *Size = FfsFileSize(SectionBytes(Section)) - SECTION_HEADER_SIZE;
  return EFI_SUCCESS;
}

UINT8 Checksum8(const UINT8 *Buffer, UINT32 Length) {
  UINT8 Sum = 0;
  for (UINT32 I = 0; I < Length; I++) Sum = (UINT8)(Sum + Buffer[I]);
  return Sum;
}

VOID FfsUpdateFileChecksum(EFI_FFS_FILE_HEADER *File) {
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(File);
  const UINT8 Attributes = Bytes[FFS_OFFSET_ATTRIBUTES];
  if ((Attributes & FFS_ATTRIB_CHECKSUM) == 0) return;
  const UINT32 Tail = (Attributes & FFS_ATTRIB_TAIL_PRESENT) != 0 ? FFS_TAIL_SIZE : 0;
  const UINT32 Size = FfsSizeOf(File);
  // Keeps the body length below from wrapping when the file is too short for its header and tail.
  if (Size < FFS_HEADER_SIZE + Tail) return;
  // The tail is left out of the sum because it is itself derived from this checksum, and is
  // rewritten afterwards.
  Bytes[FFS_OFFSET_INTEGRITY_FILE] = (UINT8)(0x100 - Checksum8(Bytes + FFS_HEADER_SIZE, Size - FFS_HEADER_SIZE - Tail));
  if (Tail != 0) WriteLe16(Bytes + Size - FFS_TAIL_SIZE, (UINT16)~ReadLe16(Bytes + FFS_OFFSET_INTEGRITY_HEADER));
}

EFI_STATUS FfsBuildRawFile(const EFI_GUID *Name, const VOID *Data, UINT32 Length, EFI_FFS_FILE_HEADER **File) {
  constexpr UINT32 Overhead = FFS_HEADER_SIZE + SECTION_HEADER_SIZE + FFS_TAIL_SIZE;
  // The file must fit its 24-bit Size field.
  if (Length > FFS_MAX_SIZE - Overhead) return FW_NO_ROOM;
  const UINT32 Total = Length + Overhead;
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(Total));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT8 *Section = Buffer + FFS_HEADER_SIZE;
  FfsSetSectionHeader(Section, Length + SECTION_HEADER_SIZE, EFI_SECTION_RAW);
  BytesCopy(Section + SECTION_HEADER_SIZE, Data, Length);
  FinishFile(Buffer, Name, EFI_FV_FILETYPE_FREEFORM, Total);
  *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS FfsBuildFile(const EFI_GUID *Name, UINT8 Type, const VOID *Sections, UINT32 Length,
                        EFI_FFS_FILE_HEADER **File) {
  constexpr UINT32 Overhead = FFS_HEADER_SIZE + FFS_TAIL_SIZE;
  if (Length > FFS_MAX_SIZE - Overhead) return FW_NO_ROOM;
  const UINT32 Total = Length + Overhead;
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAlloc(Total));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;

  BytesCopy(Buffer + FFS_HEADER_SIZE, Sections, Length);
  BytesFill(Buffer, FFS_HEADER_SIZE, 0);
  FinishFile(Buffer, Name, Type, Total);
  *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(Buffer);
  return EFI_SUCCESS;
}

namespace {

// Packs Data through the platform protocol of CompressionType; the packed
// bytes are the protocol's pool buffer, held by *Packed.
EFI_STATUS PackData(const VOID *Data, UINT32 Length, UINT8 CompressionType, PoolPtr<UINT8> *Packed,
                    UINT32 *PackedLength) {
  const EFI_GUID *ProtocolGuid = CompressProtocolFor(CompressionType);
  if (ProtocolGuid == nullptr) return EFI_NOT_FOUND;
  PLATFORM_COMPRESS_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol));
  if (EFI_ERROR(Status)) return Status;
  VOID *PackedData = nullptr;
  *PackedLength = 0;
  Status = Protocol->Compress(Data, Length, &PackedData, PackedLength);
  if (EFI_ERROR(Status)) return Status;
  Packed->Reset(static_cast<UINT8 *>(PackedData));
  return EFI_SUCCESS;
}

// Writes the compression section header at Section and the packed bytes
// behind it.
VOID PutCompressionSection(UINT8 *Section, const UINT8 *Packed, UINT32 PackedLength, UINT8 CompressionType,
                           UINT32 Length) {
  BytesCopy(Section + COMPRESSION_SECTION_HEADER_SIZE, Packed, PackedLength);
  FfsSetSectionHeader(Section, PackedLength + COMPRESSION_SECTION_HEADER_SIZE, EFI_SECTION_COMPRESSION);
  Section[COMPRESSION_OFFSET_TYPE] = CompressionType;
  WriteLe32(Section + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH, Length);
}

}  // namespace

EFI_STATUS SectionCompress(const VOID *Data, UINT32 Length, UINT8 CompressionType,
                           EFI_COMPRESSION_SECTION **Section) {
  PoolPtr<UINT8> Packed;
  UINT32 PackedLength = 0;
  EFI_STATUS Status = PackData(Data, Length, CompressionType, &Packed, &PackedLength);
  if (EFI_ERROR(Status)) return Status;

  // The section must fit its 24-bit Size field.
  if (PackedLength > FFS_MAX_SIZE - COMPRESSION_SECTION_HEADER_SIZE) return FW_NO_ROOM;
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAlloc(PackedLength + COMPRESSION_SECTION_HEADER_SIZE));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  PutCompressionSection(Buffer, Packed.Get(), PackedLength, CompressionType, Length);
  *Section = reinterpret_cast<EFI_COMPRESSION_SECTION *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS FfsBuildPackedFile(const EFI_GUID *Name, UINT8 Type, const VOID *Data, UINT32 Length,
                              UINT8 CompressionType, EFI_FFS_FILE_HEADER **File) {
  PoolPtr<UINT8> Packed;
  UINT32 PackedLength = 0;
  EFI_STATUS Status = PackData(Data, Length, CompressionType, &Packed, &PackedLength);
  if (EFI_ERROR(Status)) return Status;

  // The section and the file must fit their 24-bit Size fields.
  constexpr UINT32 Overhead = FFS_HEADER_SIZE + FFS_TAIL_SIZE;
  if (PackedLength > FFS_MAX_SIZE - COMPRESSION_SECTION_HEADER_SIZE) return FW_NO_ROOM;
  const UINT32 SectionLength = PackedLength + COMPRESSION_SECTION_HEADER_SIZE;
  if (SectionLength > FFS_MAX_SIZE - Overhead) return FW_NO_ROOM;
  const UINT32 Total = SectionLength + Overhead;
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAlloc(Total));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  BytesFill(Buffer, FFS_HEADER_SIZE, 0);
  PutCompressionSection(Buffer + FFS_HEADER_SIZE, Packed.Get(), PackedLength, CompressionType, Length);
  FinishFile(Buffer, Name, Type, Total);
  *File = reinterpret_cast<EFI_FFS_FILE_HEADER *>(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS SectionDecompress(const EFI_COMPRESSION_SECTION *Section, VOID **Data) {
  PoolPtr<UINT8> Out;
  const UINT8 *Unpacked = nullptr;
  EFI_STATUS Status = Unpack(reinterpret_cast<const UINT8 *>(Section), &Out, nullptr, &Unpacked);
  if (EFI_ERROR(Status)) return Status;
  *Data = Out.Release();
  return EFI_SUCCESS;
}

EFI_STATUS LocateDecompressor(UINT8 CompressionType, EFI_DECOMPRESS_PROTOCOL **Protocol) {
  const EFI_GUID *ProtocolGuid = DecompressProtocolFor(CompressionType);
  if (ProtocolGuid == nullptr) return EFI_NOT_FOUND;
  return gBS->LocateProtocol(ProtocolGuid, nullptr, reinterpret_cast<VOID **>(Protocol));
}
