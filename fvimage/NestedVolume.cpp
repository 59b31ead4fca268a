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

EFI_STATUS FvBuildWindowFile(const EFI_GUID *Name, UINT32 At, UINT32 Window, const UINT8 *Inner, UINT32 InnerLength,
                             UINT32 WindowSize, UINT8 Erase, EFI_FFS_FILE_HEADER **File) {
  if (At % 8 != 0 || Window < At || Window - At < FV_WINDOW_FILE_LEAD || InnerLength > WindowSize)
    return EFI_INVALID_PARAMETER;
  // The raw section runs from behind the file header to the volume
  // section's header.
  const UINT32 Spacer = Window - SECTION_HEADER_SIZE - (At + FFS_HEADER_SIZE);
  if (Spacer > FFS_MAX_SIZE || WindowSize > FFS_MAX_SIZE - SECTION_HEADER_SIZE ||
      (UINT64)Spacer + SECTION_HEADER_SIZE + WindowSize > FFS_MAX_SIZE - FFS_HEADER_SIZE - FFS_TAIL_SIZE)
    return FW_NO_ROOM;
  const UINT32 Body = Spacer + SECTION_HEADER_SIZE + WindowSize;
  PoolPtr<UINT8> Sections(PoolAlloc(Body));
  if (!Sections) return EFI_OUT_OF_RESOURCES;
  BytesFill(Sections.Get(), Body, Erase);
  FfsSetSectionHeader(Sections.Get(), Spacer, EFI_SECTION_RAW);
  UINT8 *VolumeSection = Sections.Get() + Spacer;
  FfsSetSectionHeader(VolumeSection, WindowSize + SECTION_HEADER_SIZE, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
  BytesCopy(VolumeSection + SECTION_HEADER_SIZE, Inner, InnerLength);
  return FfsBuildFile(Name, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Sections.Get(), Body, File);
}
