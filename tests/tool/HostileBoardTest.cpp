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
  // A copy of the pristine board as Name.
  void Fresh(const std::string &Name) {
    fs::remove_all(Dir / Name);
    fs::copy(Dir / "pristine", Dir / Name, fs::copy_options::recursive);
  }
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

}  // namespace
