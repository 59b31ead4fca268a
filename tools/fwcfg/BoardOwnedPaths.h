// Which paths belong to a board, for the verbs that write or read files the
// command line names: the board's own files, its save journal and its
// temporaries are never an output, and no input is larger than a flash chip.
#pragma once

#include <cstdint>
#include <string>

#include "tools/fwcfg/Board.h"

namespace fwcfg {

// The largest file the tool reads as a board file or firmware image: the
// largest flash chip it handles, a whole-chip dump ending at 4 GiB (on a
// 32-bit build, which cannot hold that much, 1 GiB).
constexpr uint64_t kMaxFlashChipSize = sizeof(size_t) >= 8 ? 0x100000000ull : 0x40000000ull;

// Whether Path names one of the files of the board that Options give: the
// home volume, flash image, variable store and swap state (named or in the
// home volume's folder by their default names), the save journal, or a
// temporary or kept old version of any of them (in a board folder, a name
// that starts with "." and holds ".fwcfg-"). Spellings of one place count
// alike (relative, through "..", through a symbolic link to the folder or
// to the file), and so does another link to one of these files.
bool IsBoardOwnedPath(const BoardOptions &Options, const std::string &Path);

}  // namespace fwcfg
