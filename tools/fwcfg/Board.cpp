#include "tools/fwcfg/Board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "host/HostVariables.h"
#include "tools/fwcfg/ImageInspect.h"

namespace fwcfg {

namespace fs = std::filesystem;

namespace {

const char kJournalMagic[] = "fwcfg-journal 3";

std::string Errno() { return std::strerror(errno); }

std::string FolderOf(const std::string &Path) {
  fs::path P(Path);
  return P.has_parent_path() ? P.parent_path().string() : ".";
}

std::string TempPathFor(const std::string &Path) {
  fs::path P(Path);
  return (fs::path(FolderOf(Path)) / ("." + P.filename().string() + ".fwcfg-new")).string();
}

void FsyncFolder(const std::string &Folder) {
  const int Fd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (Fd < 0) Fail(kExitOutput, "cannot open folder " + Folder + ": " + Errno());
  const int Rc = fsync(Fd);
  const int Saved = errno;
  close(Fd);
  errno = Saved;
  if (Rc != 0) Fail(kExitOutput, "cannot flush folder " + Folder + ": " + Errno());
}

void WriteAll(int Fd, std::span<const uint8_t> Data, const std::string &Path) {
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) Fail(kExitOutput, "cannot write " + Path + ": " + (N < 0 ? Errno() : std::string("short write")));
    Done += (size_t)N;
  }
}

// Writes Data to a new temporary file and flushes it.
void WriteTemp(const std::string &Temp, const std::string &Target, std::span<const uint8_t> Data) {
  mode_t Mode = 0644;
  struct stat St;
  if (stat(Target.c_str(), &St) == 0) Mode = St.st_mode & 07777;
  WriteStep("create " + Temp);
  const int Fd = open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
  if (Fd < 0) Fail(kExitOutput, "cannot write " + Target + ": " + Errno());
  try {
    WriteStep("write " + Temp);
    WriteAll(Fd, Data, Target);
    WriteStep("flush " + Temp);
    if (fsync(Fd) != 0) Fail(kExitOutput, "cannot flush " + Target + ": " + Errno());
  } catch (...) {
    close(Fd);
    unlink(Temp.c_str());
    throw;
  }
  if (close(Fd) != 0) {
    unlink(Temp.c_str());
    Fail(kExitOutput, "cannot write " + Target + ": " + Errno());
  }
}

// The journal of a save: the magic line, one line per file of the set (its
// temporary file, its target, the temporary's length and SHA-256, and the
// second link that keeps the target's old version, all plain names in the
// board folder; "-" for a temporary, length and hash where the target is
// removed, and for the old version where there was no target), and "end".
// A board folder travels between people, so the journal that a run finds
// is untrusted input: it is checked whole before anything it names is
// renamed, and it may name only the board's own files.
const char kOldJournalMagic[] = "fwcfg-journal 1";
const char kJournalMagic2[] = "fwcfg-journal 2";  // no removals, no old versions kept
constexpr size_t kMaxJournalSize = 64 * 1024;
constexpr size_t kMaxSwapStateSize = 64;

struct JournalEntry {
  std::string Temp, Target;  // plain names in the board folder; Temp empty: the target is removed
  uint64_t Length = 0;
  std::string Sha256;        // 64 lower-case hex digits
  std::string Old;           // the second link keeping the old target; empty: none
  bool Removes() const { return Temp.empty(); }
};

std::string Sha256Hex(std::span<const uint8_t> Data) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Size = 0;
  if (EVP_Digest(Data.data(), Data.size(), Digest, &Size, EVP_sha256(), nullptr) != 1)
    Fail(kExitInternal, "SHA-256 is not available from libcrypto");
  std::string Hex;
  char Two[3];
  for (unsigned int I = 0; I < Size; I++) {
    std::snprintf(Two, sizeof Two, "%02x", Digest[I]);
    Hex += Two;
  }
  return Hex;
}

// A file directly in the board folder: no separator, not "." or "..", no
// control characters.
bool PlainName(const std::string &Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.size() > 255) return false;
  for (unsigned char C : Name)
    if (C == '/' || C < 0x20 || C == 0x7F) return false;
  return true;
}

std::string TempNameFor(const std::string &Name) { return "." + Name + ".fwcfg-new"; }
std::string OldNameFor(const std::string &Name) { return "." + Name + ".fwcfg-old"; }
std::string JournalNameFor(const std::string &HomeName) { return "." + HomeName + ".fwcfg-journal"; }

std::string Shown(const std::string &Text) {
  std::string S = "\"";
  for (unsigned char C : Text) {
    if (C < 0x20 || C == 0x7F || C == '"' || C == '\\') {
      char Esc[8];
      std::snprintf(Esc, sizeof Esc, "\\x%02X", C);
      S += Esc;
    } else {
      S.push_back((char)C);
    }
  }
  return S + "\"";
}

// Parses the journal's text; false with Problem naming what is wrong.
// Names: the board's own files, the only targets allowed.
bool ParseJournal(const std::string &Text, const std::vector<std::string> &Names, const std::string &HomeName,
                  std::vector<JournalEntry> *Entries, int *Version, std::string *Problem) {
  std::vector<std::string> Lines;
  size_t At = 0;
  while (At < Text.size()) {
    const size_t End = Text.find('\n', At);
    if (End == std::string::npos) {
      *Problem = "it ends in the middle of a line (the file is truncated)";
      return false;
    }
    Lines.push_back(Text.substr(At, End - At));
    At = End + 1;
  }
  if (Lines.empty()) {
    *Problem = "it is empty";
    return false;
  }
  if (Lines[0] == kOldJournalMagic) {
    *Problem = "it is in an older format that records no length and SHA-256 of its temporary files";
    return false;
  }
  if (Lines[0] == kJournalMagic) *Version = 3;
  else if (Lines[0] == kJournalMagic2) *Version = 2;
  else {
    *Problem = "its first line is not \"" + std::string(kJournalMagic) + "\"";
    return false;
  }
  const size_t FieldCount = *Version == 3 ? 5 : 4;
  bool Ended = false;
  for (size_t I = 1; I < Lines.size(); I++) {
    const std::string &Line = Lines[I];
    const std::string Where = "line " + std::to_string(I + 1);
    if (Ended) {
      *Problem = Where + " follows the closing \"end\"";
      return false;
    }
    if (Line == "end") {
      Ended = true;
      continue;
    }
    std::vector<std::string> Fields;
    for (size_t From = 0;;) {
      const size_t Tab = Line.find('\t', From);
      Fields.push_back(Line.substr(From, Tab == std::string::npos ? std::string::npos : Tab - From));
      if (Tab == std::string::npos) break;
      From = Tab + 1;
    }
    if (Fields.size() != FieldCount) {
      *Problem = Where + " has " + std::to_string(Fields.size()) + " fields instead of " + std::to_string(FieldCount) +
                 (FieldCount == 5 ? " (temporary, target, length, SHA-256, old version)" : " (temporary, target, length, SHA-256)");
      return false;
    }
    const bool Removal = *Version == 3 && Fields[0] == "-" && Fields[2] == "-" && Fields[3] == "-";
    JournalEntry E{Removal ? "" : Fields[0], Fields[1], 0, Removal ? "" : Fields[3],
                   FieldCount == 5 && Fields[4] != "-" ? Fields[4] : ""};
    for (const std::string *Name : {&Fields[0], &E.Target, &E.Old})
      if (Name != &Fields[0] || !Removal)
        if (!(Name == &E.Old && E.Old.empty()) && !PlainName(*Name)) {
          *Problem = Where + " names " + Shown(*Name) + ", which is not a file of the board folder (only plain file names are allowed)";
          return false;
        }
    if (std::find(Names.begin(), Names.end(), E.Target) == Names.end()) {
      *Problem = Where + " names " + Shown(E.Target) +
                 ", which is none of the board's own files (home volume, flash image, variable store, swap state)";
      return false;
    }
    if (Removal && E.Target == HomeName) {
      *Problem = Where + " removes the home volume " + Shown(E.Target) + ", which no save does";
      return false;
    }
    if (!Removal && E.Temp != TempNameFor(E.Target)) {
      *Problem = Where + " pairs " + Shown(E.Target) + " with " + Shown(E.Temp) + " instead of its temporary file " +
                 Shown(TempNameFor(E.Target));
      return false;
    }
    if (!E.Old.empty() && E.Old != OldNameFor(E.Target)) {
      *Problem = Where + " keeps the old " + Shown(E.Target) + " as " + Shown(E.Old) + " instead of " + Shown(OldNameFor(E.Target));
      return false;
    }
    if (!Removal) {
      if (Fields[2].empty() || Fields[2].size() > 12 || Fields[2].find_first_not_of("0123456789") != std::string::npos) {
        *Problem = Where + " gives the length " + Shown(Fields[2]) + ", which is not a number";
        return false;
      }
      E.Length = std::stoull(Fields[2]);
      if (E.Sha256.size() != 64 || E.Sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *Problem = Where + " gives " + Shown(E.Sha256) + " where the SHA-256 of the temporary file belongs";
        return false;
      }
    }
    for (const JournalEntry &Other : *Entries)
      if (Other.Target == E.Target) {
        *Problem = Where + " names " + Shown(E.Target) + " a second time";
        return false;
      }
    Entries->push_back(std::move(E));
  }
  if (!Ended) {
    *Problem = "it has no closing \"end\" line (the file is truncated)";
    return false;
  }
  if (Entries->empty()) {
    *Problem = "it lists no file";
    return false;
  }
  return true;
}

// What a name in a folder is, without following it; Absent when nothing.
enum class Kind { Absent, Regular, Link, Folder, Other, Unknown };
Kind KindOf(int DirFd, const std::string &Name, struct stat *St = nullptr) {
  struct stat Own;
  if (St == nullptr) St = &Own;
  if (fstatat(DirFd, Name.c_str(), St, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Kind::Absent : Kind::Unknown;
  if (S_ISREG(St->st_mode)) return Kind::Regular;
  if (S_ISLNK(St->st_mode)) return Kind::Link;
  if (S_ISDIR(St->st_mode)) return Kind::Folder;
  return Kind::Other;
}

std::string KindText(mode_t Mode) {
  if (S_ISLNK(Mode)) return "a symbolic link, which could lead out of the board folder";
  if (S_ISDIR(Mode)) return "a folder";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISCHR(Mode) || S_ISBLK(Mode)) return "a device";
  if (S_ISSOCK(Mode)) return "a socket";
  return "not a regular file";
}

// Reads Name of the folder DirFd (or a path, with AT_FDCWD) when it is a
// regular file of at most Limit bytes, following no symbolic link in its
// last component and opening nothing else (a FIFO or device is examined,
// never opened for reading). Returns the problem, empty when read; Absent
// is set (and nothing said) when there is no such file.
std::string ReadFolderFile(int DirFd, const std::string &Name, uint64_t Limit, Bytes *Data, bool *Absent = nullptr) {
  if (Absent != nullptr) *Absent = false;
  struct stat St;
  if (fstatat(DirFd, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && Absent != nullptr) {
      *Absent = true;
      return "";
    }
    return "cannot be examined: " + Errno();
  }
  if (!S_ISREG(St.st_mode)) return "is " + KindText(St.st_mode) + ", not a regular file";
  if ((uint64_t)St.st_size > Limit)
    return "has " + std::to_string((uint64_t)St.st_size) + " bytes, more than the " + std::to_string(Limit) + " it may have";
  const int Fd = openat(DirFd, Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (Fd < 0) return errno == ELOOP ? "is " + KindText(S_IFLNK) : "cannot be read: " + Errno();
  struct FdCloser {
    int Fd;
    ~FdCloser() { close(Fd); }
  } Closer{Fd};
  struct stat Opened;
  if (fstat(Fd, &Opened) != 0) return "cannot be examined: " + Errno();
  if (!S_ISREG(Opened.st_mode) || Opened.st_ino != St.st_ino || Opened.st_dev != St.st_dev)
    return "was replaced while it was opened";
  if ((uint64_t)Opened.st_size > Limit)
    return "has " + std::to_string((uint64_t)Opened.st_size) + " bytes, more than the " + std::to_string(Limit) + " it may have";
  try {
    Data->assign((size_t)Opened.st_size, 0);
  } catch (const std::bad_alloc &) {
    return "has " + std::to_string((uint64_t)Opened.st_size) + " bytes, more than this machine gives the tool to hold";
  }
  // The length the file has, read once; a file that grows meanwhile is no
  // stable input.
  size_t Have = 0;
  for (;;) {
    uint8_t Probe;
    const bool Full = Have == Data->size();
    const ssize_t Got = Full ? read(Fd, &Probe, 1) : read(Fd, Data->data() + Have, Data->size() - Have);
    if (Got < 0) {
      if (errno == EINTR) continue;
      return "cannot be read: " + Errno();
    }
    if (Got == 0) break;
    if (Full) return "changed while it was read";
    Have += (size_t)Got;
  }
  Data->resize(Have);
  return "";
}

// Where a board file lies: in the locked folder by its name, or (a file
// named in another folder, which is read but never saved) by its path.
struct Place {
  int DirFd;
  std::string Name;
};
Place PlaceOf(const Board &B, const std::string &Path) {
  const fs::path P(Path);
  if (P.parent_path().string() == B.Folder) return {B.LockFd, P.filename().string()};
  return {AT_FDCWD, Path};
}

// Checks every entry against the folder: each temporary file must hold
// exactly what the journal records, or, when its rename already happened,
// the target must.
bool CheckEntries(const Board &B, const std::vector<JournalEntry> &Entries, std::string *Problem) {
  for (const JournalEntry &E : Entries) {
    struct stat TargetSt, TempSt;
    const Kind Target = KindOf(B.LockFd, E.Target, &TargetSt);
    if (Target != Kind::Absent && Target != Kind::Regular) {
      *Problem = "it names " + Shown(E.Target) + ", which is " +
                 (Target == Kind::Unknown ? "not examinable (" + Errno() + ")" : KindText(TargetSt.st_mode));
      return false;
    }
    if (E.Removes()) continue;
    const Kind Temp = KindOf(B.LockFd, E.Temp, &TempSt);
    if (Temp == Kind::Absent && Target == Kind::Absent) {
      *Problem = "neither " + Shown(E.Temp) + " nor " + Shown(E.Target) + " exists";
      return false;
    }
    if (Temp != Kind::Absent && Temp != Kind::Regular) {
      *Problem = Shown(E.Temp) + " is " + (Temp == Kind::Unknown ? "not examinable (" + Errno() + ")" : KindText(TempSt.st_mode));
      return false;
    }
    // The temporary file, or, when its rename already happened, the target
    // must hold the new content; its size is seen before anything is read.
    const bool NoTemp = Temp == Kind::Absent;
    const std::string &Name = NoTemp ? E.Target : E.Temp;
    const uint64_t Size = (uint64_t)(NoTemp ? TargetSt : TempSt).st_size;
    const std::string Why = NoTemp ? " (its temporary file is gone and it does not hold the new content)"
                                   : " (the temporary file was replaced or damaged)";
    if (Size != E.Length) {
      *Problem = Shown(Name) + " holds " + std::to_string(Size) + " bytes where the journal records " + std::to_string(E.Length) + Why;
      return false;
    }
    Bytes Data;
    const std::string Bad = ReadFolderFile(B.LockFd, Name, E.Length, &Data);
    if (!Bad.empty()) {
      *Problem = Shown(Name) + " " + Bad;
      return false;
    }
    if (Data.size() != E.Length || Sha256Hex(Data) != E.Sha256) {
      *Problem = Shown(Name) + " holds bytes whose SHA-256 differs from the one the journal records" + Why;
      return false;
    }
  }
  return true;
}

// Whether the target of E holds what the journal records as its new content.
bool HoldsNewContent(const Board &B, const JournalEntry &E) {
  Bytes Data;
  if (E.Removes() || !ReadFolderFile(B.LockFd, E.Target, E.Length, &Data).empty()) return false;
  return Data.size() == E.Length && Sha256Hex(Data) == E.Sha256;
}

[[noreturn]] void FailAt(int Code, const std::string &What, const std::string &Name) {
  Fail(Code, What + " " + Name + ": " + Errno());
}

void FsyncDir(const Board &B) {
  if (fsync(B.LockFd) != 0) Fail(kExitOutput, "cannot flush folder " + B.Folder + ": " + Errno());
}

std::string InFolder(const Board &B, const std::string &Name) { return (fs::path(B.Folder) / Name).string(); }

// SIGINT, SIGTERM and SIGHUP while board files change: recorded, and acted
// on only where the set of files is entirely old or entirely new. A signal
// the process ignores stays ignored.
volatile sig_atomic_t gSignalled = 0;
extern "C" void RecordSignal(int Signal) { gSignalled = Signal; }

class SignalGuard {
 public:
  SignalGuard() {
    gSignalled = 0;
    struct sigaction Record {};
    Record.sa_handler = RecordSignal;
    Record.sa_flags = SA_RESTART;
    sigemptyset(&Record.sa_mask);
    for (size_t I = 0; I < 3; I++) {
      sigaction(kSignals[I], nullptr, &Saved_[I]);
      if (Saved_[I].sa_handler != SIG_IGN) sigaction(kSignals[I], &Record, nullptr);
    }
  }
  ~SignalGuard() {
    for (size_t I = 0; I < 3; I++) sigaction(kSignals[I], &Saved_[I], nullptr);
  }
  // Ends the run when a signal came, saying what state the board is in.
  void Check(const std::string &State) const {
    const int Signal = gSignalled;
    if (Signal != 0)
      Fail(128 + Signal, std::string("interrupted by ") + (Signal == SIGINT ? "SIGINT" : Signal == SIGTERM ? "SIGTERM" : "SIGHUP") +
                             ": " + State);
  }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction Saved_[3];
};

const char kStillOld[] = "the save stopped before its commit point; the board is the old one";

// Writes Data to Fd in pieces, so that a signal ends the write soon; the
// message names the temporary file.
void WriteTempData(int Fd, std::span<const uint8_t> Data, const std::string &Temp, const SignalGuard &Guard) {
  constexpr size_t kPiece = 64u << 20;
  size_t Done = 0;
  while (Done < Data.size()) {
    Guard.Check(kStillOld);
    const ssize_t N = write(Fd, Data.data() + Done, std::min(kPiece, Data.size() - Done));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) Fail(kExitOutput, "cannot write " + Temp + ": " + (N < 0 ? Errno() : std::string("short write")));
    Done += (size_t)N;
  }
}

// Creates the temporary file Temp in the board folder afresh (a leftover of
// that name goes first; nothing is followed or reused), writes and flushes
// it.
void WriteBoardTemp(const Board &B, const std::string &Temp, mode_t Mode, std::span<const uint8_t> Data,
                    const SignalGuard &Guard) {
  const std::string Shown = InFolder(B, Temp);
  if (unlinkat(B.LockFd, Temp.c_str(), 0) != 0 && errno != ENOENT)
    FailAt(kExitOutput, "cannot remove the leftover temporary file", Shown);
  WriteStep("create " + Shown);
  const int Fd = openat(B.LockFd, Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
  if (Fd < 0) FailAt(kExitOutput, "cannot create the temporary file", Shown);
  try {
    WriteStep("write " + Shown);
    WriteTempData(Fd, Data, Shown, Guard);
    WriteStep("flush " + Shown);
    if (fsync(Fd) != 0) FailAt(kExitOutput, "cannot flush", Shown);
  } catch (...) {
    close(Fd);
    throw;
  }
  if (close(Fd) != 0) FailAt(kExitOutput, "cannot write", Shown);
}

// Reads and checks the journal; false with Problem naming what is wrong.
bool CheckJournal(const Board &B, std::vector<JournalEntry> *Entries, int *Version, std::string *Problem) {
  Bytes Raw;
  const std::string Name = JournalNameFor(fs::path(B.HomePath).filename().string());
  const std::string Bad = ReadFolderFile(B.LockFd, Name, kMaxJournalSize, &Raw);
  if (!Bad.empty()) {
    *Problem = Shown(Name) + " " + Bad;
    return false;
  }
  if (!ParseJournal(std::string(Raw.begin(), Raw.end()), B.Names, fs::path(B.HomePath).filename().string(), Entries,
                    Version, Problem)) {
    Entries->clear();  // what the damaged journal says is not followed
    return false;
  }
  return CheckEntries(B, *Entries, Problem);
}

// Renames each checked temporary file over its target and removes each
// file the set removes, flushes the folder, removes the journal and drops
// the old versions.
void CompleteJournal(const Board &B, const std::vector<JournalEntry> &Entries) {
  const std::string Journal = JournalNameFor(fs::path(B.HomePath).filename().string());
  const std::string Unfinished = "; the save stays unfinished: 'fwcfg recover --discard' gives back the old board";
  for (const JournalEntry &E : Entries) {
    if (E.Removes()) {
      if (KindOf(B.LockFd, E.Target) == Kind::Absent) continue;
      WriteStep("remove " + InFolder(B, E.Target));
      if (unlinkat(B.LockFd, E.Target.c_str(), 0) != 0)
        Fail(kExitOutput, "cannot remove " + InFolder(B, E.Target) + ": " + Errno() + Unfinished);
      continue;
    }
    if (KindOf(B.LockFd, E.Temp) == Kind::Absent) continue;  // renamed already
    WriteStep("rename " + InFolder(B, E.Temp));
    if (renameat(B.LockFd, E.Temp.c_str(), B.LockFd, E.Target.c_str()) != 0)
      Fail(kExitOutput, "cannot rename " + InFolder(B, E.Temp) + " to " + InFolder(B, E.Target) + ": " + Errno() + Unfinished);
  }
  WriteStep("flush folder " + B.Folder);
  FsyncDir(B);
  WriteStep("remove " + InFolder(B, Journal));
  if (unlinkat(B.LockFd, Journal.c_str(), 0) != 0) Fail(kExitOutput, "cannot remove " + InFolder(B, Journal) + ": " + Errno());
  FsyncDir(B);
  for (const JournalEntry &E : Entries)
    if (!E.Old.empty()) unlinkat(B.LockFd, E.Old.c_str(), 0);
}

std::string QuotedArg(const std::string &Text) {
  if (!Text.empty() && Text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:=@") == std::string::npos)
    return Text;
  std::string S = "'";
  for (char C : Text) S += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return S + "'";
}

void CheckPlainPath(const std::string &Path) {
  if (Path.find_first_of("\t\n") != std::string::npos) Fail(kExitUsage, "file names with tabs or line breaks are not supported: " + Path);
}

std::string Absolute(const std::string &Path) { return fs::absolute(Path).lexically_normal().string(); }

// What the running verb may write (PermitWrites).
unsigned gPermittedBoardFiles = 0;
bool gPermittedOutput = false;

}  // namespace

void PermitWrites(unsigned BoardFiles, bool OutputFiles) {
  gPermittedBoardFiles = BoardFiles;
  gPermittedOutput = OutputFiles;
}

void WriteStep(const std::string &What) {
  static long Step = 0;
  static const char *Target = std::getenv("FWCFG_FAIL_WRITE_STEP");
  Step++;
  if (Target == nullptr || std::atol(Target) != Step) return;
  const char *Mode = std::getenv("FWCFG_FAIL_WRITE_MODE");
  const std::string M = Mode == nullptr ? "" : Mode;
  if (M == "kill") raise(SIGKILL);
  if (M == "stop") {
    raise(SIGSTOP);
    return;
  }
  if (M == "int" || M == "term" || M == "hup") {
    raise(M == "int" ? SIGINT : M == "term" ? SIGTERM : SIGHUP);
    return;
  }
  Fail(kExitOutput, "injected failure at write step " + std::to_string(Step) + " (" + What + ")");
}

Board::Board(Board &&Other) noexcept
    : HomePath(std::move(Other.HomePath)), FlashPath(std::move(Other.FlashPath)), VarsPath(std::move(Other.VarsPath)),
      Folder(std::move(Other.Folder)), Names(std::move(Other.Names)), Home(std::move(Other.Home)),
      HasFlash(Other.HasFlash), FlashFile(std::move(Other.FlashFile)), FlashOffset(Other.FlashOffset),
      HasVars(Other.HasVars), VarsFile(std::move(Other.VarsFile)), SwapPath(std::move(Other.SwapPath)),
      Swapped(Other.Swapped), LockFd(Other.LockFd) {
  Other.LockFd = -1;
}

Board::~Board() {
  if (LockFd >= 0) close(LockFd);
}

std::string JournalPathFor(const std::string &HomePath) {
  return (fs::path(FolderOf(HomePath)) / ("." + fs::path(HomePath).filename().string() + ".fwcfg-journal")).string();
}

Bytes ReadInputFile(const std::string &Path, const std::string &What) {
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) Fail(kExitInput, What + " " + Path + ": " + Errno());
  if (S_ISDIR(St.st_mode)) Fail(kExitInput, What + " " + Path + ": is a folder, not a file");
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) Fail(kExitInput, What + " " + Path + ": " + Errno());
  // One read of the length the file has; a pipe or device (or a file that
  // grows meanwhile) is read on to its end.
  struct FdCloser {
    int Fd;
    ~FdCloser() { close(Fd); }
  } Closer{Fd};
  Bytes Data(S_ISREG(St.st_mode) && St.st_size > 0 ? (size_t)St.st_size + 1 : 65536);
  size_t Have = 0;
  for (;;) {
    if (Have == Data.size()) Data.resize(Have * 2);
    const ssize_t Got = read(Fd, Data.data() + Have, Data.size() - Have);
    if (Got < 0) {
      if (errno == EINTR) continue;
      Fail(kExitInput, What + " " + Path + ": read error");
    }
    if (Got == 0) break;
    Have += (size_t)Got;
  }
  Data.resize(Have);
  return Data;
}

void CheckHomeVolume(const std::string &Path, const Bytes &Home) {
  const ImageInfo Check = InspectSingleVolumeLayout(Home);
  if (!Check.Faults.empty()) {
    std::string Message = "home volume " + Path + " is malformed:";
    for (const std::string &F : Check.Faults) Message += "\n  " + F;
    Fail(kExitInput, Message);
  }
  if (!Check.Volumes[0].Ffs)
    Fail(kExitInput, "home volume " + Path + " is not a firmware file system volume (file system " +
                         FileSystemName(Check.Volumes[0].FileSystem) + ")");
}

size_t CheckFlashImage(const std::string &Path, const Bytes &Flash) {
  if (Flash.size() < kFlashSize)
    Fail(kExitInput, "flash image " + Path + " has " + Hex(Flash.size()) + " bytes; it needs " + Hex(kFlashSize) +
                         " (0xFFDA0000 up to 4 GiB) or a whole-chip dump ending at 4 GiB");
  if (Flash.size() == kFlashSize) return 0;
  // A whole-chip dump ends at 4 GiB, where the reset vector's volume lies:
  // some firmware volume inside the window must end exactly at the file's end.
  const size_t Window = Flash.size() - kFlashSize;
  for (size_t At = Window; At + 64 <= Flash.size(); At += 0x1000) {
    if (std::memcmp(Flash.data() + At + 40, "_FVH", 4) != 0) continue;
    uint64_t Length = 0;
    for (size_t Entry = At + 56; Entry + 8 <= Flash.size() && Entry < At + 0x1000; Entry += 8) {
      const uint32_t Blocks = Le32(Flash.data() + Entry), Size = Le32(Flash.data() + Entry + 4);
      if (Blocks == 0 && Size == 0) break;
      Length += (uint64_t)Blocks * Size;
    }
    if (Length != 0 && At + Length == Flash.size()) return Window;
  }
  Fail(kExitInput, "flash image " + Path + " has " + Hex(Flash.size()) + " bytes, more than the " + Hex(kFlashSize) +
                       "-byte flash window, but no firmware volume ends at its top, so it is no whole-chip dump ending at 4 GiB");
}

void CheckVariableStore(const std::string &Path, const Bytes &Store) {
  // The host environment's variable file: a magic line, then records of a
  // name length in UCS-2 units (u32), the name, the vendor GUID, the
  // attributes (u32), the data size (u32) and the data.
  static const char kMagic[8] = {'F', 'W', 'V', 'A', 'R', 'S', '1', '\n'};
  const std::string What = "variable store " + Path + " is malformed: ";
  if (Store.size() < sizeof kMagic || std::memcmp(Store.data(), kMagic, sizeof kMagic) != 0)
    Fail(kExitInput, What + "it does not begin with the variable file's magic \"FWVARS1\"");
  size_t At = sizeof kMagic;
  for (size_t Record = 1; Store.size() - At >= 4; Record++) {
    const std::string Where = "record " + std::to_string(Record) + " at offset " + Hex(At) + ": ";
    const uint32_t Units = Le32(Store.data() + At);
    if (Units > 4096) Fail(kExitInput, What + Where + "a name of " + std::to_string(Units) + " characters (at most 4096)");
    const size_t Head = 4 + (size_t)Units * 2 + 16 + 8;
    if (Store.size() - At < Head)
      Fail(kExitInput, What + Where + "its header needs " + std::to_string(Head) + " bytes, " +
                           std::to_string(Store.size() - At) + " are left (truncated)");
    const uint32_t Size = Le32(Store.data() + At + Head - 4);
    if (Size > (64u << 20) || Size > Store.size() - At - Head)
      Fail(kExitInput, What + Where + "its data of " + std::to_string(Size) + " bytes runs past the end of the file (" +
                           std::to_string(Store.size() - At - Head) + " bytes left)");
    At += Head + Size;
  }
  host::HostVariables Probe;
  if (!Probe.LoadFromBytes(Store)) Fail(kExitInput, What + "the host environment does not take it");
}

namespace {

struct BoardPaths {
  std::string Home, Flash, Vars;
};

// The board's files as Options name them, as absolute paths; Flash and
// Vars empty when the options leave them out.
BoardPaths ResolveBoard(const BoardOptions &Options) {
  const std::string Dir = Options.Dir.empty() && Options.Home.empty() ? "." : Options.Dir;
  auto Pick = [&](const std::string &Given, const char *Name) {
    if (!Given.empty()) return Given;
    return Dir.empty() ? std::string() : (fs::path(Dir) / Name).string();
  };
  BoardPaths P;
  P.Home = Absolute(Pick(Options.Home, "home.fv"));
  const std::string Flash = Pick(Options.Flash, "flash.bin");
  const std::string Vars = Pick(Options.Vars, "variables.bin");
  P.Flash = Flash.empty() ? "" : Absolute(Flash);
  P.Vars = Vars.empty() ? "" : Absolute(Vars);
  return P;
}

// The board's own files in the home volume's folder, by name: the ones the
// paths give and the default names.
std::vector<std::string> OwnNames(const BoardPaths &P) {
  const std::string Folder = FolderOf(P.Home);
  std::vector<std::string> Names;
  auto Add = [&](const std::string &Path) {
    if (Path.empty() || FolderOf(Path) != Folder) return;
    const std::string Name = fs::path(Path).filename().string();
    if (PlainName(Name) && std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
  };
  Add(P.Home);
  Add(P.Flash);
  if (!P.Flash.empty()) Add(P.Flash + ".swap");
  Add(P.Vars);
  for (const char *Default : {"flash.bin", "flash.bin.swap", "variables.bin"}) Add((fs::path(Folder) / Default).string());
  return Names;
}

// Resolves the board's paths and opens and locks its folder.
void OpenBoard(const BoardOptions &Options, Board *Out) {
  const std::string Dir = Options.Dir.empty() && Options.Home.empty() ? "." : Options.Dir;
  if (!Options.Dir.empty() || Options.Home.empty()) {
    struct stat St;
    if (stat(Dir.c_str(), &St) != 0) Fail(kExitInput, "board folder " + Dir + ": " + Errno());
    if (!S_ISDIR(St.st_mode)) Fail(kExitInput, "board folder " + Dir + ": not a folder");
  }
  const BoardPaths P = ResolveBoard(Options);
  Out->HomePath = P.Home;
  Out->FlashPath = P.Flash;
  Out->VarsPath = P.Vars;
  for (const std::string *Path : {&Out->HomePath, &Out->FlashPath, &Out->VarsPath}) CheckPlainPath(*Path);
  Out->Folder = FolderOf(Out->HomePath);
  Out->Names = OwnNames(P);

  // One run per board: the lock is on the home volume's folder, whose
  // identity does not change when the files in it are replaced. Every file
  // operation in it goes through this descriptor, so a folder moved away
  // and replaced by another meanwhile is still the one worked on.
  Out->LockFd = open(Out->Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Out->LockFd < 0) Fail(kExitInput, "board folder " + Out->Folder + ": " + Errno());
  if (flock(Out->LockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail(kExitBusy, "another fwcfg run is working on the board in " + Out->Folder);
    Fail(kExitInput, "cannot lock the board in " + Out->Folder + ": " + Errno());
  }
}

std::string JournalName(const Board &B) { return JournalNameFor(fs::path(B.HomePath).filename().string()); }

// The board options as the recover commands repeat them.
std::string BoardArgs(const BoardOptions &Options) {
  if (!Options.Home.empty()) return "--home " + QuotedArg(Options.Home);
  return "-b " + QuotedArg(Options.Dir.empty() ? "." : Options.Dir);
}

// Removes what a save that did not reach its commit point (or one that
// was finished) may have left: temporary files, an unfinished journal, old
// versions kept. Nothing is followed: a symbolic link goes, not its target.
void RemoveUncommitted(const Board &B) {
  for (const std::string &N : B.Names) {
    unlinkat(B.LockFd, TempNameFor(N).c_str(), 0);
    unlinkat(B.LockFd, OldNameFor(N).c_str(), 0);
  }
  unlinkat(B.LockFd, (JournalName(B) + ".new").c_str(), 0);
}

// A save that reached its commit point is finished once its journal and
// every temporary file check out; anything else stops the run with the
// board as it is. A save that did not reach it is undone by removing its
// temporary files.
void SettleJournal(const BoardOptions &Options, const Board &B) {
  if (KindOf(B.LockFd, JournalName(B)) == Kind::Absent) {
    RemoveUncommitted(B);
    return;
  }
  std::vector<JournalEntry> Entries;
  int Version = 0;
  std::string Problem;
  if (!CheckJournal(B, &Entries, &Version, &Problem)) {
    const std::string Args = BoardArgs(Options);
    Fail(kExitInput, "an earlier save on this board stopped after its commit point, and its journal " +
                         InFolder(B, JournalName(B)) + " cannot be followed: " + Problem +
                         ". Nothing was renamed or deleted. Two ways on:\n  fwcfg " + Args +
                         " recover --discard    gives back the old board (restores what the save replaced, removes the journal and the temporary files)\n  fwcfg " +
                         Args + " recover --complete   finishes the change, when every temporary file checks out");
  }
  SignalGuard Guard;
  CompleteJournal(B, Entries);
  RemoveUncommitted(B);
  Guard.Check("an earlier run's interrupted save was completed first; the board is the new one");
}

// Reads one board file; false when it is absent and not Required.
bool ReadBoardInput(const Board &B, const std::string &Path, const std::string &What, uint64_t Limit, bool Required,
                    Bytes *Data) {
  const Place At = PlaceOf(B, Path);
  bool Absent = false;
  const std::string Bad = ReadFolderFile(At.DirFd, At.Name, Limit, Data, Required ? nullptr : &Absent);
  if (Absent) return false;
  if (!Bad.empty()) Fail(kExitInput, What + " " + Path + " " + Bad);
  return true;
}

// Which of the board's files Path is (a BoardFileKind), 0 for none.
unsigned BoardFileOf(const Board &B, const std::string &Path) {
  if (Path == B.HomePath) return kHomeFile;
  if (!B.FlashPath.empty() && Path == B.FlashPath) return kFlashFile;
  if (!B.FlashPath.empty() && Path == B.FlashPath + ".swap") return kSwapFile;
  if (!B.VarsPath.empty() && Path == B.VarsPath) return kVarsFile;
  if (FolderOf(Path) != B.Folder) return 0;
  const std::string Name = fs::path(Path).filename().string();
  if (Name == "flash.bin") return kFlashFile;
  if (Name == "flash.bin.swap") return kSwapFile;
  return Name == "variables.bin" ? kVarsFile : 0u;
}

}  // namespace

void LockBoard(const BoardOptions &Options, Board *Out) {
  OpenBoard(Options, Out);
  SettleJournal(Options, *Out);
}

void LoadBoard(const BoardOptions &Options, Board *Out) {
  LockBoard(Options, Out);
  ReadBoardInput(*Out, Out->HomePath, "home volume", kMaxFlashChipSize, true, &Out->Home);
  CheckHomeVolume(Out->HomePath, Out->Home);
  if (!Out->FlashPath.empty() &&
      ReadBoardInput(*Out, Out->FlashPath, "flash image", kMaxFlashChipSize, !Options.Flash.empty(), &Out->FlashFile)) {
    Out->FlashOffset = CheckFlashImage(Out->FlashPath, Out->FlashFile);
    Out->HasFlash = true;
    Out->SwapPath = Out->FlashPath + ".swap";
    Bytes Text;
    if (ReadBoardInput(*Out, Out->SwapPath, "swap state", kMaxSwapStateSize, false, &Text)) {
      std::string Word(Text.begin(), Text.end());
      while (!Word.empty() && std::isspace((unsigned char)Word.back())) Word.pop_back();
      if (Word != "on" && Word != "off")
        Fail(kExitInput, "swap state " + Out->SwapPath + " holds neither \"on\" nor \"off\"");
      Out->Swapped = Word == "on";
    }
  }
  if (!Out->VarsPath.empty() &&
      ReadBoardInput(*Out, Out->VarsPath, "variable store", kMaxFlashChipSize, !Options.Vars.empty(), &Out->VarsFile)) {
    CheckVariableStore(Out->VarsPath, Out->VarsFile);
    Out->HasVars = true;
  }
}

host::FlashState FlashStateOf(const Board &B) {
  if (!B.HasFlash) Fail(kExitInput, "the board has no flash image (" + B.FlashPath + "); name one with --flash");
  if (B.FlashFile.size() - B.FlashOffset != kFlashSize) Fail(kExitInput, "flash image " + B.FlashPath + ": its window is not 0x260000 bytes");
  host::FlashState State;
  State.Bytes.assign(B.FlashFile.begin() + (std::ptrdiff_t)B.FlashOffset, B.FlashFile.end());
  State.Swapped = B.Swapped;
  return State;
}

Bytes SwapStateText(bool Swapped) {
  const std::string Text = Swapped ? "on\n" : "off\n";
  return Bytes(Text.begin(), Text.end());
}

void SaveFiles(const Board &B, const std::vector<FileChange> &Changes) {
  const std::string HomeName = fs::path(B.HomePath).filename().string();
  std::vector<JournalEntry> Entries;
  std::vector<const FileChange *> Sources;  // per entry
  for (const FileChange &C : Changes) {
    const fs::path Path(Absolute(C.Path));
    const std::string Name = Path.filename().string();
    // The journal names files of its own folder only, so a set that reaches
    // into another folder cannot be saved as one.
    if (Path.parent_path().string() != B.Folder || !PlainName(Name))
      Fail(kExitUsage, "cannot save " + C.Path + " with the board: it lies outside the home volume's folder " + B.Folder +
                           " (a change is saved as one set only within one folder)");
    const unsigned File = BoardFileOf(B, Path.string());
    if (File == 0 || std::find(B.Names.begin(), B.Names.end(), Name) == B.Names.end())
      Fail(kExitInternal, "cannot save " + C.Path + " with the board: it is none of the board's own files");
    if ((File & gPermittedBoardFiles) == 0)
      Fail(kExitInternal, "the verb changed " + C.Path + ", a file its row of the verb table does not declare");
    if (C.Remove && (File == kHomeFile || Name == HomeName)) Fail(kExitInternal, "a save never removes the home volume");
    if (C.Remove) {
      if (KindOf(B.LockFd, Name) == Kind::Absent) continue;
      Entries.push_back({"", Name, 0, "", ""});
    } else {
      Entries.push_back({TempNameFor(Name), Name, C.Data.size(), Sha256Hex(C.Data), ""});
    }
    Sources.push_back(&C);
  }
  if (Entries.empty()) return;
  const std::string Journal = JournalName(B), JournalNew = Journal + ".new";
  SignalGuard Guard;
  std::vector<std::string> Made;  // what goes again when the save stops before its commit point
  try {
    for (size_t I = 0; I < Entries.size(); I++) {
      const JournalEntry &E = Entries[I];
      if (E.Removes()) continue;
      struct stat St;
      const mode_t Mode = KindOf(B.LockFd, E.Target, &St) == Kind::Regular ? (St.st_mode & 07777) : 0644;
      Made.push_back(E.Temp);
      WriteBoardTemp(B, E.Temp, Mode, Sources[I]->Data, Guard);
      Guard.Check(kStillOld);
    }
    // Every target that exists must be a regular file that can be replaced
    // (or removed); a second link to it keeps its old version for a discard
    // until the save is complete. Found now, before the commit point.
    for (JournalEntry &E : Entries) {
      struct stat St;
      const Kind Target = KindOf(B.LockFd, E.Target, &St);
      if (Target == Kind::Absent) continue;
      const std::string Shown = InFolder(B, E.Target);
      if (Target != Kind::Regular)
        Fail(kExitOutput, "cannot " + std::string(E.Removes() ? "remove " : "replace ") + Shown + ": it is " +
                              (Target == Kind::Unknown ? "not examinable (" + Errno() + ")" : KindText(St.st_mode)) +
                              "; nothing was changed");
      E.Old = OldNameFor(E.Target);
      if (unlinkat(B.LockFd, E.Old.c_str(), 0) != 0 && errno != ENOENT)
        FailAt(kExitOutput, "cannot remove the leftover old version", InFolder(B, E.Old));
      WriteStep("keep " + InFolder(B, E.Old));
      if (linkat(B.LockFd, E.Target.c_str(), B.LockFd, E.Old.c_str(), 0) != 0)
        Fail(kExitOutput, "cannot " + std::string(E.Removes() ? "remove " : "replace ") + Shown +
                              ": its old version cannot be kept beside it (" + Errno() +
                              "; an immutable, append-only or mounted file cannot be replaced); nothing was changed");
      Made.push_back(E.Old);
    }
    std::ostringstream Text;
    Text << kJournalMagic << "\n";
    for (const JournalEntry &E : Entries) {
      if (E.Removes()) Text << "-\t" << E.Target << "\t-\t-\t";
      else Text << E.Temp << "\t" << E.Target << "\t" << E.Length << "\t" << E.Sha256 << "\t";
      Text << (E.Old.empty() ? "-" : E.Old) << "\n";
    }
    Text << "end\n";
    const std::string Body = Text.str();
    Made.push_back(JournalNew);
    WriteBoardTemp(B, JournalNew, 0644, std::span<const uint8_t>((const uint8_t *)Body.data(), Body.size()), Guard);
    WriteStep("flush folder " + B.Folder);
    FsyncDir(B);
    Guard.Check(kStillOld);
    WriteStep("commit " + InFolder(B, Journal));
    if (renameat(B.LockFd, JournalNew.c_str(), B.LockFd, Journal.c_str()) != 0)
      FailAt(kExitOutput, "cannot commit the save journal", InFolder(B, Journal));
  } catch (const ToolError &) {
    // Before the commit point: the old files stay, the new ones go.
    for (auto It = Made.rbegin(); It != Made.rend(); ++It) unlinkat(B.LockFd, It->c_str(), 0);
    fsync(B.LockFd);
    throw;
  }
  WriteStep("flush folder of " + InFolder(B, Journal));
  FsyncDir(B);
  CompleteJournal(B, Entries);
  Guard.Check("the save was completed first; the board is the new one");
}

std::string RecoverBoard(const BoardOptions &Options, bool Complete) {
  Board B;
  OpenBoard(Options, &B);
  const std::string Journal = JournalName(B);
  if (KindOf(B.LockFd, Journal) == Kind::Absent) {
    RemoveUncommitted(B);
    return "no interrupted save on the board in " + B.Folder + "; nothing to do";
  }
  std::vector<JournalEntry> Entries;
  int Version = 0;
  std::string Problem;
  const bool Sound = CheckJournal(B, &Entries, &Version, &Problem);
  SignalGuard Guard;
  if (Complete) {
    if (!Sound)
      Fail(kExitInput, "cannot complete the interrupted save: its journal " + InFolder(B, Journal) + " cannot be followed: " +
                           Problem + ". Nothing was renamed or deleted; 'fwcfg " + BoardArgs(Options) +
                           " recover --discard' gives back the old board");
    CompleteJournal(B, Entries);
    RemoveUncommitted(B);
    Guard.Check("the interrupted save was completed first; the board is the new one");
    return "interrupted save completed: " + std::to_string(Entries.size()) + " file" + (Entries.size() == 1 ? "" : "s") +
           " of the new board in place";
  }
  // Discard: first every file the save replaced or removed gets its old
  // version back (the kept second link), and a file it created goes; then
  // the journal, so that a stop in between leaves a journal the next
  // discard follows again; then the temporary files. A journal that cannot
  // be read gives no entries: the old versions kept beside the board's
  // files are given back by their names.
  const bool Parsed = Sound || !Entries.empty();
  struct Restore {
    std::string Old, Target;
  };
  std::vector<Restore> Restores;
  std::vector<std::string> Created;
  const std::string Cannot = ". Nothing was renamed or deleted; 'fwcfg " + BoardArgs(Options) + " recover --complete' finishes the save";
  if (Parsed) {
    for (const JournalEntry &E : Entries) {
      if (!E.Old.empty() && KindOf(B.LockFd, E.Old) == Kind::Regular) {
        Restores.push_back({E.Old, E.Target});
        continue;
      }
      const bool Replaced = !E.Removes() && KindOf(B.LockFd, E.Temp) == Kind::Absent && HoldsNewContent(B, E);
      const bool Removed = E.Removes() && KindOf(B.LockFd, E.Target) == Kind::Absent;
      if (Replaced && Version == 3 && E.Old.empty()) Created.push_back(E.Target);
      else if (Replaced || (Removed && !E.Old.empty()))
        Fail(kExitInput, "cannot give back the old " + InFolder(B, E.Target) + ": the interrupted save had already " +
                             (Replaced ? "replaced" : "removed") + " it, and " +
                             (Version == 2 ? std::string("its journal, written by an older fwcfg, keeps no old version")
                                           : "the old version " + Shown(E.Old) + " it kept is gone") +
                             Cannot);
    }
  } else {
    for (const std::string &N : B.Names)
      if (KindOf(B.LockFd, OldNameFor(N)) == Kind::Regular) Restores.push_back({OldNameFor(N), N});
  }
  for (const Restore &R : Restores) {
    WriteStep("restore " + InFolder(B, R.Target));
    if (renameat(B.LockFd, R.Old.c_str(), B.LockFd, R.Target.c_str()) != 0)
      Fail(kExitOutput, "cannot give back the old " + InFolder(B, R.Target) + ": " + Errno() +
                            "; the journal stays, 'recover --discard' again finishes the discard");
    unlinkat(B.LockFd, R.Old.c_str(), 0);  // left when both were links of one file
  }
  for (const std::string &Name : Created) unlinkat(B.LockFd, Name.c_str(), 0);
  FsyncDir(B);
  WriteStep("remove " + InFolder(B, Journal));
  if (unlinkat(B.LockFd, Journal.c_str(), 0) != 0) FailAt(kExitOutput, "cannot remove", InFolder(B, Journal));
  FsyncDir(B);
  size_t Removed = 0;
  for (const std::string &N : B.Names) Removed += unlinkat(B.LockFd, TempNameFor(N).c_str(), 0) == 0;
  RemoveUncommitted(B);
  Guard.Check("the interrupted save was discarded first; the board is the old one");
  const size_t Back = Restores.size() + Created.size();
  return "interrupted save discarded: the old board is back (" + std::to_string(Back) + " file" + (Back == 1 ? "" : "s") +
         " given back; journal and " + std::to_string(Removed) + " temporary file" + (Removed == 1 ? "" : "s") + " removed)";
}

void WriteOutputFile(const std::string &Path, std::span<const uint8_t> Data) {
  if (!gPermittedOutput) Fail(kExitInternal, "the verb wrote " + Path + ", an output file its row of the verb table does not declare");
  if (Path.empty()) Fail(kExitUsage, "the output file name is empty");
  struct stat St;
  if (stat(Path.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
    if (S_ISDIR(St.st_mode)) Fail(kExitOutput, "cannot write " + Path + ": is a folder");
    const int Fd = open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    if (Fd < 0) Fail(kExitOutput, "cannot write " + Path + ": " + Errno());
    try {
      WriteAll(Fd, Data, Path);
    } catch (...) {
      close(Fd);
      throw;
    }
    if (close(Fd) != 0) Fail(kExitOutput, "cannot write " + Path + ": " + Errno());
    return;
  }
  const std::string Temp = TempPathFor(Path);
  WriteTemp(Temp, Path, Data);
  if (rename(Temp.c_str(), Path.c_str()) != 0) {
    unlink(Temp.c_str());
    Fail(kExitOutput, "cannot write " + Path + ": " + Errno());
  }
  FsyncFolder(FolderOf(Path));
}

}  // namespace fwcfg
