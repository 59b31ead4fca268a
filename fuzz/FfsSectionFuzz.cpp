// Sections of a fuzzed FFS file: the walk, lookup by type, raw data, and the
// unpacking of every compression section through the platform's codecs,
// with the walk and lookup repeated over each unpacked stream.
#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"
#include "fuzz/FuzzTarget.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "host/codecs/CompressionProtocols.h"

namespace {

void WalkStream(const UINT8 *Base, UINT32 Length, int Depth) {
  UINT32 Offset = 0;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  for (int Steps = 0; Steps < 4096 && FfsNextSection(Base, Length, &Offset, &Section) == EFI_SUCCESS; Steps++) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Section);
    if (Bytes[3] != EFI_SECTION_COMPRESSION || Depth > 2) continue;
    VOID *Unpacked = nullptr;
    if (SectionDecompress(reinterpret_cast<const EFI_COMPRESSION_SECTION *>(Section), &Unpacked) != EFI_SUCCESS)
      continue;
    PoolPtr<UINT8> Owned(Unpacked);
    WalkStream(Owned.Get(), ReadLe32(Bytes + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH), Depth + 1);
  }
}

}  // namespace

FUZZ_TARGET(ffs_sections) {
  if (Size < FFS_HEADER_SIZE) return 0;
  // A file lies inside the image that holds it: its Size never claims more
  // than the buffer.
  const UINT32 FileSize = ReadLe24(Data + FFS_OFFSET_SIZE);
  if (FileSize > Size) return 0;
  fwfuzz::Firmware Fw;
  host::codecs::InstallCompressionProtocols(Fw.Fw());
  PoolPtr<EFI_FFS_FILE_HEADER> File(PoolDuplicate(Size, Data));
  if (!File) return 0;

  UINT32 Count = 0;
  FfsSectionCount(File.Get(), &Count);
  static const UINT8 kTypes[] = {EFI_SECTION_COMPRESSION, 0x02, 0x10, 0x15, EFI_SECTION_RAW, 0x00};
  for (UINT8 Type : kTypes) FfsFindSection(File.Get(), Type, nullptr);
  VOID *Raw = nullptr;
  UINT32 RawSize = 0;
  if (FfsRawData(File.Get(), &Raw, &RawSize) == EFI_SUCCESS && RawSize > 0) {
    volatile UINT8 Last = static_cast<UINT8 *>(Raw)[RawSize - 1];
    (void)Last;
  }
  if (FileSize >= FFS_HEADER_SIZE)
    WalkStream(reinterpret_cast<const UINT8 *>(File.Get()) + FFS_HEADER_SIZE, FileSize - FFS_HEADER_SIZE, 0);
  return 0;
}
