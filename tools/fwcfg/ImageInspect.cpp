#include "tools/fwcfg/ImageInspect.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/codecs/CompressionProtocols.h"
#include "host/codecs/LzmaCodec.h"
#include "tools/fwcfg/CodecCache.h"

namespace fwcfg {

namespace {

constexpr uint32_t kFvHeaderMin = 56;  // up to the first block map entry
constexpr uint32_t kSignatureOffset = 40;
// InspectImage starts at depth 0, and each nested volume and each unpacking adds one. Files met at
// depth 12 or deeper are still listed, but without their sections.
constexpr int kMaxDepth = 12;
// 256 MiB, the largest output size that an LZMA header may announce. Lzma tests it before it
// allocates the buffer.
constexpr uint64_t kMaxUnpacked = 256ull << 20;

const EFI_GUID kFfs1 = {0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF}};
const EFI_GUID kFfs2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
const EFI_GUID kFfs3 = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
const EFI_GUID kVolumeTopFile = {0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};
const EFI_GUID kNvram = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
const EFI_GUID kLzmaSection = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
const EFI_GUID kCrc32Section = {0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};

struct Reader {
  std::vector<std::string> &Faults;
  // Files only: no section of a file is read (nor anything unpacked).
  bool FilesOnly = false;
  // Whether file and section bytes are kept in the result (tree, extract and
  // diff show them); a check that only wants the faults walks the bytes
  // where they lie.
  bool KeepBytes = true;

  void Fault(const std::string &Where, const std::string &What) { Faults.push_back(Where + ": " + What); }

  // A structure whose stored checksum is right sums to 0, modulo 0x10000. An odd last byte would
  // be ignored, which is why Volume refuses an odd header length.
  static uint16_t Checksum16(const uint8_t *P, size_t Size) {
    uint16_t Sum = 0;
    for (size_t I = 0; I + 1 < Size; I += 2) Sum = (uint16_t)(Sum + Le16(P + I));
    return Sum;
  }
  static uint8_t Checksum8(const uint8_t *P, size_t Size) {
    uint8_t Sum = 0;
    for (size_t I = 0; I < Size; I++) Sum = (uint8_t)(Sum + P[I]);
    return Sum;
  }

  // Reads the volume at Data[Offset..], at most Limit bytes long. False when
  // its header is unusable (then nothing was added).
  bool Volume(const uint8_t *Data, uint64_t Offset, uint64_t Limit, bool Packed, int Depth, VolumeInfo *Out,
              const std::string &Place) {
    const uint8_t *V = Data + Offset;
    const std::string Where = Place + "volume at " + Hex(Offset);
    // 64 bytes cover the fixed fields and one block map entry, so the reads at fixed offsets below
    // stay inside the data.
    if (Limit < kFvHeaderMin + 8) {
      Fault(Where, "truncated volume header (" + std::to_string(Limit) + " bytes)");
      return false;
    }
    if (std::memcmp(V + kSignatureOffset, "_FVH", 4) != 0) {
      Fault(Where, "invalid volume signature (expected \"_FVH\")");
      return false;
    }
    VolumeInfo Info;
    Info.Offset = Offset;
    Info.Packed = Packed;
    std::memcpy(&Info.FileSystem, V + 16, sizeof(EFI_GUID));
    Info.Attributes = Le32(V + 44);
    Info.HeaderLength = Le16(V + 48);
    Info.Revision = V[55];
    Info.Polarity = (Info.Attributes & 0x800) ? 1 : 0;
    const uint64_t FvLength = Le64(V + 32);
    // Block map, up to its terminator and inside both header and data.
    uint64_t MapLength = 0;
    bool Terminated = false;
    for (uint64_t At = 56; At + 8 <= Limit && At + 8 <= (uint64_t)Info.HeaderLength + 8; At += 8) {
      const uint32_t Blocks = Le32(V + At), Length = Le32(V + At + 4);
      if (Blocks == 0 && Length == 0) {
        Terminated = true;
        break;
      }
      // The map is a run of (count, length) pairs ended by a pair of zeros. The product is taken
      // in 64 bits because 0x10000 blocks of 0x10000 bytes would come out as 0 in 32.
      Info.BlockMap.push_back({Blocks, Length});
      MapLength += (uint64_t)Blocks * Length;
    }
    // The smallest header is 56 + 16 = 72 bytes: the fixed part, one map entry and the terminator.
    // The upper limit must hold before the checksum below reads HeaderLength bytes.
    if (Info.HeaderLength < kFvHeaderMin + 16 || Info.HeaderLength > Limit || (Info.HeaderLength & 1)) {
      Fault(Where, "invalid header length " + Hex(Info.HeaderLength));
      return false;
    }
    if (!Terminated) {
      Fault(Where, "block map has no terminating entry inside the header");
      return false;
    }
    // The stored checksum is part of the sum, so subtracting the excess gives the right value:
    // with 0x1234 stored and a sum of 0x0010, it should be 0x1224. A mismatch is reported, but
    // reading goes on.
    const uint16_t Sum = Checksum16(V, Info.HeaderLength);
    if (Sum != 0) {
      const uint16_t Stored = Le16(V + 50);
      Fault(Where, "invalid volume header checksum " + Hex(Stored, 4) + ", should be " +
                       Hex((uint16_t)(Stored - Sum), 4));
    }
    // The length from the block map is the one used from here on; a differing header field is only
    // a fault.
    if (MapLength != FvLength)
      Fault(Where, "block map gives length " + Hex(MapLength) + " but the header records " + Hex(FvLength));
    // A volume of length 0 must not be accepted, since InspectImage advances by the length and
    // would stay at the same offset for ever.
    if (MapLength == 0) {
      Fault(Where, "block map gives length 0");
      return false;
    }
    // Files trusts Info.Length as its bound, so the length has to fit the data before it is
    // called.
    if (MapLength > Limit) {
      Fault(Where, "volume length " + Hex(MapLength) + " from the block map runs past the end of the data (" +
                       Hex(Limit) + " bytes left): truncated volume");
      return false;
    }
    Info.Length = MapLength;
    Info.Ffs = SameGuid(Info.FileSystem, kFfs1) || SameGuid(Info.FileSystem, kFfs2) || SameGuid(Info.FileSystem, kFfs3);
    // Other file systems, such as NVRAM, keep their header facts and get no file list. Faults
    // inside the files do not make the volume unusable, so the result is still true.
    if (Info.Ffs) Files(V, Info, Depth, Where);
    *Out = std::move(Info);
    return true;
  }

  // Tells whether Size bytes all have the erased value, 0xFF for polarity 1 and 0x00 for polarity
  // 0.
  bool Erased(const uint8_t *P, size_t Size, int Polarity) {
    const uint8_t E = Polarity ? 0xFF : 0x00;
    for (size_t I = 0; I < Size; I++)
      if (P[I] != E) return false;
    return true;
  }

  // A header at At that the walk would take as a valid file: header valid,
  // data valid, size inside the volume, header checksum right.
  bool LooksLikeFile(const uint8_t *V, const VolumeInfo &Info, uint64_t At) {
    const uint8_t *F = V + At;
    if (Erased(F, 24, Info.Polarity)) return false;
    const uint8_t State = Info.Polarity ? (uint8_t)~F[23] : F[23];
    if (!(State & 0x02) || (State & 0x20) || (State & 0x18) || !(State & 0x04)) return false;
    const uint64_t Size = Le24(F + 20);
    if (Size < 24 || At + Size > Info.Length) return false;
    Bytes Header(F, F + 24);
    Header[17] = 0;
    Header[23] = 0;
    return Checksum8(Header.data(), Header.size()) == 0;
  }

  // The files of a volume, in the walk the driver makes: from the header
  // length on, each header at a multiple of 8 and only while one byte of the
  // volume follows its 24 bytes; a place whose state has no valid header,
  // or a header whose data is not yet valid, is passed in steps of 8;
  // deleted and marked-for-update files are passed whole; a file smaller
  // than its header, or a valid one that runs past the end, ends the walk as
  // corrupt. The
  // extended header of a revision-2 volume plays no part in it (the driver
  // does not read it): it normally lies in a pad file at the start, which
  // is a file like any other.
  void Files(const uint8_t *V, VolumeInfo &Info, int Depth, const std::string &Where) {
    const bool Large = SameGuid(Info.FileSystem, kFfs3);
    uint64_t ExtFrom = 0, ExtTo = 0;
    const uint16_t ExtOffset = Info.Revision >= 2 ? Le16(V + 52) : 0;
    if (ExtOffset != 0) {
      if (ExtOffset + 20u > Info.Length) {
        Fault(Where, "extended header offset " + Hex(ExtOffset) + " lies outside the volume");
      } else {
        const uint32_t ExtSize = Le32(V + ExtOffset + 16);
        if (ExtSize < 20 || ExtOffset + (uint64_t)ExtSize > Info.Length)
          Fault(Where, "invalid extended header size " + Hex(ExtSize));
        ExtFrom = ExtOffset;
        ExtTo = ExtOffset + 20u;
      }
    }
    uint64_t At = ((uint64_t)Info.HeaderLength + 7) & ~7ull;
    const uint8_t Erase = Info.Polarity ? 0xFF : 0x00;
    bool TopFile = false;  // the free space lies before the volume top file
    while (At + 24 < Info.Length) {
      const uint8_t *F = V + At;
      if (Erased(F, 24, Info.Polarity)) {
        // Free space: erase bytes up to the end of the volume, or up to the
        // volume top file, which ends exactly at the end of the volume.
        Info.FreeOffset = At;
        Info.FreeSize = Info.Length - At;
        uint64_t I = At;
        while (I < Info.Length && V[I] == Erase) I++;
        if (I == Info.Length) return;
        const uint64_t Top = I & ~7ull;
        if (Top + 24 <= Info.Length && std::memcmp(V + Top, &kVolumeTopFile, sizeof(EFI_GUID)) == 0 &&
            Top + Le24(V + Top + 20) == Info.Length) {
          Info.FreeSize = Top - At;
          At = Top;
          TopFile = true;
          continue;
        }
        Fault(Where, "non-erase byte in the free space at volume offset " + Hex(I));
        return;
      }
      const uint8_t State = Info.Polarity ? (uint8_t)~F[23] : F[23];
      const bool HeaderValid = (State & 0x02) && !(State & 0x20);
      const bool Passed = State & 0x18;  // marked for update or deleted
      if (!HeaderValid || (!Passed && !(State & 0x04))) {
        // No file header here, or one whose data was never completed: the
        // walk steps on to the next multiple of 8.
        At += 8;
        continue;
      }
      FileInfo File;
      std::memcpy(&File.Name, F, sizeof(EFI_GUID));
      File.Type = F[18];
      File.Attributes = F[19];
      File.Offset = At;
      File.State = State;
      uint64_t Size = Le24(F + 20);
      if (Large && (File.Attributes & 0x01)) {
        File.HeaderSize = 32;
        if (At + 32 > Info.Length) {
          Fault(Where, "file header at " + Hex(At) + " runs past the end of the volume");
          return;
        }
        Size = Le32(F + 24);
      }
      const std::string FileWhere = Where + ", file " + GuidText(File.Name) + " at " + Hex(At);
      if (Size == 0 || (!Passed && At + Size > Info.Length)) {
        Fault(FileWhere, (Size == 0 ? std::string("file size 0") : "file size " + Hex(Size) + " runs past the end of the volume") +
                             ": the driver's walk rejects the volume as corrupt here" + Unreached(V, Info, At));
        return;
      }
      if (Size < File.HeaderSize) {
        Fault(FileWhere, "file size " + Hex(Size) + " is smaller than its header: the driver's walk rejects the volume as corrupt here" +
                             Unreached(V, Info, At));
        return;
      }
      if (Passed) {
        // Passed whole by its size; a size past the end ends the walk.
        File.Valid = false;
        File.Size = (uint32_t)std::min<uint64_t>(Size, Info.Length - At);
        if (KeepBytes) File.Data.assign(F, F + File.Size);
        Info.Files.push_back(std::move(File));
        At = (At + Size + 7) & ~7ull;
        continue;
      }
      File.Size = (uint32_t)Size;
      File.Valid = true;
      File.ExtendedHeader = ExtTo != 0 && At + File.HeaderSize <= ExtFrom && ExtTo <= At + Size;
      // Header checksum: over the header with the file checksum and state taken as 0.
      Bytes Header(F, F + File.HeaderSize);
      Header[17] = 0;
      Header[23] = 0;
      const uint8_t HeaderSum = Checksum8(Header.data(), Header.size());
      if (HeaderSum != 0)
        Fault(FileWhere, "invalid header checksum " + Hex(F[16], 2) + ", should be " + Hex((uint8_t)(F[16] - HeaderSum), 2));
      const bool Tail = Info.Revision == 1 && !Large && (File.Attributes & 0x01);
      const uint32_t TailSize = Tail ? 2 : 0;
      if (File.Size < File.HeaderSize + TailSize) {
        Fault(FileWhere, "file too small for its header and tail");
        return;
      }
      const uint32_t BodySize = File.Size - File.HeaderSize - TailSize;
      const uint8_t *Body = F + File.HeaderSize;
      if (File.Attributes & 0x40) {
        const uint8_t Sum = (uint8_t)(Checksum8(Body, BodySize) + F[17]);
        if (Sum != 0)
          Fault(FileWhere, "invalid data checksum " + Hex(F[17], 2) + ", should be " + Hex((uint8_t)(F[17] - Sum), 2));
      } else {
        const uint8_t Fixed = Info.Revision == 1 ? 0x5A : 0xAA;
        if (F[17] != Fixed && !(Info.Revision == 1 && F[17] == 0xAA))
          Fault(FileWhere, "invalid data checksum " + Hex(F[17], 2) + ", should be " + Hex(Fixed, 2));
      }
      if (Tail) {
        const uint16_t Expected = (uint16_t)~Le16(F + 16);
        const uint16_t Stored = Le16(F + File.Size - 2);
        if (Stored != Expected) Fault(FileWhere, "invalid tail value " + Hex(Stored, 4) + ", should be " + Hex(Expected, 4));
      }
      if (KeepBytes) File.Data.assign(F, F + File.Size);
      if (!FilesOnly && File.Type != 0x01 && File.Type != 0xF0 && Depth < kMaxDepth) {
        Sections(Body, BodySize, Depth, FileWhere, File.Sections);
        for (const SectionInfo &S : File.Sections)
          if (S.Type == 0x15) File.UiName = S.Detail;
      }
      Info.Files.push_back(std::move(File));
      At = (At + Size + 7) & ~7ull;
    }
    if (At < Info.Length && !TopFile) {
      Info.FreeOffset = At;
      Info.FreeSize = Info.Length - At;
    }
  }

  // The part of a fault that names what the walk, ended at At, cannot
  // reach: the file headers behind it.
  std::string Unreached(const uint8_t *V, const VolumeInfo &Info, uint64_t At) {
    size_t Count = 0;
    for (uint64_t P = At + 8; P + 24 < Info.Length; P += 8)
      if (LooksLikeFile(V, Info, P)) Count++;
    if (Count == 0) return "";
    return "; " + std::to_string(Count) + " file header" + (Count == 1 ? "" : "s") + " behind it cannot be reached";
  }

  void Sections(const uint8_t *Data, uint64_t Size, int Depth, const std::string &Where, std::vector<SectionInfo> &Out) {
    uint64_t At = 0;
    while (At + 4 <= Size) {
      const uint8_t *S = Data + At;
      SectionInfo Info;
      Info.Offset = At;
      Info.Type = S[3];
      uint64_t Length = Le24(S);
      uint32_t HeaderSize = 4;
      if (Length == 0xFFFFFF) {
        if (At + 8 > Size) {
          Fault(Where, "section header at " + Hex(At) + " runs past the end of the file");
          return;
        }
        Length = Le32(S + 4);
        HeaderSize = 8;
      }
      const std::string SectionWhere = Where + ", section " + SectionTypeName(Info.Type) + " at " + Hex(At);
      if (Length < HeaderSize || At + Length > Size) {
        Fault(SectionWhere, "section size " + Hex(Length) + " runs past the end of its data");
        return;
      }
      Info.Size = (uint32_t)Length;
      const uint8_t *Body = S + HeaderSize;
      const uint64_t BodySize = Length - HeaderSize;
      if (KeepBytes) Info.Body.assign(Body, Body + BodySize);
      switch (Info.Type) {
        case 0x01:  // compression
          Compressed(Body, BodySize, Depth, SectionWhere, Info);
          break;
        case 0x02:  // GUID-defined
          Guided(S, HeaderSize, Length, Depth, SectionWhere, Info);
          break;
        case 0x15: {
          std::u16string Name;
          for (uint64_t I = 0; I + 1 < BodySize; I += 2) {
            const char16_t C = (char16_t)Le16(Body + I);
            if (C == 0) break;
            Name.push_back(C);
          }
          Info.Detail = Narrow(Name);
          break;
        }
        case 0x17: {
          VolumeInfo Inner;
          if (Volume(Body, 0, BodySize, false, Depth + 1, &Inner, SectionWhere + ": "))
            Info.Volumes.push_back(std::move(Inner));
          break;
        }
        default:
          break;
      }
      Out.push_back(std::move(Info));
      At = (At + Length + 3) & ~3ull;
    }
  }

  void Unpacked(Bytes Data, int Depth, const std::string &Where, SectionInfo &Info) {
    if (!KeepBytes) return UnpackedAt(Data.data(), Data.size(), Depth, Where, Info);
    Info.Body = std::move(Data);
    UnpackedAt(Info.Body.data(), Info.Body.size(), Depth, Where, Info);
  }

  // The sections of unpacked data that stays where it lies while they are
  // read (in Info.Body, a kept result of this run or a caller's buffer).
  void UnpackedAt(const uint8_t *Data, uint64_t Size, int Depth, const std::string &Where, SectionInfo &Info) {
    Sections(Data, Size, Depth + 1, Where, Info.Children);
    for (SectionInfo &Child : Info.Children)
      for (VolumeInfo &V : Child.Volumes) V.Packed = true;
  }

  // Unpacked data at U: Own itself (moved into the result when bytes are
  // kept), or a kept result of this run (copied into the result only when
  // bytes are kept, else read where it is kept).
  void UnpackedFrom(const Bytes *U, Bytes &Own, int Depth, const std::string &Where, SectionInfo &Info) {
    if (U == &Own) return Unpacked(std::move(Own), Depth, Where, Info);
    if (KeepBytes) return Unpacked(*U, Depth, Where, Info);
    UnpackedAt(U->data(), U->size(), Depth, Where, Info);
  }

  // A fresh unpacking in Out, kept for the run by moving it into the kept
  // results (no copy); where it lies now.
  static const Bytes *Keep(const CodecInput &Key, Bytes *Out) {
    const Bytes *Kept = KeepResult(Key, std::move(*Out));
    return Kept != nullptr ? Kept : Out;
  }

  // The LZMA data unpacked: a kept result, or in Out; NULL when it does not
  // unpack.
  const Bytes *Lzma(const uint8_t *Data, uint64_t Size, Bytes *Out, const std::string &Where) {
    uint32_t Length = 0;
    if (Size > UINT32_MAX || EFI_ERROR(host::codecs::LzmaGetInfo(Data, (uint32_t)Size, &Length)) || Length > kMaxUnpacked) {
      Fault(Where, "LZMA data has an invalid header");
      return nullptr;
    }
    // A section unpacked before in this run is not unpacked again.
    const CodecInput Key = CodecKey(CodecStep::LzmaUnpack, Data, Size);
    if (const Bytes *Kept = FindKept(Key)) return Kept;
    Out->assign(Length, 0);
    if (EFI_ERROR(host::codecs::LzmaDecompress(Data, (uint32_t)Size, Out->data(), Length))) {
      Fault(Where, "LZMA data does not decompress");
      return nullptr;
    }
    return Keep(Key, Out);
  }

  // The same for EFI-compressed data.
  const Bytes *Efi(const uint8_t *Packed, uint64_t Size, Bytes *Out, const std::string &Where) {
    const CodecInput Key = CodecKey(CodecStep::EfiUnpack, Packed, Size);
    if (const Bytes *Kept = FindKept(Key)) return Kept;
    if (Size > UINT32_MAX || EFI_ERROR(host::codecs::EfiDecompressBytes(Packed, (uint32_t)Size, Out))) {
      Fault(Where, "EFI-compressed data does not decompress");
      return nullptr;
    }
    return Keep(Key, Out);
  }

  void Compressed(const uint8_t *Body, uint64_t Size, int Depth, const std::string &Where, SectionInfo &Info) {
    if (Size < 5) {
      Fault(Where, "compression section header truncated");
      return;
    }
    const uint32_t Uncompressed = Le32(Body);
    const uint8_t Type = Body[4];
    Info.Detail = Type == 0 ? "not compressed" : Type == 1 ? "EFI compression" : Type == 2 ? "LZMA" : "compression type " + std::to_string(Type);
    const uint8_t *Packed = Body + 5;
    const uint64_t PackedSize = Size - 5;
    Bytes Out;
    const Bytes *U = &Out;
    if (Type == 0) {
      Out.assign(Packed, Packed + PackedSize);
    } else if (Type == 1) {
      U = Efi(Packed, PackedSize, &Out, Where);
    } else if (Type == 2) {
      U = Lzma(Packed, PackedSize, &Out, Where);
    } else {
      Fault(Where, "unknown compression type " + std::to_string(Type));
      return;
    }
    if (U == nullptr) return;
    if (U->size() != Uncompressed)
      Fault(Where, "decompressed size " + Hex(U->size()) + " differs from the recorded " + Hex(Uncompressed));
    UnpackedFrom(U, Out, Depth, Where, Info);
  }

  void Guided(const uint8_t *S, uint32_t HeaderSize, uint64_t Length, int Depth, const std::string &Where, SectionInfo &Info) {
    if (Length < HeaderSize + 20u) {
      Fault(Where, "GUID-defined section header truncated");
      return;
    }
    EFI_GUID Guid;
    std::memcpy(&Guid, S + HeaderSize, sizeof Guid);
    const uint16_t DataOffset = Le16(S + HeaderSize + 16);
    Info.Detail = GuidText(Guid);
    if (DataOffset < HeaderSize + 20u || DataOffset > Length) {
      Fault(Where, "GUID-defined section data offset " + Hex(DataOffset) + " lies outside the section");
      return;
    }
    const uint8_t *Data = S + DataOffset;
    const uint64_t Size = Length - DataOffset;
    if (SameGuid(Guid, kLzmaSection)) {
      Info.Detail += " (LZMA)";
      Bytes Out;
      if (const Bytes *U = Lzma(Data, Size, &Out, Where)) UnpackedFrom(U, Out, Depth, Where, Info);
    } else if (SameGuid(Guid, kCrc32Section)) {
      Info.Detail += " (CRC32)";
      Unpacked(Bytes(Data, Data + Size), Depth, Where, Info);
    }
  }
};

ImageInfo ReadImage(const Bytes &Image, bool KeepBytes) {
  ImageInfo Info;
  Info.Size = Image.size();
  Reader R{Info.Faults, false, KeepBytes};
  uint64_t At = 0;
  while (At + kFvHeaderMin + 8 <= Image.size()) {
    if (std::memcmp(Image.data() + At + kSignatureOffset, "_FVH", 4) == 0) {
      VolumeInfo V;
      if (R.Volume(Image.data(), At, Image.size() - At, false, 0, &V, "")) {
        At += V.Length;
        Info.Volumes.push_back(std::move(V));
        continue;
      }
    }
    At += 8;
  }
  if (Info.Volumes.empty() && Info.Faults.empty()) Info.Faults.push_back("image: no firmware volume found");
  return Info;
}

ImageInfo ReadSingleVolume(const Bytes &Image, bool FilesOnly, bool KeepBytes) {
  ImageInfo Info;
  Info.Size = Image.size();
  Reader R{Info.Faults, FilesOnly, KeepBytes};
  if (Image.empty()) {
    Info.Faults.push_back("volume: the file is empty");
    return Info;
  }
  VolumeInfo V;
  if (!R.Volume(Image.data(), 0, Image.size(), false, 0, &V, "")) return Info;
  if (V.Length < Image.size())
    Info.Faults.push_back("volume at 0x0: " + std::to_string(Image.size() - V.Length) +
                          " trailing bytes behind the volume's end at " + Hex(V.Length));
  Info.Volumes.push_back(std::move(V));
  return Info;
}

}  // namespace

ImageInfo InspectImage(const Bytes &Image) { return ReadImage(Image, true); }

ImageInfo InspectImageLayout(const Bytes &Image) { return ReadImage(Image, false); }

ImageInfo InspectVolumeFiles(const Bytes &Image) { return ReadSingleVolume(Image, true, true); }

ImageInfo InspectSingleVolumeLayout(const Bytes &Image) { return ReadSingleVolume(Image, false, false); }

std::string FileTypeName(uint8_t Type) {
  static const char *const kNames[] = {"ALL", "RAW", "FREEFORM", "SECURITY_CORE", "PEI_CORE", "DXE_CORE", "PEIM",
                                       "DRIVER", "COMBINED_PEIM_DRIVER", "APPLICATION", "SMM", "FIRMWARE_VOLUME_IMAGE",
                                       "COMBINED_SMM_DXE", "SMM_CORE", "MM_STANDALONE", "MM_CORE_STANDALONE"};
  // The table is indexed by the type itself, so its order and the limit of 16 must change
  // together.
  if (Type < 16) return kNames[Type];
  if (Type == 0xF0) return "PAD";
  return "type " + Hex(Type, 2);
}

std::string SectionTypeName(uint8_t Type) {
  switch (Type) {
    case 0x01: return "COMPRESSION";
    case 0x02: return "GUID_DEFINED";
    case 0x03: return "DISPOSABLE";
    case 0x10: return "PE32";
    case 0x11: return "PIC";
    case 0x12: return "TE";
    case 0x13: return "DXE_DEPEX";
    case 0x14: return "VERSION";
    case 0x15: return "USER_INTERFACE";
    case 0x16: return "COMPATIBILITY16";
    case 0x17: return "FIRMWARE_VOLUME_IMAGE";
    case 0x18: return "FREEFORM_SUBTYPE_GUID";
    case 0x19: return "RAW";
    case 0x1B: return "PEI_DEPEX";
    case 0x1C: return "MM_DEPEX";
    default: return "type " + Hex(Type, 2);
  }
}

std::string FileSystemName(const EFI_GUID &Guid) {
  if (SameGuid(Guid, kFfs1)) return "Framework FFS";
  if (SameGuid(Guid, kFfs2)) return "FFS2";
  if (SameGuid(Guid, kFfs3)) return "FFS3";
  if (SameGuid(Guid, kNvram)) return "NVRAM";
  return GuidText(Guid);
}

}  // namespace fwcfg
