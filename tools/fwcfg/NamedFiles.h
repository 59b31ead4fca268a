// The files a verb's command line names, beside the board's own: the inputs
// it reads (firmware images, badge pictures, capsule headers) and the output
// files it writes (capsules, region images, extracted files, exported
// badges, the report page).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/fwcfg/Board.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

// What an input may be.
enum class InputKind {
  RegularFile,        // a regular file (a symbolic link to one is followed)
  BoardFile,          // a regular file that is no symbolic link (a board file read by path)
  FileOrBlockDevice,  // a firmware image named explicitly: a regular file or a block device (a flash chip)
};

// Reads Path whole. Fail()s with kExitInput, naming What and Path, when it
// is missing or unreadable, of a type Kind does not take (a FIFO, character
// device, socket or folder is never read), or longer than Limit bytes (the
// message gives both sizes). Opened without blocking, so that a FIFO put in
// a file's place cannot hold the run, and read no further than Limit + 1
// bytes, so that a device or a growing file cannot fill the memory.
Bytes ReadNamedInput(const std::string &Path, const std::string &What, InputKind Kind,
                     uint64_t Limit = kMaxFlashChipSize);

// Fail()s with kExitUsage when Path is one of the board's own files (as
// Board names them, through any spelling or link), its save journal or a
// temporary of a save: an output file never replaces any of them.
void CheckOutputPath(const BoardOptions &Board, const std::string &Path);
// CheckOutputPath, then writes the output file (WriteOutputFile: through a
// temporary file and a rename; a device or pipe in place).
void WriteNamedOutput(const BoardOptions &Board, const std::string &Path, std::span<const uint8_t> Data);

}  // namespace fwcfg
