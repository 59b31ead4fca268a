// Reading Debian's IA32 OVMF firmware image (package ovmf-ia32) on the host:
// the files of its security, PEI and DXE volumes, each as the exact bytes it
// has in the image, so that sample boards can be made of real firmware files.
//
// The image is a flash device of firmware volumes back to back. The PEI and
// DXE volumes lie inside a volume image file of the first one, in a
// GUID-defined section that wraps an LZMA stream (13-byte header, unpacked
// with liblzma); the unpacked data is a section stream with one firmware
// volume image section per volume. The walk uses host/FvReader, not the
// driver's volume library, so that the samples do not depend on the code
// they test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EfiTypes.h"

namespace host::ovmf {

using Bytes = std::vector<uint8_t>;

// Where ovmf-ia32 installs its code image.
inline constexpr const char *kOvmfIa32CodePath = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";

// The GUID of the GUID-defined sections whose data is an LZMA stream.
inline constexpr EFI_GUID kLzmaSectionGuid = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

struct OvmfFile {
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  std::u16string UiName;  // the user interface section's text, empty without one
  Bytes Data;             // the whole file, header included, as it is in the image

  // The alignment its attributes ask for the file's data (the byte behind
  // the 24-byte header): 1, 16, 128, 512, 1 KiB, 4 KiB, 32 KiB or 64 KiB.
  uint32_t DataAlignment() const;
};

// The files of the three volumes, in volume order, pad files left out.
struct OvmfImage {
  std::vector<OvmfFile> Sec;  // the volume holding the security core
  std::vector<OvmfFile> Pei;  // the volume holding the PEI core
  std::vector<OvmfFile> Dxe;  // the volume holding the DXE core
};

// Parses a whole OVMF code image. Problem names the first thing that was
// not as expected.
std::optional<OvmfImage> ParseOvmfImage(const Bytes &Image, std::string *Problem = nullptr);
std::optional<OvmfImage> ReadOvmfImage(const std::string &Path = kOvmfIa32CodePath, std::string *Problem = nullptr);

// The first file of that user interface name, or NULL.
const OvmfFile *FindByUiName(const std::vector<OvmfFile> &Files, const std::u16string &Name);

}  // namespace host::ovmf
