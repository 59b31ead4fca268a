#include "fvimage/NestedVolume.h"

#include "fvimage/FvImage.h"
#include "fvimage/FvInternal.h"

EFI_STATUS FvOpenNestedVolume(const EFI_FFS_FILE_HEADER *File, FFS_SECTION_PLACE Place, NESTED_VOLUME *Volume) {
  Volume->Image = nullptr;
  Volume->Length = 0;
  EFI_STATUS Status = FfsOpenSection(File, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Place, &Volume->Section);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Length = 0;
  if (EFI_ERROR(FvImageLengthWithin(Volume->Section.Data, Volume->Section.Length, &Length))) {
    Volume->Section.Release();
    return EFI_BAD_BUFFER_SIZE;
  }
  Volume->Image = Volume->Section.Data;
  Volume->Length = Length;
  return EFI_SUCCESS;
}

EFI_STATUS FvWrapNestedVolume(const EFI_FFS_FILE_HEADER *File, const NESTED_VOLUME *As, const UINT8 *Image,
                              EFI_FFS_FILE_HEADER **Wrapped) {
  UINT32 Length = 0;
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  // The section must fit its 24-bit Size field.
  if (Length > FFS_MAX_SIZE - SECTION_HEADER_SIZE) return FW_NO_ROOM;
  const UINT32 SectionLength = Length + SECTION_HEADER_SIZE;
  PoolPtr<UINT8> Body(PoolAlloc(SectionLength));
  if (!Body) return EFI_OUT_OF_RESOURCES;
  FfsSetSectionHeader(Body.Get(), SectionLength, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
  BytesCopy(Body.Get() + SECTION_HEADER_SIZE, Image, Length);

  const UINT8 *Header = FfsBytes(File);
  EFI_GUID Name;
  ReadGuid(Header + FFS_OFFSET_NAME, &Name);
  if (As->Section.Packed)
    return FfsBuildPackedFile(&Name, Header[FFS_OFFSET_TYPE], Body.Get(), SectionLength, As->Section.CompressionType,
                              Wrapped);
  return FfsBuildFile(&Name, Header[FFS_OFFSET_TYPE], Body.Get(), SectionLength, Wrapped);
}
