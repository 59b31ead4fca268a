// The platform flash model: NOR programming rules, the step log, devices and
// readers, the boot block swap, fault injection, power cuts, reboots and the
// boot model, and flash images on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Guids.h"
#include "boardlib/FvBuilder.h"
#include "host/HostFlash.h"
#include "tests/support/FirmwareTest.h"

namespace {

using fwtest::FirmwareTest;
using host::FlashOptions;
using host::FlashRange;
using host::FlashState;
using host::FlashStep;
using host::HostFlash;
using Bytes = std::vector<uint8_t>;

// Addresses in the window that ends at 4 GiB. The top block starts at 4 GiB - 0x40000 = 0xFFFC0000
// and its backup one block lower, at 0xFFF80000.
constexpr uint64_t kMain = 0xFFDE0000;
constexpr uint64_t kTop = 0xFFFC0000;
constexpr uint64_t kBackup = 0xFFF80000;

class FlashModel : public FirmwareTest {
 protected:
  // The index follows the order of installation. A missing device makes at() throw, so the test
  // ends there and no bad pointer is used.
  FLASH_DEVICE_PROTOCOL *DeviceAt(size_t Index) {
    auto Interfaces = Fw.InterfacesOf(gFlashDeviceProtocolGuid);
    return static_cast<FLASH_DEVICE_PROTOCOL *>(Interfaces.at(Index));
  }
  // Looks in the fixture's firmware only, and returns null while no swap protocol is installed.
  BOOT_BLOCK_SWAP_PROTOCOL *SwapProtocol() {
    VOID *Interface = nullptr;
    return Fw.LocateProtocol(&gBootBlockSwapProtocolGuid, nullptr, &Interface) == EFI_SUCCESS
               ? static_cast<BOOT_BLOCK_SWAP_PROTOCOL *>(Interface)
               : nullptr;
  }
  static EFI_STATUS Program(FLASH_DEVICE_PROTOCOL *D, uint64_t Address, Bytes Data) {
    return D->Write(D, Address, (UINT32)Data.size(), Data.data());
  }
};

TEST_F(FlashModel, DefaultsInstallOneDeviceOneReaderAndTheSwap) {
  HostFlash Flash(Fw);
  ASSERT_EQ(Fw.InterfacesOf(gFlashDeviceProtocolGuid).size(), 1u);
  ASSERT_EQ(Fw.InterfacesOf(gFlashReadProtocolGuid).size(), 1u);
  ASSERT_NE(SwapProtocol(), nullptr);
  FLASH_DEVICE_PROTOCOL *D = DeviceAt(0);
  UINT64 Base = 0;
  UINT32 Size = 0;
  EXPECT_EQ(D->GetRange(D, &Base, &Size), EFI_SUCCESS);
  EXPECT_EQ(Base, PLATFORM_FLASH_BASE);
  EXPECT_EQ(Size, PLATFORM_FLASH_SIZE);
  EXPECT_EQ(D->Platform1(D), EFI_UNSUPPORTED);
  EXPECT_EQ(D->Platform2(D), EFI_UNSUPPORTED);
  EXPECT_TRUE(Flash.State().IsErased(PLATFORM_FLASH_BASE, PLATFORM_FLASH_SIZE));

  UINT32 BlockSize = 0;
  // Set to the opposite of the expected value, so that a call which succeeds without writing its
  // output is noticed.
  BOOLEAN Swapped = TRUE;
  BOOT_BLOCK_SWAP_PROTOCOL *S = SwapProtocol();
  EXPECT_EQ(S->GetBlockSize(S, &BlockSize), EFI_SUCCESS);
  EXPECT_EQ(BlockSize, 0x40000u);
  EXPECT_EQ(S->GetSwapState(S, &Swapped), EFI_SUCCESS);
  EXPECT_EQ(Swapped, FALSE);
}

TEST_F(FlashModel, DestructorUninstallsEverything) {
  size_t Before = Fw.InterfacesOf(gFlashReadProtocolGuid).size();
  {
    FlashOptions O;
    // The two devices adjoin and reach the end of the window: 0xFFDA0000 + 0x40000 = 0xFFDE0000,
    // and that plus 0x220000 is 4 GiB.
    O.Devices = {{0xFFDA0000, 0x40000}, {0xFFDE0000, 0x220000}};
    O.Readers = {{}, {}};
    HostFlash Flash(Fw, {}, O);
    EXPECT_EQ(Fw.InterfacesOf(gFlashDeviceProtocolGuid).size(), 2u);
    EXPECT_EQ(Fw.InterfacesOf(gFlashReadProtocolGuid).size(), Before + 2);
  }
  // The flash object went out of scope above, so its destructor has run; none of the protocols it
  // installed may still be found.
  EXPECT_TRUE(Fw.InterfacesOf(gFlashDeviceProtocolGuid).empty());
  EXPECT_TRUE(Fw.InterfacesOf(gFlashReadProtocolGuid).empty());
  EXPECT_EQ(SwapProtocol(), nullptr);
}

TEST_F(FlashModel, EraseTakesWholeBlocksInsideTheDevice) {
  FlashOptions O;
  // The device ends at 0xFFDE0000 + 0x1E0000 = 0xFFFC0000, exactly where the top block begins, so
  // the edge cases below can use both addresses.
  O.Devices = {{kMain, 0x1E0000}};
  FlashState State;
  // Three blocks of zeros make the effect of an erase visible; on blank flash a refused erase and
  // a completed one would look alike.
  State.Fill(kMain, 0x30000, 0x00);
  HostFlash Flash(Fw, State, O);
  FLASH_DEVICE_PROTOCOL *D = DeviceAt(0);
  struct Case {
    uint64_t Address;
    uint32_t Length;
    EFI_STATUS Expected;
  } Cases[] = {
      {kMain + 0x8000, 0x10000, EFI_INVALID_PARAMETER},     // unaligned address
      {kMain, 0x8000, EFI_INVALID_PARAMETER},               // partial block
      {kMain, 0, EFI_INVALID_PARAMETER},                    // nothing
      {kMain - 0x10000, 0x20000, EFI_INVALID_PARAMETER},    // starts below the device
      {kTop - 0x10000, 0x20000, EFI_INVALID_PARAMETER},     // runs past the device
      {kTop, 0x10000, EFI_INVALID_PARAMETER},               // another device's range
      {kMain + 0x10000, 0x10000, EFI_SUCCESS},
  };
  for (const Case &C : Cases) EXPECT_EQ(D->Erase(D, C.Address, C.Length), C.Expected) << std::hex << C.Address;
  // Only the middle one of the three filled blocks may have changed; its neighbours on both sides
  // must still hold zeros.
  EXPECT_TRUE(Flash.State().IsErased(kMain + 0x10000, 0x10000));
  EXPECT_FALSE(Flash.State().IsErased(kMain, 0x10000)) << "refused erases change nothing";
  EXPECT_FALSE(Flash.State().IsErased(kMain + 0x20000, 0x10000));
  // Steps lists only what took effect, while Log lists every call with its status, refused ones
  // included.
  EXPECT_EQ(Flash.Steps(), (std::vector<FlashStep>{FlashStep::Erase(kMain + 0x10000, 0x10000)}));
  EXPECT_EQ(Flash.Log().size(), std::size(Cases));
  EXPECT_EQ(Flash.Log()[0], FlashStep::Erase(kMain + 0x8000, 0x10000, EFI_INVALID_PARAMETER));
}

TEST_F(FlashModel, WriteOnlyClearsBitsAndRecordsRefusals) {
  HostFlash Flash(Fw);
  FLASH_DEVICE_PROTOCOL *D = DeviceAt(0);
  // Programming can only turn 1 bits into 0 bits. 0xF0 to 0x30 clears two bits and is allowed;
  // 0x0F to 0x1F would have to set bit 4, which needs an erase.
  ASSERT_EQ(Program(D, kMain, {0xF0, 0x0F, 0xFF}), EFI_SUCCESS);
  EXPECT_EQ(Program(D, kMain, {0x30, 0x0F}), EFI_SUCCESS) << "clearing more bits of a programmed byte is fine";
  EXPECT_EQ(Program(D, kMain, {0x30, 0x1F, 0x00}), EFI_DEVICE_ERROR) << "0x0F -> 0x1F needs a 1 over a 0";
  // The refused write is all or nothing: its third byte, 0x00 over 0xFF, would have been allowed
  // by itself but stays 0xFF.
  EXPECT_EQ(Flash.State().Get(kMain, 3), (Bytes{0x30, 0x0F, 0xFF})) << "a refused write programs nothing";
  ASSERT_EQ(Flash.NorFaults().size(), 1u);
  // The fault names the start and length of the write and the first address that needed a bit set,
  // here the second byte.
  EXPECT_EQ(Flash.NorFaults()[0], (host::NorFault{kMain, 3, kMain + 1}));
  EXPECT_EQ(D->Write(D, kMain, 4, nullptr), EFI_INVALID_PARAMETER);
  // Three bytes from 0xFFFFFFFE would end at 0x100000001, one byte past the end of the address
  // space.
  EXPECT_EQ(Program(D, 0xFFFFFFFE, {0, 0, 0}), EFI_INVALID_PARAMETER) << "past 4 GiB";

  ASSERT_EQ(D->Erase(D, kMain, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(Program(D, kMain, {0x30, 0x1F, 0x00}), EFI_SUCCESS) << "after an erase";
  EXPECT_EQ(Flash.Steps(), (std::vector<FlashStep>{FlashStep::Program(kMain, 3), FlashStep::Program(kMain, 2),
                                                   FlashStep::Erase(kMain, 0x10000), FlashStep::Program(kMain, 3)}));
  // All six calls count, the three refused ones too, although Steps shows only three writes.
  EXPECT_EQ(Flash.WriteCalls(), 6u);
  EXPECT_EQ(Flash.EraseCalls(), 1u);
}

TEST_F(FlashModel, DevicesCoverOnlyTheirOwnRanges) {
  FlashOptions O;
  // A gap from 0xFFDE0000 to 0xFFE00000, and the main region split over two.
  O.Devices = {{0xFFDA0000, 0x40000}, {0xFFE00000, 0x100000}, {0xFFF00000, 0x100000}};
  // A small erase block keeps the addresses near the device edges aligned, so a refusal can come
  // only from the range.
  O.EraseBlockSize = 0x1000;
  HostFlash Flash(Fw, {}, O);
  ASSERT_EQ(Flash.DeviceCount(), 3u);
  FLASH_DEVICE_PROTOCOL *Low = DeviceAt(0), *Mid = DeviceAt(1), *High = DeviceAt(2);
  EXPECT_EQ(Low->Erase(Low, 0xFFDE0000, 0x1000), EFI_INVALID_PARAMETER) << "the gap";
  // 0xFFEFF000 + 0x2000 runs to 0xFFF01000, past the end of this device at 0xFFF00000. The bytes
  // beyond belong to the next device, but a call is not split between the two.
  EXPECT_EQ(Mid->Erase(Mid, 0xFFEFF000, 0x2000), EFI_INVALID_PARAMETER) << "across two devices";
  EXPECT_EQ(Mid->Erase(Mid, 0xFFEFF000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(Program(High, 0xFFF00000, {1}), EFI_SUCCESS);
  EXPECT_EQ(Program(Mid, 0xFFF00000, {1}), EFI_INVALID_PARAMETER);
  UINT64 Base = 0;
  // The size output may be null when the caller wants only the base.
  EXPECT_EQ(High->GetRange(High, &Base, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Base, 0xFFF00000u);

  size_t Late = Flash.AddDevice({kTop, 0x40000});
  // A device added later takes the next index in the model and also the last place in the
  // firmware's list, behind the three from the options.
  EXPECT_EQ(Flash.Device(Late), DeviceAt(3));
}

TEST_F(FlashModel, ReadersCopyFlashAndFailAsTold) {
  FlashState State;
  State.Put(kMain, {1, 2, 3, 4});
  FlashOptions O;
  // Faults belong to a reader, not to the flash. The first reader always fails; the second counts
  // its calls from 1 and fails only the second one, with the given status.
  O.Readers = {{.FailAlways = true}, {.FailCall = 2, .Status = EFI_NOT_READY}};
  HostFlash Flash(Fw, State, O);
  auto Readers = Fw.InterfacesOf(gFlashReadProtocolGuid);
  ASSERT_EQ(Readers.size(), 2u);
  auto *First = static_cast<FLASH_READ_PROTOCOL *>(Readers[0]);
  auto *Second = static_cast<FLASH_READ_PROTOCOL *>(Readers[1]);
  Bytes Buffer(4, 0);
  EXPECT_EQ(First->Read(First, (UINT32)kMain, 4, Buffer.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(Second->Read(Second, (UINT32)kMain, 4, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Buffer, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Second->Read(Second, (UINT32)kMain, 4, Buffer.data()), EFI_NOT_READY) << "the second call";
  EXPECT_EQ(Second->Read(Second, (UINT32)kMain, 4, Buffer.data()), EFI_SUCCESS);
  // One byte below 0xFFDA0000, where the window begins; even a read that lies mostly inside is
  // refused.
  EXPECT_EQ(Second->Read(Second, 0xFFD9FFFF, 4, Buffer.data()), EFI_INVALID_PARAMETER) << "below the window";
  EXPECT_EQ(Second->Read(Second, 0xFFFFFFFD, 4, Buffer.data()), EFI_INVALID_PARAMETER) << "past 4 GiB";
  // The last read that fits: 0xFFFFFFFC + 4 is exactly 4 GiB, while one byte higher is refused
  // above.
  EXPECT_EQ(Second->Read(Second, 0xFFFFFFFC, 4, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Flash.ReadCalls(0), 1u);
  // The count covers every call: three good reads, one injected failure and two refused ranges.
  EXPECT_EQ(Flash.ReadCalls(1), 6u);

  // Readers see programmed flash.
  FLASH_DEVICE_PROTOCOL *D = DeviceAt(0);
  ASSERT_EQ(Program(D, kMain, {0, 0}), EFI_SUCCESS);
  // The fault settings can be changed while the reader is installed and apply from the next call.
  Flash.ReaderFaultsOf(0).FailAlways = false;
  EXPECT_EQ(First->Read(First, (UINT32)kMain, 4, Buffer.data()), EFI_SUCCESS);
  // Only the first two bytes were programmed, so 3 and 4 are still the initial content.
  EXPECT_EQ(Buffer, (Bytes{0, 0, 3, 4}));
}

// Status starts at a value the test does not expect, so a callback that ran but never read can be
// told from one that read.
struct LateReadSeen {
  int Calls = 0;
  uint8_t Byte = 0;
  EFI_STATUS Status = EFI_NOT_STARTED;
};

VOID EFIAPI ReadTopByteOnNotify(EFI_EVENT, VOID *Context) {
  auto *S = static_cast<LateReadSeen *>(Context);
  S->Calls++;
  VOID *Interface = nullptr;
  if (host::HostFirmware::Current()->LocateProtocol(&gFlashReadProtocolGuid, nullptr, &Interface) != EFI_SUCCESS)
    return;
  auto *R = static_cast<FLASH_READ_PROTOCOL *>(Interface);
  // The read protocol takes a 32-bit address; every address in the window lies below 4 GiB, so the
  // cast loses nothing.
  S->Status = R->Read(R, (UINT32)kTop, 1, &S->Byte);
}

// A reader installed later reaches the protocol notifications registered for
// it, which can read through it at once.
TEST_F(FlashModel, LateReaderSignalsRegisteredNotifications) {
  FlashState State;
  State.Put(kTop, {0xAB});
  FlashOptions O;
  // Without this the defaults would install one reader, and the notification would not be waiting
  // for the first.
  O.Readers = {};
  HostFlash Flash(Fw, State, O);
  LateReadSeen Context;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(Fw.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadTopByteOnNotify, &Context, &Event), EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(Fw.RegisterProtocolNotify(&gFlashReadProtocolGuid, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(Context.Calls, 0);
  // The callback runs inside this call, so the new reader has to be fully usable when its protocol
  // is installed. The read it makes is already counted under the index returned here.
  size_t Index = Flash.AddReader();
  EXPECT_EQ(Context.Calls, 1);
  EXPECT_EQ(Context.Status, EFI_SUCCESS);
  EXPECT_EQ(Context.Byte, 0xAB);
  EXPECT_EQ(Flash.ReadCalls(Index), 1u);
  Fw.CloseEvent(Event);
}

TEST_F(FlashModel, SwapStatePersistsAndSlotsFailOnceWhenArmed) {
  // Lives outside the block so that the contents and swap state of the flash outlast the first
  // HostFlash, as they would in hardware.
  FlashState State;
  {
    HostFlash Flash(Fw, State);
    BOOT_BLOCK_SWAP_PROTOCOL *S = SwapProtocol();
    // Each fault here holds for one call: the slot returns the given status once, leaves the state
    // alone and then works again.
    Flash.Faults().FailSetSwapState = EFI_ACCESS_DENIED;
    EXPECT_EQ(S->SetSwapState(S, TRUE), EFI_ACCESS_DENIED);
    EXPECT_FALSE(Flash.Swapped());
    EXPECT_EQ(S->SetSwapState(S, TRUE), EFI_SUCCESS) << "armed once only";
    Flash.Faults().FailGetSwapState = EFI_DEVICE_ERROR;
    Flash.Faults().FailGetBlockSize = EFI_DEVICE_ERROR;
    BOOLEAN Swapped = FALSE;
    UINT32 Size = 0;
    EXPECT_EQ(S->GetSwapState(S, &Swapped), EFI_DEVICE_ERROR);
    EXPECT_EQ(S->GetBlockSize(S, &Size), EFI_DEVICE_ERROR);
    EXPECT_EQ(S->GetSwapState(S, &Swapped), EFI_SUCCESS);
    EXPECT_EQ(Swapped, TRUE);
    EXPECT_EQ(S->GetBlockSize(S, &Size), EFI_SUCCESS);
    // SwapChanges holds only the changes that took effect; the denied attempt is found in Log with
    // its status.
    EXPECT_EQ(Flash.SwapChanges(), (std::vector<bool>{true}));
    EXPECT_EQ(Flash.Log(), (std::vector<FlashStep>{FlashStep::Swap(true, EFI_ACCESS_DENIED), FlashStep::Swap(true)}));
    // Copied out before the block ends, because the flash object is destroyed there.
    State = Flash.State();
  }
  EXPECT_TRUE(State.Swapped);
  host::HostFirmware Rebooted;
  HostFlash Again(Rebooted, State);
  // Taken from the new flash object. SwapProtocol() would search the fixture's firmware, which is
  // not the one this flash is installed in.
  BOOT_BLOCK_SWAP_PROTOCOL *S = Again.Swap();
  BOOLEAN Swapped = FALSE;
  EXPECT_EQ(S->GetSwapState(S, &Swapped), EFI_SUCCESS);
  EXPECT_EQ(Swapped, TRUE) << "the swap state survives the reboot";
}

TEST_F(FlashModel, SwapCanBeLeftOutOrInstalledLater) {
  FlashOptions O;
  O.InstallSwap = false;
  O.BootBlockSize = 0x10000;
  HostFlash Flash(Fw, {}, O);
  EXPECT_EQ(SwapProtocol(), nullptr);
  EXPECT_EQ(Flash.Swap(), nullptr);
  // Installing later uses the same options, so the block size set above is the one reported.
  Flash.InstallSwap();
  ASSERT_NE(SwapProtocol(), nullptr);
  UINT32 Size = 0;
  EXPECT_EQ(Flash.Swap()->GetBlockSize(Flash.Swap(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0x10000u);
}

TEST_F(FlashModel, KthEraseOrWriteFails) {
  FlashOptions O;
  // Erases and writes are counted apart, each from 1, so the first write and the second erase fail
  // here. A fault hits only that one call, and the retry succeeds.
  O.Faults.FailErase = 2;
  O.Faults.FailWrite = 1;
  O.Faults.Status = EFI_WRITE_PROTECTED;
  FlashState State;
  // Zeros make the writes of 0 legal under the programming rule and give the erases something to
  // clear.
  State.Fill(kMain, 0x20000, 0);
  HostFlash Flash(Fw, State, O);
  FLASH_DEVICE_PROTOCOL *D = DeviceAt(0);
  EXPECT_EQ(Program(D, kMain, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Program(D, kMain, {0}), EFI_SUCCESS);
  EXPECT_EQ(D->Erase(D, kMain, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(D->Erase(D, kMain + 0x10000, 0x10000), EFI_WRITE_PROTECTED);
  EXPECT_EQ(D->Erase(D, kMain + 0x10000, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(Flash.Log(), (std::vector<FlashStep>{FlashStep::Program(kMain, 1, EFI_WRITE_PROTECTED),
                                                 FlashStep::Program(kMain, 1), FlashStep::Erase(kMain, 0x10000),
                                                 FlashStep::Erase(kMain + 0x10000, 0x10000, EFI_WRITE_PROTECTED),
                                                 FlashStep::Erase(kMain + 0x10000, 0x10000)}));
}

// The update sequence of the reset-vector region: erase and program the
// backup block, swap on, erase and program the top block.
struct UpdateRun {
  // One status per step, in the order in which the steps were tried; After is what the flash holds
  // once they have all been tried.
  std::vector<EFI_STATUS> Results;
  FlashState After;
};

class PowerCut : public FlashModel {
 protected:
  static constexpr uint32_t kBlock = 0x40000;
  // The two patterns share no set bits: 0x22 to 0x11 needs bits set again, so the new top cannot
  // be written without the erase before it.
  Bytes NewTop = Bytes(kBlock, 0x11);
  Bytes OldTop = Bytes(kBlock, 0x22);

  // CutAfter is the number of steps that still complete, and nullopt means no cut. With Inside the
  // step after those is left half done; otherwise it has no effect.
  UpdateRun Run(std::optional<uint32_t> CutAfter, bool Inside) {
    FlashState State;
    State.Put(kTop, OldTop);
    FlashOptions O;
    O.Faults.PowerCutAfterSteps = CutAfter;
    O.Faults.CutInsideStep = Inside;
    HostFlash Flash(Fw, State, O);
    FLASH_DEVICE_PROTOCOL *D = Flash.Device(0);
    BOOT_BLOCK_SWAP_PROTOCOL *S = Flash.Swap();
    UpdateRun R;
    // The calls go on after a failure, so that each step behind the cut is seen to fail too.
    R.Results.push_back(D->Erase(D, kBackup, kBlock));
    R.Results.push_back(D->Write(D, kBackup, kBlock, NewTop.data()));
    // The swap comes after the backup block is complete and before the top block is erased. At
    // each point of the sequence the block that would boot is therefore a whole one, old or new.
    R.Results.push_back(S->SetSwapState(S, TRUE));
    R.Results.push_back(D->Erase(D, kTop, kBlock));
    R.Results.push_back(D->Write(D, kTop, kBlock, NewTop.data()));
    // The step in which power fails is not counted, even if it was half done.
    EXPECT_EQ(Flash.StepCount(), CutAfter.value_or(5));
    R.After = Flash.State();
    return R;
  }
};

TEST_F(PowerCut, NothingAfterTheCutTakesEffect) {
  // With K = 2 the backup is written but not yet swapped to; with K = 4 the top block is blank
  // while the swap already points at the backup; with K = 5 every step fits and no call fails.
  for (uint32_t K = 0; K <= 5; K++) {
    SCOPED_TRACE(K);
    UpdateRun R = Run(K, false);
    for (uint32_t I = 0; I < 5; I++) EXPECT_EQ(R.Results[I], I < K ? EFI_SUCCESS : EFI_DEVICE_ERROR) << I;
    EXPECT_EQ(R.After.Get(kBackup, kBlock), K >= 2 ? NewTop : Bytes(kBlock, 0xFF));
    EXPECT_EQ(R.After.Swapped, K >= 3);
    EXPECT_EQ(R.After.Get(kTop, kBlock), K >= 5 ? NewTop : K == 4 ? Bytes(kBlock, 0xFF) : OldTop);
  }
}

TEST_F(PowerCut, CutInsideAStepLeavesItHalfDone) {
  // The expected picture of a cut write: the first 0x20000 bytes programmed, the rest still
  // erased.
  Bytes Half(kBlock, 0xFF);
  std::fill_n(Half.begin(), kBlock / 2, 0x11);
  UpdateRun R = Run(1, true);  // inside the backup write
  EXPECT_EQ(R.Results[1], EFI_DEVICE_ERROR);
  EXPECT_EQ(R.After.Get(kBackup, kBlock), Half);

  Bytes HalfErased(OldTop);
  std::fill_n(HalfErased.begin(), kBlock / 2, 0xFF);
  // Three steps have completed, so the swap is already on when the erase stops halfway; the
  // half-blank top block is not the one that boots.
  R = Run(3, true);  // inside the top erase
  EXPECT_EQ(R.After.Get(kTop, kBlock), HalfErased);
  EXPECT_TRUE(R.After.Swapped);

  // A swap change has no halfway state, so a cut inside it counts as not done.
  R = Run(2, true);  // inside the swap change: it does not happen
  EXPECT_FALSE(R.After.Swapped);
}

TEST_F(FlashModel, AfterAPowerCutEveryCallFails) {
  HostFlash Flash(Fw);
  // Cutting power outright needs no step to trigger it. Queries and reads must fail as well as
  // changes, and nothing may be recorded as having taken effect.
  Flash.CutPower();
  FLASH_DEVICE_PROTOCOL *D = Flash.Device(0);
  BOOT_BLOCK_SWAP_PROTOCOL *S = Flash.Swap();
  FLASH_READ_PROTOCOL *R = Flash.Reader(0);
  UINT64 Base;
  UINT32 Size;
  BOOLEAN Swapped;
  uint8_t Byte;
  EXPECT_EQ(D->GetRange(D, &Base, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ(D->Erase(D, kMain, 0x10000), EFI_DEVICE_ERROR);
  EXPECT_EQ(Program(D, kMain, {0}), EFI_DEVICE_ERROR);
  EXPECT_EQ(S->GetBlockSize(S, &Size), EFI_DEVICE_ERROR);
  EXPECT_EQ(S->GetSwapState(S, &Swapped), EFI_DEVICE_ERROR);
  EXPECT_EQ(S->SetSwapState(S, TRUE), EFI_DEVICE_ERROR);
  EXPECT_EQ(R->Read(R, (UINT32)kMain, 1, &Byte), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Flash.Steps().empty());
  EXPECT_TRUE(Flash.State().IsErased(PLATFORM_FLASH_BASE, PLATFORM_FLASH_SIZE));
  EXPECT_FALSE(Flash.State().Swapped);
}

TEST(BootModel, SwapStateChoosesTheBlockThatBoots) {
  FlashState State;
  EXPECT_EQ(host::WhichTopBlockBoots(State), host::BootSource::TopBlock);
  EXPECT_EQ(host::BootBlockBase(host::BootSource::TopBlock), kTop);
  EXPECT_EQ(host::BootBlockBase(host::BootSource::BackupBlock), kBackup);
  // The backup lies one block below the top one, whatever their size: for 0x10000 it is 4 GiB - 2
  // * 0x10000 = 0xFFFE0000.
  EXPECT_EQ(host::BootBlockBase(host::BootSource::BackupBlock, 0x10000), 0xFFFE0000u);
  State.Swapped = true;
  EXPECT_EQ(host::WhichTopBlockBoots(State), host::BootSource::BackupBlock);
}

TEST(BootModel, ValidVolumeCheck) {
  using namespace host::fv;
  const EFI_GUID A = NumberedGuid(1), B = NumberedGuid(2);
  Bytes Volume = FvBuilder()
                     .Blocks(0x40, 0x1000)
                     .File(A, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(100, 7))})
                     .File(B, EFI_FV_FILETYPE_DRIVER, {Section::Raw({1})})
                     .Deleted()
                     .Build();
  // 0x40 blocks of 0x1000 bytes fill the top block exactly, so the volume matches the range it is
  // checked against.
  ASSERT_EQ(Volume.size(), 0x40000u);
  FlashState State;
  std::string Problem;
  // Erased flash has no volume header and so does not count as a valid volume.
  EXPECT_FALSE(host::HoldsValidVolume(State, kTop, 0x40000, &Problem)) << "erased";
  EXPECT_TRUE(State.IsErased(kTop, 0x40000));
  State.Put(kTop, Volume);
  EXPECT_TRUE(host::HoldsValidVolume(State, kTop, 0x40000, &Problem)) << Problem;
  EXPECT_FALSE(State.IsErased(kTop, 0x40000));
  // The range is one 0x1000 block shorter than the volume, so the length in the block map no
  // longer fits.
  EXPECT_FALSE(host::HoldsValidVolume(State, kTop, 0x3F000, &Problem)) << "block map longer than the range";

  // Each case flips one bit in a different protected part. 0x48 is where the first file starts;
  // its header takes 24 bytes and its raw section 4 + 100 = 104, so the last case hits the byte
  // right behind them.
  struct Damage {
    const char *What;
    uint32_t Offset;
    uint8_t Xor;
  } Cases[] = {
      {"signature", FV_OFFSET_SIGNATURE, 0x01},
      {"header checksum", FV_OFFSET_CHECKSUM, 0x01},
      {"block map", FV_OFFSET_BLOCK_MAP, 0x01},
      {"file header checksum", 0x48 + FFS_OFFSET_TYPE, 0x01},
      {"file checksum byte", 0x48 + FFS_OFFSET_INTEGRITY_FILE, 0x01},
      {"tail", 0x48 + 24 + 104, 0x01},
  };
  for (const Damage &C : Cases) {
    // A fresh copy each time, so that each failure comes from a single flipped bit and not from
    // earlier cases adding up.
    Bytes Broken = Volume;
    Broken[C.Offset] ^= C.Xor;
    State.Put(kTop, Broken);
    EXPECT_FALSE(host::HoldsValidVolume(State, kTop, 0x40000, &Problem)) << C.What;
  }
}

TEST(FlashImage, RoundTripsThroughFilesAtTheirSize) {
  FlashState State;
  State.Put(kMain, {1, 2, 3});
  // The highest address in the window, which must end up as the last byte of the file.
  State.Put(0xFFFFFFFF, {9});
  const std::string Dir = testing::TempDir();
  // The process id keeps test runs that share the temporary directory from using the same file.
  const std::string Window = Dir + "/flash-window-" + std::to_string(getpid()) + ".bin";
  ASSERT_TRUE(State.Save(Window));
  EXPECT_EQ(std::filesystem::file_size(Window), PLATFORM_FLASH_SIZE);
  std::optional<FlashState> Loaded = FlashState::Load(Window);
  ASSERT_TRUE(Loaded.has_value());
  EXPECT_EQ(Loaded->Bytes, State.Bytes);

  // A whole-chip dump: its last bytes map to 4 GiB, the rest is kept.
  Bytes Dump(0x400000, 0x5A);
  Dump.back() = 0x77;
  // A dump is lined up with 4 GiB at its end. In this 4 MiB image the window starts
  // PLATFORM_FLASH_SIZE bytes before the end, and this byte must appear at the base address.
  Dump[0x400000 - PLATFORM_FLASH_SIZE] = 0x66;
  const std::string Chip = Dir + "/flash-chip-" + std::to_string(getpid()) + ".bin";
  std::optional<FlashState> FromDump = FlashState::FromImage(Dump);
  ASSERT_TRUE(FromDump.has_value());
  EXPECT_EQ(*FromDump->At(0xFFFFFFFF), 0x77);
  EXPECT_EQ(*FromDump->At(PLATFORM_FLASH_BASE), 0x66);
  // A change inside the window must be saved into the right place of the larger image.
  FromDump->Put(kMain, {0});
  ASSERT_TRUE(FromDump->Save(Chip));
  std::optional<FlashState> Again = FlashState::Load(Chip);
  ASSERT_TRUE(Again.has_value());
  // The size shows that the bytes below the window were saved too; the comparison after it covers
  // the content.
  EXPECT_EQ(Again->Image().size(), Dump.size());
  EXPECT_EQ(*Again, *FromDump);

  std::string Error;
  // An image one byte shorter than the window cannot cover it and is refused, with a reason in
  // Error.
  EXPECT_FALSE(FlashState::FromImage(Bytes(PLATFORM_FLASH_SIZE - 1), &Error).has_value());
  EXPECT_FALSE(Error.empty());
  EXPECT_FALSE(FlashState::Load(Dir + "/no-such-flash-file", &Error).has_value());
  std::remove(Window.c_str());
  std::remove(Chip.c_str());
}

}  // namespace
