// Gathering the files of a volume, nested volumes flattened, into a target
// volume.
//
// The top-level source has been measured by the caller (a template inside its
// section, a region content inside the region size). Every nested volume is
// measured against the section that holds it before it is walked; one whose
// block map claims more than its section holds is not opened (its file is
// copied like any other), so no walk reads past the buffer it lies in.
#include "regions/VolumeMerge.h"

#include "base/PoolBuffer.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "regions/RegionTable.h"

namespace {

// A file that does not fit makes the target grow by twice its size, and by
// no less than this.
constexpr UINT32 kMinGrowth = 0x100000;

EFI_STATUS MergeLevel(const UINT8 *Source, UINT8 **Target, UINT32 Depth);

const UINT8 *SectionBody(const EFI_COMMON_SECTION_HEADER *Section) {
  return reinterpret_cast<const UINT8 *>(Section) + SECTION_HEADER_SIZE;
}

UINT32 SectionBodyLength(const EFI_COMMON_SECTION_HEADER *Section) {
  // Sections handed out by the walk are at least their header long.
  return FfsFileSize(reinterpret_cast<const UINT8 *>(Section)) - SECTION_HEADER_SIZE;
}

// Merges the volume held in a firmware volume image section one level deeper.
// A volume that does not fit its section has no files to walk, like any
// other volume the walk cannot measure.
EFI_STATUS MergeNestedSection(const EFI_COMMON_SECTION_HEADER *Section, UINT8 **Target, UINT32 Depth) {
  UINT32 Length = 0;
  if (EFI_ERROR(FvImageLengthWithin(SectionBody(Section), SectionBodyLength(Section), &Length))) return EFI_SUCCESS;
  return MergeLevel(SectionBody(Section), Target, Depth);
}

// The volume inside a compression section: its unpacked data must begin with
// a firmware volume image section. A section that cannot be unpacked is
// passed over, except when the pool runs out: that is reported rather than
// answered with a target that silently lacks files.
EFI_STATUS MergeCompressedVolume(const EFI_COMMON_SECTION_HEADER *Compressed, UINT8 **Target, UINT32 Depth) {
  const UINT8 *Header = reinterpret_cast<const UINT8 *>(Compressed);
  if (FfsFileSize(Header) < COMPRESSION_SECTION_HEADER_SIZE) return EFI_SUCCESS;
  PoolPtr<UINT8> Unpacked;
  EFI_STATUS Status = SectionDecompress(reinterpret_cast<const EFI_COMPRESSION_SECTION *>(Compressed),
                                        reinterpret_cast<VOID **>(Unpacked.Out()));
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  const UINT32 Length = ReadLe32(Header + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
  UINT32 Offset = 0;
  EFI_COMMON_SECTION_HEADER *First = nullptr;
  if (EFI_ERROR(FfsNextSection(Unpacked.Get(), Length, &Offset, &First))) return EFI_NOT_FOUND;
  if (reinterpret_cast<const UINT8 *>(First)[3] != EFI_SECTION_FIRMWARE_VOLUME_IMAGE) return EFI_NOT_FOUND;
  return MergeNestedSection(First, Target, Depth);
}

// Inserts one file, growing the target when it does not fit. Only a failed
// growth is reported.
EFI_STATUS InsertFile(UINT8 **Target, const EFI_FFS_FILE_HEADER *File) {
  if (FvInsertFile(*Target, File) != EFI_OUT_OF_RESOURCES) return EFI_SUCCESS;
  const UINT32 Twice = 2 * FfsFileSize(reinterpret_cast<const UINT8 *>(File) + FFS_OFFSET_SIZE);  // 24-bit size: no wrap
  EFI_STATUS Status = FvGrow(Target, Twice < kMinGrowth ? kMinGrowth : Twice);
  if (EFI_ERROR(Status)) return Status;
  (VOID) FvInsertFile(*Target, File);
  return EFI_SUCCESS;
}

// Opens the volumes nested in one firmware volume image file, the compressed
// one first. A failure releases the target, once, here.
EFI_STATUS MergeNestedVolumes(const EFI_FFS_FILE_HEADER *File, UINT8 **Target, UINT32 Depth) {
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!EFI_ERROR(FfsFindSection(File, EFI_SECTION_COMPRESSION, &Section)))
    Status = MergeCompressedVolume(Section, Target, Depth);
  if (!EFI_ERROR(Status) && !EFI_ERROR(FfsFindSection(File, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, &Section)))
    Status = MergeNestedSection(Section, Target, Depth);
  if (EFI_ERROR(Status) && *Target != nullptr) {
    // A deeper level that failed has released it already.
    PoolFree(*Target);
    *Target = nullptr;
  }
  return Status;
}

// Depth counts the volumes enclosing Source (0 for the volume handed in).
EFI_STATUS MergeLevel(const UINT8 *Source, UINT8 **Target, UINT32 Depth) {
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  while (!EFI_ERROR(FvNextFile(Source, &Key, &File))) {
    EFI_STATUS Status = InsertFile(Target, File);
    if (EFI_ERROR(Status)) return Status;
    EFI_GUID Name;
    ReadGuid(reinterpret_cast<const UINT8 *>(File) + FFS_OFFSET_NAME, &Name);
    if (FileSkipListContains(&Name)) continue;
    if (reinterpret_cast<const UINT8 *>(File)[FFS_OFFSET_TYPE] != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) continue;
    // Deeper volumes stay closed: their file is copied, nothing in it is.
    if (Depth >= MAX_VOLUME_NESTING) continue;
    Status = MergeNestedVolumes(File, Target, Depth + 1);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MergeVolumeFiles(const VOID *Source, VOID **Target) {
  if (Target == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 **Volume = reinterpret_cast<UINT8 **>(Target);
  const UINT8 *Image = static_cast<const UINT8 *>(Source);
  if (*Volume == nullptr) {
    PoolPtr<UINT8> Created;
    EFI_STATUS Status = FvDuplicate(Image, Created.Out());
    if (EFI_ERROR(Status)) return Status;
    Status = FvEraseFiles(Created.Get());
    if (EFI_ERROR(Status)) return Status;
    *Volume = Created.Release();
  }
  return MergeLevel(Image, Volume, 0);
}

EFI_STATUS MergeVolumeFilesWhole(const VOID *Source, UINT8 **Volume) {
  PoolPtr<UINT8> Work;
  if (*Volume != nullptr) {
    EFI_STATUS Status = FvDuplicate(*Volume, Work.Out());
    if (EFI_ERROR(Status)) return Status;
  }
  UINT8 *Merged = Work.Release();
  EFI_STATUS Status = MergeVolumeFiles(Source, reinterpret_cast<VOID **>(&Merged));
  Work.Reset(Merged);
  if (EFI_ERROR(Status)) return Status;
  PoolFree(*Volume);
  *Volume = Work.Release();
  return EFI_SUCCESS;
}
