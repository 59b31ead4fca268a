#include "tools/fwcfg/ImageConvert.h"

#include <png.h>

#include <cstdio>
#include <cstring>

// EfiTypes.h already names INT16 and INT32; XMD_H tells jmorecfg.h so.
#define XMD_H
#include <jpeglib.h>

#include "LittleEndian.h"

namespace fwcfg {

bool IsJpeg(const Bytes &F) { return F.size() >= 3 && F[0] == 0xFF && F[1] == 0xD8 && F[2] == 0xFF; }
bool IsBmp(const Bytes &F) { return F.size() >= 54 && F[0] == 'B' && F[1] == 'M'; }

namespace {

bool IsPng(const Bytes &F) { return F.size() >= 8 && png_sig_cmp(F.data(), 0, 8) == 0; }

Rgb DecodePng(const Bytes &F, const std::string &What) {
  png_image Image;
  std::memset(&Image, 0, sizeof Image);
  Image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&Image, F.data(), F.size()))
    Fail(kExitInput, What + ": not a readable PNG (" + Image.message + ")");
  Image.format = PNG_FORMAT_RGB;
  Rgb Out;
  Out.Width = Image.width;
  Out.Height = Image.height;
  if ((uint64_t)Image.width * Image.height > (64u << 20)) {
    png_image_free(&Image);
    Fail(kExitNoFit, What + ": " + std::to_string(Image.width) + "x" + std::to_string(Image.height) + " pixels is far beyond what a badge holds");
  }
  Out.Pixels.resize(PNG_IMAGE_SIZE(Image));
  if (!png_image_finish_read(&Image, nullptr, Out.Pixels.data(), 0, nullptr))
    Fail(kExitInput, What + ": PNG data is damaged (" + Image.message + ")");
  return Out;
}

struct JpegError {
  jpeg_error_mgr Mgr;
  char Message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFail(j_common_ptr Info) {
  auto *E = reinterpret_cast<JpegError *>(Info->err);
  (*Info->err->format_message)(Info, E->Message);
  throw ToolError(kExitInput, E->Message);
}

Rgb DecodeJpeg(const Bytes &F, const std::string &What) {
  jpeg_decompress_struct Info;
  JpegError Err;
  Info.err = jpeg_std_error(&Err.Mgr);
  Err.Mgr.error_exit = JpegFail;
  Rgb Out;
  jpeg_create_decompress(&Info);
  try {
    jpeg_mem_src(&Info, F.data(), (unsigned long)F.size());
    jpeg_read_header(&Info, TRUE);
    Info.out_color_space = JCS_RGB;
    if ((uint64_t)Info.image_width * Info.image_height > (64u << 20)) Fail(kExitNoFit, What + ": far beyond what a badge holds");
    jpeg_start_decompress(&Info);
    Out.Width = Info.output_width;
    Out.Height = Info.output_height;
    Out.Pixels.resize((size_t)Out.Width * Out.Height * 3);
    while (Info.output_scanline < Info.output_height) {
      JSAMPROW Row = Out.Pixels.data() + (size_t)Info.output_scanline * Out.Width * 3;
      jpeg_read_scanlines(&Info, &Row, 1);
    }
    jpeg_finish_decompress(&Info);
  } catch (const ToolError &E) {
    jpeg_destroy_decompress(&Info);
    Fail(E.Code, What + ": " + E.what());
  }
  jpeg_destroy_decompress(&Info);
  return Out;
}

Rgb DecodeBmp(const Bytes &F, const std::string &What) {
  const uint32_t DataOffset = ReadLe32(F.data() + 10), Header = ReadLe32(F.data() + 14);
  if (Header < 40) Fail(kExitInput, What + ": BMP core headers are not supported");
  const int32_t W = (int32_t)ReadLe32(F.data() + 18), H = (int32_t)ReadLe32(F.data() + 22);
  const uint16_t Bits = ReadLe16(F.data() + 28);
  const uint32_t Compression = ReadLe32(F.data() + 30);
  if (W <= 0 || H == 0 || (Bits != 24 && Bits != 32) || Compression != 0)
    Fail(kExitInput, What + ": only uncompressed 24- or 32-bit BMP files are supported");
  const uint32_t Height = (uint32_t)(H < 0 ? -H : H), Width = (uint32_t)W;
  if ((uint64_t)Width * Height > (64u << 20)) Fail(kExitNoFit, What + ": far beyond what a badge holds");
  const uint64_t Stride = ((uint64_t)Width * (Bits / 8) + 3) & ~3ull;
  if (DataOffset + Stride * Height > F.size()) Fail(kExitInput, What + ": BMP pixel data is truncated");
  Rgb Out;
  Out.Width = Width;
  Out.Height = Height;
  Out.Pixels.resize((size_t)Width * Height * 3);
  for (uint32_t Y = 0; Y < Height; Y++) {
    const uint8_t *Row = F.data() + DataOffset + Stride * (H < 0 ? Y : Height - 1 - Y);
    for (uint32_t X = 0; X < Width; X++) {
      uint8_t *P = &Out.Pixels[((size_t)Y * Width + X) * 3];
      P[0] = Row[X * (Bits / 8) + 2];
      P[1] = Row[X * (Bits / 8) + 1];
      P[2] = Row[X * (Bits / 8)];
    }
  }
  return Out;
}

}  // namespace

Rgb DecodeImage(const Bytes &File, const std::string &What) {
  if (IsPng(File)) return DecodePng(File, What);
  if (IsJpeg(File)) return DecodeJpeg(File, What);
  if (IsBmp(File)) return DecodeBmp(File, What);
  Fail(kExitInput, What + ": not a PNG, JPEG or BMP image");
}

Bytes EncodeBmp(const Rgb &Image) {
  const uint32_t Stride = (Image.Width * 3 + 3) & ~3u;
  const uint32_t Size = 54 + Stride * Image.Height;
  Bytes B(Size, 0);
  B[0] = 'B';
  B[1] = 'M';
  WriteLe32(&B[2], Size);
  WriteLe32(&B[10], 54);
  WriteLe32(&B[14], 40);
  WriteLe32(&B[18], Image.Width);
  WriteLe32(&B[22], Image.Height);
  WriteLe16(&B[26], 1);
  WriteLe16(&B[28], 24);
  WriteLe32(&B[34], Stride * Image.Height);
  for (uint32_t Y = 0; Y < Image.Height; Y++) {
    uint8_t *Row = &B[54 + (size_t)Stride * (Image.Height - 1 - Y)];
    for (uint32_t X = 0; X < Image.Width; X++) {
      const uint8_t *P = &Image.Pixels[((size_t)Y * Image.Width + X) * 3];
      Row[X * 3] = P[2];
      Row[X * 3 + 1] = P[1];
      Row[X * 3 + 2] = P[0];
    }
  }
  return B;
}

Bytes EncodeJpeg(const Rgb &Image, int Quality) {
  jpeg_compress_struct Info;
  JpegError Err;
  Info.err = jpeg_std_error(&Err.Mgr);
  Err.Mgr.error_exit = JpegFail;
  unsigned char *Buffer = nullptr;
  unsigned long Size = 0;
  jpeg_create_compress(&Info);
  jpeg_mem_dest(&Info, &Buffer, &Size);
  Info.image_width = Image.Width;
  Info.image_height = Image.Height;
  Info.input_components = 3;
  Info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&Info);
  jpeg_set_quality(&Info, Quality, TRUE);
  Info.optimize_coding = FALSE;  // baseline: standard tables, SOF0
  Info.write_JFIF_header = TRUE;
  jpeg_start_compress(&Info, TRUE);
  while (Info.next_scanline < Info.image_height) {
    JSAMPROW Row = const_cast<uint8_t *>(Image.Pixels.data()) + (size_t)Info.next_scanline * Image.Width * 3;
    jpeg_write_scanlines(&Info, &Row, 1);
  }
  jpeg_finish_compress(&Info);
  Bytes Out(Buffer, Buffer + Size);
  jpeg_destroy_compress(&Info);
  std::free(Buffer);
  return Out;
}

Bytes EncodePng(const Rgb &Image) {
  png_image P;
  std::memset(&P, 0, sizeof P);
  P.version = PNG_IMAGE_VERSION;
  P.width = Image.Width;
  P.height = Image.Height;
  P.format = PNG_FORMAT_RGB;
  png_alloc_size_t Size = 0;
  if (!png_image_write_to_memory(&P, nullptr, &Size, 0, Image.Pixels.data(), 0, nullptr))
    Fail(kExitInternal, "cannot encode PNG");
  Bytes Out(Size);
  if (!png_image_write_to_memory(&P, Out.data(), &Size, 0, Image.Pixels.data(), 0, nullptr))
    Fail(kExitInternal, "cannot encode PNG");
  Out.resize(Size);
  return Out;
}

}  // namespace fwcfg
