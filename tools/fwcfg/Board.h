// The board: the home volume, the flash image and the variable store as the
// integrator keeps them, either in one folder (home.fv, flash.bin,
// variables.bin) or named one by one. Loading takes an advisory lock, finishes
// a save that an earlier run committed but did not complete, and checks
// every file before the driver sees it. Saving replaces the changed files
// as one set (see SaveFiles).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/HostFlash.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

constexpr uint64_t kFlashBase = 0xFFDA0000;
constexpr size_t kFlashSize = 0x260000;  // 0xFFDA0000 up to 4 GiB

struct BoardOptions {
  std::string Dir;    // board folder; the default file names below
  std::string Home;   // home volume (default <Dir>/home.fv)
  std::string Flash;  // flash image (default <Dir>/flash.bin, optional)
  std::string Vars;   // variable store (default <Dir>/variables.bin, optional)
};

struct Board {
  std::string HomePath, FlashPath, VarsPath;
  Bytes Home;
  bool HasFlash = false;
  Bytes FlashFile;          // the whole file: the flash image, or a chip dump ending at 4 GiB
  size_t FlashOffset = 0;   // where 0xFFDA0000 lies in FlashFile
  bool HasVars = false;
  Bytes VarsFile;
  // The chipset's boot block swap state, which the flash image cannot
  // carry: "<flash image>.swap" holds "on" or "off"; no file means off.
  std::string SwapPath;
  bool Swapped = false;
  int LockFd = -1;
  Board() = default;
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;
  Board(Board &&Other) noexcept;
  ~Board();
};

// The board's flash as the flash model takes it: the window, the part of a
// chip dump below it, and the swap state. Fail()s when the board has none.
host::FlashState FlashStateOf(const Board &B);
// The swap state file's text.
Bytes SwapStateText(bool Swapped);

// Reads and checks the board; Fail()s with kExitInput, kExitBusy or kExitUsage.
void LoadBoard(const BoardOptions &Options, Board *Out);

// The checks LoadBoard makes of each file's bytes before the driver sees
// them; each Fail()s with kExitInput naming Path and what is wrong.
// The home volume: exactly one well-formed firmware file system volume.
void CheckHomeVolume(const std::string &Path, const Bytes &Home);
// The flash image: the window or a whole-chip dump ending at 4 GiB; returns
// where the window starts in it.
size_t CheckFlashImage(const std::string &Path, const Bytes &Flash);
// The variable store: the host environment's variable file.
void CheckVariableStore(const std::string &Path, const Bytes &Store);

// One file to replace.
struct FileChange {
  std::string Path;
  Bytes Data;
};

// Replaces Changes, files of the journal's folder, as one set. Each new file
// is written to a temporary file beside it and flushed; then a journal
// naming every temporary file and its target (plain names) with the
// temporary's length and SHA-256 is written, flushed and renamed into place
// (the commit point); then each temporary file is renamed over its target,
// the folder is flushed and the journal removed. A run that stops before
// the commit leaves the old set (its temporaries are removed by the next
// run); one that stops after it leaves a journal that the next run on the
// board checks and finishes. A file outside the journal's folder Fail()s
// with kExitUsage before anything is written. JournalPath and the lock live
// beside the home volume.
void SaveFiles(const std::string &JournalPath, const std::vector<FileChange> &Changes);

// 'recover': with the board locked, finishes (Complete) or discards an
// interrupted save whose journal the load refused. Discarding removes the
// journal and the temporary files and keeps the old board; completing
// checks the journal as the load does and Fail()s with kExitInput, changing
// nothing, unless it checks out. Returns what was done.
std::string RecoverBoard(const BoardOptions &Options, bool Complete);

// Writes one output file (capsule, extracted data, exported image) through
// a temporary file and a rename; a device or pipe is written in place.
void WriteOutputFile(const std::string &Path, std::span<const uint8_t> Data);

// Reads a whole input file; Fail()s with kExitInput naming the path.
Bytes ReadInputFile(const std::string &Path, const std::string &What);

std::string JournalPathFor(const std::string &HomePath);

// Failure injection for tests: FWCFG_FAIL_WRITE_STEP=k makes the k-th write
// step (1-based) of a save fail; FWCFG_FAIL_WRITE_MODE=kill ends the process
// there at once instead, as a crash would.
void WriteStep(const std::string &What);

}  // namespace fwcfg
