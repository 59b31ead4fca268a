/*
 * Gives the fuzz targets their shared setup, teardown and input splitting. Registrations fill one
 * table that Targets() exposes. A Firmware must outlive the Driver started on it, because its
 * destructor aborts on pool buffers still live. Input hands out bytes from the front and moves
 * past them, so the order of calls decides what each piece holds.
 */
#include "fuzz/FuzzTarget.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Guids.h"
#include "startup/DriverStartup.h"
#include "startup/EntryPoint.h"

namespace fwfuzz {

namespace {
std::vector<Target> &Registry() {
  // Built on first use, so registrations running during static initialisation in other source
  // files find it ready.
  static std::vector<Target> Table;
  return Table;
}
}  // namespace

const std::vector<Target> &Targets() { return Registry(); }

Registration::Registration(const char *Name, Entry Run) { Registry().push_back({Name, Run}); }

Firmware::Firmware() : Fw_(std::make_unique<host::HostFirmware>()) {
  // Far above any legitimate request of the parsers, far below what would
  // slow the fuzzer down.
  Fw_->Pool().SetLimit((size_t)64 << 20);
  Fw_->Activate();
}

Firmware::~Firmware() {
  const host::HostPool &Pool = Fw_->Pool();
  if (Pool.LiveAllocations() != 0) {
    std::fprintf(stderr, "fuzz: %zu pool buffers (%zu bytes) leaked\n", Pool.LiveAllocations(), Pool.LiveBytes());
    std::abort();
  }
  if (!Pool.Errors().empty()) {
    for (const std::string &Error : Pool.Errors()) std::fprintf(stderr, "fuzz: pool misuse: %s\n", Error.c_str());
    std::abort();
  }
}

Driver::Driver(Firmware &Fw, const std::vector<uint8_t> &HomeVolume) {
  Home_ = std::make_unique<host::HostHomeVolume>(Fw.Fw(), HomeVolume);
  Status = DriverEntry(Home_->ImageHandle(), Fw.Fw().SystemTable());
  std::vector<VOID *> Found = Fw.Fw().InterfacesOf(gFwConfigProtocolGuid);
  // Start-up is judged by the installed protocol, not by Status; with none found, Private stays
  // null and the destructor stops nothing.
  Protocol = Found.empty() ? nullptr : static_cast<FW_CONFIG_PROTOCOL *>(Found.back());
  Private = Protocol ? FW_CONFIG_PRIVATE_FROM_PROTOCOL(Protocol) : nullptr;
}

Driver::~Driver() {
  // Runs before Home_ is destroyed, so the service stops while its home volume still exists.
  if (Private != nullptr) ConfigServiceStop(Private);
}

std::vector<uint8_t> Input::Cut(size_t LengthBytes) {
  // Too few bytes for a prefix become the piece themselves.
  if (Size_ < LengthBytes) return Rest();
  size_t Length = 0;
  for (size_t I = 0; I < LengthBytes; I++) Length |= (size_t)Data_[I] << (8 * I);
  Data_ += LengthBytes;
  Size_ -= LengthBytes;
  // With a two-byte prefix, 05 00 AA BB asks for 5 bytes but yields AA BB.
  if (Length > Size_) Length = Size_;
  std::vector<uint8_t> Piece(Data_, Data_ + Length);
  Data_ += Length;
  Size_ -= Length;
  return Piece;
}

std::vector<uint8_t> Input::Take() { return Cut(2); }

std::vector<uint8_t> Input::TakeLarge() { return Cut(4); }

std::vector<uint8_t> Input::Rest() {
  std::vector<uint8_t> Piece(Data_, Data_ + Size_);
  Data_ += Size_;
  Size_ = 0;
  return Piece;
}

uint8_t Input::Byte() {
  if (Size_ == 0) return 0;
  Size_--;
  return *Data_++;
}

uint16_t Input::Word() {
  // Read in its own statement because the operands of | have no fixed order; a missing high byte
  // counts as 0.
  const uint16_t Low = Byte();
  return (uint16_t)(Low | (Byte() << 8));
}

static std::vector<uint8_t> Prefixed(const std::vector<uint8_t> &Piece, size_t LengthBytes) {
  std::vector<uint8_t> Out;
  // Low byte first, as Cut reads it: 258 bytes give 02 01.
  for (size_t I = 0; I < LengthBytes; I++) Out.push_back((uint8_t)(Piece.size() >> (8 * I)));
  Out.insert(Out.end(), Piece.begin(), Piece.end());
  return Out;
}

std::vector<uint8_t> Le16Prefixed(const std::vector<uint8_t> &Piece) { return Prefixed(Piece, 2); }

std::vector<uint8_t> Le32Prefixed(const std::vector<uint8_t> &Piece) { return Prefixed(Piece, 4); }

}  // namespace fwfuzz
