// The verb frame runs a verb as its row of the verb table declares it: a
// verb that writes a board file or an output file its row does not name
// fails as a fault of the tool (exit code 1) and changes nothing.
#include <functional>

#include "tests/tool/ToolTest.h"
#include "tools/fwcfg/Verbs.h"

namespace {

namespace fs = std::filesystem;

class RogueVerb : public fwcfg::Verb {
 public:
  explicit RogueVerb(std::function<void(const fwcfg::VerbInput &)> Does) : Does_(std::move(Does)) {}
  fwcfg::Outcome Run(const fwcfg::VerbInput &In) override {
    Does_(In);
    fwcfg::Outcome O;
    O.Changed = false;
    return O;
  }

 private:
  std::function<void(const fwcfg::VerbInput &)> Does_;
};

class VerbFrameTest : public fwcfgtest::ToolTest {};

TEST_F(VerbFrameTest, AVerbWritesOnlyWhatItsRowDeclares) {
  using fwcfg::Changes;
  using fwcfg::Reads;
  using fwcfg::Writes;
  ASSERT_EQ(Run("init board").Code, 0);
  const std::string Out = (Dir / "out.bin").string();
  // Each rogue verb writes back a file of the board as it is, or an output.
  auto SaveHome = [](const fwcfg::VerbInput &In) {
    fwcfg::Board &B = In.Board().Files();
    fwcfg::SaveFiles(B, {{B.HomePath, B.Home}});
  };
  auto SaveFlash = [](const fwcfg::VerbInput &In) {
    fwcfg::Board &B = In.Board().Files();
    fwcfg::SaveFiles(B, {{B.FlashPath, B.FlashFile}});
  };
  auto WriteOutput = [Out](const fwcfg::VerbInput &) { fwcfg::WriteOutputFile(Out, fwcfg::Bytes{1, 2, 3}); };
  const struct {
    const char *Name;
    Reads Input;
    Changes Saves;
    Writes Output;
    std::function<void(const fwcfg::VerbInput &)> Does;
    bool Allowed;
  } Cases[] = {
      {"a reading verb saving the home volume", Reads::Board, Changes::Nothing, Writes::Nothing, SaveHome, false},
      {"a reading verb with an output saving the home volume", Reads::Board, Changes::Nothing, Writes::OutputFile, SaveHome,
       false},
      {"a board verb saving the flash image", Reads::Board, Changes::Board, Writes::Nothing, SaveFlash, false},
      {"a variable patch verb saving the flash image", Reads::Board, Changes::PatchedVariables, Writes::Nothing, SaveFlash,
       false},
      {"a reading verb writing an output", Reads::Board, Changes::Nothing, Writes::Nothing, WriteOutput, false},
      {"a board verb writing an output", Reads::Board, Changes::Board, Writes::Nothing, WriteOutput, false},
      {"a verb of its arguments writing an output", Reads::Arguments, Changes::Nothing, Writes::Nothing, WriteOutput, false},
      {"a board verb saving the home volume", Reads::Board, Changes::Board, Writes::Nothing, SaveHome, true},
      {"a flash verb saving the flash image", Reads::Board, Changes::BoardAndFlash, Writes::Nothing, SaveFlash, true},
      {"a verb with an output writing it", Reads::Arguments, Changes::Nothing, Writes::OutputFile, WriteOutput, true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove(Out);
    const auto Before = BoardFiles();
    const fwcfg::VerbRow Row{"rogue", "", C.Input, C.Saves, C.Output, nullptr};
    fwcfg::VerbChoice Choice;
    RogueVerb Verb(C.Does);
    Choice.Row = &Row;
    Choice.Chosen = &Verb;
    fwcfg::Context Ctx;
    Ctx.Board.Dir = (Dir / "board").string();
    int Code = 0;
    std::string Message;
    try {
      fwcfg::RunVerb(Choice, Ctx);
    } catch (const fwcfg::ToolError &E) {
      Code = E.Code;
      Message = E.what();
    }
    EXPECT_EQ(BoardFiles(), Before);
    if (C.Allowed) {
      EXPECT_EQ(Code, 0) << Message;
    } else {
      EXPECT_EQ(Code, fwcfg::kExitInternal) << Message;
      EXPECT_NE(Message.find("does not declare"), std::string::npos) << Message;
      EXPECT_FALSE(fs::exists(Out));
    }
  }
}

}  // namespace
