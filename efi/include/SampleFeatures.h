// The sample feature set of the real-firmware home volume: the manifest that
// MakeHomeVolume writes (--sample-manifest) and the test application checks,
// and the badge image the home volume carries for the badge feature.
#pragma once

#include "EfiTypes.h"

// "Network": plain, enabled by default.
inline constexpr EFI_GUID gSampleNetworkGuid = {0x6F1A2B3C, 0x4D5E, 0x4F60, {0x81, 0x72, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8}};
// "Shell": plain, disabled by default, requires Network.
inline constexpr EFI_GUID gSampleShellGuid = {0x7A2B3C4D, 0x5E6F, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
// "Logo": the badge (kind 0), replaceable, disabled by default; its file in
// the home volume holds the BMP described below.
inline constexpr EFI_GUID gSampleLogoGuid = {0x3C9D41A7, 0x62B8, 0x4E05, {0x9F, 0x1D, 0x58, 0xE2, 0x07, 0xB4, 0xC3, 0x96}};
// "Recovery": plain and fixed, disabled by default.
inline constexpr EFI_GUID gSampleRecoveryGuid = {0x51E8C0D2, 0x7B34, 0x4A9F, {0xB6, 0x0E, 0x2D, 0x71, 0xF9, 0x85, 0x4C, 0x13}};

// The kind that the manifest gives the plain features.
inline constexpr UINT32 kSamplePlainKind = 7;

// The home volume's badge: a 24-bit BMP with a 40-byte DIB header, carrying
// its colour word and attribute word (flag FALSE, value 17) in the reserved
// words of the file header.
inline constexpr UINT32 kSampleLogoWidth = 4;
inline constexpr UINT32 kSampleLogoHeight = 3;
inline constexpr UINT16 kSampleLogoColor = 0x0C0A;
inline constexpr UINT16 kSampleLogoAttribute = 0x8011;

// The size of a 24-bit BMP of Width x Height with a 40-byte DIB header.
inline constexpr UINT32 SampleBmpSize(UINT32 Width, UINT32 Height) { return 54 + ((Width * 3 + 3) & ~3u) * Height; }

// Writes that BMP into Out (SampleBmpSize bytes), with the two badge words in
// the reserved words of the file header and a colour ramp as pixels.
inline VOID SampleBmpWrite(UINT8 *Out, UINT32 Width, UINT32 Height, UINT16 Color, UINT16 Attribute) {
  const UINT32 Size = SampleBmpSize(Width, Height);
  const UINT32 Stride = (Width * 3 + 3) & ~3u;
  auto Put16 = [Out](UINT32 At, UINT32 V) {
    Out[At] = (UINT8)V;
    Out[At + 1] = (UINT8)(V >> 8);
  };
  auto Put32 = [Out](UINT32 At, UINT32 V) {
    for (UINT32 I = 0; I < 4; I++) Out[At + I] = (UINT8)(V >> (8 * I));
  };
  for (UINT32 I = 0; I < Size; I++) Out[I] = 0;
  Out[0] = 'B';
  Out[1] = 'M';
  Put32(2, Size);
  Put16(6, Color);
  Put16(8, Attribute);
  Put32(10, 54);
  Put32(14, 40);
  Put32(18, Width);
  Put32(22, Height);
  Put16(26, 1);   // planes
  Put16(28, 24);  // bits per pixel
  Put32(34, Stride * Height);
  Put32(38, 2835);
  Put32(42, 2835);
  for (UINT32 Y = 0; Y < Height; Y++) {
    for (UINT32 X = 0; X < Width * 3; X++) Out[54 + Y * Stride + X] = (UINT8)(Y * 64 + X * 20 + Color);
  }
}
