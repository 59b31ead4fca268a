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
#include "fvimage/NestedVolume.h"
#include "regions/RegionTable.h"

namespace {

// A file that does not fit makes the target grow by twice its size, and by
// no less than this.
constexpr UINT32 kMinGrowth = 0x100000;

// The target of one merge and where its next first-fit search may begin:
// only the merge's insertions and growth change the target.
struct MERGE_TARGET {
  UINT8 **Volume;
  UINT32 Resume;
};

EFI_STATUS MergeLevel(const UINT8 *Source, MERGE_TARGET *Target, UINT32 Depth);

// Inserts one file, growing the target when it does not fit. Only a failed
// growth is reported.
EFI_STATUS InsertFile(MERGE_TARGET *Target, const EFI_FFS_FILE_HEADER *File) {
  if (FvInsertFileResuming(*Target->Volume, File, &Target->Resume) != FW_NO_ROOM) return EFI_SUCCESS;
  const UINT32 Twice = 2 * FfsFileSize(reinterpret_cast<const UINT8 *>(File) + FFS_OFFSET_SIZE);  // 24-bit size: no wrap
  EFI_STATUS Status = FvGrow(Target->Volume, Twice < kMinGrowth ? kMinGrowth : Twice);
  if (EFI_ERROR(Status)) return Status;
  (VOID) FvInsertFileResuming(*Target->Volume, File, &Target->Resume);
  return EFI_SUCCESS;
}

// Merges the volume File holds at Place one level deeper. A section that is
// not there or cannot be unpacked is passed over, and so is a volume that
// does not fit its section (it has no files to walk, like any other volume
// the walk cannot measure); running out of pool is reported rather than
// answered with a target that silently lacks files. Unpacked data that does
// not begin with a firmware volume image section fails the merge with
// EFI_NOT_FOUND.
EFI_STATUS MergeNestedAt(const EFI_FFS_FILE_HEADER *File, FFS_SECTION_PLACE Place, MERGE_TARGET *Target, UINT32 Depth) {
  NESTED_VOLUME Nested;
  EFI_STATUS Status = FvOpenNestedVolume(File, Place, &Nested);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (Status == EFI_VOLUME_CORRUPTED) return EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  return MergeLevel(Nested.Image, Target, Depth);
}

// Opens the volumes nested in one firmware volume image file, the compressed
// one first, then the one in the file itself: the merge takes both. A
// failure releases the target, once, here.
EFI_STATUS MergeNestedVolumes(const EFI_FFS_FILE_HEADER *File, MERGE_TARGET *Target, UINT32 Depth) {
  EFI_STATUS Status = MergeNestedAt(File, FfsSectionPacked, Target, Depth);
  if (!EFI_ERROR(Status)) Status = MergeNestedAt(File, FfsSectionInFile, Target, Depth);
  if (EFI_ERROR(Status) && *Target->Volume != nullptr) {
    // A deeper level that failed has released it already.
    PoolFree(*Target->Volume);
    *Target->Volume = nullptr;
  }
  return Status;
}

// Depth counts the volumes enclosing Source (0 for the volume handed in).
EFI_STATUS MergeLevel(const UINT8 *Source, MERGE_TARGET *Target, UINT32 Depth) {
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  while (!EFI_ERROR(FvNextFile(Source, &Key, &File))) {
    EFI_STATUS Status = InsertFile(Target, File);
    if (EFI_ERROR(Status)) return Status;
    EFI_GUID Name;
    ReadGuid(reinterpret_cast<const UINT8 *>(File) + FFS_OFFSET_NAME, &Name);
    if (FileSkipListContains(&Name)) continue;
    // Only firmware volume image files (0x0B) are opened here; the rebuild
    // opens DXE core files (0x05) too.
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
    EFI_STATUS Status = FvDuplicateEmpty(Image, Created.Out());
    if (EFI_ERROR(Status)) return Status;
    *Volume = Created.Release();
  }
  MERGE_TARGET Merge = {Volume, 0};
  return MergeLevel(Image, &Merge, 0);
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
