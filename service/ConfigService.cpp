#include "service/ConfigService.h"

#include "Guids.h"
#include "include/RegionProtocol.h"
#include "base/CommonHelpers.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "base/ProtocolWalk.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "service/ConfigFile.h"
#include "service/QueryCache.h"

namespace {

// ---- Protocol operations ---------------------------------------------------

EFI_STATUS EFIAPI GetBuildId(FW_CONFIG_PROTOCOL *This, CHAR16 **BuildId) {
  // The caller receives a pool buffer of its own. An identifier of 32 characters takes 64 bytes
  // plus 2 for the terminator, which fits in the 68 bytes, and the rest stays zero.
  CHAR16 *Copy = static_cast<CHAR16 *>(PoolAllocZeroed(kBuildIdBufferBytes));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  WideStrCopy(Copy, kBuildIdWide);
  *BuildId = Copy;
  return EFI_SUCCESS;
}

// Builds every region's image once and folds the answers: the largest
// shortfall of a region that overflows, else the room left in the main
// firmware region (the one at MainRegionBase; 0 without one). The builds
// share one query cache.
EFI_STATUS ComputeFreeSpace(FW_CONFIG_PRIVATE *Private, INT32 *FreeBytes) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gRegionProtocolGuid, nullptr, &Count, Handles.Out());
  if (EFI_ERROR(Status)) return Status;
  QueryCacheScope Cache(Private);
  Status = Cache.Open();
  if (EFI_ERROR(Status)) return Status;

  INT32 Result = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    REGION_PROTOCOL *Region = nullptr;
    Status = gBS->HandleProtocol(Handles.Get()[Index], &gRegionProtocolGuid, reinterpret_cast<VOID **>(&Region));
    if (EFI_ERROR(Status)) return Status;
    VOID *Image = nullptr;
    UINT32 ImageSize = 0;
    INT32 Free = 0;
    Status = Region->BuildImage(Region, &Image, &ImageSize, &Free);
    if (Status == EFI_SUCCESS) {
      PoolFree(Image);
    } else if (Status == EFI_BAD_BUFFER_SIZE) {
      // A region lying inside this one overflows its window: that region's
      // own build reports the shortfall.
      continue;
    } else if (Status != EFI_VOLUME_FULL) {
      return Status;
    }
    UINT64 Base = 0;
    Status = Region->GetRange(Region, &Base, nullptr);
    if (EFI_ERROR(Status)) return Status;
    if (Free < 0) {
      if (Free < Result) Result = Free;
    } else if (Private->MainRegionBase != 0 && Base == Private->MainRegionBase && (Free < Result || Result == 0)) {
      Result = Free;
    }
  }
  *FreeBytes = Result;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFreeSpace(FW_CONFIG_PROTOCOL *This, INT32 *FreeBytes) {
  FW_CONFIG_PRIVATE *Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(This);
  if (FreeBytes == nullptr) return EFI_INVALID_PARAMETER;
  // The answer stays current while the working volume and the capsule header
  // do not change.
  if (Private->FreeSpaceCount < Private->ChangeCount) {
    INT32 Result = 0;
    EFI_STATUS Status = ComputeFreeSpace(Private, &Result);
    if (EFI_ERROR(Status)) return Status;
    Private->FreeSpaceCount = Private->ChangeCount;
    Private->FreeSpace = Result;
  }
  *FreeBytes = Private->FreeSpace;
  return EFI_SUCCESS;
}

// Lays out the capsule header followed by the working volume in a new buffer that passes to the
// caller on success. The outputs are written only at the end, so a failing call leaves them
// untouched.
EFI_STATUS EFIAPI BuildCapsule(FW_CONFIG_PROTOCOL *This, VOID **Capsule, UINT32 *CapsuleSize) {
  FW_CONFIG_PRIVATE *Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(This);
  // Both the header (which must hold the two size fields) and the working
  // volume are prerequisites.
  if (Private->CapsuleHeader == nullptr || Private->WorkingVolume == nullptr) return EFI_OEM_ERROR;
  UINT32 HeaderSize = Private->CapsuleHeaderSize;
  // Keeps the 32-bit sum from wrapping: with a header of 0x100 bytes the volume may have at most
  // 0xFFFFFEFF.
  if (HeaderSize > 0xFFFFFFFFu - Private->WorkingVolumeSize) return EFI_OUT_OF_RESOURCES;

  PoolPtr<UINT8> Buffer(PoolAlloc((UINTN)HeaderSize + Private->WorkingVolumeSize));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  gBS->CopyMem(Buffer.Get(), Private->CapsuleHeader, HeaderSize);
  gBS->CopyMem(Buffer.Get() + HeaderSize, Private->WorkingVolume, Private->WorkingVolumeSize);

  UINT8 *Volume = Buffer.Get() + HeaderSize;
  // Trims the copy inside the buffer; the working volume keeps its full length for later edits.
  // The buffer was sized for the untrimmed volume, so it may be larger than the size reported.
  EFI_STATUS Status = FvTrim(Volume);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Trimmed = 0;
  Status = FvImageLength(Volume, &Trimmed);
  if (EFI_ERROR(Status)) return Status;

  // The size fields are filled in only in the copy, since they depend on the trimmed length of
  // this build. A header of 0x100 bytes and a volume trimmed to 0x8000 give a body offset of 0x100
  // and an image size of 0x8100.
  WriteLe32(Buffer.Get() + CAPSULE_OFFSET_BODY, HeaderSize);
  WriteLe32(Buffer.Get() + CAPSULE_OFFSET_IMAGE_SIZE, HeaderSize + Trimmed);
  *CapsuleSize = HeaderSize + Trimmed;
  *Capsule = Buffer.Release();
  return EFI_SUCCESS;
}

// Lets a caller detect changes by comparing two readings; ReplaceFile and SetCapsuleHeader each
// add one on success.
EFI_STATUS EFIAPI GetChangeCount(FW_CONFIG_PROTOCOL *This, UINT64 *Count) {
  *Count = FW_CONFIG_PRIVATE_FROM_PROTOCOL(This)->ChangeCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCapsuleHeader(FW_CONFIG_PROTOCOL *This, VOID *Header, UINT32 HeaderSize) {
  FW_CONFIG_PRIVATE *Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(This);
  // The header must be able to hold the fields that BuildCapsule fills in.
  if (Header == nullptr || HeaderSize < CAPSULE_MIN_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  // The copy is made before the old header is released, so running out of memory leaves the
  // previous header in force. The caller keeps ownership of its own buffer.
  UINT8 *Copy = static_cast<UINT8 *>(PoolDuplicate(HeaderSize, Header));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  PoolFree(Private->CapsuleHeader);
  Private->CapsuleHeader = Copy;
  Private->CapsuleHeaderSize = HeaderSize;
  // The new header makes the cached free space stale.
  Private->ChangeCount += 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolResetFeatureStates(FW_CONFIG_PROTOCOL *This) {
  return ProtocolStatus(ResetFeatureStates(FW_CONFIG_PRIVATE_FROM_PROTOCOL(This)));
}

EFI_STATUS EFIAPI ProtocolAddVariablePatch(FW_CONFIG_PROTOCOL *This, EFI_GUID *VendorGuid, CHAR16 *VariableName,
                                           UINT32 MaxSize, UINT32 Length, UINT8 *Value, UINT8 *Mask) {
  return ProtocolStatus(AddVariablePatch(FW_CONFIG_PRIVATE_FROM_PROTOCOL(This), VendorGuid, VariableName, MaxSize,
                                        Length, Value, Mask));
}

// All or nothing: the working volume as it was is kept aside, and put back
// whole when the deletion or the adoption fails, so that a failing reset
// leaves CONFIG_FILE and every other file as they were.
EFI_STATUS EFIAPI ResetConfiguration(FW_CONFIG_PROTOCOL *This) {
  FW_CONFIG_PRIVATE *Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(This);
  if (Private->WorkingVolume == nullptr) return EFI_OEM_ERROR;
  PoolPtr<UINT8> Saved;
  EFI_STATUS Status = FvDuplicate(Private->WorkingVolume, Saved.Out());
  if (EFI_ERROR(Status)) return ProtocolStatus(Status);
  const UINT32 SavedSize = Private->WorkingVolumeSize;
  const UINT64 SavedCount = Private->ChangeCount;

  Status = DeleteConfigFile(Private);
  // The features, when started, give the installed content back to the
  // features that are no longer customised.
  if (!EFI_ERROR(Status) && Private->AdoptContent != nullptr) Status = Private->AdoptContent(Private);
  if (EFI_ERROR(Status)) {
    PoolFree(Private->WorkingVolume);
    Private->WorkingVolume = Saved.Release();
    Private->WorkingVolumeSize = SavedSize;
    // The volume is byte for byte what the count stood for, and nothing read
    // it in between: answers cached for that count hold again.
    Private->ChangeCount = SavedCount;
  }
  return ProtocolStatus(Status);
}

// Fills the unused protocol slots, so that calling one yields an error instead of a jump through a
// null pointer.
EFI_STATUS EFIAPI Reserved(FW_CONFIG_PROTOCOL *This) { return EFI_OEM_ERROR; }

}  // namespace

// ---- Start-up -----------------------------------------------------------------

VOID ConfigServiceInit(FW_CONFIG_PRIVATE *Private, EFI_FIRMWARE_VOLUME_PROTOCOL *FvProtocol, EFI_HANDLE FvHandle) {
  // Sets only the members with a nonzero start value. The volumes, the capsule header,
  // FreeSpaceCount and AdoptContent rely on the structure having been zeroed beforehand.
  Private->Signature = FW_CONFIG_PRIVATE_SIGNATURE;
  Private->Protocol.GetBuildId = GetBuildId;
  Private->Protocol.GetFreeSpace = GetFreeSpace;
  Private->Protocol.BuildCapsule = BuildCapsule;
  Private->Protocol.GetChangeCount = GetChangeCount;
  Private->Protocol.SetCapsuleHeader = SetCapsuleHeader;
  Private->Protocol.ResetFeatureStates = ProtocolResetFeatureStates;
  Private->Protocol.Reserved1 = Reserved;
  Private->Protocol.AddVariablePatch = ProtocolAddVariablePatch;
  Private->Protocol.Reserved2 = Reserved;
  Private->Protocol.Reserved3 = Reserved;
  Private->Protocol.ResetConfiguration = ResetConfiguration;
  Private->FvProtocol = FvProtocol;
  Private->FvHandle = FvHandle;
  // Has to start above the zeroed FreeSpaceCount, or GetFreeSpace would return 0 without computing
  // anything.
  Private->ChangeCount = 1;
  // These pointers let subsystems call the file operations through the structure alone.
  Private->FindFileCopy = FindFileCopy;
  Private->ReplaceFile = ReplaceFile;
  Private->ReadFileData = ReadFileData;
  Private->WriteFileData = WriteFileData;
  Private->ReadDefaultFileData = ReadDefaultFileData;
}

// Follows a chain: the driver image names the device it was loaded from, that handle carries the
// volume protocol, and the volume's parent handle carries the block protocol that knows the
// address. A driver that was not loaded from a firmware volume fails at the second step. The
// outputs are set only when the whole chain holds.
EFI_STATUS LocateHomeVolume(EFI_HANDLE ImageHandle, EFI_FIRMWARE_VOLUME_PROTOCOL **FvProtocol, EFI_HANDLE *FvHandle,
                            EFI_PHYSICAL_ADDRESS *PhysicalAddress) {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;

  EFI_FIRMWARE_VOLUME_PROTOCOL *Fv = nullptr;
  Status = gBS->HandleProtocol(LoadedImage->DeviceHandle, &gEfiFirmwareVolumeProtocolGuid,
                               reinterpret_cast<VOID **>(&Fv));
  if (EFI_ERROR(Status)) return Status;

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb = nullptr;
  Status = gBS->HandleProtocol(Fv->ParentHandle, &gEfiFirmwareVolumeBlockProtocolGuid, reinterpret_cast<VOID **>(&Fvb));
  if (EFI_ERROR(Status)) return Status;

  EFI_PHYSICAL_ADDRESS Address = 0;
  Status = Fvb->GetPhysicalAddress(Fvb, &Address);
  if (EFI_ERROR(Status)) return Status;

  *FvProtocol = Fv;
  *FvHandle = LoadedImage->DeviceHandle;
  *PhysicalAddress = Address;
  return EFI_SUCCESS;
}

EFI_STATUS ConfigServiceCreate(EFI_HANDLE ImageHandle, FW_CONFIG_PRIVATE **Created) {
  EFI_FIRMWARE_VOLUME_PROTOCOL *FvProtocol = nullptr;
  EFI_HANDLE FvHandle = nullptr;
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = LocateHomeVolume(ImageHandle, &FvProtocol, &FvHandle, &Address);
  if (EFI_ERROR(Status)) return Status;

  // The smart pointer owns the structure until it is handed to the caller, so the early returns
  // before and at the installation free it.
  PoolPtr<FW_CONFIG_PRIVATE> Private(PoolAllocZeroed(sizeof(FW_CONFIG_PRIVATE)));
  if (!Private) return EFI_OUT_OF_RESOURCES;
  ConfigServiceInit(Private.Get(), FvProtocol, FvHandle);

  // A null handle asks the boot services to create a new one. The structure must be initialised by
  // now, because other drivers can call the protocol as soon as it is installed.
  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallProtocolInterface(&Handle, &gFwConfigProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Private->Protocol);
  if (EFI_ERROR(Status)) return Status;

  // The volume is memory-mapped; on the 32-bit target its address is the low
  // 32 bits of the physical address.
  const UINT8 *Image = reinterpret_cast<const UINT8 *>((UINTN)Address);
  Status = LoadWorkingVolume(Private.Get(), Image);
  if (EFI_ERROR(Status)) {
    // The installed interface lies inside the structure, so the memory may be freed only after a
    // successful withdrawal.
    if (ConfigServiceWithdraw(Private.Get()))
      ConfigServiceFree(Private.Release());
    else
      Private.Release();  // still reachable through the handle database
    return Status;
  }
  *Created = Private.Release();
  return EFI_SUCCESS;
}

namespace {

// Matches by address, so that the same protocol installed by another instance is not taken for
// this one.
BOOLEAN IsThisConfigService(VOID *Interface, VOID *Private) {
  return Interface == &static_cast<FW_CONFIG_PRIVATE *>(Private)->Protocol;
}

}  // namespace

BOOLEAN ConfigServiceWithdraw(FW_CONFIG_PRIVATE *Private) {
  return WithdrawInterface(&gFwConfigProtocolGuid, IsThisConfigService, Private, nullptr);
}

VOID ConfigServiceFree(FW_CONFIG_PRIVATE *Private) {
  // The buffers go before the structure that holds their pointers. FvProtocol and FvHandle are
  // borrowed from the platform and are not released.
  PoolFree(Private->WorkingVolume);
  PoolFree(Private->CapsuleHeader);
  PoolFree(Private->DefaultVolume);
  PoolFree(Private->InstalledVolume);
  PoolFree(Private);
}

EFI_STATUS LoadWorkingVolume(FW_CONFIG_PRIVATE *Private, const UINT8 *Image) {
  // A second load is refused, because it would discard edits already made to the working volume.
  if (Private->WorkingVolume != nullptr) return EFI_ALREADY_STARTED;
  UINT32 Length = 0;
  // The length comes from the volume's own header, as the caller passes only an address.
  EFI_STATUS Status = FvImageLength(Image, &Length);
  if (EFI_ERROR(Status)) return Status;
  UINT8 *Volume = static_cast<UINT8 *>(PoolAlloc(Length));
  if (Volume == nullptr) return EFI_OUT_OF_RESOURCES;
  gBS->CopyMem(Volume, Image, Length);
  Private->WorkingVolume = Volume;
  Private->WorkingVolumeSize = Length;
  return EFI_SUCCESS;
}

// ---- Internal operations ----------------------------------------------------

EFI_STATUS FindFileCopy(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **FileCopy) {
  if (Private->WorkingVolume == nullptr) return EFI_OEM_ERROR;
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_STATUS Status = FvFindFile(Private->WorkingVolume, Name, &File);
  if (EFI_ERROR(Status)) return Status;
  if (FileCopy != nullptr) {
    // File points into the working volume, which the next ReplaceFile frees, so the caller gets an
    // independent copy, header included, that it must free.
    VOID *Copy = PoolDuplicate(FfsFileSize(File->Size), File);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    *FileCopy = Copy;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReplaceFile(FW_CONFIG_PRIVATE *Private, const EFI_FFS_FILE_HEADER *File) {
  if (Private->WorkingVolume == nullptr) return EFI_OEM_ERROR;
  // The edit happens in a copy that takes the place of the working volume only
  // once the new file is in: a failure leaves the volume exactly as it was.
  PoolPtr<UINT8> Edited;
  EFI_STATUS Status = FvDuplicate(Private->WorkingVolume, Edited.Out());
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID Name;
  // The name comes from the new file's header, so the caller does not pass it separately.
  ReadGuid(File, &Name);
  Status = FvDeleteFile(Edited.Get(), &Name);
  // A missing file is accepted, which lets the same call add a new file as well as replace one.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  // FvInsertFileGrowing may exchange the buffer for a larger one, so ownership is given up for the
  // call and taken back right after it. This comes before the status check, so that a failure also
  // frees whichever buffer Image then names.
  UINT8 *Image = Edited.Release();
  Status = FvInsertFileGrowing(&Image, File);
  Edited.Reset(Image);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Length = 0;
  // Measured again, since the insertion may have made the volume longer.
  Status = FvImageLength(Edited.Get(), &Length);
  if (EFI_ERROR(Status)) return Status;

  // From here on, pointers into the old volume are invalid. File may itself point there, as it is
  // not read after this line.
  PoolFree(Private->WorkingVolume);
  Private->WorkingVolume = Edited.Release();
  Private->WorkingVolumeSize = Length;
  Private->ChangeCount += 1;
  return EFI_SUCCESS;
}

EFI_STATUS DeleteWorkingFile(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name) {
  EFI_STATUS Status = FvDeleteFile(Private->WorkingVolume, Name);
  if (EFI_ERROR(Status)) return Status;
  Private->ChangeCount += 1;
  return EFI_SUCCESS;
}

namespace {

// The contents of the first raw section of a file.
EFI_STATUS RawSectionContents(const EFI_FFS_FILE_HEADER *File, const UINT8 **Data, UINT32 *Length) {
  // The result points into the file and lives only as long as it does. The section size includes
  // its header: a size of 0x104 with a 4-byte header leaves 0x100 bytes of contents.
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  EFI_STATUS Status = FfsFindSection(File, EFI_SECTION_RAW, &Section);
  if (EFI_ERROR(Status)) return Status;
  *Data = reinterpret_cast<const UINT8 *>(Section) + SECTION_HEADER_SIZE;
  *Length = FfsFileSize(Section->Size) - SECTION_HEADER_SIZE;
  return EFI_SUCCESS;
}

// Both outputs are optional, so a caller can ask for the size alone. When the copy fails, neither
// output is written.
EFI_STATUS HandOut(const UINT8 *Bytes, UINT32 Length, VOID **Data, UINT32 *Size) {
  if (Data != nullptr) {
    VOID *Copy = PoolDuplicate(Length, Bytes);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    *Data = Copy;
  }
  if (Size != nullptr) *Size = Length;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data, UINT32 *Size) {
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_STATUS Status = FvFindFile(Private->WorkingVolume, Name, &File);
  if (EFI_ERROR(Status)) return Status;
  // Only freeform files are read for their raw section; another type is reported as a bad
  // argument, not as missing.
  if (File->Type != EFI_FV_FILETYPE_FREEFORM) return EFI_INVALID_PARAMETER;
  const UINT8 *Bytes = nullptr;
  UINT32 Length = 0;
  Status = RawSectionContents(File, &Bytes, &Length);
  if (EFI_ERROR(Status)) return Status;
  return HandOut(Bytes, Length, Data, Size);
}

// Wraps the data in a new file that replaces the old one whole. The temporary file is freed on
// return, since ReplaceFile keeps no pointer to it. ChangeCount rises even when the data equals
// what was there.
EFI_STATUS WriteFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, const VOID *Data, UINT32 Size) {
  PoolPtr<EFI_FFS_FILE_HEADER> File;
  EFI_STATUS Status = FfsBuildRawFile(Name, Data, Size, File.Out());
  if (EFI_ERROR(Status)) return Status;
  return ReplaceFile(Private, File.Get());
}

EFI_STATUS ReadDefaultFileData(FW_CONFIG_PRIVATE *Private, const EFI_GUID *Name, VOID **Data, UINT32 *Size) {
  EFI_FFS_FILE_HEADER *File = nullptr;
  // Failures to find or unpack the content are reported alike as EFI_UNSUPPORTED; only a failed
  // copy in HandOut returns EFI_OUT_OF_RESOURCES.
  if (EFI_ERROR(FvFindFile(Private->DefaultVolume, Name, &File))) return EFI_UNSUPPORTED;
  // A file of the raw type has no sections to search.
  if (File->Type == EFI_FV_FILETYPE_RAW) return EFI_UNSUPPORTED;

  EFI_COMMON_SECTION_HEADER *Compressed = nullptr;
  // A compressed section takes precedence; the plain raw section is tried only when there is none.
  if (!EFI_ERROR(FfsFindSection(File, EFI_SECTION_COMPRESSION, &Compressed))) {
    PoolPtr<UINT8> Unpacked;
    if (EFI_ERROR(SectionDecompress(reinterpret_cast<EFI_COMPRESSION_SECTION *>(Compressed),
                                    reinterpret_cast<VOID **>(Unpacked.Out()))))
      return EFI_UNSUPPORTED;
    // The first section of the unpacked stream, whatever its type, bounded by
    // the unpacked length.
    UINT32 Length = ReadLe32(reinterpret_cast<UINT8 *>(Compressed) + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
    UINT32 Offset = 0;
    EFI_COMMON_SECTION_HEADER *First = nullptr;
    // Offset 0 starts at the head of the stream, and Length keeps the section within the unpacked
    // buffer.
    if (EFI_ERROR(FfsNextSection(Unpacked.Get(), Length, &Offset, &First))) return EFI_UNSUPPORTED;
    // HandOut copies the contents before Unpacked is freed at the end of this block.
    return HandOut(reinterpret_cast<UINT8 *>(First) + SECTION_HEADER_SIZE,
                   FfsFileSize(First->Size) - SECTION_HEADER_SIZE, Data, Size);
  }

  const UINT8 *Bytes = nullptr;
  UINT32 Length = 0;
  if (EFI_ERROR(RawSectionContents(File, &Bytes, &Length))) return EFI_UNSUPPORTED;
  return HandOut(Bytes, Length, Data, Size);
}
