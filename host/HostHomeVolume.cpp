#include "host/HostHomeVolume.h"

#include <cstring>

#include "FvLayout.h"
#include "Guids.h"

namespace host {

struct HostHomeVolume::FvInstance {
  EFI_FIRMWARE_VOLUME_PROTOCOL Protocol;  // first: the interface pointer is the instance
  HostHomeVolume *Owner;
};

struct HostHomeVolume::BlockInstance {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL Protocol;
  HostHomeVolume *Owner;
};

namespace {

// An independent, plain reading of the volume: valid files at 8-byte
// boundaries, sections at 4-byte boundaries, no encapsulation followed.
const uint8_t *FindFileIn(const uint8_t *Image, size_t Size, const EFI_GUID &Name, uint32_t *FileSize) {
  if (Size < FV_OFFSET_BLOCK_MAP) return nullptr;
  bool Polarity = (ReadLe32(Image + FV_OFFSET_ATTRIBUTES) & EFI_FVB_ERASE_POLARITY) != 0;
  size_t Offset = (ReadLe16(Image + FV_OFFSET_HEADER_LENGTH) + 7u) & ~7u;
  while (Offset + FFS_HEADER_SIZE < Size) {
    const uint8_t *F = Image + Offset;
    uint8_t State = Polarity ? (uint8_t)~F[FFS_OFFSET_STATE] : F[FFS_OFFSET_STATE];
    uint32_t S = ReadLe24(F + FFS_OFFSET_SIZE);
    bool HeaderValid = (State & EFI_FILE_HEADER_VALID) && !(State & EFI_FILE_HEADER_INVALID);
    if (!HeaderValid) {
      Offset += 8;
      continue;
    }
    if (S < FFS_HEADER_SIZE || S > Size - Offset) return nullptr;
    bool Valid = (State & EFI_FILE_DATA_VALID) && !(State & (EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE));
    if (Valid && std::memcmp(F, &Name, 16) == 0) {
      *FileSize = S;
      return F;
    }
    Offset = (Offset + S + 7) & ~(size_t)7;
  }
  return nullptr;
}

}  // namespace

HostHomeVolume::HostHomeVolume(HostFirmware &Fw, const std::vector<uint8_t> &Image, HomeVolumeOptions Options)
    : Fw_(Fw), Image_(new uint8_t[Image.size() + 8]), Size_(Image.size()), Options_(Options) {
  std::memcpy(Image_.get(), Image.data(), Image.size());

  BlockInstance_ = std::make_unique<BlockInstance>();
  BlockInstance_->Protocol.GetPhysicalAddress = GetPhysicalAddress;
  BlockInstance_->Owner = this;
  if (Options_.InstallBlockProtocol)
    Fw_.InstallProtocol(&BlockHandle_, &gEfiFirmwareVolumeBlockProtocolGuid, &BlockInstance_->Protocol);

  FvInstance_ = std::make_unique<FvInstance>();
  FvInstance_->Protocol.ReadSection = ReadSection;
  FvInstance_->Protocol.KeySize = 4;
  // Without a block protocol the parent handle names nothing that carries it.
  FvInstance_->Protocol.ParentHandle = BlockHandle_;
  FvInstance_->Owner = this;
  if (Options_.InstallFirmwareVolume)
    Fw_.InstallProtocol(&FvHandle_, &gEfiFirmwareVolumeProtocolGuid, &FvInstance_->Protocol);

  LoadedImage_.Revision = 0x1000;
  LoadedImage_.SystemTable = Fw_.SystemTable();
  LoadedImage_.DeviceHandle = FvHandle_;
  LoadedImage_.ImageCodeType = EfiBootServicesCode;
  LoadedImage_.ImageDataType = EfiBootServicesData;
  if (Options_.InstallLoadedImage) {
    Fw_.InstallProtocol(&ImageHandle_, &gEfiLoadedImageProtocolGuid, &LoadedImage_);
  } else {
    // An image handle that carries something else.
    static const EFI_GUID Other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    Fw_.InstallProtocol(&ImageHandle_, &Other, this);
  }
}

HostHomeVolume::~HostHomeVolume() = default;

EFI_FIRMWARE_VOLUME_PROTOCOL *HostHomeVolume::Fv() { return &FvInstance_->Protocol; }

EFI_STATUS EFIAPI HostHomeVolume::ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL *This, const EFI_GUID *NameGuid,
                                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                              UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  HostHomeVolume *Self = reinterpret_cast<FvInstance *>(This)->Owner;
  Self->ReadSectionCalls_++;
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  uint32_t FileSize = 0;
  const uint8_t *File = FindFileIn(Self->Image_.get(), Self->Size_, *NameGuid, &FileSize);
  if (File == nullptr) return EFI_NOT_FOUND;
  uint32_t Offset = FFS_HEADER_SIZE;
  UINTN Seen = 0;
  while (Offset + SECTION_HEADER_SIZE <= FileSize) {
    const uint8_t *S = File + Offset;
    uint32_t Z = ReadLe24(S);
    if (Z < SECTION_HEADER_SIZE || Z > FileSize - Offset) break;
    if (S[3] == SectionType && Seen++ == SectionInstance) {
      UINTN Length = Z - SECTION_HEADER_SIZE;
      *AuthenticationStatus = 0;
      if (*Buffer == nullptr) {
        EFI_STATUS Status = Self->Fw_.Pool().Allocate(EfiBootServicesData, Length, Buffer);
        if (EFI_ERROR(Status)) return Status;
        std::memcpy(*Buffer, S + SECTION_HEADER_SIZE, Length);
        *BufferSize = Length;
        return EFI_SUCCESS;
      }
      if (*BufferSize < Length) {
        std::memcpy(*Buffer, S + SECTION_HEADER_SIZE, *BufferSize);
        return EFI_WARN_BUFFER_TOO_SMALL;
      }
      std::memcpy(*Buffer, S + SECTION_HEADER_SIZE, Length);
      *BufferSize = Length;
      return EFI_SUCCESS;
    }
    Offset = (Offset + Z + 3) & ~3u;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HostHomeVolume::GetPhysicalAddress(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                     EFI_PHYSICAL_ADDRESS *Address) {
  HostHomeVolume *Self = reinterpret_cast<BlockInstance *>(This)->Owner;
  if (EFI_ERROR(Self->Options_.PhysicalAddressStatus)) return Self->Options_.PhysicalAddressStatus;
  *Address = (EFI_PHYSICAL_ADDRESS)reinterpret_cast<uintptr_t>(Self->Image_.get());
  return EFI_SUCCESS;
}

}  // namespace host
