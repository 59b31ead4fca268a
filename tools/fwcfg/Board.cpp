#include "tools/fwcfg/Board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

const char kJournalMagic[] = "fwcfg-journal 2";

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

// The journal of a save: the magic line, one line per replaced file (its
// temporary file and its target, both plain names in the board folder, and
// the temporary's length and SHA-256), and "end". A board folder travels
// between people, so the journal that a run finds is untrusted input: it is
// checked whole before anything it names is renamed.
const char kOldJournalMagic[] = "fwcfg-journal 1";
constexpr size_t kMaxJournalSize = 64 * 1024;

struct JournalEntry {
  std::string Temp, Target;  // plain names in the board folder
  uint64_t Length = 0;
  std::string Sha256;        // 64 lower-case hex digits
};

std::string Sha256Hex(const Bytes &Data) {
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
bool ParseJournal(const std::string &Text, std::vector<JournalEntry> *Entries, std::string *Problem) {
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
  if (Lines[0] != kJournalMagic) {
    *Problem = "its first line is not \"" + std::string(kJournalMagic) + "\"";
    return false;
  }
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
    if (Fields.size() != 4) {
      *Problem = Where + " has " + std::to_string(Fields.size()) + " fields instead of 4 (temporary, target, length, SHA-256)";
      return false;
    }
    JournalEntry E{Fields[0], Fields[1], 0, Fields[3]};
    for (const std::string *Name : {&E.Temp, &E.Target})
      if (!PlainName(*Name)) {
        *Problem = Where + " names " + Shown(*Name) + ", which is not a file of the board folder (only plain file names are allowed)";
        return false;
      }
    if (E.Temp != TempNameFor(E.Target)) {
      *Problem = Where + " pairs " + Shown(E.Target) + " with " + Shown(E.Temp) + " instead of its temporary file " +
                 Shown(TempNameFor(E.Target));
      return false;
    }
    if (Fields[2].empty() || Fields[2].size() > 12 || Fields[2].find_first_not_of("0123456789") != std::string::npos) {
      *Problem = Where + " gives the length " + Shown(Fields[2]) + ", which is not a number";
      return false;
    }
    E.Length = std::stoull(Fields[2]);
    if (E.Sha256.size() != 64 || E.Sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
      *Problem = Where + " gives " + Shown(E.Sha256) + " where the SHA-256 of the temporary file belongs";
      return false;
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

// Reads a regular file that is no symbolic link; false with Problem set.
// Absent: false with Problem empty.
bool ReadRegular(const std::string &Path, const std::string &Name, Bytes *Data, std::string *Problem) {
  struct stat St;
  if (lstat(Path.c_str(), &St) != 0) {
    if (errno != ENOENT) *Problem = Shown(Name) + " cannot be examined: " + Errno();
    return false;
  }
  if (S_ISLNK(St.st_mode)) {
    *Problem = Shown(Name) + " is a symbolic link, which could lead out of the board folder";
    return false;
  }
  if (!S_ISREG(St.st_mode)) {
    *Problem = Shown(Name) + " is not a regular file";
    return false;
  }
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) {
    *Problem = Shown(Name) + " cannot be read: " + Errno();
    return false;
  }
  Data->clear();
  uint8_t Buffer[65536];
  for (;;) {
    const ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      *Problem = Shown(Name) + " cannot be read: " + Errno();
      close(Fd);
      return false;
    }
    if (N == 0) break;
    Data->insert(Data->end(), Buffer, Buffer + N);
  }
  close(Fd);
  return true;
}

// Checks every entry against the folder: each temporary file must hold
// exactly what the journal records, or, when its rename already happened,
// the target must. Temps gets the entries whose rename is still to do.
bool CheckEntries(const std::string &Folder, const std::vector<JournalEntry> &Entries,
                  std::vector<const JournalEntry *> *Temps, std::string *Problem) {
  for (const JournalEntry &E : Entries) {
    Bytes Data;
    const bool HasTemp = ReadRegular((fs::path(Folder) / E.Temp).string(), E.Temp, &Data, Problem);
    if (!Problem->empty()) return false;
    struct stat St;
    const std::string Target = (fs::path(Folder) / E.Target).string();
    if (lstat(Target.c_str(), &St) == 0 && (S_ISLNK(St.st_mode) || !S_ISREG(St.st_mode))) {
      *Problem = "it names " + Shown(E.Target) + ", which is " +
                 (S_ISLNK(St.st_mode) ? "a symbolic link, which could lead out of the board folder" : "not a regular file");
      return false;
    }
    const std::string Name = HasTemp ? E.Temp : E.Target;
    if (!HasTemp && !ReadRegular(Target, E.Target, &Data, Problem)) {
      if (Problem->empty()) *Problem = "neither " + Shown(E.Temp) + " nor " + Shown(E.Target) + " exists";
      return false;
    }
    if (Data.size() != E.Length || Sha256Hex(Data) != E.Sha256) {
      *Problem = Shown(Name) + " holds " + std::to_string(Data.size()) + " bytes " +
                 (Data.size() != E.Length ? "where the journal records " + std::to_string(E.Length)
                                          : "whose SHA-256 differs from the one the journal records") +
                 (HasTemp ? " (the temporary file was replaced or damaged)"
                          : " (its temporary file is gone and it does not hold the new content)");
      return false;
    }
    if (HasTemp) Temps->push_back(&E);
  }
  return true;
}

// Renames each checked temporary file over its target, flushes the folder
// and removes the journal.
void CompleteJournal(const std::string &Folder, const std::string &JournalPath,
                     const std::vector<const JournalEntry *> &Temps) {
  for (const JournalEntry *E : Temps) {
    WriteStep("rename " + E->Temp);
    const std::string Temp = (fs::path(Folder) / E->Temp).string(), Target = (fs::path(Folder) / E->Target).string();
    if (rename(Temp.c_str(), Target.c_str()) != 0)
      Fail(kExitOutput, "cannot rename " + Temp + " to " + Target + ": " + Errno());
  }
  WriteStep("flush folder " + Folder);
  FsyncFolder(Folder);
  WriteStep("remove " + JournalPath);
  if (unlink(JournalPath.c_str()) != 0) Fail(kExitOutput, "cannot remove " + JournalPath + ": " + Errno());
  FsyncFolder(Folder);
}

std::string QuotedArg(const std::string &Text) {
  if (!Text.empty() && Text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:=@") == std::string::npos)
    return Text;
  std::string S = "'";
  for (char C : Text) S += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return S + "'";
}

// Reads and checks the journal; false with Problem naming what is wrong.
bool CheckJournal(const std::string &Folder, const std::string &JournalPath, std::vector<JournalEntry> *Entries,
                  std::vector<const JournalEntry *> *Temps, std::string *Problem) {
  Bytes Raw;
  if (!ReadRegular(JournalPath, fs::path(JournalPath).filename().string(), &Raw, Problem)) return false;
  if (Raw.size() > kMaxJournalSize) {
    *Problem = "it has " + std::to_string(Raw.size()) + " bytes, far more than a journal holds";
    return false;
  }
  if (!ParseJournal(std::string(Raw.begin(), Raw.end()), Entries, Problem)) return false;
  return CheckEntries(Folder, *Entries, Temps, Problem);
}

void CheckPlainPath(const std::string &Path) {
  if (Path.find_first_of("\t\n") != std::string::npos) Fail(kExitUsage, "file names with tabs or line breaks are not supported: " + Path);
}

std::string Absolute(const std::string &Path) { return fs::absolute(Path).lexically_normal().string(); }

}  // namespace

void WriteStep(const std::string &What) {
  static long Step = 0;
  static const char *Target = std::getenv("FWCFG_FAIL_WRITE_STEP");
  Step++;
  if (Target == nullptr || std::atol(Target) != Step) return;
  const char *Mode = std::getenv("FWCFG_FAIL_WRITE_MODE");
  if (Mode != nullptr && std::strcmp(Mode, "kill") == 0) raise(SIGKILL);
  Fail(kExitOutput, "injected failure at write step " + std::to_string(Step) + " (" + What + ")");
}

Board::Board(Board &&Other) noexcept
    : HomePath(std::move(Other.HomePath)), FlashPath(std::move(Other.FlashPath)), VarsPath(std::move(Other.VarsPath)),
      Home(std::move(Other.Home)), HasFlash(Other.HasFlash), FlashFile(std::move(Other.FlashFile)),
      FlashOffset(Other.FlashOffset), HasVars(Other.HasVars), VarsFile(std::move(Other.VarsFile)),
      SwapPath(std::move(Other.SwapPath)), Swapped(Other.Swapped), LockFd(Other.LockFd) {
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

// Resolves the board's paths and takes its lock.
void OpenBoard(const BoardOptions &Options, Board *Out) {
  const std::string Dir = Options.Dir.empty() && Options.Home.empty() ? "." : Options.Dir;
  auto Pick = [&](const std::string &Given, const char *Name) {
    if (!Given.empty()) return Given;
    return Dir.empty() ? std::string() : (fs::path(Dir) / Name).string();
  };
  if (!Dir.empty()) {
    struct stat St;
    if (stat(Dir.c_str(), &St) != 0) Fail(kExitInput, "board folder " + Dir + ": " + Errno());
    if (!S_ISDIR(St.st_mode)) Fail(kExitInput, "board folder " + Dir + ": not a folder");
  }
  Out->HomePath = Absolute(Pick(Options.Home, "home.fv"));
  const std::string Flash = Pick(Options.Flash, "flash.bin");
  const std::string Vars = Pick(Options.Vars, "variables.bin");
  Out->FlashPath = Flash.empty() ? "" : Absolute(Flash);
  Out->VarsPath = Vars.empty() ? "" : Absolute(Vars);
  for (const std::string *P : {&Out->HomePath, &Out->FlashPath, &Out->VarsPath}) CheckPlainPath(*P);

  // One run per board: the lock is on the home volume's folder, whose
  // identity does not change when the files in it are replaced.
  const std::string Folder = FolderOf(Out->HomePath);
  Out->LockFd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Out->LockFd < 0) Fail(kExitInput, "board folder " + Folder + ": " + Errno());
  if (flock(Out->LockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail(kExitBusy, "another fwcfg run is working on the board in " + Folder);
    Fail(kExitInput, "cannot lock the board in " + Folder + ": " + Errno());
  }
}

// The board options as the recover commands repeat them.
std::string BoardArgs(const BoardOptions &Options) {
  if (!Options.Home.empty()) return "--home " + QuotedArg(Options.Home);
  return "-b " + QuotedArg(Options.Dir.empty() ? "." : Options.Dir);
}

// Removes the temporary files that a save stopped before its commit point
// may have left.
void RemoveUncommitted(const Board &B, const std::string &Journal) {
  for (const std::string *P : {&B.HomePath, &B.FlashPath, &B.VarsPath})
    if (!P->empty()) {
      unlink(TempPathFor(*P).c_str());
      unlink(TempPathFor(*P + ".swap").c_str());
    }
  unlink((Journal + ".new").c_str());
}

}  // namespace

void LoadBoard(const BoardOptions &Options, Board *Out) {
  OpenBoard(Options, Out);

  // A save that reached its commit point is finished once its journal and
  // every temporary file check out; anything else stops the run with the
  // board as it is. A save that did not reach it is undone by removing its
  // temporary files.
  const std::string Journal = JournalPathFor(Out->HomePath);
  struct stat St;
  if (lstat(Journal.c_str(), &St) == 0) {
    const std::string Folder = FolderOf(Out->HomePath);
    std::vector<JournalEntry> Entries;
    std::vector<const JournalEntry *> Temps;
    std::string Problem;
    if (!CheckJournal(Folder, Journal, &Entries, &Temps, &Problem)) {
      const std::string Args = BoardArgs(Options);
      Fail(kExitInput, "an earlier save on this board stopped after its commit point, and its journal " + Journal +
                           " cannot be followed: " + Problem +
                           ". Nothing was renamed or deleted. Two ways on:\n  fwcfg " + Args +
                           " recover --discard    keeps the old board (removes the journal and the temporary files)\n  fwcfg " +
                           Args + " recover --complete   finishes the change, when every temporary file checks out");
    }
    CompleteJournal(Folder, Journal, Temps);
  } else {
    RemoveUncommitted(*Out, Journal);
  }

  Out->Home = ReadInputFile(Out->HomePath, "home volume");
  CheckHomeVolume(Out->HomePath, Out->Home);

  const bool FlashNamed = !Options.Flash.empty();
  if (!Out->FlashPath.empty() && (FlashNamed || access(Out->FlashPath.c_str(), F_OK) == 0)) {
    Out->FlashFile = ReadInputFile(Out->FlashPath, "flash image");
    Out->FlashOffset = CheckFlashImage(Out->FlashPath, Out->FlashFile);
    Out->HasFlash = true;
    Out->SwapPath = Out->FlashPath + ".swap";
    if (access(Out->SwapPath.c_str(), F_OK) == 0) {
      const Bytes Text = ReadInputFile(Out->SwapPath, "swap state");
      std::string Word(Text.begin(), Text.end());
      while (!Word.empty() && std::isspace((unsigned char)Word.back())) Word.pop_back();
      if (Word != "on" && Word != "off")
        Fail(kExitInput, "swap state " + Out->SwapPath + " holds neither \"on\" nor \"off\"");
      Out->Swapped = Word == "on";
    }
  }
  const bool VarsNamed = !Options.Vars.empty();
  if (!Out->VarsPath.empty() && (VarsNamed || access(Out->VarsPath.c_str(), F_OK) == 0)) {
    Out->VarsFile = ReadInputFile(Out->VarsPath, "variable store");
    CheckVariableStore(Out->VarsPath, Out->VarsFile);
    Out->HasVars = true;
  }
}

host::FlashState FlashStateOf(const Board &B) {
  if (!B.HasFlash) Fail(kExitInput, "the board has no flash image (" + B.FlashPath + "); name one with --flash");
  std::string Error;
  std::optional<host::FlashState> State = host::FlashState::FromImage(B.FlashFile, &Error);
  if (!State) Fail(kExitInput, "flash image " + B.FlashPath + ": " + Error);
  State->Swapped = B.Swapped;
  return std::move(*State);
}

Bytes SwapStateText(bool Swapped) {
  const std::string Text = Swapped ? "on\n" : "off\n";
  return Bytes(Text.begin(), Text.end());
}

void SaveFiles(const std::string &JournalPath, const std::vector<FileChange> &Changes) {
  if (Changes.empty()) return;
  const std::string Folder = FolderOf(Absolute(JournalPath));
  // The journal names files of its own folder only, so a set that reaches
  // into another folder cannot be saved as one.
  for (const FileChange &C : Changes) {
    const fs::path Path(Absolute(C.Path));
    if (Path.parent_path().string() != Folder || !PlainName(Path.filename().string()))
      Fail(kExitUsage, "cannot save " + C.Path + " with the board: it lies outside the home volume's folder " + Folder +
                           " (a change is saved as one set only within one folder)");
  }
  std::vector<JournalEntry> Entries;
  std::vector<std::string> Written;
  try {
    for (const FileChange &C : Changes) {
      const std::string Name = fs::path(Absolute(C.Path)).filename().string();
      Entries.push_back({TempNameFor(Name), Name, C.Data.size(), Sha256Hex(C.Data)});
      const std::string Temp = (fs::path(Folder) / Entries.back().Temp).string();
      Written.push_back(Temp);
      WriteTemp(Temp, C.Path, C.Data);
    }
    std::ostringstream Text;
    Text << kJournalMagic << "\n";
    for (const JournalEntry &E : Entries) Text << E.Temp << "\t" << E.Target << "\t" << E.Length << "\t" << E.Sha256 << "\n";
    Text << "end\n";
    const std::string Body = Text.str();
    WriteTemp(JournalPath + ".new", JournalPath, Bytes(Body.begin(), Body.end()));
    WriteStep("commit " + JournalPath);
    if (rename((JournalPath + ".new").c_str(), JournalPath.c_str()) != 0)
      Fail(kExitOutput, "cannot commit the save journal " + JournalPath + ": " + Errno());
  } catch (const ToolError &) {
    // Before the commit point: the old files stay, the new ones go.
    for (const std::string &Temp : Written) unlink(Temp.c_str());
    unlink((JournalPath + ".new").c_str());
    throw;
  }
  WriteStep("flush folder of " + JournalPath);
  FsyncFolder(Folder);
  std::vector<const JournalEntry *> Temps;
  for (const JournalEntry &E : Entries) Temps.push_back(&E);
  CompleteJournal(Folder, JournalPath, Temps);
}

std::string RecoverBoard(const BoardOptions &Options, bool Complete) {
  Board B;
  OpenBoard(Options, &B);
  const std::string Folder = FolderOf(B.HomePath);
  const std::string Journal = JournalPathFor(B.HomePath);
  struct stat St;
  if (lstat(Journal.c_str(), &St) != 0) {
    RemoveUncommitted(B, Journal);
    return "no interrupted save on the board in " + Folder + "; nothing to do";
  }
  std::vector<JournalEntry> Entries;
  std::vector<const JournalEntry *> Temps;
  std::string Problem;
  const bool Sound = CheckJournal(Folder, Journal, &Entries, &Temps, &Problem);
  if (Complete) {
    if (!Sound)
      Fail(kExitInput, "cannot complete the interrupted save: its journal " + Journal + " cannot be followed: " + Problem + ". Nothing was renamed or deleted; 'fwcfg " + BoardArgs(Options) +
                           " recover --discard' keeps the old board");
    CompleteJournal(Folder, Journal, Temps);
    return "interrupted save completed: " + std::to_string(Entries.size()) + " file" + (Entries.size() == 1 ? "" : "s") +
           " of the new board in place";
  }
  // Discard: the journal goes first, so that a stop in between leaves an
  // uncommitted save; then the temporary files, by the names the journal
  // gives where they are plain names of temporary files, and by the board's
  // own file names.
  Entries.clear();
  Bytes Raw;
  std::string Ignored;
  std::vector<std::string> Temporaries;
  if (ReadRegular(Journal, ".journal", &Raw, &Ignored) && Raw.size() <= kMaxJournalSize) {
    const std::string Text(Raw.begin(), Raw.end());
    for (size_t At = 0; At < Text.size();) {
      size_t End = Text.find('\n', At);
      if (End == std::string::npos) End = Text.size();
      const std::string Line = Text.substr(At, End - At);
      const std::string Name = Line.substr(0, Line.find('\t'));
      const std::string Suffix = ".fwcfg-new";
      if (PlainName(Name) && Name.size() > Suffix.size() + 1 && Name[0] == '.' &&
          Name.compare(Name.size() - Suffix.size(), Suffix.size(), Suffix) == 0)
        Temporaries.push_back(Name);
      At = End + 1;
    }
  }
  if (unlink(Journal.c_str()) != 0) Fail(kExitOutput, "cannot remove " + Journal + ": " + Errno());
  FsyncFolder(Folder);
  size_t Removed = 0;
  for (const std::string &Name : Temporaries) Removed += unlink((fs::path(Folder) / Name).c_str()) == 0;
  RemoveUncommitted(B, Journal);
  return "interrupted save discarded: the old board stays (journal and " + std::to_string(Removed) + " temporary file" +
         (Removed == 1 ? "" : "s") + " removed)";
}

void WriteOutputFile(const std::string &Path, std::span<const uint8_t> Data) {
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
