// The platform shim: provides in OVMF what the driver's platform expects and
// OVMF lacks.
//
// - A handle with a vendor device path and the Framework firmware volume
//   protocol over the home volume (an image embedded here), whose
//   ParentHandle carries the firmware volume block protocol; its
//   GetPhysicalAddress gives the image's address.
// - A copy of the firmware's HOB list with a VARIABLE_SERVICES_HOB added,
//   installed under EFI_HOB_LIST_GUID. The table the HOB names is a copy of
//   the runtime services table whose GetVariable and SetVariable count the
//   calls and pass them on to the firmware's own.
// - The platform flash: a pool copy of the flash image embedded here (the
//   region templates at their addresses, up to 4 GiB), made at entry, so
//   every start begins from the built image. FLASH_READ_PROTOCOL reads it;
//   one FLASH_DEVICE_PROTOCOL over the whole window erases (whole 64 KiB
//   blocks) and programs it with NOR rules (a program only clears bits); a
//   BOOT_BLOCK_SWAP_PROTOCOL with a 0x40000-byte top block keeps its swap
//   state in the shim, off at every start like the flash copy it belongs
//   to. The machine's own firmware flash is never touched.
// - PLATFORM_SHIM_PROTOCOL on the shim's image handle, for the test
//   application.
//
// Freestanding: nothing here may need a constructor, so every object is
// zero- or constant-initialised and filled in at entry.

#include "EfiDevicePath.h"
#include "EmbeddedImages.h"
#include "FfsWalk.h"
#include "FvLayout.h"
#include "Guids.h"
#include "LittleEndian.h"
#include "PlatformFlashProtocols.h"
#include "PlatformShimProtocol.h"

namespace {

EFI_BOOT_SERVICES *gShimBS;
PLATFORM_SHIM_PROTOCOL gShim;
EFI_RUNTIME_SERVICES gVariableServices;
VENDOR_ONLY_DEVICE_PATH gVolumeDevicePath = VendorOnlyDevicePath(gPlatformShimVolumeGuid);

VOID Copy(VOID *Destination, const VOID *Source, UINTN Length) { gShimBS->CopyMem(Destination, Source, Length); }

bool SameGuidBytes(const UINT8 *Bytes, const EFI_GUID *Guid) {
  EFI_GUID Read;
  ReadGuid(Bytes, &Read);
  return Read.Data1 == Guid->Data1 && Read.Data2 == Guid->Data2 && Read.Data3 == Guid->Data3 &&
         ReadLe32(Read.Data4) == ReadLe32(Guid->Data4) && ReadLe32(Read.Data4 + 4) == ReadLe32(Guid->Data4 + 4);
}

// ---- Variable services behind the HOB -------------------------------------------

EFI_STATUS EFIAPI CountingGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) {
  gShim.GetVariableCalls++;
  return gShim.FirmwareGetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI CountingSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                      UINTN DataSize, const VOID *Data) {
  gShim.SetVariableCalls++;
  return gShim.FirmwareSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

constexpr UINT16 kHobTypeHandoff = 0x0001;
// EfiEndOfHobList of the phase hand-off HOB.
constexpr UINT32 kHandoffEndOfHobListOffset = 48;
constexpr UINT16 kVariableServicesHobLength = sizeof(EFI_HOB_GUID_TYPE) + 8;

// Installs a copy of the firmware's HOB list with a VARIABLE_SERVICES_HOB in
// front of the end HOB, behind every HOB the firmware made.
EFI_STATUS InstallHobList(EFI_SYSTEM_TABLE *SystemTable) {
  UINT8 *Original = nullptr;
  for (UINTN I = 0; I < SystemTable->NumberOfTableEntries; I++) {
    EFI_CONFIGURATION_TABLE *Entry = &SystemTable->ConfigurationTable[I];
    if (SameGuidBytes(reinterpret_cast<const UINT8 *>(&Entry->VendorGuid), &gEfiHobListGuid))
      Original = static_cast<UINT8 *>(Entry->VendorTable);
  }
  if (Original == nullptr) return EFI_NOT_FOUND;

  UINTN Length = 0;
  while (ReadLe16(Original + Length) != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    UINT16 HobLength = ReadLe16(Original + Length + 2);
    if (HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_VOLUME_CORRUPTED;
    Length += HobLength;
  }

  UINT8 *List = nullptr;
  UINTN Total = Length + kVariableServicesHobLength + sizeof(EFI_HOB_GENERIC_HEADER);
  EFI_STATUS Status = gShimBS->AllocatePool(EfiBootServicesData, Total, reinterpret_cast<VOID **>(&List));
  if (EFI_ERROR(Status)) return Status;
  gShimBS->SetMem(List, Total, 0);
  Copy(List, Original, Length);

  UINT8 *Hob = List + Length;
  WriteLe16(Hob, EFI_HOB_TYPE_GUID_EXTENSION);
  WriteLe16(Hob + 2, kVariableServicesHobLength);
  WriteGuid(Hob + sizeof(EFI_HOB_GENERIC_HEADER), &gVariableServicesHobGuid);
  UINTN TableAddress = reinterpret_cast<UINTN>(&gVariableServices);
  Copy(Hob + sizeof(EFI_HOB_GUID_TYPE), &TableAddress, sizeof(TableAddress));

  UINT8 *End = Hob + kVariableServicesHobLength;
  WriteLe16(End, EFI_HOB_TYPE_END_OF_HOB_LIST);
  WriteLe16(End + 2, sizeof(EFI_HOB_GENERIC_HEADER));
  if (ReadLe16(List) == kHobTypeHandoff && ReadLe16(List + 2) >= kHandoffEndOfHobListOffset + 8)
    WriteLe64(List + kHandoffEndOfHobListOffset, reinterpret_cast<UINTN>(End));

  Status = gShimBS->InstallConfigurationTable(&gEfiHobListGuid, List);
  if (EFI_ERROR(Status)) {
    gShimBS->FreePool(List);
    return Status;
  }
  gShim.HobList = List;
  return EFI_SUCCESS;
}

// ---- The home volume --------------------------------------------------------------

const UINT8 *Volume() { return kHomeVolumeImage; }

// The valid file of that name.
const UINT8 *FindFile(const EFI_GUID *Name, UINT32 *FileSize) {
  UINT32 Offset = 0;
  while (const UINT8 *File = FfsNextValidFile(Volume(), kHomeVolumeImageSize, &Offset, FileSize)) {
    if (SameGuidBytes(File, Name)) return File;
  }
  return nullptr;
}

EFI_STATUS EFIAPI FvGetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL *This, EFI_FV_ATTRIBUTES *Attributes) {
  *Attributes = ReadLe32(Volume() + FV_OFFSET_ATTRIBUTES);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvSetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL *This, EFI_FV_ATTRIBUTES *Attributes) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL *This, const EFI_GUID *NameGuid, VOID **Buffer,
                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                             UINT32 *AuthenticationStatus) {
  return EFI_UNSUPPORTED;
}

// Instance SectionInstance of the top-level sections of type SectionType;
// the section's contents without its header. With *Buffer NULL the buffer
// is allocated from pool; a smaller caller buffer gets the first *BufferSize
// bytes and EFI_WARN_BUFFER_TOO_SMALL.
EFI_STATUS EFIAPI FvReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL *This, const EFI_GUID *NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                UINT32 *AuthenticationStatus) {
  gShim.ReadSectionCalls++;
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  UINT32 FileSize = 0;
  const UINT8 *File = FindFile(NameGuid, &FileSize);
  if (File == nullptr) return EFI_NOT_FOUND;
  if ((File[FFS_OFFSET_ATTRIBUTES] & FFS_ATTRIB_TAIL_PRESENT) != 0) FileSize -= FFS_TAIL_SIZE;

  UINTN Seen = 0;
  for (UINT32 Offset = FFS_HEADER_SIZE; Offset + SECTION_HEADER_SIZE <= FileSize;) {
    const UINT8 *Section = File + Offset;
    UINT32 Size = ReadLe24(Section);
    if (Size < SECTION_HEADER_SIZE || Size > FileSize - Offset) break;
    if (Section[3] == SectionType && Seen++ == SectionInstance) {
      UINTN Length = Size - SECTION_HEADER_SIZE;
      *AuthenticationStatus = 0;
      if (*Buffer == nullptr) {
        EFI_STATUS Status = gShimBS->AllocatePool(EfiBootServicesData, Length, Buffer);
        if (EFI_ERROR(Status)) return Status;
      } else if (*BufferSize < Length) {
        Copy(*Buffer, Section + SECTION_HEADER_SIZE, *BufferSize);
        return EFI_WARN_BUFFER_TOO_SMALL;
      }
      Copy(*Buffer, Section + SECTION_HEADER_SIZE, Length);
      *BufferSize = Length;
      return EFI_SUCCESS;
    }
    Offset = (Offset + Size + 3u) & ~3u;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvWriteFile(EFI_FIRMWARE_VOLUME_PROTOCOL *This, UINT32 NumberOfFiles, UINT32 WritePolicy,
                              VOID *FileData) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FvGetNextFile(EFI_FIRMWARE_VOLUME_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  return EFI_UNSUPPORTED;
}

EFI_FIRMWARE_VOLUME_PROTOCOL gFirmwareVolume = {
    FvGetVolumeAttributes, FvSetVolumeAttributes, FvReadFile, FvReadSection, FvWriteFile, FvGetNextFile, 4,
    nullptr};

EFI_STATUS EFIAPI FvbGetAttributes(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT32 *Attributes) {
  *Attributes = ReadLe32(Volume() + FV_OFFSET_ATTRIBUTES);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbSetAttributes(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT32 *Attributes) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvbGetPhysicalAddress(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_PHYSICAL_ADDRESS *Address) {
  gShim.GetPhysicalAddressCalls++;
  *Address = (EFI_PHYSICAL_ADDRESS) reinterpret_cast<UINTN>(Volume());
  return EFI_SUCCESS;
}

// The volume is one run of equal blocks (the image is built so).
UINT32 BlockLength() { return ReadLe32(Volume() + FV_OFFSET_BLOCK_MAP + 4); }

EFI_STATUS EFIAPI FvbGetBlockSize(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT64 Lba, UINTN *BlockSize,
                                  UINTN *NumberOfBlocks) {
  UINT32 Blocks = ReadLe32(Volume() + FV_OFFSET_BLOCK_MAP);
  if (Lba >= Blocks) return EFI_INVALID_PARAMETER;
  *BlockSize = BlockLength();
  *NumberOfBlocks = Blocks - (UINT32)Lba;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvbRead(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT64 Lba, UINTN Offset, UINTN *NumBytes,
                          UINT8 *Buffer) {
  UINT32 Blocks = ReadLe32(Volume() + FV_OFFSET_BLOCK_MAP);
  if (Lba >= Blocks || Offset >= BlockLength()) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  if (*NumBytes > BlockLength() - Offset) {
    *NumBytes = BlockLength() - Offset;
    Status = EFI_BAD_BUFFER_SIZE;
  }
  Copy(Buffer, Volume() + (UINT32)Lba * BlockLength() + Offset, *NumBytes);
  return Status;
}

EFI_STATUS EFIAPI FvbWrite(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, UINT64 Lba, UINTN Offset, UINTN *NumBytes,
                           UINT8 *Buffer) {
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FvbEraseBlocks(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, ...) { return EFI_ACCESS_DENIED; }

EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL gFirmwareVolumeBlock = {
    FvbGetAttributes, FvbSetAttributes, FvbGetPhysicalAddress, FvbGetBlockSize, FvbRead, FvbWrite, FvbEraseBlocks,
    nullptr};

EFI_STATUS InstallHomeVolume() {
  EFI_HANDLE BlockHandle = nullptr;
  EFI_STATUS Status = gShimBS->InstallProtocolInterface(&BlockHandle, &gEfiFirmwareVolumeBlockProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, &gFirmwareVolumeBlock);
  if (EFI_ERROR(Status)) return Status;
  gFirmwareVolume.ParentHandle = BlockHandle;

  EFI_HANDLE VolumeHandle = nullptr;
  Status = gShimBS->InstallProtocolInterface(&VolumeHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &gVolumeDevicePath);
  if (EFI_ERROR(Status)) return Status;
  Status = gShimBS->InstallProtocolInterface(&VolumeHandle, &gEfiFirmwareVolumeProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &gFirmwareVolume);
  if (EFI_ERROR(Status)) return Status;

  gShim.VolumeHandle = VolumeHandle;
  gShim.VolumeDevicePath = &gVolumeDevicePath.Vendor.Header;
  gShim.BlockHandle = BlockHandle;
  gShim.HomeVolume = Volume();
  gShim.HomeVolumeSize = kHomeVolumeImageSize;
  return EFI_SUCCESS;
}

// ---- Platform flash ----------------------------------------------------------

// Where [Address, Address + Length) lies in the flash copy; false when any of
// it lies outside.
bool FlashOffset(UINT64 Address, UINT32 Length, UINT32 *Offset) {
  if (Address < PLATFORM_FLASH_BASE) return false;
  const UINT64 Start = Address - PLATFORM_FLASH_BASE;
  if (Start > gShim.FlashSize || Length > gShim.FlashSize - Start) return false;
  *Offset = (UINT32)Start;
  return true;
}

EFI_STATUS EFIAPI FlashRead(FLASH_READ_PROTOCOL *This, UINT32 Address, UINT32 Length, VOID *Buffer) {
  UINT32 Offset = 0;
  if (Buffer == nullptr || !FlashOffset(Address, Length, &Offset)) return EFI_INVALID_PARAMETER;
  Copy(Buffer, gShim.Flash + Offset, Length);
  gShim.FlashReadCalls++;
  gShim.FlashReadBytes += Length;
  return EFI_SUCCESS;
}

FLASH_READ_PROTOCOL gFlashRead = {FlashRead};

EFI_STATUS Refused(EFI_STATUS Status) {
  gShim.FlashRefusedCalls++;
  return Status;
}

EFI_STATUS EFIAPI FlashDeviceGetRange(FLASH_DEVICE_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
  if (Base == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Base = PLATFORM_FLASH_BASE;
  *Size = gShim.FlashSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashDevicePlatform(FLASH_DEVICE_PROTOCOL *This) { return EFI_UNSUPPORTED; }

// Whole erase blocks inside the device only; they read 0xFF afterwards.
EFI_STATUS EFIAPI FlashDeviceErase(FLASH_DEVICE_PROTOCOL *This, UINT64 Address, UINT32 Length) {
  UINT32 Offset = 0;
  if (Length == 0 || Address % PLATFORM_SHIM_ERASE_BLOCK != 0 || Length % PLATFORM_SHIM_ERASE_BLOCK != 0 ||
      !FlashOffset(Address, Length, &Offset))
    return Refused(EFI_INVALID_PARAMETER);
  gShimBS->SetMem(gShim.Flash + Offset, Length, 0xFF);
  gShim.FlashEraseCalls++;
  gShim.FlashErasedBytes += Length;
  return EFI_SUCCESS;
}

// Programming only clears bits: a write in which any byte would need a 1
// over a 0 is refused whole, before anything is programmed.
EFI_STATUS EFIAPI FlashDeviceWrite(FLASH_DEVICE_PROTOCOL *This, UINT64 Address, UINT32 Length, VOID *Buffer) {
  UINT32 Offset = 0;
  if (Buffer == nullptr || !FlashOffset(Address, Length, &Offset)) return Refused(EFI_INVALID_PARAMETER);
  const UINT8 *Data = static_cast<const UINT8 *>(Buffer);
  UINT8 *Cells = gShim.Flash + Offset;
  for (UINT32 I = 0; I < Length; I++)
    if ((Cells[I] & Data[I]) != Data[I]) return Refused(EFI_DEVICE_ERROR);
  for (UINT32 I = 0; I < Length; I++) Cells[I] &= Data[I];
  gShim.FlashWriteCalls++;
  gShim.FlashWrittenBytes += Length;
  return EFI_SUCCESS;
}

FLASH_DEVICE_PROTOCOL gFlashDevice = {FlashDeviceGetRange, FlashDevicePlatform, FlashDevicePlatform,
                                      FlashDeviceErase, FlashDeviceWrite};

EFI_STATUS EFIAPI SwapGetBlockSize(BOOT_BLOCK_SWAP_PROTOCOL *This, UINT32 *Size) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  *Size = PLATFORM_SHIM_BOOT_BLOCK;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwapGetState(BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN *Swapped) {
  if (Swapped == nullptr) return EFI_INVALID_PARAMETER;
  *Swapped = gShim.Swapped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwapSetState(BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN Swapped) {
  gShim.Swapped = Swapped ? TRUE : FALSE;
  gShim.SwapStateSets++;
  return EFI_SUCCESS;
}

BOOT_BLOCK_SWAP_PROTOCOL gBootBlockSwap = {SwapGetBlockSize, SwapGetState, SwapSetState};

// The flash copy and the three protocols over it, each on a handle of its
// own.
EFI_STATUS InstallFlash() {
  VOID *Flash = nullptr;
  EFI_STATUS Status = gShimBS->AllocatePool(EfiBootServicesData, kPlatformFlashImageSize, &Flash);
  if (EFI_ERROR(Status)) return Status;
  Copy(Flash, kPlatformFlashImage, kPlatformFlashImageSize);
  gShim.Flash = static_cast<UINT8 *>(Flash);
  gShim.FlashSize = kPlatformFlashImageSize;
  gShim.Swapped = FALSE;

  EFI_HANDLE ReadHandle = nullptr;
  Status = gShimBS->InstallProtocolInterface(&ReadHandle, &gFlashReadProtocolGuid, EFI_NATIVE_INTERFACE, &gFlashRead);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE DeviceHandle = nullptr;
  Status = gShimBS->InstallProtocolInterface(&DeviceHandle, &gFlashDeviceProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &gFlashDevice);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE SwapHandle = nullptr;
  return gShimBS->InstallProtocolInterface(&SwapHandle, &gBootBlockSwapProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &gBootBlockSwap);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ShimEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gShimBS = SystemTable->BootServices;
  EFI_RUNTIME_SERVICES *Runtime = SystemTable->RuntimeServices;

  gShim.Revision = PLATFORM_SHIM_REVISION;
  gShim.FirmwareGetVariable = Runtime->GetVariable;
  gShim.FirmwareSetVariable = Runtime->SetVariable;
  // A table laid out as the runtime services table: the firmware's, with the
  // two counting entry points in place of its own.
  Copy(&gVariableServices, Runtime, sizeof(gVariableServices));
  gVariableServices.GetVariable = CountingGetVariable;
  gVariableServices.SetVariable = CountingSetVariable;
  gShim.VariableServices = &gVariableServices;

  EFI_STATUS Status = InstallHobList(SystemTable);
  if (EFI_ERROR(Status)) return Status;
  Status = InstallHomeVolume();
  if (EFI_ERROR(Status)) return Status;
  Status = InstallFlash();
  if (EFI_ERROR(Status)) return Status;
  return gShimBS->InstallProtocolInterface(&ImageHandle, &gPlatformShimProtocolGuid, EFI_NATIVE_INTERFACE, &gShim);
}
