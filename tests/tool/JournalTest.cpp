// The save journal of a board folder as untrusted input: a run follows a
// journal only when it names plain files of the folder and every temporary
// file matches the length and SHA-256 it records; otherwise nothing is
// renamed or deleted, and 'recover --discard' or 'recover --complete' is
// the way on.
#include <functional>
#include <sstream>

#include "Guids.h"
#include "boardlib/FvBuilder.h"
#include "boardlib/ManifestBuilder.h"
#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;

// The tests start from a board whose save was killed after its journal was written, so the next
// run has to decide what to do with it. SetUp first lets the same change finish on a copy, which
// gives the contents before (Old) and after (New), and then kills a save at one write step after
// another until the journal and the home volume's temporary file are both there. Tests damage that
// state by hand or leave it alone, run the tool, and compare snapshots of the folders. A finished
// journal must give New, a refused one the state just before the run, and a discarded one Old.
const char kJournal[] = ".home.fv.fwcfg-journal";
const char kHomeTemp[] = ".home.fv.fwcfg-new";

// Every file under Root (symbolic links as their target text), by relative path.
std::map<std::string, std::string> Snapshot(const fs::path &Root) {
  std::map<std::string, std::string> Files;
  for (const auto &E : fs::recursive_directory_iterator(Root)) {
    const std::string Rel = fs::relative(E.path(), Root).string();
    // The link test comes first because is_regular_file follows links: a link to a file would
    // otherwise be recorded by the content behind it, and swapping a file for such a link would go
    // unnoticed.
    if (E.is_symlink()) Files[Rel] = "-> " + fs::read_symlink(E.path()).string();
    else if (E.is_regular_file()) Files[Rel] = ReadText(E.path());
  }
  return Files;
}

// A board of a home volume only: a feature manifest of two features.
Bytes HomeVolume() {
  using namespace host::fv;
  // The damage test passes "Network boot" to enable, so the name has to stay the same in both
  // places.
  const Bytes Manifest = host::manifest::ManifestBuilder()
                             .Feature(ParseGuid("6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8"), u"Network boot", u"Network stack")
                             .Feature(ParseGuid("7A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9"), u"Shell", u"Built-in shell")
                             .Build();
  return FvBuilder()
      .Blocks(16, 0x1000)
      .File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Manifest)})
      .Build();
}

class JournalTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    WriteBoard("board", HomeVolume());
    Old = Snapshot(Dir / "board");
    // The same change once through, for the board as it should end.
    fs::copy(Dir / "board", Dir / "done", fs::copy_options::recursive);
    ASSERT_EQ(Run("-b done dmi set system-serial-number SN-1").Code, 0);
    New = Snapshot(Dir / "done");
    fs::remove_all(Dir / "done");
    // A save killed right behind its commit point: the journal and every
    // temporary file in place, nothing renamed yet.
    for (int K = 1; K < 60; K++) {
      // Each try starts again from the old files, since the kill at step K-1 may have left a
      // partial save behind.
      fs::remove_all(Dir / "board");
      fs::create_directories(Dir / "board");
      for (const auto &[Name, Data] : Old) WriteBytes(Dir / "board" / Name, Bytes(Data.begin(), Data.end()));
      Result R = Run("-b board dmi set system-serial-number SN-1",
                     "FWCFG_FAIL_WRITE_STEP=" + std::to_string(K) + " FWCFG_FAIL_WRITE_MODE=kill");
      // Exit code 0 means the save ran to its end without being killed, so larger values of K
      // would not help either.
      ASSERT_NE(R.Code, 0) << "no write step left a committed journal";
      // Both files are needed: with the temporary file still under its own name, home.fv has not
      // been replaced yet.
      if (fs::exists(Dir / "board" / kJournal) && fs::exists(Dir / "board" / kHomeTemp)) break;
    }
    // Catches the loop running out after K = 59 without a match.
    ASSERT_TRUE(fs::exists(Dir / "board" / kJournal));
    fs::create_directories(Dir / "outside");
    WriteBytes(Dir / "outside/victim", {'k', 'e', 'e', 'p'});
  }
  // The journal's lines, and a rewrite of them.
  std::vector<std::string> JournalLines() {
    std::vector<std::string> Lines;
    std::istringstream In(ReadText(Dir / "board" / kJournal));
    for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
    return Lines;
  }
  void WriteJournal(const std::vector<std::string> &Lines) {
    std::string Text;
    for (const std::string &L : Lines) Text += L + "\n";
    WriteBytes(Dir / "board" / kJournal, Bytes(Text.begin(), Text.end()));
  }
  // The journal line of home.fv with its names replaced.
  void RenameHomeEntry(const std::string &Temp, const std::string &Target) {
    std::vector<std::string> Lines = JournalLines();
    // Only the two names change; everything from the second tab on is kept, so
    // "T<tab>home.fv<tab>rest" becomes "Temp<tab>Target<tab>rest". The recorded values still fit
    // the temporary file's content, which leaves the names as the only thing wrong. A line without
    // a second tab would make substr throw.
    for (std::string &L : Lines)
      if (L.rfind(std::string(kHomeTemp) + "\t", 0) == 0) L = Temp + "\t" + Target + L.substr(L.find('\t', L.find('\t') + 1));
    WriteJournal(Lines);
  }
  std::map<std::string, std::string> Old, New;
};

TEST_F(JournalTest, ASoundJournalIsFinishedByTheNextRunOrByRecoverComplete) {
  // The first run uses up the journal in board, so recover --complete needs an untouched copy.
  fs::copy(Dir / "board", Dir / "second", fs::copy_options::recursive);
  Result R = Run("-b board info");
  ASSERT_EQ(R.Code, 0) << R.Err;
  // New was taken after a complete save, so equality also shows that no journal or temporary file
  // is left over.
  EXPECT_EQ(Snapshot(Dir / "board"), New);
  R = Run("-b second recover --complete");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Err.find("completed"), std::string::npos) << R.Err;
  EXPECT_EQ(Snapshot(Dir / "second"), New);
  R = Run("-b second recover --discard");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Err.find("nothing to do"), std::string::npos) << R.Err;
  EXPECT_EQ(Run("-b second recover").Code, 2);
}

// Each damage is refused by every run, changes no file in the board folder
// or outside it, and names the way on; --complete refuses it too, and
// --discard leaves the old board.
TEST_F(JournalTest, AJournalThatDoesNotCheckOutChangesNothing) {
  const fs::path Board = Dir / "board";
  const std::string Outside = (Dir / "outside").string();
  struct Case {
    const char *Name;
    std::function<void()> Damage;
    const char *Found;
  } Cases[] = {
      {"garbage temporary file",
       [&] {
         // Flipping bits at offsets 0, 7, 14 and so on keeps the length, so only the hash can tell
         // the difference.
         Bytes Garbage = ReadBytes(Board / kHomeTemp);
         for (size_t I = 0; I < Garbage.size(); I += 7) Garbage[I] ^= 0x5A;
         WriteBytes(Board / kHomeTemp, Garbage);
       },
       "SHA-256 differs"},
      {"temporary file replaced by another",
       [&] { fs::copy_file(Board / "home.fv", Board / kHomeTemp, fs::copy_options::overwrite_existing); },
       "the temporary file was replaced or damaged"},
      {"older journal without lengths and hashes over a garbage temporary",
       [&] {
         WriteBytes(Board / kHomeTemp, Bytes(4096, 0xEE));
         WriteJournal({"fwcfg-journal 1", std::string(kHomeTemp) + "\thome.fv", "end"});
       },
       "older format"},
      {"paths outside the folder",
       [&] {
         // The temporary file named by the journal really exists and has the recorded content, so
         // the refusal must come from the path and not from a missing or differing file.
         fs::copy_file(Board / kHomeTemp, Dir / "outside/.victim.fwcfg-new");
         RenameHomeEntry("../outside/.victim.fwcfg-new", "../outside/victim");
       },
       "not a file of the board folder"},
      {"absolute paths",
       [&] {
         fs::copy_file(Board / kHomeTemp, Dir / "outside/.victim.fwcfg-new");
         RenameHomeEntry(Outside + "/.victim.fwcfg-new", Outside + "/victim");
       },
       "not a file of the board folder"},
      {"a target that is none of the board's files",
       [&] {
         // Both names are plain files inside the folder and the temporary file's content matches;
         // only the target is wrong.
         WriteBytes(Board / "notes.txt", {'n'});
         fs::copy_file(Board / kHomeTemp, Board / ".notes.txt.fwcfg-new");
         RenameHomeEntry(".notes.txt.fwcfg-new", "notes.txt");
       },
       "none of the board's own files"},
      {"traversal through .. in a plain-looking pair",
       [&] { RenameHomeEntry("...fwcfg-new", ".."); },
       "not a file of the board folder"},
      {"temporary file that is a symbolic link out of the folder",
       [&] {
         // Read through the link, the content is still the recorded one, so a check that follows
         // links would accept it.
         fs::rename(Board / kHomeTemp, Dir / "outside/real");
         fs::create_symlink(Dir / "outside/real", Board / kHomeTemp);
       },
       "symbolic link"},
      {"target that is a symbolic link out of the folder",
       [&] { fs::create_symlink(Dir / "outside/victim", Board / "variables.bin"); },
       "symbolic link"},
      {"truncated journal",
       [&] {
         const std::string Text = ReadText(Board / kJournal);
         WriteBytes(Board / kJournal, Bytes(Text.begin(), Text.begin() + (long)Text.size() / 2));
       },
       "truncated"},
      {"journal with a temporary file missing and its target old",
       [&] { fs::remove(Board / kHomeTemp); },
       "does not hold the new content"},
  };
  fs::copy(Board, Dir / "committed", fs::copy_options::recursive);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The folders are rebuilt for each case because fs::copy fails on files that already exist,
    // and leftovers of one damage would blur the next.
    fs::remove_all(Board);
    fs::remove_all(Dir / "outside");
    fs::create_directories(Dir / "outside");
    WriteBytes(Dir / "outside/victim", {'k', 'e', 'e', 'p'});
    fs::copy(Dir / "committed", Board, fs::copy_options::recursive);
    C.Damage();
    // Taken after the damage, so that only changes made by the runs count.
    const auto Before = Snapshot(Board), OutsideBefore = Snapshot(Dir / "outside");
    // A reading command, a writing one and the explicit completion run in turn on the same folder,
    // each having to leave it as found for the next.
    for (const char *Args : {"-b board info", "-b board enable \"Network boot\"", "-b board recover --complete"}) {
      Result R = Run(Args);
      EXPECT_EQ(R.Code, 3) << Args << ": " << R.Err;
      EXPECT_NE(R.Err.find(C.Found), std::string::npos) << Args << ": " << R.Err;
      EXPECT_NE(R.Err.find("Nothing was renamed or deleted"), std::string::npos) << Args << ": " << R.Err;
      EXPECT_NE(R.Err.find("recover --discard"), std::string::npos) << Args << ": " << R.Err;
      if (std::string(Args).find("recover") == std::string::npos) {
        EXPECT_NE(R.Err.find("fwcfg -b board recover --complete"), std::string::npos) << R.Err;
      }
      EXPECT_EQ(Snapshot(Board), Before) << Args;
      EXPECT_EQ(Snapshot(Dir / "outside"), OutsideBefore) << Args;
    }
    Result R = Run("-b board recover --discard");
    EXPECT_EQ(R.Code, 0) << R.Err;
    // Names not in Old are dropped before comparing, such as notes.txt from its case. A lost or
    // altered old file still shows, but a leftover journal would not, hence the separate check for
    // it below.
    auto After = Snapshot(Board);
    // What the damage itself left in the folder under another name stays.
    for (auto It = After.begin(); It != After.end();)
      It = Old.count(It->first) ? std::next(It) : After.erase(It);
    EXPECT_EQ(After, Old);
    EXPECT_FALSE(fs::exists(Board / kJournal));
    // Uses is_symlink because exists would look at the link's target instead of the link.
    EXPECT_FALSE(fs::is_symlink(Board / kHomeTemp));
    EXPECT_EQ(Snapshot(Dir / "outside"), OutsideBefore);
  }
}

TEST_F(JournalTest, ASaveReachingIntoAnotherFolderIsRefusedBeforeAnythingIsWritten) {
  // Clears the interrupted save first, so that the run below is judged on its --vars path and not
  // on a pending journal.
  ASSERT_EQ(Run("-b board recover --discard").Code, 0);
  // The variable file comes from the completed save, so its content gives no reason for a refusal.
  const std::string Vars = New.at("variables.bin");
  WriteBytes(Dir / "outside/vars.bin", Bytes(Vars.begin(), Vars.end()));
  const auto Before = Snapshot(Dir / "board"), OutsideBefore = Snapshot(Dir / "outside");
  Result R = Run("-b board --vars outside/vars.bin dmi set system-manufacturer ACME");
  EXPECT_EQ(R.Code, 2) << R.Err;
  EXPECT_NE(R.Err.find("outside the home volume's folder"), std::string::npos) << R.Err;
  EXPECT_EQ(Snapshot(Dir / "board"), Before);
  EXPECT_EQ(Snapshot(Dir / "outside"), OutsideBefore);
}

}  // namespace
