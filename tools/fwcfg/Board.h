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
// The largest file the tool reads as a board file or firmware image: the
// largest flash chip it handles, a whole-chip dump ending at 4 GiB (on a
// 32-bit build, which cannot hold that much, 1 GiB).
constexpr uint64_t kMaxFlashChipSize = sizeof(size_t) >= 8 ? 0x100000000ull : 0x40000000ull;

struct BoardOptions {
  std::string Dir;    // board folder; the default file names below
  std::string Home;   // home volume (default <Dir>/home.fv)
  std::string Flash;  // flash image (default <Dir>/flash.bin, optional)
  std::string Vars;   // variable store (default <Dir>/variables.bin, optional)
};

struct Board {
  std::string HomePath, FlashPath, VarsPath;
  // The home volume's folder, which holds the save journal and the lock;
  // every file operation in it goes through LockFd. Names: the board's own
  // files there (home volume, flash image, variable store, swap state, by
  // the names given and by the default ones), the only files a save or a
  // journal may name.
  std::string Folder;
  std::vector<std::string> Names;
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
  int LockFd = -1;          // the home volume's folder, opened and locked
  Board() = default;
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;
  Board(Board &&Other) noexcept;
  ~Board();
};

// The board's flash as the flash model takes it: the window and the swap
// state (the part of a chip dump below the window stays in FlashFile, which
// the driver never addresses). Fail()s when the board has none.
host::FlashState FlashStateOf(const Board &B);
// The swap state file's text.
Bytes SwapStateText(bool Swapped);

// Reads and checks the board; Fail()s with kExitInput, kExitBusy or kExitUsage.
// Every board file must be a regular file (no symbolic link, FIFO, device
// or folder) of at most kMaxFlashChipSize bytes (the swap state: a few).
void LoadBoard(const BoardOptions &Options, Board *Out);
// The first part of LoadBoard: resolves the board's paths, opens and locks
// its folder, finishes (or refuses) an earlier run's committed save and
// removes what an uncommitted one left; reads no board file.
void LockBoard(const BoardOptions &Options, Board *Out);

// The checks LoadBoard makes of each file's bytes before the driver sees
// them; each Fail()s with kExitInput naming Path and what is wrong.
// The home volume: exactly one well-formed firmware file system volume.
void CheckHomeVolume(const std::string &Path, const Bytes &Home);
// The flash image: the window or a whole-chip dump ending at 4 GiB; returns
// where the window starts in it.
size_t CheckFlashImage(const std::string &Path, const Bytes &Flash);
// The variable store: the host environment's variable file.
void CheckVariableStore(const std::string &Path, const Bytes &Store);

// One file to replace (Data) or, with Remove, to remove: a board file of
// the home volume's folder.
struct FileChange {
  std::string Path;
  Bytes Data;
  bool Remove = false;
};

// Replaces and removes Changes, files of the locked board's folder, as one
// set. Each new file is written to a temporary file beside it (created
// afresh: a leftover of that name is removed first, and nothing is
// followed), flushed, and each file to be replaced or removed gets a second
// link that keeps its old version (.NAME.fwcfg-old; a file that cannot be
// linked cannot be replaced either, so an immutable or mounted target is
// found here, before anything changed). Then a journal naming every
// temporary file, target and old version (plain names) with the
// temporary's length and SHA-256 is written, flushed and renamed into place
// (the commit point); then each temporary file is renamed over its target,
// each removed file is removed, the folder is flushed, the journal removed
// and the old versions dropped. A run that stops before the commit leaves
// the old set (its temporaries are removed by the next run); one that stops
// after it leaves a journal that the next run completes or that 'recover
// --discard' rolls back. SIGINT, SIGTERM and SIGHUP meanwhile end the run
// only once the set is entirely old (before the commit point) or entirely
// new (after it), with exit code 128 + the signal. A file outside the
// board's folder, or none of its own files, Fail()s with kExitUsage before
// anything is written; a change that the running verb's row does not
// declare Fail()s with kExitInternal.
void SaveFiles(const Board &B, const std::vector<FileChange> &Changes);

// The files the running verb may write, as its row of the verb table
// declares them; the frame sets it before the verb runs. SaveFiles and
// WriteOutputFile refuse anything else with kExitInternal.
enum BoardFileKind : unsigned {
  kHomeFile = 1,
  kVarsFile = 2,
  kFlashFile = 4,
  kSwapFile = 8,
  kAllBoardFiles = 15,
};
void PermitWrites(unsigned BoardFiles, bool OutputFiles);

// 'recover': with the board locked, finishes (Complete) or discards an
// interrupted save whose journal the load refused. Discarding gives back
// the old version of every file the save had already replaced (the kept
// second links) and removes what the save added: the journal, the
// temporaries, the files it created; completing checks the journal as the
// load does and Fail()s with kExitInput, changing nothing, unless it checks
// out. Returns what was done.
std::string RecoverBoard(const BoardOptions &Options, bool Complete);

// Writes one output file (capsule, extracted data, exported image) through
// a temporary file and a rename; a device or pipe is written in place.
void WriteOutputFile(const std::string &Path, std::span<const uint8_t> Data);

// Reads a whole input file; Fail()s with kExitInput naming the path.
Bytes ReadInputFile(const std::string &Path, const std::string &What);

std::string JournalPathFor(const std::string &HomePath);

// Whether Path names one of the files of the board that Options give: the
// home volume, flash image, variable store and swap state (named or in the
// home volume's folder by their default names), the save journal, or a
// temporary or kept old version of any of them (in a board folder, a name
// that starts with "." and holds ".fwcfg-"). Spellings of one place count
// alike (relative, through "..", through a symbolic link to the folder or
// to the file, also one that leads to a name not yet there), and so does
// another link to one of these files. Output options use it to refuse
// writing over the board (BoardOwnedPaths.cpp).
bool IsBoardOwnedPath(const BoardOptions &Options, const std::string &Path);

// Failure injection for tests: FWCFG_FAIL_WRITE_STEP=k makes the k-th write
// step (1-based) of a save fail; FWCFG_FAIL_WRITE_MODE=kill ends the process
// there at once instead, as a crash would; =int, =term or =hup sends the
// process that signal there and goes on; =stop stops it there (SIGSTOP)
// until it is continued.
void WriteStep(const std::string &What);

}  // namespace fwcfg
