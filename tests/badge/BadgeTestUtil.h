// Helpers shared by the badge tests: exact-size buffers (so that the address
// sanitizer sees any read past the end), reference images and small crafted
// JPEG and BMP streams.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/FirmwareTest.h"
#include "tests/support/Installed.h"

namespace badgetest {

using Bytes = std::vector<uint8_t>;

// A heap copy of exactly Data.size() bytes; nothing follows it but the
// sanitizer's red zone.
class ExactBuffer {
 public:
  explicit ExactBuffer(const Bytes &Data) : Size_(Data.size()) {
    Data_ = static_cast<uint8_t *>(std::malloc(Size_ ? Size_ : 1));
    if (Size_) std::memcpy(Data_, Data.data(), Size_);
  }
  ExactBuffer(const uint8_t *Data, size_t Size) : ExactBuffer(Bytes(Data, Data + Size)) {}
  ~ExactBuffer() { std::free(Data_); }
  ExactBuffer(const ExactBuffer &) = delete;
  ExactBuffer &operator=(const ExactBuffer &) = delete;
  const uint8_t *Data() const { return Data_; }
  uint8_t *Data() { return Data_; }
  size_t Size() const { return Size_; }

 private:
  uint8_t *Data_ = nullptr;
  size_t Size_ = 0;
};

inline Bytes ReferenceImage(const std::string &Name) {
  return fwtest::ReadVectorFile("images/" + Name);
}

inline void PutLe16(Bytes &B, size_t Offset, uint16_t V) {
  B[Offset] = (uint8_t)V;
  B[Offset + 1] = (uint8_t)(V >> 8);
}
inline void PutLe32(Bytes &B, size_t Offset, uint32_t V) {
  for (int I = 0; I < 4; I++) B[Offset + I] = (uint8_t)(V >> (8 * I));
}
inline uint16_t GetLe16(const Bytes &B, size_t Offset) { return (uint16_t)(B[Offset] | (B[Offset + 1] << 8)); }

// A BMP of the given DIB header size with width, height and compression
// filled in and a size field that matches; PixelBytes of zero pixel data.
inline Bytes MakeBmp(uint32_t HeaderSize, int32_t Width, int32_t Height, uint32_t Compression = 0,
                     size_t PixelBytes = 16) {
  Bytes B(14 + HeaderSize + PixelBytes, 0);
  B[0] = 'B';
  B[1] = 'M';
  PutLe32(B, 2, (uint32_t)B.size());
  PutLe32(B, 10, 14 + HeaderSize);
  PutLe32(B, 14, HeaderSize);
  if (HeaderSize == 12) {
    PutLe16(B, 18, (uint16_t)Width);
    PutLe16(B, 20, (uint16_t)Height);
    PutLe16(B, 22, 1);
    PutLe16(B, 24, 24);
  } else {
    PutLe32(B, 18, (uint32_t)Width);
    PutLe32(B, 22, (uint32_t)Height);
    PutLe16(B, 26, 1);
    PutLe16(B, 28, 24);
    PutLe32(B, 30, Compression);
  }
  return B;
}

// Pieces of JPEG streams.
inline Bytes Soi() { return {0xFF, 0xD8}; }
inline Bytes Eoi() { return {0xFF, 0xD9}; }
// A segment: marker, big-endian length (payload + 2), payload.
inline Bytes Segment(uint8_t Code, const Bytes &Payload) {
  Bytes B = {0xFF, Code, (uint8_t)((Payload.size() + 2) >> 8), (uint8_t)(Payload.size() + 2)};
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}
inline Bytes Jfif() {
  return Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}
// SOF0 with one component: precision 8, height, width.
inline Bytes Sof(uint8_t Code, uint16_t Width, uint16_t Height) {
  return Segment(Code, {8, (uint8_t)(Height >> 8), (uint8_t)Height, (uint8_t)(Width >> 8), (uint8_t)Width, 1, 1,
                        0x11, 0});
}
inline Bytes ColorMarker(uint16_t Color, uint16_t Attribute) {
  return Segment(0xFE, {'C', 'O', 'L', '$', (uint8_t)Color, (uint8_t)(Color >> 8), (uint8_t)Attribute,
                        (uint8_t)(Attribute >> 8)});
}
inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}
// A small baseline JFIF stream with some entropy-coded bytes (stuffed 0xFF
// and a restart marker among them).
inline Bytes TinyJpeg(uint16_t Width = 16, uint16_t Height = 8) {
  return Cat({Soi(), Jfif(), Sof(0xC0, Width, Height), Segment(0xDA, {1, 1, 0, 0, 0x3F, 0}),
              {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56}, Eoi()});
}

// libjpeg-turbo's djpeg as an independent decoder.
class Djpeg {
 public:
  static bool Available() { return std::system("command -v djpeg >/dev/null 2>&1") == 0; }

  // Decoded pixels as a PPM/PGM file, empty when the decoder fails.
  static Bytes Decode(const uint8_t *Data, size_t Length) {
    char In[] = "/tmp/badge-djpeg-in-XXXXXX";
    int Fd = mkstemp(In);
    if (Fd < 0) return {};
    bool Written = write(Fd, Data, Length) == (ssize_t)Length;
    close(Fd);
    std::string Out = std::string(In) + ".pnm";
    Bytes Pixels;
    if (Written) {
      std::string Command = "djpeg -pnm -outfile '" + Out + "' '" + In + "' 2>/dev/null";
      if (std::system(Command.c_str()) == 0) Pixels = fwtest::ReadFileBytes(Out);
    }
    std::remove(In);
    std::remove(Out.c_str());
    return Pixels;
  }
  static Bytes Decode(const Bytes &Data) { return Decode(Data.data(), Data.size()); }
};

#define SKIP_WITHOUT_DJPEG() FW_REQUIRE_INSTALLED(::badgetest::Djpeg::Available(), "djpeg", "libjpeg-turbo-progs")

}  // namespace badgetest
