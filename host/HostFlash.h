// The platform flash for the host firmware environment: the 0x260000 bytes
// from PLATFORM_FLASH_BASE up to 4 GiB, with the platform protocols that
// reach them (FLASH_READ_PROTOCOL, FLASH_DEVICE_PROTOCOL,
// BOOT_BLOCK_SWAP_PROTOCOL), NOR programming rules, a log of every flash
// step, fault injection and power cuts, and a boot model for "reboots".
//
//   host::FlashState State;                       // erased chip, swap off
//   State.Put(0xFFDE0000, MainVolume);             // plain store, no NOR rules
//   {
//     host::HostFlash Flash(Fw, State);            // one device over the whole
//                                                  // window, one reader, swap
//     ... run the driver, call WriteImage ...
//     EXPECT_EQ(Flash.Steps(), (std::vector<host::FlashStep>{
//                                  host::FlashStep::Erase(0xFFDE0000, 0x1E0000),
//                                  host::FlashStep::Program(0xFFDE0000, Size)}));
//     State = Flash.State();                       // what survives a reboot
//   }                                              // protocols uninstalled
//   host::HostFirmware Fw2;                        // the next boot
//   host::HostFlash Again(Fw2, State);
//   EXPECT_EQ(host::WhichTopBlockBoots(State), host::BootSource::TopBlock);
//
// Options choose the devices (any ranges inside the window: leave gaps, split
// a region, or cover everything with one), the erase block size, the readers
// installed at construction and whether the swap protocol exists; readers and
// devices can also be added later (AddReader installs on a new handle, so
// protocol notifications fire then).
//
// NOR rules: Erase takes whole erase blocks (address and length multiples of
// EraseBlockSize, length not 0, inside the device's range; otherwise
// EFI_INVALID_PARAMETER) and sets them to 0xFF. Write only clears bits: a
// write in which any byte would need a 1 over a 0 is refused as a whole with
// EFI_DEVICE_ERROR, nothing is programmed, and the refusal is recorded in
// NorFaults(). A write outside the device's range, or with a NULL buffer, is
// EFI_INVALID_PARAMETER. Device slots 1 and 2 answer EFI_UNSUPPORTED.
//
// Steps and the log: every Erase, Write and SetSwapState call is logged with
// its result (Log()); those that succeeded are the flash steps (Steps()),
// the unit a power cut counts. SetSwapState counts as a step even when it
// sets the state it already had.
//
// Faults (Faults(), settable at any time): the k-th Erase or Write call
// (counted from 1 over all devices, refused calls included) fails with a
// chosen status and changes nothing; each swap slot can be armed to fail its
// next call once; readers fail always or on their n-th call. A power cut
// after k steps lets steps 1..k take effect; from then on every call of every
// protocol of the model fails with EFI_DEVICE_ERROR and changes nothing. With
// CutInsideStep the step that meets the cut is half done before it fails: an
// erase sets its first Length/2 bytes to 0xFF, a write programs its first
// Length/2 bytes, a swap change does not happen.
//
// Reboot: the model works on its own copy of a FlashState (bytes and swap
// state); State() hands it back for the next HostFlash. A FlashState loaded
// from a whole-chip dump larger than the window keeps the bytes below the
// window and saves them back unchanged, so a dump round-trips at its size.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EfiTypes.h"
#include "PlatformFlashProtocols.h"
#include "host/HostFirmware.h"

namespace host {

constexpr uint64_t kFourGiB = 0x100000000ull;
constexpr uint32_t kDefaultEraseBlockSize = 0x10000;
constexpr uint32_t kDefaultBootBlockSize = 0x40000;

// What persists across a reboot: the flash window and the swap state.
struct FlashState {
  // PLATFORM_FLASH_SIZE bytes; Bytes[0] is at PLATFORM_FLASH_BASE.
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(PLATFORM_FLASH_SIZE, 0xFF);
  bool Swapped = false;
  // The part of a whole-chip dump below the window (empty unless loaded from
  // a dump larger than the window); saved back in front of the window.
  std::vector<uint8_t> BelowWindow;

  // From an image of the window (exactly PLATFORM_FLASH_SIZE bytes) or of a
  // whole chip (larger: its last PLATFORM_FLASH_SIZE bytes map to the top of
  // 4 GiB). Smaller images are refused. The swap state starts off.
  static std::optional<FlashState> FromImage(const std::vector<uint8_t> &Image, std::string *Error = nullptr);
  static std::optional<FlashState> Load(const std::string &Path, std::string *Error = nullptr);
  // BelowWindow followed by the window: the size it was loaded from.
  std::vector<uint8_t> Image() const;
  bool Save(const std::string &Path, std::string *Error = nullptr) const;

  // Whether [Address, Address + Length) lies inside the window.
  static bool InWindow(uint64_t Address, uint64_t Length);
  // Direct access for setting up and inspecting; addresses are physical and
  // must lie in the window (aborts otherwise).
  uint8_t *At(uint64_t Address);
  const uint8_t *At(uint64_t Address) const;
  std::vector<uint8_t> Get(uint64_t Address, uint32_t Length) const;
  void Put(uint64_t Address, const std::vector<uint8_t> &Data);
  void Fill(uint64_t Address, uint32_t Length, uint8_t Byte);
  bool IsErased(uint64_t Address, uint32_t Length) const;

  bool operator==(const FlashState &) const = default;
};

// ---- Boot model ----------------------------------------------------------

enum class BootSource { TopBlock, BackupBlock };
// The block the reset vector runs from: the top BlockSize bytes normally, the
// backup block below them while the swap state is on.
BootSource WhichTopBlockBoots(const FlashState &State, uint32_t BlockSize = kDefaultBootBlockSize);
// First address of that block: 2^32 - n for the top block, 2^32 - 2n for the
// backup block.
uint64_t BootBlockBase(BootSource Source, uint32_t BlockSize = kDefaultBootBlockSize);
// Whether [Base, Base + Size) holds a well-formed firmware volume (see
// CheckVolume in host/FvReader.h); Problem names the first fault found.
bool HoldsValidVolume(const FlashState &State, uint64_t Base, uint32_t Size, std::string *Problem = nullptr);

// ---- The model's protocols ------------------------------------------------

struct FlashRange {
  uint64_t Base = PLATFORM_FLASH_BASE;
  uint32_t Size = PLATFORM_FLASH_SIZE;
};

// How one FLASH_READ_PROTOCOL instance misbehaves.
struct ReaderFaults {
  bool FailAlways = false;
  uint32_t FailCall = 0;  // this call (counted from 1) fails; 0: none
  EFI_STATUS Status = EFI_DEVICE_ERROR;
};

enum class FlashStepKind { Erase, Program, SetSwapState };

// One logged call. For SetSwapState, Address is 0 and Length the new state
// (0 or 1).
struct FlashStep {
  FlashStepKind Kind = FlashStepKind::Erase;
  uint64_t Address = 0;
  uint32_t Length = 0;
  EFI_STATUS Status = EFI_SUCCESS;

  static FlashStep Erase(uint64_t Address, uint32_t Length, EFI_STATUS Status = EFI_SUCCESS) {
    return {FlashStepKind::Erase, Address, Length, Status};
  }
  static FlashStep Program(uint64_t Address, uint32_t Length, EFI_STATUS Status = EFI_SUCCESS) {
    return {FlashStepKind::Program, Address, Length, Status};
  }
  static FlashStep Swap(bool Swapped, EFI_STATUS Status = EFI_SUCCESS) {
    return {FlashStepKind::SetSwapState, 0, Swapped ? 1u : 0u, Status};
  }
  bool operator==(const FlashStep &) const = default;
};
std::string Describe(const FlashStep &Step);
// For readable test failures.
void PrintTo(const FlashStep &Step, std::ostream *Out);

// A write refused because a byte needed a 1 over a 0.
struct NorFault {
  uint64_t Address = 0;  // the write's address
  uint32_t Length = 0;
  uint64_t FirstBadByte = 0;  // address of the first byte that needed 0 -> 1
  bool operator==(const NorFault &) const = default;
};

struct FlashFaults {
  uint32_t FailErase = 0;  // the k-th Erase call fails with Status; 0: none
  uint32_t FailWrite = 0;  // the k-th Write call fails with Status; 0: none
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  // Power goes after this many steps (0: before the first one).
  std::optional<uint32_t> PowerCutAfterSteps;
  bool CutInsideStep = false;
  // Armed swap slots: the next call of the slot returns this status (then
  // the slot is disarmed). EFI_SUCCESS: not armed.
  EFI_STATUS FailGetBlockSize = EFI_SUCCESS;
  EFI_STATUS FailGetSwapState = EFI_SUCCESS;
  EFI_STATUS FailSetSwapState = EFI_SUCCESS;
};

struct FlashOptions {
  // FLASH_DEVICE_PROTOCOL instances, each on a handle of its own, in order.
  std::vector<FlashRange> Devices{FlashRange{}};
  uint32_t EraseBlockSize = kDefaultEraseBlockSize;
  // FLASH_READ_PROTOCOL instances installed at construction, in order.
  std::vector<ReaderFaults> Readers{ReaderFaults{}};
  bool InstallSwap = true;
  uint32_t BootBlockSize = kDefaultBootBlockSize;
  FlashFaults Faults;
};

// Destroy it before the HostFirmware it was installed in.
class HostFlash {
 public:
  HostFlash(HostFirmware &Fw, FlashState State = {}, FlashOptions Options = {});
  ~HostFlash();
  HostFlash(const HostFlash &) = delete;
  HostFlash &operator=(const HostFlash &) = delete;

  // The flash as it is now (hand it to the next boot's HostFlash).
  const FlashState &State() const { return State_; }
  // Direct edits that bypass the NOR rules and the log.
  FlashState &MutableState() { return State_; }
  bool Swapped() const { return State_.Swapped; }

  // ---- Readers ------------------------------------------------------------
  // Installs one more FLASH_READ_PROTOCOL on a new handle now; returns its
  // index. (When the handle database refuses the installation, as under pool
  // fault injection, the reader is kept uninstalled: its handle is NULL.)
  size_t AddReader(ReaderFaults Faults = {});
  size_t ReaderCount() const;
  FLASH_READ_PROTOCOL *Reader(size_t Index);
  EFI_HANDLE ReaderHandle(size_t Index) const;
  ReaderFaults &ReaderFaultsOf(size_t Index);
  uint64_t ReadCalls(size_t Index) const;

  // ---- Devices ------------------------------------------------------------
  size_t AddDevice(FlashRange Range);
  size_t DeviceCount() const;
  FLASH_DEVICE_PROTOCOL *Device(size_t Index);
  EFI_HANDLE DeviceHandle(size_t Index) const;

  // ---- Boot block swap ----------------------------------------------------
  // NULL while not installed.
  BOOT_BLOCK_SWAP_PROTOCOL *Swap();
  void InstallSwap();
  uint32_t BootBlockSize() const { return Options_.BootBlockSize; }
  uint64_t SwapStateReads() const { return SwapStateReads_; }

  // ---- Faults, power and logs ----------------------------------------------
  FlashFaults &Faults() { return Options_.Faults; }
  void CutPower() { PoweredOff_ = true; }
  bool PoweredOff() const { return PoweredOff_; }

  // Every Erase, Write and SetSwapState call with its result.
  const std::vector<FlashStep> &Log() const { return Log_; }
  // The successful ones, in order.
  std::vector<FlashStep> Steps() const;
  // The SetSwapState steps, in order.
  std::vector<bool> SwapChanges() const;
  const std::vector<NorFault> &NorFaults() const { return NorFaults_; }
  uint32_t StepCount() const { return StepCount_; }
  uint32_t EraseCalls() const { return EraseCalls_; }
  uint32_t WriteCalls() const { return WriteCalls_; }
  void ClearLog();

 private:
  struct ReaderInstance;
  struct DeviceInstance;
  struct SwapInstance;
  friend struct FlashCalls;

  // Whether the next step may take effect; false once power is gone (the
  // step then fails). *Half is set when this step is the one cut inside.
  bool BeginStep(bool *Half);
  EFI_STATUS DoRead(ReaderInstance &R, UINT32 Address, UINT32 Length, VOID *Buffer);
  EFI_STATUS DoErase(DeviceInstance &D, UINT64 Address, UINT32 Length);
  EFI_STATUS DoWrite(DeviceInstance &D, UINT64 Address, UINT32 Length, const VOID *Buffer);
  EFI_STATUS DoSetSwapState(BOOLEAN Swapped);
  EFI_STATUS Logged(FlashStep Step);

  HostFirmware &Fw_;
  FlashState State_;
  FlashOptions Options_;
  std::vector<std::unique_ptr<ReaderInstance>> Readers_;
  std::vector<std::unique_ptr<DeviceInstance>> Devices_;
  std::unique_ptr<SwapInstance> Swap_;
  std::vector<FlashStep> Log_;
  std::vector<NorFault> NorFaults_;
  bool PoweredOff_ = false;
  uint32_t StepCount_ = 0;
  uint32_t EraseCalls_ = 0;
  uint32_t WriteCalls_ = 0;
  uint64_t SwapStateReads_ = 0;
};

}  // namespace host
