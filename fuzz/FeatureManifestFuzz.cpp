// The feature manifest read and entry walk: the driver starts on a home
// volume whose manifest file holds the fuzzed bytes, making a feature object
// for every entry it accepts; every getter of every feature is then called.
#include "fuzz/DriverBoard.h"

FUZZ_TARGET(feature_manifest) {
  fwfuzz::Firmware Fw;
  fwfuzz::Driver D(Fw, fwfuzz::HomeVolume(std::vector<uint8_t>(Data, Data + Size), {}));
  if (D.Private != nullptr) fwfuzz::ExerciseFeatures(Fw.Fw(), nullptr);
  return 0;
}
