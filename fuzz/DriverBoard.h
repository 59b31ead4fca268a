// Shared by the targets that start the driver: a home volume with a given
// manifest and CONFIG_FILE, and a pass over every feature object through its
// protocol, as a configuration tool would make.
#pragma once

#include <memory>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/HostFlash.h"

namespace fwfuzz {

// A small board: a badge, a language, a plain feature that requires the
// language, and a fixed one.
std::vector<uint8_t> SampleManifest();
// A home volume carrying Manifest, and CONFIG_FILE holding Stream unless
// Stream is empty.
std::vector<uint8_t> HomeVolume(const std::vector<uint8_t> &Manifest, const std::vector<uint8_t> &Stream);
// Calls every getter of every feature the driver published; with Script,
// SetEnabled with the script's bytes.
void ExerciseFeatures(host::HostFirmware &Fw, Input *Script);

// A board as one input: a flag byte, the home volume and the flash content
// of each region in table order (32-bit length prefixes; an empty piece is
// an erased region), then Script. Written by the seed maker, read by
// BoardOnFlash.
std::vector<uint8_t> BoardInput(const host::board::Board &Board, uint8_t Flags, const std::vector<uint8_t> &Script);

// Flag bits of a board input.
constexpr uint8_t kBoardReadersLate = 0x01;    // no flash reader at start-up; the script may add one
constexpr uint8_t kBoardSwapped = 0x02;        // the boot block swap state is on
constexpr uint8_t kBoardNoCompression = 0x04;  // neither decompression protocol is installed

// The platform of a board input: the flash model holding the regions' content
// (each piece cut to its region, written in the board's order 2, 3, 1, 0),
// the codecs unless told otherwise, then the driver started on the home
// volume, when it is one the platform could have started the driver from
// (else Started stays empty). Destroys the driver before the flash.
class BoardOnFlash {
 public:
  BoardOnFlash(Firmware &Fw, Input &In);
  ~BoardOnFlash();
  uint8_t Flags = 0;
  std::unique_ptr<host::HostFlash> Flash;
  std::unique_ptr<Driver> Started;
};

}  // namespace fwfuzz
