// Files named on the command line that would turn a run against its owner:
// output names that lead to the board's own files (directly, through a
// symbolic or hard link, another spelling, --flash), its journal or a
// save's temporary; inputs that never end or are not files (/dev/zero, a
// FIFO, a folder, a huge sparse file); a reader of the output that goes
// away. Each case checks the exit code and message, and that nothing in
// the scratch folder changed.
#include <sys/stat.h>

#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;

// Every entry under Root but the run's own out.txt and err.txt: a symbolic link as its target text, a FIFO or
// folder by its kind, a file by its inode, link count, size and time of
// change (a file renamed over it, written or truncated differs).
std::map<std::string, std::string> Snapshot(const fs::path &Root) {
  std::map<std::string, std::string> Files;
  for (const auto &E : fs::recursive_directory_iterator(Root)) {
    const std::string Rel = fs::relative(E.path(), Root).string();
    struct stat St;
    if (Rel == "out.txt" || Rel == "err.txt") continue;
    if (E.is_symlink()) Files[Rel] = "-> " + fs::read_symlink(E.path()).string();
    else if (E.is_fifo()) Files[Rel] = "fifo";
    else if (E.is_directory()) Files[Rel] = "folder";
    else if (lstat(E.path().c_str(), &St) == 0)
      Files[Rel] = std::to_string(St.st_ino) + " " + std::to_string(St.st_nlink) + " " + std::to_string(St.st_size) + " " +
                   std::to_string(St.st_ctim.tv_sec) + "." + std::to_string(St.st_ctim.tv_nsec);
  }
  return Files;
}

struct Case {
  const char *Args;
  int Code;
  const char *Message;
};

class HostileFilesTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // The sample board with every file it can have.
    ASSERT_EQ(Run("init board").Code, 0);
    ASSERT_EQ(Run("-b board dmi set system-serial-number SN-1").Code, 0);
    WriteBytes(Dir / "board/flash.bin.swap", {'o', 'f', 'f', '\n'});
    fs::create_directories(Dir / "chip");
    fs::copy_file(Dir / "board/flash.bin", Dir / "chip/flash.img");
    fs::create_symlink("board/home.fv", Dir / "home-link.fv");
    fs::create_hard_link(Dir / "board/flash.bin", Dir / "flash-link.bin");
    fs::create_directory_symlink("board", Dir / "alias");
    fs::create_symlink("board/.home.fv.fwcfg-journal", Dir / "journal-link");
    ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
    fs::create_directories(Dir / "folder");
    WriteBytes(Dir / "sparse.bin", {});
    fs::resize_file(Dir / "sparse.bin", 64ull << 30);
    WriteBytes(Dir / "big.hdr", Bytes((1u << 20) + 1, 0));
    // A board whose home volume is a FIFO, another whose home volume is a
    // symbolic link to the real one.
    fs::create_directories(Dir / "fifo-board");
    ASSERT_EQ(mkfifo((Dir / "fifo-board/home.fv").c_str(), 0644), 0);
    fs::create_directories(Dir / "link-board");
    fs::create_symlink("../board/home.fv", Dir / "link-board/home.fv");
  }

  void Expect(const Case &C) {
    const auto Before = Snapshot(Dir);
    // A run that waits on a FIFO would hang: the timeout ends it (124).
    const Result R = Run(C.Args, "timeout 60");
    EXPECT_EQ(R.Code, C.Code) << C.Args << ": " << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << C.Args << ": " << R.Err;
    EXPECT_EQ(Snapshot(Dir), Before) << C.Args << " changed the folder";
  }
};

TEST_F(HostileFilesTest, OutputsNeverReplaceTheBoardsOwnFiles) {
  const char *const kRefused = "will not write ";
  const Case Cases[] = {
      {"-b board capsule -o board/home.fv", 2, kRefused},
      {"-b board build main-firmware -o board/flash.bin", 2, kRefused},
      {"-b board badge export \"Boot badge\" board/home.fv", 2, kRefused},
      {"-b board report --html board/flash.bin", 2, kRefused},
      {"-b board report --html board/variables.bin", 2, kRefused},
      {"-b board capsule -o board/flash.bin.swap", 2, kRefused},
      // Other spellings and links.
      {"-b board capsule -o home-link.fv", 2, kRefused},
      {"-b board build main-firmware -o flash-link.bin", 2, kRefused},
      {"-b board report --html alias/variables.bin", 2, kRefused},
      {"-b board badge export \"Boot badge\" ./board/../board/home.fv", 2, kRefused},
      {"-b alias capsule -o board/home.fv", 2, kRefused},
      // The journal and the temporaries, present or not.
      {"-b board capsule -o board/.home.fv.fwcfg-journal", 2, kRefused},
      {"-b board capsule -o board/.home.fv.fwcfg-journal.new", 2, kRefused},
      {"-b board capsule -o journal-link", 2, kRefused},
      {"-b board build main-firmware -o board/.flash.bin.fwcfg-new", 2, kRefused},
      {"-b board report --html alias/.variables.bin.fwcfg-new", 2, kRefused},
      // Files named one by one.
      {"-b board --flash chip/flash.img build main-firmware -o chip/flash.img", 2, kRefused},
      {"-b board --flash chip/flash.img capsule -o chip/flash.img.swap", 2, kRefused},
      {"--home board/home.fv capsule -o board/variables.bin", 2, kRefused},
      // A verb that reads no board keeps away from the one the options name.
      {"-b board extract chip/flash.img 00000000-0000-0000-0000-000000000000 -o board/home.fv", 2, kRefused},
  };
  for (const Case &C : Cases) Expect(C);
  // A name beside the board's files is written.
  ASSERT_EQ(Run("-b board capsule -o board/update.cap").Code, 0);
  EXPECT_TRUE(fs::is_regular_file(Dir / "board/update.cap"));
}

TEST_F(HostileFilesTest, InputsAreRegularFilesOfAtMostAFlashChip) {
  const char *const kGuid = "00000000-0000-0000-0000-000000000000";
  const std::string Extract = std::string("extract /dev/zero ") + kGuid + " -o x.bin";
  const Case Cases[] = {
      {"tree /dev/zero", 3, "image /dev/zero: a character device, not a regular file or block device"},
      {"check fifo", 3, "image fifo: a FIFO (named pipe), not a regular file or block device"},
      {"tree folder", 3, "image folder: a folder"},
      {"tree sparse.bin", 3, "image sparse.bin has 68719476736 bytes (64 GiB); the tool reads at most"},
      {"check sparse.bin --volume", 3, "the largest flash chip it handles"},
      {"diff sparse.bin board/flash.bin", 3, "image sparse.bin has 68719476736 bytes"},
      {"diff board/flash.bin fifo", 3, "image fifo: a FIFO"},
      {Extract.c_str(), 3, "a character device"},
      {"-b board badge set \"Boot badge\" fifo", 3, "badge image fifo: a FIFO (named pipe), not a regular file"},
      {"-b board badge set \"Boot badge\" /dev/zero", 3, "badge image /dev/zero: a character device"},
      {"-b board capsule -o c.cap --header fifo", 3, "capsule header fifo: a FIFO"},
      {"-b board capsule -o c.cap --header big.hdr", 3, "capsule header big.hdr has 1048577 bytes (1 MiB); the tool reads at most 1048576 bytes"},
      // The board's home volume as tree's default input is a board file.
      {"-b fifo-board tree", 3, "home volume fifo-board/home.fv: a FIFO"},
      {"-b link-board tree", 3, "home volume link-board/home.fv: a symbolic link"},
  };
  for (const Case &C : Cases) Expect(C);
}

// A capsule header size near 4 GiB in front of an image: on a 32-bit build
// the offset of the volume it points to once wrapped around to the start,
// so that the image passed for a capsule.
TEST_F(HostileFilesTest, DiffTakesNoWrappedHeaderSizeForACapsule) {
  Bytes Wrapping(128, 0);
  Wrapping[16] = 0xF0, Wrapping[17] = Wrapping[18] = Wrapping[19] = 0xFF;
  for (int I = 0; I < 4; I++) Wrapping[24 + I] = (uint8_t)"_FVH"[I];
  WriteBytes(Dir / "wrapping.bin", Wrapping);
  WriteBytes(Dir / "zero.bin", Bytes(128, 0));
  Expect({"diff wrapping.bin zero.bin", 3, "wrapping.bin: no firmware volume could be read"});
}

// A reader that stops early (`fwcfg ... | head -c 1`) ends the run as it
// ends other tools in a pipeline: by SIGPIPE, without a message, also when
// the shell ignores SIGPIPE.
TEST_F(HostileFilesTest, AClosedPipeEndsTheRunQuietly) {
  for (const std::string Trap : {"", "trap '' PIPE; "}) {
    const std::string Cmd = "cd '" + Dir.string() + "' && " + Trap + "( '" FWCFG_BINARY
                            "' tree board/flash.bin --json 2>err.txt; echo $? >rc.txt ) | head -c 1 >out.txt";
    ASSERT_EQ(std::system(Cmd.c_str()), 0) << Cmd;
    EXPECT_EQ(ReadText(Dir / "out.txt"), "{") << Trap;
    EXPECT_EQ(ReadText(Dir / "rc.txt"), "141\n") << Trap;
    EXPECT_EQ(ReadText(Dir / "err.txt"), "") << Trap;
  }
}

}  // namespace
