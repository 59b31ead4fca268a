/*
 * Serves an in-memory firmware volume through protocols chained from image handle to volume handle
 * to block handle. The constructor builds the chain from its far end, because each structure
 * copies the handle that the installation before it filled in. Calls arrive at static functions,
 * so both volume protocols sit in an instance whose Owner pointer leads back to the bytes, options
 * and counter. The installed interfaces point into this object, so it must outlive their use.
 */
#include "host/HostHomeVolume.h"

#include <cstring>

#include "FvLayout.h"
#include "Guids.h"
#include "host/FvReader.h"

namespace host {

struct HostHomeVolume::FvInstance {
  EFI_FIRMWARE_VOLUME_PROTOCOL Protocol;  // first: the interface pointer is the instance
  HostHomeVolume *Owner;
};

// Protocol must stay the first member here too, since GetPhysicalAddress casts the protocol
// pointer back to the instance.
struct HostHomeVolume::BlockInstance {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL Protocol;
  HostHomeVolume *Owner;
};


HostHomeVolume::HostHomeVolume(HostFirmware &Fw, const std::vector<uint8_t> &Image, HomeVolumeOptions Options)
    : Fw_(Fw), Image_(new uint8_t[Image.empty() ? 1 : Image.size()]), Size_(Image.size()), Options_(Options) {
  // Exactly the image's bytes, so that AddressSanitizer sees any read past
  // the volume's end.
  if (!Image.empty()) std::memcpy(Image_.get(), Image.data(), Image.size());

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
  // Still null when the volume protocol was not installed, so the loaded image then names no
  // device.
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
  // Counted before the argument checks, so refused calls show in the total as well.
  Self->ReadSectionCalls_++;
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  uint32_t FileSize = 0;
  const uint8_t *File = ReadVolumeFile(Self->Image_.get(), Self->Size_, *NameGuid, &FileSize);
  const uint8_t *Contents = nullptr;
  uint32_t Length = 0;
  // A missing file and a missing section give the same status, and both return before any output
  // is written.
  if (File == nullptr || !ReadFileSection(File, FileSize, SectionType, SectionInstance, &Contents, &Length))
    return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  // A null *Buffer asks for a block of exactly the section's length. It comes from the tracked
  // pool, so it counts as live until freed there, and an injected failure can refuse it;
  // *BufferSize then keeps its old value.
  if (*Buffer == nullptr) {
    EFI_STATUS Status = Self->Fw_.Pool().Allocate(EfiBootServicesData, Length, Buffer);
    if (EFI_ERROR(Status)) return Status;
    std::memcpy(*Buffer, Contents, Length);
    *BufferSize = Length;
    return EFI_SUCCESS;
  }
  // A caller's buffer that is too small gets a truncated copy: with 16 bytes for a 40-byte
  // section, the first 16 are copied and *BufferSize stays 16. The status is a warning, which
  // EFI_ERROR does not treat as a failure.
  if (*BufferSize < Length) {
    std::memcpy(*Buffer, Contents, *BufferSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  std::memcpy(*Buffer, Contents, Length);
  *BufferSize = Length;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostHomeVolume::GetPhysicalAddress(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                     EFI_PHYSICAL_ADDRESS *Address) {
  HostHomeVolume *Self = reinterpret_cast<BlockInstance *>(This)->Owner;
  // Only error codes take effect; a warning set in the options is ignored and the address is
  // returned as usual.
  if (EFI_ERROR(Self->Options_.PhysicalAddressStatus)) return Self->Options_.PhysicalAddressStatus;
  *Address = (EFI_PHYSICAL_ADDRESS)reinterpret_cast<uintptr_t>(Self->Image_.get());
  return EFI_SUCCESS;
}

}  // namespace host
