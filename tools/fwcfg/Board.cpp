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

#include "host/HostVariables.h"
#include "tools/fwcfg/ImageInspect.h"

namespace fwcfg {

namespace fs = std::filesystem;

namespace {

const char kJournalMagic[] = "fwcfg-journal 1";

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

void WriteAll(int Fd, const Bytes &Data, const std::string &Path) {
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) Fail(kExitOutput, "cannot write " + Path + ": " + (N < 0 ? Errno() : std::string("short write")));
    Done += (size_t)N;
  }
}

// Writes Data to a new temporary file and flushes it.
void WriteTemp(const std::string &Temp, const std::string &Target, const Bytes &Data) {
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

struct JournalEntry {
  std::string Temp, Target;
};

bool ReadJournal(const std::string &Path, std::vector<JournalEntry> *Entries) {
  std::ifstream In(Path);
  std::string Line;
  if (!std::getline(In, Line) || Line != kJournalMagic) return false;
  bool Ended = false;
  while (std::getline(In, Line)) {
    if (Line == "end") {
      Ended = true;
      break;
    }
    const size_t Tab = Line.find('\t');
    if (Tab == std::string::npos) return false;
    Entries->push_back({Line.substr(0, Tab), Line.substr(Tab + 1)});
  }
  return Ended;
}

// Completes the renames of a committed journal.
void FinishJournal(const std::string &JournalPath) {
  std::vector<JournalEntry> Entries;
  if (!ReadJournal(JournalPath, &Entries))
    Fail(kExitInput, "the save journal " + JournalPath + " is damaged; the board needs a manual check");
  for (const JournalEntry &E : Entries) {
    WriteStep("rename " + E.Temp);
    if (access(E.Temp.c_str(), F_OK) == 0 && rename(E.Temp.c_str(), E.Target.c_str()) != 0)
      Fail(kExitOutput, "cannot rename " + E.Temp + " to " + E.Target + ": " + Errno());
  }
  for (const JournalEntry &E : Entries) {
    WriteStep("flush folder of " + E.Target);
    FsyncFolder(FolderOf(E.Target));
  }
  WriteStep("remove " + JournalPath);
  if (unlink(JournalPath.c_str()) != 0) Fail(kExitOutput, "cannot remove " + JournalPath + ": " + Errno());
  FsyncFolder(FolderOf(JournalPath));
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
  std::ifstream In(Path, std::ios::binary);
  if (!In) Fail(kExitInput, What + " " + Path + ": " + Errno());
  Bytes Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) Fail(kExitInput, What + " " + Path + ": read error");
  return Data;
}

void CheckHomeVolume(const std::string &Path, const Bytes &Home) {
  const ImageInfo Check = InspectSingleVolume(Home);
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
  return Flash.size() - kFlashSize;
}

void CheckVariableStore(const std::string &Path, const Bytes &Store) {
  host::HostVariables Probe;
  if (!Probe.LoadFromBytes(Store)) Fail(kExitInput, "variable store " + Path + " is malformed");
}

void LoadBoard(const BoardOptions &Options, Board *Out) {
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

  // A save that reached its commit point is finished; one that did not is
  // undone by removing its temporary files.
  const std::string Journal = JournalPathFor(Out->HomePath);
  if (access(Journal.c_str(), F_OK) == 0) {
    FinishJournal(Journal);
  } else {
    for (const std::string *P : {&Out->HomePath, &Out->FlashPath, &Out->VarsPath})
      if (!P->empty()) {
        unlink(TempPathFor(*P).c_str());
        unlink(TempPathFor(*P + ".swap").c_str());
      }
    unlink((Journal + ".new").c_str());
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
  std::vector<JournalEntry> Entries;
  try {
    for (const FileChange &C : Changes) {
      Entries.push_back({TempPathFor(C.Path), C.Path});
      WriteTemp(Entries.back().Temp, C.Path, C.Data);
    }
    std::ostringstream Text;
    Text << kJournalMagic << "\n";
    for (const JournalEntry &E : Entries) Text << E.Temp << "\t" << E.Target << "\n";
    Text << "end\n";
    const std::string Body = Text.str();
    WriteTemp(JournalPath + ".new", JournalPath, Bytes(Body.begin(), Body.end()));
    WriteStep("commit " + JournalPath);
    if (rename((JournalPath + ".new").c_str(), JournalPath.c_str()) != 0)
      Fail(kExitOutput, "cannot commit the save journal " + JournalPath + ": " + Errno());
  } catch (const ToolError &) {
    // Before the commit point: the old files stay, the new ones go.
    for (const JournalEntry &E : Entries) unlink(E.Temp.c_str());
    unlink((JournalPath + ".new").c_str());
    throw;
  }
  WriteStep("flush folder of " + JournalPath);
  FsyncFolder(FolderOf(JournalPath));
  FinishJournal(JournalPath);
}

void WriteOutputFile(const std::string &Path, const Bytes &Data) {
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
