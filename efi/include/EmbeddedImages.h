// Binaries carried inside the IA32 images, written as byte arrays at build
// time (scripts/embed_binary.py).
#pragma once

#include "EfiTypes.h"

// The home volume that the platform shim serves.
extern const UINT8 kHomeVolumeImage[];
extern const UINT32 kHomeVolumeImageSize;
// The platform flash (the region templates at their addresses) that the
// shim's flash read protocol reads.
extern const UINT8 kPlatformFlashImage[];
extern const UINT32 kPlatformFlashImageSize;
// The platform shim and the driver, started by the test application.
extern const UINT8 kShimImage[];
extern const UINT32 kShimImageSize;
extern const UINT8 kDriverImage[];
extern const UINT32 kDriverImageSize;
// A baseline JFIF JPEG of 320 x 240 pixels without colour marker, for the
// badge checks.
extern const UINT8 kBadgeJpegImage[];
extern const UINT32 kBadgeJpegImageSize;
