// The tests' default board: a board builder set up with seven small
// features, their files in the home volume and the main template (two of
// them in compressed nested volumes), and every region's flash content its
// template. Tests, fuzz seeds and benchmarks vary it.
//
//   using namespace host::board;
//   Board B = DefaultBoard();                         // all four regions
//   fwtest::StartDriver(Fw, B.HomeVolume);            // ... and the flash:
//   host::HostFlash Flash(Fw, B.Flash);
//
//   Board C = DefaultBoardBuilder()
//                 .TemplateFileType(kMemoryInit, EFI_FV_FILETYPE_DRIVER)  // a wrong type
//                 .Customize(kMain, kDefaultBadge, NewBmp)               // flash: customised badge
//                 .Build();
//
// The default main template is far smaller than 0x40000 bytes, so it and the
// window of row 0 inside it both fit.
#pragma once

#include "boardlib/BoardBuilder.h"

namespace host::board {

// Features, in manifest order:
//   kDefaultBadge       kind 0, replaceable, enabled by default; file: SmallBmp()
//   kDefaultEnglish     kind 1 "engEnglish", enabled by default
//   kDefaultFrench      kind 1 "fraFrench"
//   kDefaultPanel       kind 2; file: a BMP naming class 640 x 480 and colour 1,
//                       which the 16 x 16 badge and the default
//                       "BadgeBackgroundColor" (1) pass
//   kDefaultNetwork     plain, enabled by default, requires kDefaultStack
//   kDefaultStack       plain
//   kDefaultSplash      plain, replaceable
// Every feature file (freeform, one raw section) lies in the home volume and
// in the main template: badge, panel and splash at its top, the two language
// files inside an EFI-compressed nested volume, network and stack inside an
// LZMA-compressed one. The main template also holds a driver file
// (kDefaultDriver, type 0x07, user interface and raw sections). The other
// templates hold one raw file each (kDefaultRowFile + row). Row 1's template
// file is FREEFORM, the others FIRMWARE_VOLUME_IMAGE. Flash content = the
// templates, swap state off.
inline constexpr EFI_GUID kDefaultBadge = {0x6B1D0C01, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr EFI_GUID kDefaultEnglish = {0x6B1D0C02, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02}};
inline constexpr EFI_GUID kDefaultFrench = {0x6B1D0C03, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x03}};
inline constexpr EFI_GUID kDefaultPanel = {0x6B1D0C04, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x04}};
inline constexpr EFI_GUID kDefaultNetwork = {0x6B1D0C05, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x05}};
inline constexpr EFI_GUID kDefaultStack = {0x6B1D0C06, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x06}};
inline constexpr EFI_GUID kDefaultSplash = {0x6B1D0C07, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x07}};
inline constexpr EFI_GUID kDefaultDriver = {0x6B1D0D01, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00, 0x01}};
// Names of the nested volume files of the main template.
inline constexpr EFI_GUID kDefaultEfiVolume = {0x6B1D0E01, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x30, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr EFI_GUID kDefaultLzmaVolume = {0x6B1D0E02, 0x2E4A, 0x4F10, {0x9A, 0x01, 0x30, 0x00, 0x00, 0x00, 0x00, 0x02}};

BoardBuilder DefaultBoardBuilder();
Board DefaultBoard();

}  // namespace host::board
