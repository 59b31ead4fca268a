// The region template: the volume inside the firmware volume image section of
// the home volume's file named by the region GUID, read in place in the
// memory-mapped home volume.
#include "Guids.h"
#include "base/Globals.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "regions/RegionProtocol.h"

EFI_STATUS FindRegionTemplate(REGION_PRIVATE *Region, VOID **Volume) {
  // The block protocol sits on the home volume's handle or, where the
  // platform keeps the two apart, on the parent handle of its firmware volume
  // protocol (where the configuration service found it at start-up).
  FW_CONFIG_PRIVATE *Owner = Region->Owner;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Owner->FvHandle, &gEfiFirmwareVolumeBlockProtocolGuid, reinterpret_cast<VOID **>(&Fvb));
  if (EFI_ERROR(Status) && Owner->FvProtocol != nullptr)
    Status = gBS->HandleProtocol(Owner->FvProtocol->ParentHandle, &gEfiFirmwareVolumeBlockProtocolGuid,
                                 reinterpret_cast<VOID **>(&Fvb));
  if (EFI_ERROR(Status)) return Status;
  EFI_PHYSICAL_ADDRESS Address = 0;
  Status = Fvb->GetPhysicalAddress(Fvb, &Address);
  if (EFI_ERROR(Status)) return Status;
  // On the 32-bit target the address is the low 32 bits of the physical one.
  const UINT8 *Home = reinterpret_cast<const UINT8 *>((UINTN)Address);

  EFI_FFS_FILE_HEADER *File = nullptr;
  Status = FvFindFile(Home, &Region->Row->Guid, &File);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 Type = reinterpret_cast<const UINT8 *>(File)[FFS_OFFSET_TYPE];
  if (Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE && Type != EFI_FV_FILETYPE_FREEFORM) return EFI_NOT_FOUND;

  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  Status = FfsFindSection(File, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, &Section);
  if (EFI_ERROR(Status)) return Status;
  // Every later walk of the template trusts its block map: a template that
  // claims more bytes than its section holds is none.
  UINT8 *Template = reinterpret_cast<UINT8 *>(Section) + SECTION_HEADER_SIZE;
  const UINT32 Available = FfsFileSize(reinterpret_cast<const UINT8 *>(Section)) - SECTION_HEADER_SIZE;
  UINT32 Length = 0;
  if (EFI_ERROR(FvImageLengthWithin(Template, Available, &Length))) return EFI_VOLUME_CORRUPTED;
  *Volume = Template;
  return EFI_SUCCESS;
}
