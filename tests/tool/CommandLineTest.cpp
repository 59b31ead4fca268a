// The command line as an integrator first meets it: bare fwcfg, extract into
// a pipe, and check's summary.
#include "boardlib/FvBuilder.h"
#include "tests/tool/ToolTest.h"
#include "tools/fwcfg/VerbTable.h"

namespace {

using namespace fwcfgtest;
using host::fv::FvBuilder;
using host::fv::ParseGuid;
using host::fv::Section;

const char *const kFileGuid = "3D0C4A7E-1F2B-4C5D-8E9F-A0B1C2D3E4F5";

// One volume holding one file: a UI section and a RAW one.
Bytes OneFileVolume() {
  return FvBuilder()
      .Blocks(4, 0x1000)
      .File(ParseGuid(kFileGuid), EFI_FV_FILETYPE_FREEFORM, {Section::Ui(u"Payload"), Section::Raw(Bytes(300, 0x5A))})
      .Build();
}

class CommandLineTest : public ToolTest {};

// Without a verb (with or without common options) the tool lists every verb
// of the table with its one-line help, as a usage error.
TEST_F(CommandLineTest, BareFwcfgListsTheVerbsWithTheirHelp) {
  for (const char *Args : {"", "-b board", "--json"}) {
    Result R = Run(Args);
    EXPECT_EQ(R.Code, 2) << Args;
    for (size_t I = 0; I < fwcfg::kVerbTableCount; I++) {
      const std::string Line = std::string(fwcfg::kVerbTable[I].Path) + " ";
      const size_t At = R.Err.find("\n  " + Line);
      ASSERT_NE(At, std::string::npos) << Args << ": " << Line << "\n" << R.Err;
      const size_t End = R.Err.find('\n', At + 1);
      EXPECT_NE(R.Err.substr(At, End - At).find(fwcfg::kVerbTable[I].Help), std::string::npos) << Line;
    }
  }
  // A mistyped verb still gets its suggestion, not the list.
  Result R = Run("chek x.fv");
  EXPECT_EQ(R.Code, 2);
  EXPECT_NE(R.Err.find("did you mean 'check'"), std::string::npos) << R.Err;
}

// -o - writes the bytes to standard output and no file named -; ./- is that file.
TEST_F(CommandLineTest, ExtractToStandardOutput) {
  WriteBytes(Dir / "one.fv", OneFileVolume());
  for (const char *Section : {"", " --section RAW"}) {
    Result File = Run(std::string("extract one.fv ") + kFileGuid + Section + " -o file.bin");
    ASSERT_EQ(File.Code, 0) << File.Err;
    Result Piped = Run(std::string("extract one.fv ") + kFileGuid + Section + " -o -", "", ">piped.bin");
    ASSERT_EQ(Piped.Code, 0) << Piped.Err;
    EXPECT_FALSE(fs::exists(Dir / "-"));
    EXPECT_EQ(ReadBytes(Dir / "piped.bin"), ReadBytes(Dir / "file.bin"));
    EXPECT_FALSE(ReadBytes(Dir / "piped.bin").empty());
  }
  Result R = Run(std::string("extract one.fv ") + kFileGuid + " --section RAW -o ./-");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(ReadBytes(Dir / "-"), ReadBytes(Dir / "file.bin"));
  // --json would share standard output with the bytes.
  R = Run(std::string("--json extract one.fv ") + kFileGuid + " -o -");
  EXPECT_EQ(R.Code, 2);
  EXPECT_TRUE(R.Out.empty());
}

// check's summary counts in the right number, and each fault shows once.
TEST_F(CommandLineTest, CheckCountsInWordsAndShowsEachFaultOnce) {
  const Bytes Good = OneFileVolume();
  WriteBytes(Dir / "one.fv", Good);
  Result R = Run("check one.fv");
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Out.find("one.fv: 1 volume, 1 file, no faults"), std::string::npos) << R.Out;

  Bytes Twice = Good;
  Twice.insert(Twice.end(), Good.begin(), Good.end());
  Twice[Twice.size() - 8] ^= 0xFF;  // the second volume's last file byte
  WriteBytes(Dir / "two.fv", Twice);
  R = Run("check two.fv");
  EXPECT_EQ(R.Code, 3) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("two.fv: 2 volumes, 2 files, 1 fault\n"), std::string::npos) << R.Out;
  const std::string Fault = R.Out.substr(0, R.Out.find('\n'));
  ASSERT_FALSE(Fault.empty());
  EXPECT_EQ(R.Out.find(Fault, 1), std::string::npos) << R.Out;
  EXPECT_EQ(R.Err.find(Fault), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("two.fv is malformed: 1 fault"), std::string::npos) << R.Err;
}

}  // namespace
