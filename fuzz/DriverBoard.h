// Shared by the targets that start the driver: a home volume with a given
// manifest and CONFIG_FILE, and a pass over every feature object through its
// protocol, as a configuration tool would make.
#pragma once

#include <vector>

#include "fuzz/FuzzTarget.h"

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

}  // namespace fwfuzz
