#include "regions/RegionRebuild.h"

// The rebuild is not carried by this build yet.
EFI_STATUS EFIAPI RegionBuildImage(REGION_PROTOCOL *This, VOID **Image, UINT32 *ImageSize, INT32 *FreeSpace) {
  return EFI_UNSUPPORTED;
}
