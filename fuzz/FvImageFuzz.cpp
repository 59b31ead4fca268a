// Firmware volume images: length, walk, lookup, and every editing operation
// on a fuzzed image (insert, insert growing, grow, top file, delete,
// duplicate, erase, set block size, trim), each on its own copy, with the
// walk repeated over every result.
#include "Guids.h"
#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"
#include "fuzz/FuzzTarget.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"

namespace {

constexpr EFI_GUID kInserted = {0x5EED0001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Walks every file and its sections; gives the name of the first file.
bool Walk(const UINT8 *Image, EFI_GUID *First) {
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  bool Any = false;
  for (int Steps = 0; Steps < 4096 && FvNextFile(Image, &Key, &File) == EFI_SUCCESS; Steps++) {
    if (!Any && First != nullptr) ReadGuid(File, First);
    Any = true;
    UINT32 Count = 0;
    FfsSectionCount(File, &Count);
    VOID *Data = nullptr;
    UINT32 Size = 0;
    if (FfsRawData(File, &Data, &Size) == EFI_SUCCESS && Size > 0) {
      volatile UINT8 Last = static_cast<UINT8 *>(Data)[Size - 1];
      (void)Last;
    }
  }
  return Any;
}

PoolPtr<UINT8> Copy(const std::vector<uint8_t> &Image) {
  return PoolPtr<UINT8>(PoolDuplicate(Image.size(), Image.data()));
}

}  // namespace

FUZZ_TARGET(fv_image) {
  if (Size < FV_OFFSET_BLOCK_MAP + FV_BLOCK_MAP_ENTRY_SIZE) return 0;
  // The library works on buffers that hold the complete volume they
  // describe: inputs whose header or block map claim more are not images.
  const UINT32 HeaderLength = ReadLe16(Data + FV_OFFSET_HEADER_LENGTH);
  if (HeaderLength > Size) return 0;
  UINT32 Length = 0;
  const bool Measured = FvImageLength(Data, &Length) == EFI_SUCCESS;
  if (Measured && Length > Size) return 0;
  const std::vector<uint8_t> Image(Data, Data + (Measured ? Length : Size));
  const UINT8 Choice = Size > 0 ? Data[Size - 1] : 0;

  fwfuzz::Firmware Fw;
  EFI_GUID First = kInserted;
  {
    PoolPtr<UINT8> I = Copy(Image);
    Walk(I.Get(), &First);
    FvFindFile(I.Get(), &First, nullptr);
    FvFindFile(I.Get(), &kInserted, nullptr);
    UINT8 *Dup = nullptr;
    if (FvDuplicate(I.Get(), &Dup) == EFI_SUCCESS) {
      FvEraseFiles(Dup);
      Walk(Dup, nullptr);
      PoolFree(Dup);
    }
  }
  {
    static const UINT32 kBlockSizes[] = {1, 8, 128, 0x1000, 0x10000, 3};
    PoolPtr<UINT8> I = Copy(Image);
    FvSetBlockSize(I.Get(), kBlockSizes[Choice % 6]);
    Walk(I.Get(), nullptr);
    PoolPtr<UINT8> T = Copy(Image);
    FvTrim(T.Get());
    Walk(T.Get(), nullptr);
  }
  // A file to insert: a small raw file, and a copy of the image's first file.
  PoolPtr<EFI_FFS_FILE_HEADER> Raw;
  const UINT8 Payload[] = {0xA5, 0x5A, Choice, 0, 1, 2, 3};
  if (FfsBuildRawFile(&kInserted, Payload, (UINT32)(Choice % sizeof Payload), Raw.Out()) != EFI_SUCCESS) return 0;
  {
    PoolPtr<UINT8> I = Copy(Image);
    FvInsertFile(I.Get(), Raw.Get());
    Walk(I.Get(), nullptr);
    FvDeleteFile(I.Get(), &kInserted);
    FvDeleteFile(I.Get(), &First);
    Walk(I.Get(), nullptr);
  }
  {
    UINT8 *I = static_cast<UINT8 *>(PoolDuplicate(Image.size(), Image.data()));
    if (I != nullptr) {
      FvInsertFileGrowing(&I, Raw.Get());
      Walk(I, nullptr);
      FvGrow(&I, (UINT32)(Choice & 3) * 0x800 + 8);
      Walk(I, nullptr);
      // The grown image's first file inserted again, from a copy of it.
      EFI_FFS_FILE_HEADER *Found = nullptr;
      if (FvFindFile(I, &First, &Found) == EFI_SUCCESS) {
        PoolPtr<EFI_FFS_FILE_HEADER> Again(PoolDuplicate(ReadLe24(Found->Size), Found));
        if (Again) FvInsertFileGrowing(&I, Again.Get());
      }
      Walk(I, nullptr);
      PoolFree(I);
    }
  }
  {
    PoolPtr<UINT8> I = Copy(Image);
    FvInsertTopFile(I.Get(), Raw.Get());
    Walk(I.Get(), nullptr);
    FvHeaderChecksum(I.Get());
  }
  return 0;
}
