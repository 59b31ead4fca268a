// The region template: read in place in the memory-mapped home volume.
#include "Guids.h"
#include "base/Globals.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "regions/RegionProtocol.h"

// Follows the chain from the owner's volume handle through its block protocol to the mapped
// address, then to the file named by the row's GUID and the volume section in it. The result
// points into that mapping, so the caller must neither free it nor keep it as a private copy.
// *Volume is written only on success.
EFI_STATUS FindRegionTemplate(REGION_PRIVATE *Region, VOID **Volume) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Region->Owner->FvHandle, &gEfiFirmwareVolumeBlockProtocolGuid,
                                          reinterpret_cast<VOID **>(&Fvb));
  if (EFI_ERROR(Status)) return Status;
  EFI_PHYSICAL_ADDRESS Address = 0;
  Status = Fvb->GetPhysicalAddress(Fvb, &Address);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *Home = reinterpret_cast<const UINT8 *>((UINTN)Address);

  EFI_FFS_FILE_HEADER *File = nullptr;
  Status = FvFindFile(Home, &Region->Row->Guid, &File);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 Type = reinterpret_cast<const UINT8 *>(File)[FFS_OFFSET_TYPE];
  if (Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE && Type != EFI_FV_FILETYPE_FREEFORM) return EFI_NOT_FOUND;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  Status = FfsFindSection(File, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, &Section);
  if (EFI_ERROR(Status)) return Status;
  // A template whose block map claims more than its section holds is none.
  UINT8 *Template = reinterpret_cast<UINT8 *>(Section) + SECTION_HEADER_SIZE;
  UINT32 Length = 0;
  // FfsFileSize reads the 24-bit size a section header begins with, and taking off the header
  // leaves the bytes the volume may occupy. Length itself is not used further.
  Status = FvImageLengthWithin(Template, FfsFileSize(reinterpret_cast<UINT8 *>(Section)) - SECTION_HEADER_SIZE, &Length);
  if (EFI_ERROR(Status)) return Status;
  *Volume = Template;
  return EFI_SUCCESS;
}
