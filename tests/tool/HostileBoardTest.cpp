// Board folders that someone else prepared, and unlucky moments: whatever
// stands in place of a board file, a temporary file or a kept old version
// (symbolic and hard links to files outside, FIFOs, devices, folders,
// immutable or mounted files, huge sparse files), a signal or a stop at
// any step of a save, a folder swapped mid-save and runs side by side: no
// file outside the folder changes, no run hangs or fails internally, and
// the board stays entirely old or becomes entirely new.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "tests/support/Installed.h"
#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;

using State = std::map<std::string, std::string>;

const char *const kBoardFiles[] = {"home.fv", "flash.bin", "variables.bin", "flash.bin.swap"};
const char kJournal[] = ".home.fv.fwcfg-journal";

// What a name is, without following it: a regular file's bytes, a link's
// target, or its kind.
std::string StateOf(const fs::path &P) {
  struct stat St;
  if (lstat(P.c_str(), &St) != 0) return "<absent>";
  // A huge (sparse) file is known by its size, not read.
  if (S_ISREG(St.st_mode)) {
    if (St.st_size > (64 << 20)) return "<" + std::to_string(St.st_size) + " bytes>";
    std::string Text((size_t)St.st_size, '\0');
    std::ifstream(P, std::ios::binary).read(Text.data(), (std::streamsize)Text.size());
    return Text;
  }
  if (S_ISLNK(St.st_mode)) return "-> " + fs::read_symlink(P).string();
  if (S_ISFIFO(St.st_mode)) return "<fifo>";
  if (S_ISDIR(St.st_mode)) return "<folder>";
  return "<device>";
}

// Every name under Root, not followed, by relative path.
State Tree(const fs::path &Root) {
  State S;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator(); ++It) {
    const std::string Rel = fs::relative(It->path(), Root).string();
    S[Rel] = StateOf(It->path());
    if (It->is_symlink()) It.disable_recursion_pending();
  }
  return S;
}

// The board's own files as they stand.
State BoardState(const fs::path &Board) {
  State S;
  for (const char *Name : kBoardFiles) S[Name] = StateOf(Board / Name);
  return S;
}

// The names a save leaves only while it runs.
std::vector<std::string> Leftovers(const fs::path &Board) {
  std::vector<std::string> Found;
  for (const auto &E : fs::directory_iterator(Board)) {
    const std::string Name = E.path().filename().string();
    if (Name.find(".fwcfg-") != std::string::npos && !fs::is_directory(fs::symlink_status(E.path()))) Found.push_back(Name);
  }
  return Found;
}

// The two saves every hostile folder meets: one through the driver that
// replaces the home volume and the variable store, and init --force, which
// replaces the home volume and the flash image and removes the variable
// store and the swap state.
const char *const kVerbs[] = {"-b %s dmi set system-serial-number SN-1", "init %s --force"};
std::string VerbOn(int V, const std::string &Folder) {
  std::string Text = kVerbs[V];
  return Text.replace(Text.find("%s"), 2, Folder);
}

class HostileBoardTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // The sample board with every file a board has.
    ASSERT_EQ(Run("init pristine").Code, 0);
    ASSERT_EQ(Run("-b pristine dmi set system-manufacturer ACME").Code, 0);
    WriteBytes(Dir / "pristine/flash.bin.swap", {'o', 'f', 'f', '\n'});
    ASSERT_EQ(Leftovers(Dir / "pristine").size(), 0u);
    Old = BoardState(Dir / "pristine");
    for (const char *Name : kBoardFiles) ASSERT_NE(Old[Name], "<absent>") << Name;
    for (int V = 0; V < 2; V++) {
      Fresh("probe");
      Result R = Run(VerbOn(V, "probe"));
      ASSERT_EQ(R.Code, 0) << R.Err;
      New[V] = BoardState(Dir / "probe");
      ASSERT_NE(New[V], Old);
    }
    fs::remove_all(Dir / "probe");
    fs::create_directories(Dir / "outside");
    // An outside file per board file, with the board file's bytes (so
    // that a link to it makes a loadable board).
    for (const char *Name : kBoardFiles) fs::copy_file(Dir / "pristine" / Name, Dir / "outside" / Name);
    WriteBytes(Dir / "outside/victim", {'k', 'e', 'e', 'p'});
  }
  void TearDown() override {
    for (const fs::path &P : Mounted) umount2(P.c_str(), MNT_DETACH);
    for (const fs::path &P : Immutable) SetImmutable(P, false);
    ToolTest::TearDown();
  }

 public:
  // A copy of the pristine board as Name.
  void Fresh(const std::string &Name) {
    fs::remove_all(Dir / Name);
    fs::copy(Dir / "pristine", Dir / Name, fs::copy_options::recursive);
  }
 protected:
  static bool SetImmutable(const fs::path &P, bool On) {
    const int Fd = open(P.c_str(), O_RDONLY | O_NONBLOCK);
    if (Fd < 0) return false;
    int Flags = 0;
    bool Done = ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0;
    Flags = On ? Flags | FS_IMMUTABLE_FL : Flags & ~FS_IMMUTABLE_FL;
    Done = Done && ioctl(Fd, FS_IOC_SETFLAGS, &Flags) == 0;
    close(Fd);
    return Done;
  }
  State Old, New[2];
  std::vector<fs::path> Mounted, Immutable;
};

enum Expect { Refused, Done, Either };

struct Hostile {
  std::string Name;
  std::function<bool(const fs::path &Board)> Plant;  // false: not possible here (privileges)
  Expect Outcome[2];                                 // per verb of kVerbs
  std::string Says = "";                             // in the message of a refusal
  std::string Then = "";                             // a run afterwards that gives back the old board
};

// The ways a name can be planted: each makes the name something else than
// a regular file of the folder, or a second name of an outside file.
struct Planting {
  const char *Kind;
  Expect AsBoardFile;  // where a board file stands
  std::function<bool(const fs::path &At, const fs::path &Outside)> Make;
};
const Planting kPlantings[] = {
    {"a symbolic link to an outside file", Refused,
     [](const fs::path &At, const fs::path &Outside) {
       fs::remove_all(At);
       fs::create_symlink(Outside, At);
       return true;
     }},
    // A hard link is a regular file: read, and replaced by a rename that
    // leaves the outside file as it is.
    {"a hard link to an outside file", Done,
     [](const fs::path &At, const fs::path &Outside) {
       fs::remove_all(At);
       fs::create_hard_link(Outside, At);
       return true;
     }},
    {"a FIFO", Refused,
     [](const fs::path &At, const fs::path &) {
       fs::remove_all(At);
       return mkfifo(At.c_str(), 0644) == 0;
     }},
    {"a folder", Refused,
     [](const fs::path &At, const fs::path &) {
       fs::remove_all(At);
       fs::create_directories(At / "inner");
       return true;
     }},
    {"a device", Refused,
     [](const fs::path &At, const fs::path &) {
       fs::remove_all(At);
       return mknod(At.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;  // as /dev/zero
     }},
};

class HostileFolderTest : public HostileBoardTest {
 protected:
  // Each case against both saves: the run ends (no hang), with success or
  // a refusal, never an internal error; success leaves the new board and
  // nothing of the save, a refusal the board as it was; no outside file
  // changes; and Then, when given, brings back the old board.
  void RunCases(const std::vector<Hostile> &Cases) {
    int Skipped = 0;
    for (const Hostile &C : Cases)
      for (int V = 0; V < 2; V++) {
        SCOPED_TRACE(C.Name + " / " + kVerbs[V]);
        const fs::path Board = Dir / "board";
        Fresh("board");
        const bool Planted = C.Plant(Board);
        if (!Planted) {
          Skipped++;
          Undo();
          continue;
        }
        const State Before = BoardState(Board), OutsideBefore = Tree(Dir / "outside");
        Result R = Run(VerbOn(V, "board"), "timeout 60");  // a run that hangs ends as 124
        EXPECT_TRUE(R.Code == 0 || R.Code == 3 || R.Code == 6) << R.Code << ": " << R.Err;
        if (C.Outcome[V] == Done) {
          EXPECT_EQ(R.Code, 0) << R.Err;
        } else if (C.Outcome[V] == Refused) {
          EXPECT_NE(R.Code, 0) << R.Err;
        }
        if (R.Code == 0) {
          EXPECT_EQ(BoardState(Board), New[V]);
          EXPECT_EQ(Leftovers(Board), std::vector<std::string>());
        } else {
          EXPECT_EQ(BoardState(Board), Before) << R.Err;
          if (!C.Says.empty()) {
            EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
          }
          EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), C.Then.empty() ? 1 : 3) << R.Err;
        }
        if (C.Then.empty()) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(Board / kJournal))) << R.Err;
        }
        EXPECT_EQ(Tree(Dir / "outside"), OutsideBefore);
        if (!C.Then.empty()) {
          Result Back = Run(C.Then);
          EXPECT_EQ(Back.Code, 0) << Back.Err;
          EXPECT_EQ(BoardState(Board), Old);
          EXPECT_EQ(Leftovers(Board), std::vector<std::string>());
        }
        Undo();
      }
    if (Skipped != 0) {
      if (fwtest::RunningInCi()) ADD_FAILURE() << Skipped << " cases need privileges (mknod, chattr +i, mount) this run lacks";
      else std::printf("%d cases left out: they need privileges (mknod, chattr +i, mount)\n", Skipped);
    }
  }
  void Undo() {
    for (const fs::path &P : Mounted) umount2(P.c_str(), MNT_DETACH);
    for (const fs::path &P : Immutable) SetImmutable(P, false);
    Mounted.clear();
    Immutable.clear();
  }
  bool MakeImmutable(const fs::path &P) {
    if (!SetImmutable(P, true)) return false;
    Immutable.push_back(P);
    return true;
  }
  bool BindMount(const fs::path &From, const fs::path &At) {
    if (mount(From.c_str(), At.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    Mounted.push_back(At);
    return true;
  }
};

TEST_F(HostileFolderTest, WhatStandsInPlaceOfABoardFileIsRefusedOrLeftAsItIs) {
  std::vector<Hostile> Cases;
  for (const Planting &P : kPlantings)
    for (const char *File : kBoardFiles)
      Cases.push_back({std::string(P.Kind) + " as " + File,
                       [&, File](const fs::path &Board) { return P.Make(Board / File, Dir / "outside" / File); },
                       {P.AsBoardFile, P.AsBoardFile}});
  Cases.push_back({"a 4 GiB + 1 flash image (sparse)",
                   [](const fs::path &Board) {
                     fs::resize_file(Board / "flash.bin", 0x100000001ull);
                     return true;
                   },
                   {Refused, Done},
                   "4294967297 bytes"});
  Cases.push_back({"an immutable home volume", [&](const fs::path &Board) { return MakeImmutable(Board / "home.fv"); },
                   {Refused, Refused}, "cannot be replaced"});
  Cases.push_back({"an immutable flash image", [&](const fs::path &Board) { return MakeImmutable(Board / "flash.bin"); },
                   {Done, Refused}, "cannot be replaced"});
  Cases.push_back({"a variable store bind-mounted from outside",
                   [&](const fs::path &Board) { return BindMount(Dir / "outside/variables.bin", Board / "variables.bin"); },
                   {Refused, Refused}, "cannot be replaced"});
  Cases.push_back({"a 64 GiB journal (sparse)",
                   [](const fs::path &Board) {
                     WriteBytes(Board / kJournal, {});
                     fs::resize_file(Board / kJournal, 64ull << 30);
                     return true;
                   },
                   {Refused, Refused}, "68719476736 bytes", "-b board recover --discard"});
  RunCases(Cases);
}

TEST_F(HostileFolderTest, WhatStandsInPlaceOfATemporaryFileIsRemovedFirst) {
  std::vector<std::string> Names{".home.fv.fwcfg-journal.new"};
  for (const char *File : kBoardFiles) {
    Names.push_back(std::string(".") + File + ".fwcfg-new");
    Names.push_back(std::string(".") + File + ".fwcfg-old");
  }
  std::vector<Hostile> Cases;
  for (const Planting &P : kPlantings)
    for (const std::string &Name : Names)
      // A folder cannot be removed as a leftover: a save that needs the
      // name fails before its commit point.
      Cases.push_back({std::string(P.Kind) + " as " + Name,
                       [&, Name](const fs::path &Board) { return P.Make(Board / Name, Dir / "outside/victim"); },
                       {std::string(P.Kind) == "a folder" ? Either : Done, std::string(P.Kind) == "a folder" ? Either : Done}});
  RunCases(Cases);
}

// A save stopped at each of its steps (killed, or failing): 'recover
// --discard' then gives back exactly the old folder once the save had
// committed, even where some files were already replaced or removed; a
// save that had not committed, or had completed, stays as it was.
TEST_F(HostileBoardTest, DiscardGivesBackTheOldBoardAfterAStopAtAnyStep) {
  const State OldTree = Tree(Dir / "pristine");
  for (int V = 0; V < 2; V++) {
    int Committed = 0;
    for (const char *Mode : {"kill", "fail"})
      for (int K = 1;; K++) {
        SCOPED_TRACE(std::string(kVerbs[V]) + " " + Mode + " at step " + std::to_string(K));
        Fresh("board");
        Result R = Run(VerbOn(V, "board"), "FWCFG_FAIL_WRITE_STEP=" + std::to_string(K) + " FWCFG_FAIL_WRITE_MODE=" + Mode);
        if (R.Code == 0) break;
        EXPECT_TRUE(R.Code == 6 || R.Code == 128 + 9) << R.Err;
        const bool Journal = fs::exists(Dir / "board" / kJournal);
        const bool Partly = Journal && BoardState(Dir / "board") != Old;
        Committed += Partly;
        const State Before = BoardState(Dir / "board");
        Result D = Run("-b board recover --discard");
        EXPECT_EQ(D.Code, 0) << D.Err;
        if (Journal) EXPECT_EQ(Tree(Dir / "board"), OldTree) << D.Err;
        else EXPECT_TRUE(Before == Old || Before == New[V]);
        EXPECT_EQ(Leftovers(Dir / "board"), std::vector<std::string>());
        ASSERT_LT(K, 100);
      }
    EXPECT_GT(Committed, 1) << "no stop left a partly completed save";
  }
}

// SIGINT, SIGTERM or SIGHUP at any step of a save: the run ends with
// 128 + the signal and one line, and the folder holds the old board or the
// new one, with nothing of the save left and no later run needed.
TEST_F(HostileBoardTest, ASignalDuringASaveEndsItWithTheBoardWhole) {
  const struct {
    const char *Mode;
    int Signal;
  } Signals[] = {{"int", SIGINT}, {"term", SIGTERM}, {"hup", SIGHUP}};
  for (int V = 0; V < 2; V++)
    for (const auto &S : Signals) {
      bool SawOld = false, SawNew = false;
      for (int K = 1;; K++) {
        SCOPED_TRACE(std::string(kVerbs[V]) + " " + S.Mode + " at step " + std::to_string(K));
        Fresh("board");
        Result R = Run(VerbOn(V, "board"), "FWCFG_FAIL_WRITE_STEP=" + std::to_string(K) + " FWCFG_FAIL_WRITE_MODE=" + S.Mode);
        if (R.Code == 0) break;
        EXPECT_EQ(R.Code, 128 + S.Signal) << R.Err;
        EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
        EXPECT_EQ(R.Err.rfind("fwcfg: interrupted by SIG", 0), 0u) << R.Err;
        const State Now = BoardState(Dir / "board");
        SawOld |= Now == Old;
        SawNew |= Now == New[V];
        EXPECT_TRUE(Now == Old || Now == New[V]);
        EXPECT_EQ(R.Err.find("new one") != std::string::npos, Now == New[V]) << R.Err;
        EXPECT_EQ(Leftovers(Dir / "board"), std::vector<std::string>());
        ASSERT_LT(K, 100);
      }
      EXPECT_TRUE(SawOld && SawNew);
    }
}

// Runs the tool with Args in Dir, stopped (SIGSTOP) at write step K;
// WhileStopped runs then, and the run is continued. Returns the exit code,
// or -1 when the run ended before step K (K is past its last step).
int RunStoppedAt(const fs::path &Dir, const std::string &Args, int K, const std::function<void()> &WhileStopped) {
  std::vector<std::string> Words;
  std::istringstream Split(Args);
  for (std::string W; Split >> W;) Words.push_back(W);
  const pid_t Pid = fork();
  if (Pid < 0) return -2;
  if (Pid == 0) {
    if (chdir(Dir.c_str()) != 0) _exit(120);
    const int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    setenv("FWCFG_FAIL_WRITE_STEP", std::to_string(K).c_str(), 1);
    setenv("FWCFG_FAIL_WRITE_MODE", "stop", 1);
    std::vector<char *> Argv{const_cast<char *>(FWCFG_BINARY)};
    for (std::string &W : Words) Argv.push_back(W.data());
    Argv.push_back(nullptr);
    execv(FWCFG_BINARY, Argv.data());
    _exit(121);
  }
  int Status = 0;
  if (waitpid(Pid, &Status, WUNTRACED) != Pid) return -2;
  if (WIFEXITED(Status)) return WEXITSTATUS(Status) == 0 ? -1 : -2;
  if (!WIFSTOPPED(Status)) return -2;
  WhileStopped();
  kill(Pid, SIGCONT);
  if (waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status)) return -2;
  return WEXITSTATUS(Status);
}

// A board folder moved away mid-save and replaced by another: the save
// goes on in the folder it locked; the new folder at the old path gets
// nothing.
TEST_F(HostileBoardTest, AFolderSwappedMidSaveDoesNotReceiveTheSave) {
  for (int V = 0; V < 2; V++)
    for (int K = 1;; K++) {
      SCOPED_TRACE(std::string(kVerbs[V]) + " stopped at step " + std::to_string(K));
      Fresh("board");
      fs::remove_all(Dir / "moved");
      State Replacement;
      const int Code = RunStoppedAt(Dir, VerbOn(V, "board"), K, [&] {
        fs::rename(Dir / "board", Dir / "moved");
        Fresh("board");
        Replacement = Tree(Dir / "board");
      });
      if (Code == -1) {
        EXPECT_GT(K, 5);
        break;
      }
      ASSERT_EQ(Code, 0);
      EXPECT_EQ(Tree(Dir / "board"), Replacement);
      EXPECT_EQ(BoardState(Dir / "moved"), New[V]);
      EXPECT_EQ(Leftovers(Dir / "moved"), std::vector<std::string>());
      ASSERT_LT(K, 100);
    }
}

// A save (init --force among them) held at any of its steps: every other
// run on the board meanwhile is told that the board is busy and changes
// nothing; the save then ends whole.
TEST_F(HostileBoardTest, ARunBesideAHeldSaveFindsTheBoardBusy) {
  for (int V = 0; V < 2; V++)
    for (int K = 1;; K++) {
      SCOPED_TRACE(std::string(kVerbs[V]) + " held at step " + std::to_string(K));
      Fresh("board");
      const int Code = RunStoppedAt(Dir, VerbOn(V, "board"), K, [&] {
        const State Held = Tree(Dir / "board");
        for (const std::string &Other : {std::string("-b board info"), VerbOn(1 - V, "board"), std::string("-b board recover --discard")}) {
          Result R = Run(Other);
          EXPECT_EQ(R.Code, 8) << Other << ": " << R.Err;
          EXPECT_EQ(Tree(Dir / "board"), Held) << Other;
        }
      });
      if (Code == -1) {
        EXPECT_GT(K, 5);
        break;
      }
      ASSERT_EQ(Code, 0);
      EXPECT_EQ(BoardState(Dir / "board"), New[V]);
      ASSERT_LT(K, 100);
    }
}

// init --force replacing the board again and again while other runs read
// it: each run works on a whole board or is told the board is busy.
TEST_F(HostileBoardTest, InitBesideOtherRunsTakesTheLock) {
  Fresh("board");
  const std::string Tool = "'" FWCFG_BINARY "'";
  auto Loop = [&](const std::string &Args, const std::string &Name) {
    return "(for i in $(seq 30); do " + Tool + " " + Args + " >/dev/null 2>>" + Name + "-err.txt; echo $?; done >" + Name +
           ".txt) & ";
  };
  const std::string Script = "cd '" + Dir.string() + "' || exit 1; " + Loop("init board --force", "init") +
                             Loop("-b board info", "info1") + Loop("-b board info", "info2") +
                             Loop("-b board features", "info3") + "wait";
  ASSERT_EQ(std::system(Script.c_str()), 0);
  for (const char *Name : {"init", "info1", "info2", "info3"}) {
    std::istringstream Codes(ReadText(Dir / (std::string(Name) + ".txt")));
    int Count = 0, Worked = 0;
    for (int Code; Codes >> Code; Count++) {
      EXPECT_TRUE(Code == 0 || Code == 8) << Name << " exited " << Code << ": " << ReadText(Dir / (std::string(Name) + "-err.txt"));
      Worked += Code == 0;
    }
    EXPECT_EQ(Count, 30);
    EXPECT_GT(Worked, 0) << Name;
  }
  EXPECT_EQ(BoardState(Dir / "board"), New[1]);
  EXPECT_EQ(Leftovers(Dir / "board"), std::vector<std::string>());
}

// A write that fails (the file size limit) names the temporary file it
// was writing, and the board stays old.
TEST_F(HostileBoardTest, AFailedWriteNamesTheTemporaryFile) {
  Fresh("board");
  Result R = Run(VerbOn(1, "board"), "ulimit -f 1024; trap '' XFSZ;");
  EXPECT_EQ(R.Code, 6) << R.Err;
  EXPECT_NE(R.Err.find("cannot write " + (Dir / "board").string() + "/."), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find(".fwcfg-new: File too large"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardState(Dir / "board"), Old);
  EXPECT_EQ(Leftovers(Dir / "board"), std::vector<std::string>());
}

// A save killed right behind its commit point: the journal and every
// temporary file in place, nothing renamed yet.
void KillBehindTheCommit(HostileBoardTest &T, const std::function<Result(const std::string &, const std::string &)> &Run,
                         const fs::path &Board) {
  for (int K = 1; K < 60; K++) {
    T.Fresh("board");
    Run(VerbOn(0, "board"), "FWCFG_FAIL_WRITE_STEP=" + std::to_string(K) + " FWCFG_FAIL_WRITE_MODE=kill");
    if (fs::exists(Board / kJournal)) return;
  }
  ADD_FAILURE() << "no step left a committed journal";
}

// A journal in the format of the older tool (no old versions kept) is
// completed when it checks out; a discard that could no longer give back
// the old board says so and changes nothing.
TEST_F(HostileBoardTest, AJournalOfTheOlderFormatIsStillFollowed) {
  const fs::path Board = Dir / "board";
  auto Run2 = [this](const std::string &A, const std::string &E) { return Run(A, E); };
  KillBehindTheCommit(*this, Run2, Board);
  ASSERT_TRUE(fs::exists(Board / ".home.fv.fwcfg-new"));
  std::istringstream In(ReadText(Board / kJournal));
  std::string Older;
  for (std::string Line; std::getline(In, Line);) {
    if (Line == "fwcfg-journal 3") Line = "fwcfg-journal 2";
    else if (Line != "end") Line = Line.substr(0, Line.rfind('\t'));
    Older += Line + "\n";
  }
  WriteBytes(Board / kJournal, Bytes(Older.begin(), Older.end()));
  for (const char *File : kBoardFiles) fs::remove(Board / (std::string(".") + File + ".fwcfg-old"));
  fs::copy(Board, Dir / "second", fs::copy_options::recursive);

  Result R = Run("-b board info");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(BoardState(Board), New[0]);
  EXPECT_EQ(Leftovers(Board), std::vector<std::string>());

  // The older tool had renamed the home volume already.
  fs::rename(Dir / "second/.home.fv.fwcfg-new", Dir / "second/home.fv");
  const State Before = Tree(Dir / "second");
  R = Run("-b second recover --discard");
  EXPECT_EQ(R.Code, 3) << R.Err;
  EXPECT_NE(R.Err.find("older fwcfg"), std::string::npos) << R.Err;
  EXPECT_EQ(Tree(Dir / "second"), Before);
  R = Run("-b second recover --complete");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(BoardState(Dir / "second"), New[0]);
}

// With a committed journal in the folder, temporaries planted beside it
// (links to an outside file) receive nothing: the journal is completed,
// the leftovers go, and the next save creates its files afresh.
TEST_F(HostileBoardTest, ACommittedJournalLetsNoPlantedTemporaryIn) {
  const fs::path Board = Dir / "board";
  auto Run2 = [this](const std::string &A, const std::string &E) { return Run(A, E); };
  for (bool Hard : {false, true}) {
    SCOPED_TRACE(Hard ? "hard links" : "symbolic links");
    KillBehindTheCommit(*this, Run2, Board);
    for (const char *Name : {".flash.bin.fwcfg-new", ".home.fv.fwcfg-journal.new", ".flash.bin.swap.fwcfg-old"}) {
      fs::remove(Board / Name);
      if (Hard) fs::create_hard_link(Dir / "outside/victim", Board / Name);
      else fs::create_symlink(Dir / "outside/victim", Board / Name);
    }
    const State OutsideBefore = Tree(Dir / "outside");
    Result R = Run(VerbOn(1, "board"));
    EXPECT_EQ(R.Code, 0) << R.Err;
    EXPECT_EQ(BoardState(Board), New[1]);
    EXPECT_EQ(Leftovers(Board), std::vector<std::string>());
    EXPECT_EQ(Tree(Dir / "outside"), OutsideBefore);
  }
}

}  // namespace
