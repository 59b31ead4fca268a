// The home volume as the platform presents it: an image handle with
// EFI_LOADED_IMAGE_PROTOCOL whose DeviceHandle carries the Framework firmware
// volume protocol (ReadSection over the in-memory volume), whose
// ParentHandle carries the firmware volume block protocol whose
// GetPhysicalAddress gives the image's address.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FirmwareVolumeProtocols.h"
#include "host/HostFirmware.h"

namespace host {

struct HomeVolumeOptions {
  bool InstallLoadedImage = true;
  bool InstallFirmwareVolume = true;
  bool InstallBlockProtocol = true;
  EFI_STATUS PhysicalAddressStatus = EFI_SUCCESS;
};

class HostHomeVolume {
 public:
  HostHomeVolume(HostFirmware &Fw, const std::vector<uint8_t> &Image, HomeVolumeOptions Options = {});
  ~HostHomeVolume();
  HostHomeVolume(const HostHomeVolume &) = delete;
  HostHomeVolume &operator=(const HostHomeVolume &) = delete;

  EFI_HANDLE ImageHandle() const { return ImageHandle_; }
  EFI_HANDLE FvHandle() const { return FvHandle_; }
  EFI_HANDLE BlockHandle() const { return BlockHandle_; }
  EFI_FIRMWARE_VOLUME_PROTOCOL *Fv();
  // The memory-mapped image (stable address for the object's lifetime).
  uint8_t *Image() { return Image_.get(); }
  size_t Size() const { return Size_; }
  uint64_t ReadSectionCalls() const { return ReadSectionCalls_; }

 private:
  struct FvInstance;
  struct BlockInstance;
  static EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL *This, const EFI_GUID *NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                       UINTN *BufferSize, UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI GetPhysicalAddress(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                              EFI_PHYSICAL_ADDRESS *Address);

  HostFirmware &Fw_;
  std::unique_ptr<uint8_t[]> Image_;
  size_t Size_ = 0;
  std::unique_ptr<FvInstance> FvInstance_;
  std::unique_ptr<BlockInstance> BlockInstance_;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage_{};
  EFI_HANDLE ImageHandle_ = nullptr;
  EFI_HANDLE FvHandle_ = nullptr;
  EFI_HANDLE BlockHandle_ = nullptr;
  HomeVolumeOptions Options_;
  uint64_t ReadSectionCalls_ = 0;
};

}  // namespace host
