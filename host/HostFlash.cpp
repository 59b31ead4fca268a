/*
 * Models a flash part mapped below 4 GiB, with protocols to read, erase, program and swap its boot
 * block. FlashState holds the bytes and the swap flag, and helpers judge which block would boot.
 * HostFlash installs protocol instances on a HostFirmware; each call comes in through FlashCalls,
 * finds its owner by interface address and ends in a Do method. Erases, programs and swap changes
 * pass through BeginStep and Logged, which drive the simulated power cut and the log. Tests can
 * also arm faults that make chosen calls fail.
 */
#include "host/HostFlash.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>

#include "Guids.h"
#include "host/FvReader.h"

namespace host {

// ---- FlashState ------------------------------------------------------------

namespace {

// Returns false so that a bool function can report and fail in one statement. Callers that do not
// want the text pass null.
bool SetError(std::string *Error, const std::string &Text) {
  if (Error != nullptr) *Error = Text;
  return false;
}

// Ends the process because a bad range in a direct FlashState call is a mistake in the calling
// code. The protocol paths check ranges first and return a status instead.
[[noreturn]] void Abort(const char *What, uint64_t Address, uint64_t Length) {
  fprintf(stderr, "FlashState: %s 0x%llX+0x%llX outside the flash window\n", What, (unsigned long long)Address,
          (unsigned long long)Length);
  abort();
}

}  // namespace

// The window is the end of the image, so a larger file is split: with 0x800000 bytes, the first
// 0x5A0000 go to BelowWindow and the last 0x260000 to Bytes. The lower part is kept only so that
// Image can rebuild the full file.
std::optional<FlashState> FlashState::FromImage(const std::vector<uint8_t> &Image, std::string *Error) {
  if (Image.size() < PLATFORM_FLASH_SIZE) {
    SetError(Error, "flash image of " + std::to_string(Image.size()) + " bytes is smaller than the 0x260000-byte window");
    return std::nullopt;
  }
  FlashState State;
  const size_t Below = Image.size() - PLATFORM_FLASH_SIZE;
  State.BelowWindow.assign(Image.begin(), Image.begin() + (std::ptrdiff_t)Below);
  State.Bytes.assign(Image.begin() + (std::ptrdiff_t)Below, Image.end());
  return State;
}

std::optional<FlashState> FlashState::Load(const std::string &Path, std::string *Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    SetError(Error, "cannot open " + Path);
    return std::nullopt;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) {
    SetError(Error, "cannot read " + Path);
    return std::nullopt;
  }
  return FromImage(Image, Error);
}

// Undoes the split made by FromImage. The swap flag is not part of the bytes, so it does not
// survive a save and load.
std::vector<uint8_t> FlashState::Image() const {
  std::vector<uint8_t> Out(BelowWindow);
  Out.insert(Out.end(), Bytes.begin(), Bytes.end());
  return Out;
}

bool FlashState::Save(const std::string &Path, std::string *Error) const {
  // Opening truncates an existing file, so a write that fails later has already destroyed the old
  // contents.
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) return SetError(Error, "cannot create " + Path);
  const std::vector<uint8_t> Data = Image();
  Out.write(reinterpret_cast<const char *>(Data.data()), (std::streamsize)Data.size());
  // Closing flushes the buffer, so the test after it also catches errors that appear only then,
  // such as a full disk.
  Out.close();
  if (!Out) return SetError(Error, "cannot write " + Path);
  return true;
}

// Subtracts instead of adding so that a huge Length cannot wrap around. At kFourGiB - 0x1000, a
// Length of 0x1000 is accepted and 0x1001 refused. An empty range exactly at kFourGiB counts as
// inside.
bool FlashState::InWindow(uint64_t Address, uint64_t Length) {
  return Address >= PLATFORM_FLASH_BASE && Address <= kFourGiB && Length <= kFourGiB - Address;
}

// Needs an address with a byte behind it, so it rejects kFourGiB even though InWindow accepts an
// empty range there. That is why the functions below deal with zero length before calling this.
uint8_t *FlashState::At(uint64_t Address) {
  if (!InWindow(Address, 0) || Address == kFourGiB || Bytes.size() != PLATFORM_FLASH_SIZE) Abort("At", Address, 0);
  return Bytes.data() + (Address - PLATFORM_FLASH_BASE);
}

// The cast lets both versions share the checks; the other one changes nothing.
const uint8_t *FlashState::At(uint64_t Address) const { return const_cast<FlashState *>(this)->At(Address); }

std::vector<uint8_t> FlashState::Get(uint64_t Address, uint32_t Length) const {
  if (!InWindow(Address, Length)) Abort("Get", Address, Length);
  if (Length == 0) return {};
  const uint8_t *P = At(Address);
  return std::vector<uint8_t>(P, P + Length);
}

// Sets bytes directly, without the log, the faults or the rule that programming can only clear
// bits. Meant for preparing contents, where DoWrite models the device.
void FlashState::Put(uint64_t Address, const std::vector<uint8_t> &Data) {
  if (!InWindow(Address, Data.size())) Abort("Put", Address, Data.size());
  if (!Data.empty()) std::copy(Data.begin(), Data.end(), At(Address));
}

void FlashState::Fill(uint64_t Address, uint32_t Length, uint8_t Byte) {
  if (!InWindow(Address, Length)) Abort("Fill", Address, Length);
  if (Length != 0) std::fill_n(At(Address), Length, Byte);
}

// Erased flash reads as 0xFF, the value DoErase fills with. An empty range counts as erased.
bool FlashState::IsErased(uint64_t Address, uint32_t Length) const {
  if (!InWindow(Address, Length)) Abort("IsErased", Address, Length);
  if (Length == 0) return true;
  const uint8_t *P = At(Address);
  return std::all_of(P, P + Length, [](uint8_t B) { return B == 0xFF; });
}

// ---- Boot model --------------------------------------------------------------

BootSource WhichTopBlockBoots(const FlashState &State, uint32_t BlockSize) {
  return State.Swapped ? BootSource::BackupBlock : BootSource::TopBlock;
}

// The top block ends at kFourGiB and the backup lies directly below it: with a BlockSize of
// 0x10000 they start at kFourGiB - 0x10000 and kFourGiB - 0x20000. The ull suffix keeps the
// doubling from overflowing 32 bits.
uint64_t BootBlockBase(BootSource Source, uint32_t BlockSize) {
  return Source == BootSource::TopBlock ? kFourGiB - BlockSize : kFourGiB - 2ull * BlockSize;
}

bool HoldsValidVolume(const FlashState &State, uint64_t Base, uint32_t Size, std::string *Problem) {
  // At aborts on a bad address, so an unusable range has to be turned into an ordinary false here.
  // Size 0 is refused too, since it would pass InWindow at kFourGiB, where At has no byte.
  if (!FlashState::InWindow(Base, Size) || Size == 0) {
    if (Problem != nullptr) *Problem = "range outside the flash window";
    return false;
  }
  return CheckVolume(State.At(Base), Size, Problem);
}

// ---- Log entries ---------------------------------------------------------------

std::string Describe(const FlashStep &Step) {
  char Text[96];
  switch (Step.Kind) {
    case FlashStepKind::Erase:
    case FlashStepKind::Program:
      snprintf(Text, sizeof Text, "%s 0x%llX+0x%X", Step.Kind == FlashStepKind::Erase ? "erase" : "program",
               (unsigned long long)Step.Address, Step.Length);
      break;
    case FlashStepKind::SetSwapState:
      // A swap step has no range, so its Length field carries the requested state: nonzero for on,
      // 0 for off.
      snprintf(Text, sizeof Text, "swap %s", Step.Length != 0 ? "on" : "off");
      break;
  }
  std::string Out = Text;
  if (Step.Status != EFI_SUCCESS) {
    snprintf(Text, sizeof Text, " -> status 0x%llX", (unsigned long long)Step.Status);
    Out += Text;
  }
  return Out;
}

// Has the signature GoogleTest looks for when it prints a value in a failed assertion.
void PrintTo(const FlashStep &Step, std::ostream *Out) { *Out << Describe(Step); }

// ---- Protocol instances ----------------------------------------------------------
//
// Each instance puts its interface first; the model recognises its own
// instances by interface address through the registry below, so a call with
// any other This pointer is refused without being read.

struct HostFlash::ReaderInstance {
  // Instances are held by unique_ptr, so this address stays fixed while Readers_ grows. The
  // firmware and the registry both keep it.
  FLASH_READ_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  ReaderFaults Faults;
  uint64_t Calls = 0;
};

struct HostFlash::DeviceInstance {
  FLASH_DEVICE_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  FlashRange Range;
};

struct HostFlash::SwapInstance {
  BOOT_BLOCK_SWAP_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
};

namespace {

// Protocol functions receive only This, so this map leads back to the model. Entries are added
// before an interface is installed and removed in the HostFlash destructor.
std::map<const void *, HostFlash *> &Registry() {
  static std::map<const void *, HostFlash *> Map;
  return Map;
}

HostFlash *OwnerOf(const void *Interface) {
  auto It = Registry().find(Interface);
  return It == Registry().end() ? nullptr : It->second;
}

}  // namespace

// The functions behind the protocol slots. They find the owning HostFlash, refuse an unknown This
// with EFI_INVALID_PARAMETER, and leave the modelled behaviour to the Do methods where there is
// one.
struct FlashCalls {
  static HostFlash::ReaderInstance *ReaderOf(HostFlash *F, const void *This) {
    for (auto &R : F->Readers_)
      if (&R->Protocol == This) return R.get();
    return nullptr;
  }
  static HostFlash::DeviceInstance *DeviceOf(HostFlash *F, const void *This) {
    for (auto &D : F->Devices_)
      if (&D->Protocol == This) return D.get();
    return nullptr;
  }

  static EFI_STATUS EFIAPI Read(FLASH_READ_PROTOCOL *This, UINT32 Address, UINT32 Length, VOID *Buffer) {
    HostFlash *F = OwnerOf(This);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    return F->DoRead(*ReaderOf(F, This), Address, Length, Buffer);
  }

  static EFI_STATUS EFIAPI GetRange(FLASH_DEVICE_PROTOCOL *This, UINT64 *Base, UINT32 *Size) {
    HostFlash *F = OwnerOf(This);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    if (F->PoweredOff_) return EFI_DEVICE_ERROR;
    HostFlash::DeviceInstance *D = DeviceOf(F, This);
    // Either output may be null when the caller wants only the other.
    if (Base != nullptr) *Base = D->Range.Base;
    if (Size != nullptr) *Size = D->Range.Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Platform(FLASH_DEVICE_PROTOCOL *This) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Erase(FLASH_DEVICE_PROTOCOL *This, UINT64 Address, UINT32 Length) {
    HostFlash *F = OwnerOf(This);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    return F->DoErase(*DeviceOf(F, This), Address, Length);
  }
  static EFI_STATUS EFIAPI Write(FLASH_DEVICE_PROTOCOL *This, UINT64 Address, UINT32 Length, VOID *Buffer) {
    HostFlash *F = OwnerOf(This);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    return F->DoWrite(*DeviceOf(F, This), Address, Length, Buffer);
  }

  // Swap slots: power, then an armed fault, then the call itself.
  static EFI_STATUS Gate(HostFlash *F, EFI_STATUS *Armed) {
    if (F->PoweredOff_) return EFI_DEVICE_ERROR;
    EFI_STATUS Status = *Armed;
    *Armed = EFI_SUCCESS;
    return Status;
  }
  static EFI_STATUS EFIAPI GetBlockSize(BOOT_BLOCK_SWAP_PROTOCOL *This, UINT32 *Size) {
    HostFlash *F = OwnerOf(This);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    if (EFI_STATUS S = Gate(F, &F->Options_.Faults.FailGetBlockSize); S != EFI_SUCCESS) return S;
    if (Size == nullptr) return EFI_INVALID_PARAMETER;
    *Size = F->Options_.BootBlockSize;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetSwapState(BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN *Swapped) {
    HostFlash *F = OwnerOf(This);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    // Counted before the gate, so failed reads of the state are included.
    F->SwapStateReads_++;
    if (EFI_STATUS S = Gate(F, &F->Options_.Faults.FailGetSwapState); S != EFI_SUCCESS) return S;
    if (Swapped == nullptr) return EFI_INVALID_PARAMETER;
    *Swapped = F->State_.Swapped ? TRUE : FALSE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetSwapState(BOOT_BLOCK_SWAP_PROTOCOL *This, BOOLEAN Swapped) {
    HostFlash *F = OwnerOf(This);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    return F->DoSetSwapState(Swapped);
  }
};

// ---- HostFlash ----------------------------------------------------------------------

HostFlash::HostFlash(HostFirmware &Fw, FlashState State, FlashOptions Options)
    : Fw_(Fw), State_(std::move(State)), Options_(std::move(Options)) {
  // Later offsets into Bytes rely on this exact size, so a wrong one stops here instead of failing
  // in the middle of a run.
  if (State_.Bytes.size() != PLATFORM_FLASH_SIZE) {
    fprintf(stderr, "HostFlash: the flash state holds %zu bytes, not 0x260000\n", State_.Bytes.size());
    abort();
  }
  // DoErase uses this as a divisor.
  if (Options_.EraseBlockSize == 0) {
    fprintf(stderr, "HostFlash: erase block size 0\n");
    abort();
  }
  // Installing can run notification functions that call back into this object, so it happens only
  // after the state and options are checked.
  for (const FlashRange &R : Options_.Devices) AddDevice(R);
  for (const ReaderFaults &R : Options_.Readers) AddReader(R);
  if (Options_.InstallSwap) InstallSwap();
}

// Withdraws the interfaces before their memory goes away, so the HostFirmware must outlive this
// object. A null Handle means the installation failed and there is nothing to withdraw, but the
// registry entry exists in either case.
HostFlash::~HostFlash() {
  for (auto &R : Readers_) {
    if (R->Handle != nullptr) Fw_.UninstallProtocol(R->Handle, &gFlashReadProtocolGuid, &R->Protocol);
    Registry().erase(&R->Protocol);
  }
  for (auto &D : Devices_) {
    if (D->Handle != nullptr) Fw_.UninstallProtocol(D->Handle, &gFlashDeviceProtocolGuid, &D->Protocol);
    Registry().erase(&D->Protocol);
  }
  if (Swap_ != nullptr) {
    if (Swap_->Handle != nullptr) Fw_.UninstallProtocol(Swap_->Handle, &gBootBlockSwapProtocolGuid, &Swap_->Protocol);
    Registry().erase(&Swap_->Protocol);
  }
}

// Returns the index that the accessors below take. If the firmware refuses the installation, the
// reader still exists and keeps its index, with a null handle.
size_t HostFlash::AddReader(ReaderFaults Faults) {
  auto R = std::make_unique<ReaderInstance>();
  R->Protocol.Read = FlashCalls::Read;
  R->Faults = Faults;
  // Taken before the move, which leaves R empty.
  ReaderInstance *P = R.get();
  Readers_.push_back(std::move(R));
  Registry()[&P->Protocol] = this;
  // Installing signals the registered notifications, which may read at once.
  Fw_.InstallProtocol(&P->Handle, &gFlashReadProtocolGuid, &P->Protocol);
  return Readers_.size() - 1;
}

size_t HostFlash::ReaderCount() const { return Readers_.size(); }
FLASH_READ_PROTOCOL *HostFlash::Reader(size_t Index) { return &Readers_.at(Index)->Protocol; }
EFI_HANDLE HostFlash::ReaderHandle(size_t Index) const { return Readers_.at(Index)->Handle; }
ReaderFaults &HostFlash::ReaderFaultsOf(size_t Index) { return Readers_.at(Index)->Faults; }
uint64_t HostFlash::ReadCalls(size_t Index) const { return Readers_.at(Index)->Calls; }

// A range outside the window aborts, so anything that passes Inside for this device also lies in
// the window and can be given to At.
size_t HostFlash::AddDevice(FlashRange Range) {
  if (!FlashState::InWindow(Range.Base, Range.Size)) {
    fprintf(stderr, "HostFlash: device 0x%llX+0x%X lies outside the flash window\n",
            (unsigned long long)Range.Base, Range.Size);
    abort();
  }
  auto D = std::make_unique<DeviceInstance>();
  D->Protocol.GetRange = FlashCalls::GetRange;
  D->Protocol.Platform1 = FlashCalls::Platform;
  D->Protocol.Platform2 = FlashCalls::Platform;
  D->Protocol.Erase = FlashCalls::Erase;
  D->Protocol.Write = FlashCalls::Write;
  D->Range = Range;
  DeviceInstance *P = D.get();
  Devices_.push_back(std::move(D));
  // Must come before the installation, as must the push into Devices_: a notification function may
  // call the device at once, and the call is resolved through both.
  Registry()[&P->Protocol] = this;
  Fw_.InstallProtocol(&P->Handle, &gFlashDeviceProtocolGuid, &P->Protocol);
  return Devices_.size() - 1;
}

size_t HostFlash::DeviceCount() const { return Devices_.size(); }
FLASH_DEVICE_PROTOCOL *HostFlash::Device(size_t Index) { return &Devices_.at(Index)->Protocol; }
EFI_HANDLE HostFlash::DeviceHandle(size_t Index) const { return Devices_.at(Index)->Handle; }

BOOT_BLOCK_SWAP_PROTOCOL *HostFlash::Swap() { return Swap_ != nullptr ? &Swap_->Protocol : nullptr; }

void HostFlash::InstallSwap() {
  // A second call does nothing, so there is at most one swap instance.
  if (Swap_ != nullptr) return;
  Swap_ = std::make_unique<SwapInstance>();
  Swap_->Protocol.GetBlockSize = FlashCalls::GetBlockSize;
  Swap_->Protocol.GetSwapState = FlashCalls::GetSwapState;
  Swap_->Protocol.SetSwapState = FlashCalls::SetSwapState;
  Registry()[&Swap_->Protocol] = this;
  Fw_.InstallProtocol(&Swap_->Handle, &gBootBlockSwapProtocolGuid, &Swap_->Protocol);
}

// Drops refused, failed and cut-off steps, leaving those that completed.
std::vector<FlashStep> HostFlash::Steps() const {
  std::vector<FlashStep> Out;
  for (const FlashStep &S : Log_)
    if (S.Status == EFI_SUCCESS) Out.push_back(S);
  return Out;
}

// Lists the state requested by each successful call: on, a failed off, then off gives true, false.
// A call that sets the state already in force is listed as well.
std::vector<bool> HostFlash::SwapChanges() const {
  std::vector<bool> Out;
  for (const FlashStep &S : Log_)
    if (S.Kind == FlashStepKind::SetSwapState && S.Status == EFI_SUCCESS) Out.push_back(S.Length != 0);
  return Out;
}

// Leaves StepCount_ and the call counters alone, so a planned power cut or numbered fault still
// counts from where it was.
void HostFlash::ClearLog() {
  Log_.clear();
  NorFaults_.clear();
}

// Decides whether a step may run. With PowerCutAfterSteps at 2, two steps succeed and the third
// attempt finds the power gone; at 0 the first attempt does. Half is set only on the attempt that
// triggers the cut, so at most one step is left partly done.
bool HostFlash::BeginStep(bool *Half) {
  *Half = false;
  if (PoweredOff_) return false;
  const FlashFaults &F = Options_.Faults;
  if (F.PowerCutAfterSteps.has_value() && StepCount_ >= *F.PowerCutAfterSteps) {
    PoweredOff_ = true;
    *Half = F.CutInsideStep;
    return false;
  }
  return true;
}

EFI_STATUS HostFlash::Logged(FlashStep Step) {
  Log_.push_back(Step);
  // Only completed steps move the power cut closer; a refused call does not.
  if (Step.Status == EFI_SUCCESS) StepCount_++;
  return Step.Status;
}

EFI_STATUS HostFlash::DoRead(ReaderInstance &R, UINT32 Address, UINT32 Length, VOID *Buffer) {
  // Counted first, so FailCall is 1-based: 1 fails the first read. The count also includes reads
  // made after the power cut.
  R.Calls++;
  if (PoweredOff_) return EFI_DEVICE_ERROR;
  if (R.Faults.FailAlways || R.Calls == R.Faults.FailCall) return R.Faults.Status;
  if (Buffer == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  if (!FlashState::InWindow(Address, Length)) return EFI_INVALID_PARAMETER;
  if (Length != 0) std::copy_n(State_.At(Address), Length, static_cast<uint8_t *>(Buffer));
  return EFI_SUCCESS;
}

namespace {

// Compares offsets so that no sum can overflow; the second test keeps the last subtraction from
// going below zero. For Base 0x1000 and Size 0x2000, address 0x2000 with length 0x1000 fits
// exactly, and 0x1001 does not.
bool Inside(const FlashRange &R, uint64_t Address, uint64_t Length) {
  return Address >= R.Base && Address - R.Base <= R.Size && Length <= R.Size - (Address - R.Base);
}

}  // namespace

EFI_STATUS HostFlash::DoErase(DeviceInstance &D, UINT64 Address, UINT32 Length) {
  EraseCalls_++;
  const FlashStep Step = FlashStep::Erase(Address, Length);
  bool Half = false;
  if (!BeginStep(&Half)) {
    // A cut inside the step erases the first half: for 0x10000 bytes, the first 0x8000 become 0xFF
    // and the rest keep their contents. The range test is needed because Fill aborts outside the
    // window.
    if (Half && Inside(D.Range, Address, Length)) State_.Fill(Address, Length / 2, 0xFF);
    return Logged(FlashStep::Erase(Address, Length, EFI_DEVICE_ERROR));
  }
  // Tested before the arguments, so the chosen erase fails even if it was invalid. The counter was
  // already raised, which makes the number 1-based.
  if (EraseCalls_ == Options_.Faults.FailErase) return Logged(FlashStep::Erase(Address, Length, Options_.Faults.Status));
  const uint32_t Block = Options_.EraseBlockSize;
  // Alignment is measured on the absolute address, not from the device's base. With blocks of
  // 0x1000, a length of 0x2000 passes and 0x1800 is refused. Zero length is an error here, whereas
  // DoWrite accepts it.
  if (Length == 0 || Address % Block != 0 || Length % Block != 0 || !Inside(D.Range, Address, Length))
    return Logged(FlashStep::Erase(Address, Length, EFI_INVALID_PARAMETER));
  State_.Fill(Address, Length, 0xFF);
  return Logged(Step);
}

EFI_STATUS HostFlash::DoWrite(DeviceInstance &D, UINT64 Address, UINT32 Length, const VOID *Buffer) {
  WriteCalls_++;
  const uint8_t *Data = static_cast<const uint8_t *>(Buffer);
  // Worked out before the power check because a half-finished write needs it too.
  const bool Valid = (Buffer != nullptr || Length == 0) && Inside(D.Range, Address, Length);
  bool Half = false;
  if (!BeginStep(&Half)) {
    // A length of at least 2 means the half is not empty, so At is not asked for an address
    // without a byte. Odd lengths round down: 5 bytes program 2.
    if (Half && Valid && Length >= 2) {
      uint8_t *Flash = State_.At(Address);
      // The AND clears bits but cannot set them, so data that would need an erase first leaves
      // mixed bytes here.
      for (uint32_t I = 0; I < Length / 2; I++) Flash[I] &= Data[I];
    }
    return Logged(FlashStep::Program(Address, Length, EFI_DEVICE_ERROR));
  }
  if (WriteCalls_ == Options_.Faults.FailWrite)
    return Logged(FlashStep::Program(Address, Length, Options_.Faults.Status));
  if (!Valid) return Logged(FlashStep::Program(Address, Length, EFI_INVALID_PARAMETER));
  if (Length != 0) {
    uint8_t *Flash = State_.At(Address);
    for (uint32_t I = 0; I < Length; I++) {
      // NOR programming can turn 1 into 0 but not back. Over a flash byte of 0xF0, data 0x30
      // passes, while 0x31 needs bit 0 set and is refused. The first offending address is
      // recorded.
      if ((Data[I] & ~Flash[I]) != 0) {
        NorFaults_.push_back({Address, Length, Address + I});
        return Logged(FlashStep::Program(Address, Length, EFI_DEVICE_ERROR));
      }
    }
    // Reached only after the whole range has passed, so a refused write changes no byte.
    std::copy_n(Data, Length, Flash);
  }
  return Logged(FlashStep::Program(Address, Length));
}

EFI_STATUS HostFlash::DoSetSwapState(BOOLEAN Swapped) {
  // Any nonzero BOOLEAN counts as on.
  const bool On = Swapped != FALSE;
  bool Half = false;
  if (!BeginStep(&Half)) return Logged(FlashStep::Swap(On, EFI_DEVICE_ERROR));
  // Does its own one-shot handling instead of using Gate, because a swap change is a logged step
  // and can trigger the power cut. After a cut the state keeps its old value; there is no
  // half-done swap.
  if (EFI_STATUS S = Options_.Faults.FailSetSwapState; S != EFI_SUCCESS) {
    Options_.Faults.FailSetSwapState = EFI_SUCCESS;
    return Logged(FlashStep::Swap(On, S));
  }
  State_.Swapped = On;
  return Logged(FlashStep::Swap(On));
}

}  // namespace host
