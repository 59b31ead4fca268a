// The project's sample board: a realistic home volume and flash image built
// from real firmware files, for tests, benchmarks and the integrator tool.
//
// Made by the board builder (boardlib/BoardBuilder.h) from the files of Debian's
// IA32 OVMF image (boardlib/OvmfImport.h) and the badge images of the reference
// vectors (tests/vectors/images, built into the program), always to the same bytes.
// host::SampleBoard() builds it once per process; tools/make_sample_board
// writes it into the build folder.
//
// Main firmware template (row 3), a volume of exactly 0x1E0000 bytes:
//   top level   OEM data (plain, replaceable), vendor badge (JPEG), panel
//               picture (kind 2, EFI-compressed), setup and boot menu string
//               drivers, boot badge (BMP), a pad file over the window of row
//               0 (0x40000..0x80000 of the region: row 0's content is written
//               there after row 3's), then the DXE volume file.
//   DXE volume  a FIRMWARE_VOLUME_IMAGE file whose single EFI compression
//               section (type 1) holds a firmware volume image section: a
//               new volume of the OVMF DXE files, copied byte for byte (all
//               but the few larger than kOvmfFileLimit), the five language
//               feature files and the diagnostics string driver.
// Recovery and backup recovery templates (rows 2 and 0): the OVMF PEI files;
// memory initialization template (row 1, a FREEFORM template file): the OVMF
// security core and the volume top file at the very end of the region, so
// that the reset vector lies at 0xFFFFFFF0. Each is 0x40000 bytes. Volumes
// that hold OVMF files are of header revision 2, like OVMF's own, and the
// files made for them follow that revision's rules (no tail, fixed file
// checksum 0xAA); the main template and the home volume are revision 1.
//
// Flash: every region as its template, except main, whose flash copy has
// customised content for the boot badge and the OEM data plus a GUID list
// file naming both. Rows are written 2, 3, 1, 0.
#pragma once

#include <string>
#include <vector>

#include "EfiTypes.h"
#include "boardlib/BoardBuilder.h"

namespace host {

namespace sample {

// ---- Features, in manifest order -------------------------------------------------
// Kind 0, replaceable, enabled by default: a 320 x 240 BMP (colour 2, value 1,
// flag TRUE). Customised in flash with a 64 x 48 core-header BMP.
inline constexpr EFI_GUID kBootBadge = {0x3C5E7A01, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x51, 0x00, 0x00, 0x00, 0x00, 0x01}};
// Kind 0, replaceable: a 320 x 240 baseline JPEG with a colour marker (colour
// 1, value 0, flag FALSE).
inline constexpr EFI_GUID kVendorBadge = {0x3C5E7A02, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x51, 0x00, 0x00, 0x00, 0x00, 0x02}};
// Kind 1: "engEnglish" (fixed, enabled by default), "fraFrançais" (enabled by
// default), "deuDeutsch", "spaEspañol", "jpn日本語".
inline constexpr EFI_GUID kEnglish = {0x3C5E7A11, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x52, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr EFI_GUID kFrench = {0x3C5E7A12, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x52, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr EFI_GUID kGerman = {0x3C5E7A13, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x52, 0x00, 0x00, 0x00, 0x00, 0x03}};
inline constexpr EFI_GUID kSpanish = {0x3C5E7A14, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x52, 0x00, 0x00, 0x00, 0x00, 0x04}};
inline constexpr EFI_GUID kJapanese = {0x3C5E7A15, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x52, 0x00, 0x00, 0x00, 0x00, 0x05}};
// Kind 2: a BMP naming class 640 x 480 and background colour 1, which the
// badges (largest 320 x 240) and the default "BadgeBackgroundColor" (1) pass.
inline constexpr EFI_GUID kPanel = {0x3C5E7A21, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x53, 0x00, 0x00, 0x00, 0x00, 0x01}};
// Plain features whose files are OVMF drivers of the DXE volume:
//   network boot (UefiPxeBcDxe, enabled by default) requires IPv4 and UDP;
//   UDP (Udp4Dxe) requires IPv4; IPv4 (Ip4Dxe) requires the managed network
//   (MnpDxe), which requires the simple network (SnpDxe);
//   USB keyboard (UsbKbDxe, enabled by default) and USB storage
//   (UsbMassStorageDxe) require the USB bus (UsbBusDxe);
//   platform setup (PlatformDxe) is fixed and enabled by default.
inline constexpr EFI_GUID kNetworkBoot = {0xB95E9FDA, 0x26DE, 0x48D2, {0x88, 0x07, 0x1F, 0x91, 0x07, 0xAC, 0x5E, 0x3A}};
inline constexpr EFI_GUID kUdp = {0x6D6963AB, 0x906D, 0x4A65, {0xA7, 0xCA, 0xBD, 0x40, 0xE5, 0xD6, 0xAF, 0x2B}};
inline constexpr EFI_GUID kIpv4 = {0x9FB1A1F3, 0x3B71, 0x4324, {0xB3, 0x9A, 0x74, 0x5C, 0xBB, 0x01, 0x5F, 0xFF}};
inline constexpr EFI_GUID kManagedNetwork = {0x025BBFC7, 0xE6A9, 0x4B8B, {0x82, 0xAD, 0x68, 0x15, 0xA1, 0xAE, 0xAF, 0x4A}};
inline constexpr EFI_GUID kSimpleNetwork = {0xA2F436EA, 0xA127, 0x4EF8, {0x95, 0x7C, 0x80, 0x48, 0x60, 0x6F, 0xF6, 0x70}};
inline constexpr EFI_GUID kUsbKeyboard = {0x2D2E62CF, 0x9ECF, 0x43B7, {0x82, 0x19, 0x94, 0xE7, 0xFC, 0x71, 0x3D, 0xFE}};
inline constexpr EFI_GUID kUsbStorage = {0x9FB4B4A7, 0x42C0, 0x4BCD, {0x85, 0x40, 0x9B, 0xCC, 0x67, 0x11, 0xF8, 0x3E}};
inline constexpr EFI_GUID kUsbBus = {0x240612B7, 0xA063, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kPlatformSetup = {0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};
// Plain, replaceable: OEM data (a freeform file); customised in flash.
inline constexpr EFI_GUID kOemData = {0x3C5E7A31, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x54, 0x00, 0x00, 0x00, 0x00, 0x01}};

// ---- Other files of the main template ------------------------------------------
// Driver files (type 0x07) with a string section (type 0x1C) of Framework HII
// string packs. Setup: eng, fra, deu, spa, jpn, and FFS_ATTRIB_CHECKSUM;
// boot menu: eng, fra, deu, spa; diagnostics (inside the DXE volume): eng,
// deu, fra, jpn, spa.
inline constexpr EFI_GUID kSetupDriver = {0x3C5E7B01, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x61, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr EFI_GUID kBootMenuDriver = {0x3C5E7B02, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x61, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr EFI_GUID kDiagnosticsDriver = {0x3C5E7B03, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x61, 0x00, 0x00, 0x00, 0x00, 0x03}};
// The DXE volume file (type 0x0B).
inline constexpr EFI_GUID kDxeVolumeFile = {0x3C5E7C01, 0x8D21, 0x4B6E, {0xA0, 0x5F, 0x62, 0x00, 0x00, 0x00, 0x00, 0x01}};

// OVMF DXE files at least this long stay out of the DXE volume, so that the
// compressed volume fits the main region.
inline constexpr uint32_t kOvmfFileLimit = 0x40000;
// The window of row 0 inside the main region, as offsets into it.
inline constexpr uint32_t kRowZeroWindowStart = 0x40000;
inline constexpr uint32_t kRowZeroWindowEnd = 0x80000;

// One string pack of a string section: the language code, its printable
// name and the strings behind those two.
struct StringPack {
  std::u16string Language;
  std::u16string PrintableName;
  std::vector<std::u16string> Strings;
};
// The data of a string section: the packs back to back, each laid out as a
// Framework EFI_HII_STRING_PACK (22-byte header: Length, Type 2,
// LanguageNameString, PrintableLanguageName, NumStringPointers, Attributes;
// then the string offsets, relative to the pack, and the UCS-2 strings, the
// language name first), ended by a 22-byte pack of Length 0 and Type 2.
std::vector<uint8_t> StringPackData(const std::vector<StringPack> &Packs);

// What the sample holds beyond the board itself.
struct SampleContents {
  // The OVMF files copied into the DXE volume, in volume order.
  std::vector<EFI_GUID> DxeOvmfFiles;
  // The OVMF files of the PEI (rows 0 and 2) and security (row 1) templates.
  std::vector<EFI_GUID> PeiOvmfFiles, SecOvmfFiles;
  // The customised content in the main region's flash copy.
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> Customized;
  // The string packs of each driver file.
  std::vector<std::pair<EFI_GUID, std::vector<StringPack>>> StringDrivers;
};

// Whether the system files the sample is made of (the OVMF image) are installed.
bool SampleSourcesAvailable(std::string *Missing = nullptr);

// The board builder set up for the sample (a fresh copy each call), for
// tests that vary it; Contents, when given, receives what it holds. Aborts
// when the sources are missing.
board::BoardBuilder SampleBoardBuilder(SampleContents *Contents = nullptr);

// A short JSON text: regions, template and flash sizes, file counts, and the
// features with their kinds, flags and requirements.
std::string SampleDescription(const board::Board &Board, const SampleContents &Contents);

}  // namespace sample

// The sample board, built on first use and kept for the process.
const board::Board &SampleBoard();
const sample::SampleContents &SampleBoardContents();

}  // namespace host
