// Badge images: probe, dimensions, the JPEG marker scan, and finding and
// adding the colour marker, over a fuzzed image.
#include "badge/ImageProbe.h"
#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"
#include "fuzz/FuzzTarget.h"

FUZZ_TARGET(badge_image) {
  fwfuzz::Firmware Fw;
  // The image as the driver holds it: a pool buffer of exactly its size.
  PoolPtr<UINT8> Image(PoolDuplicate(Size, Data));
  if (!Image && Size > 0) return 0;
  UINT32 Type = 0, Width = 0, Height = 0;
  ImageProbe(Image.Get(), Size, &Type);
  ImageDimensions(Image.Get(), Size, &Width, &Height);
  const UINT8 *Marker = nullptr;
  JpegFindColorMarker(&Marker, Image.Get(), Size);
  const UINT8 *Cursor = nullptr;
  for (int Steps = 0; Steps < 4096 && JpegFindMarker(Image.Get(), Size, &Cursor, 0xFE, Steps & 1) == EFI_SUCCESS;
       Steps++) {
  }
  UINT8 *Marked = nullptr;
  UINTN MarkedLength = 0;
  if (JpegAddColorMarker(Image.Get(), Size, &Marked, &MarkedLength) == EFI_SUCCESS) {
    PoolPtr<UINT8> Owned(Marked);
    const UINT8 *Found = nullptr;
    JpegFindColorMarker(&Found, Owned.Get(), MarkedLength);
    ImageProbe(Owned.Get(), MarkedLength, &Type);
  }
  return 0;
}
