// One fuzz target per file. FUZZ_TARGET(Name) opens the entry function of a
// target: under libFuzzer it is LLVMFuzzerTestOneInput; in the regression
// replay (FW_FUZZ_REPLAY) every target of the folder is linked into one test
// binary and registers its entry under its name, so that the files kept in
// fuzz/regressions/<name>/ run through exactly the code the fuzzer ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/HostFirmware.h"
#include "host/HostHomeVolume.h"
#include "service/ConfigService.h"

namespace fwfuzz {

using Entry = int (*)(const uint8_t *Data, size_t Size);

struct Target {
  const char *Name;
  Entry Run;
};
// The targets linked into this program (replay build only).
const std::vector<Target> &Targets();
struct Registration {
  Registration(const char *Name, Entry Run);
};

// A host firmware environment for one input; at its end every pool buffer
// must be back and the pool must have seen no misuse, else the input is
// reported as a fault (abort, which libFuzzer and the replay both catch).
class Firmware {
 public:
  Firmware();
  ~Firmware();
  host::HostFirmware &Fw() { return *Fw_; }

 private:
  std::unique_ptr<host::HostFirmware> Fw_;
};

// The driver started on a home volume, as the platform's dispatcher starts
// it; Private is NULL when start-up failed. The destructor releases what the
// driver holds for its lifetime, before the leak check of Firmware.
class Driver {
 public:
  Driver(Firmware &Fw, const std::vector<uint8_t> &HomeVolume);
  ~Driver();
  EFI_STATUS Status = EFI_NOT_STARTED;
  FW_CONFIG_PRIVATE *Private = nullptr;
  FW_CONFIG_PROTOCOL *Protocol = nullptr;

 private:
  std::unique_ptr<host::HostHomeVolume> Home_;
};

// Splits an input into pieces: a length-prefixed cut (16-bit little-endian
// length, or 32-bit for TakeLarge, clamped to what is left) or everything
// that remains.
class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  std::vector<uint8_t> Take();
  std::vector<uint8_t> TakeLarge();
  std::vector<uint8_t> Rest();
  uint8_t Byte();
  uint16_t Word();
  bool Empty() const { return Size_ == 0; }

 private:
  std::vector<uint8_t> Cut(size_t LengthBytes);
  const uint8_t *Data_;
  size_t Size_;
};

// The length prefixes Input reads, for the seed writers.
std::vector<uint8_t> Le16Prefixed(const std::vector<uint8_t> &Piece);
std::vector<uint8_t> Le32Prefixed(const std::vector<uint8_t> &Piece);

}  // namespace fwfuzz

#ifdef FW_FUZZ_REPLAY
#define FUZZ_TARGET(Name)                                                         \
  static int FuzzEntry_##Name(const uint8_t *Data, size_t Size);                  \
  static ::fwfuzz::Registration FuzzRegistration_##Name(#Name, FuzzEntry_##Name); \
  static int FuzzEntry_##Name(const uint8_t *Data, size_t Size)
#else
#define FUZZ_TARGET(Name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
#endif
