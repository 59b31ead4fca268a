// Badge image conversion with libpng and libjpeg-turbo: PNG, JPEG and BMP
// files in, the BMP or baseline JPEG that a badge holds out, PNG for export.
#pragma once

#include "tools/fwcfg/Tool.h"

namespace fwcfg {

struct Rgb {
  uint32_t Width = 0, Height = 0;
  Bytes Pixels;  // Width * Height * 3, top row first
};

// Decodes a PNG, JPEG or 24/32-bit uncompressed BMP; Fail()s with kExitInput.
Rgb DecodeImage(const Bytes &File, const std::string &What);
bool IsJpeg(const Bytes &File);
bool IsBmp(const Bytes &File);
// A 24-bit bottom-up BMP; the colour and attribute words are 0.
Bytes EncodeBmp(const Rgb &Image);
// A baseline JFIF JPEG.
Bytes EncodeJpeg(const Rgb &Image, int Quality = 90);
Bytes EncodePng(const Rgb &Image);

}  // namespace fwcfg
