#include "tools/fwcfg/NamedFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace fwcfg {

namespace {

std::string Errno() { return std::strerror(errno); }

// "4294967296 bytes (4 GiB)".
std::string ByteCount(uint64_t N) {
  std::string Text = std::to_string(N) + " bytes";
  if (N < 1024) return Text;
  static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t U = 0;
  uint64_t Unit = 1024;
  while (U + 1 < std::size(kUnits) && N / Unit >= 1024) {
    Unit *= 1024;
    U++;
  }
  const uint64_t Tenth = N % Unit / (Unit / 10 + (Unit % 10 != 0));
  return Text + " (" + std::to_string(N / Unit) + (Tenth ? "." + std::to_string(Tenth) : "") + " " + kUnits[U] + ")";
}

const char *TypeText(mode_t Mode) {
  if (S_ISDIR(Mode)) return "a folder";
  if (S_ISFIFO(Mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISSOCK(Mode)) return "a socket";
  if (S_ISLNK(Mode)) return "a symbolic link";
  return "not a regular file";
}

bool Takes(InputKind Kind, mode_t Mode) { return S_ISREG(Mode) || (Kind == InputKind::FileOrBlockDevice && S_ISBLK(Mode)); }

[[noreturn]] void WrongType(const std::string &Name, InputKind Kind, mode_t Mode) {
  Fail(kExitInput, Name + ": " + TypeText(Mode) + ", not " +
                       (Kind == InputKind::FileOrBlockDevice ? "a regular file or block device" : "a regular file"));
}

struct FdCloser {
  int Fd;
  ~FdCloser() { close(Fd); }
};

}  // namespace

Bytes ReadNamedInput(const std::string &Path, const std::string &What, InputKind Kind, uint64_t Limit) {
  const std::string Name = What + " " + Path;
  // The type is judged before the file is opened, since opening some
  // devices does something, and again on what was opened.
  struct stat St;
  const bool Follow = Kind != InputKind::BoardFile;
  if ((Follow ? stat(Path.c_str(), &St) : lstat(Path.c_str(), &St)) != 0) Fail(kExitInput, Name + ": " + Errno());
  if (!Takes(Kind, St.st_mode)) WrongType(Name, Kind, St.st_mode);
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (Follow ? 0 : O_NOFOLLOW));
  if (Fd < 0) Fail(kExitInput, Name + ": " + Errno());
  FdCloser Closer{Fd};
  if (fstat(Fd, &St) != 0) Fail(kExitInput, Name + ": " + Errno());
  if (!Takes(Kind, St.st_mode)) WrongType(Name, Kind, St.st_mode);
  uint64_t Size = (uint64_t)St.st_size;
  if (S_ISBLK(St.st_mode) && ioctl(Fd, BLKGETSIZE64, &Size) != 0) Fail(kExitInput, Name + ": cannot tell its size: " + Errno());
  const std::string Bound = "the tool reads at most " + ByteCount(Limit) +
                            (Limit == kMaxFlashChipSize ? ", the largest flash chip it handles" : "");
  if (Size > Limit) Fail(kExitInput, Name + " has " + ByteCount(Size) + "; " + Bound);
  // Reads block from here on (a regular file or a device never waits long).
  const int Flags = fcntl(Fd, F_GETFL);
  if (Flags >= 0) fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);

  // One read of the length the file has, and one more byte to see whether
  // it grew meanwhile; never past Limit + 1.
  const uint64_t Cap = std::min<uint64_t>(Limit, SIZE_MAX - 1) + 1;
  Bytes Data((size_t)std::min<uint64_t>(Size + 1, Cap));
  size_t Have = 0;
  for (;;) {
    if (Have == Data.size()) {
      if (Have >= Cap) Fail(kExitInput, Name + " holds more than " + ByteCount(Limit) + "; " + Bound);
      Data.resize((size_t)std::min<uint64_t>(std::max<uint64_t>(Have * 2, 65536), Cap));
    }
    const ssize_t Got = read(Fd, Data.data() + Have, Data.size() - Have);
    if (Got < 0) {
      if (errno == EINTR) continue;
      Fail(kExitInput, Name + ": read error: " + Errno());
    }
    if (Got == 0) break;
    Have += (size_t)Got;
  }
  if (Have > Limit) Fail(kExitInput, Name + " holds more than " + ByteCount(Limit) + "; " + Bound);
  Data.resize(Have);
  return Data;
}

void CheckOutputPath(const BoardOptions &Board, const std::string &Path) {
  if (IsBoardOwnedPath(Board, Path))
    Fail(kExitUsage, "will not write " + Path + ": it is one of the board's own files (home volume, flash image, variable "
                     "store, swap state), its save journal or a temporary file of a save; name another output file");
}

void WriteNamedOutput(const BoardOptions &Board, const std::string &Path, std::span<const uint8_t> Data) {
  CheckOutputPath(Board, Path);
  WriteOutputFile(Path, Data);
}

}  // namespace fwcfg
