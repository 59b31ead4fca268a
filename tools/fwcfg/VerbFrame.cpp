// The frame around every verb: a command per table row, and the run of the
// chosen verb as its row declares (board loaded, verb run, changes saved,
// result shown).
#include <map>

#include "tools/fwcfg/VerbTable.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

bool VerbInput::Json() const { return Ctx.Json; }

BoardRun &VerbInput::Board() const {
  if (Loaded == nullptr) Fail(kExitInternal, "a verb that reads no board asked for it");
  return *Loaded;
}

void AddVerbs(CLI::App &App, VerbChoice &Choice) {
  std::map<std::string, CLI::App *> Commands;
  for (size_t I = 0; I < kVerbTableCount; I++) {
    const VerbRow &Row = kVerbTable[I];
    const std::string Path = Row.Path;
    const size_t Space = Path.rfind(' ');
    CLI::App *Parent = Space == std::string::npos ? &App : Commands.at(Path.substr(0, Space));
    CLI::App *Command = Parent->add_subcommand(Space == std::string::npos ? Path : Path.substr(Space + 1), Row.Help);
    Commands[Path] = Command;
    Choice.Verbs.push_back(Row.Make());
    Verb *V = Choice.Verbs.back().get();
    V->Options(*Command);
    // A verb with verbs under it runs only when none of them is named.
    Command->callback([&Choice, &Row, V, Command] {
      if (!Command->get_subcommands().empty()) return;
      Choice.Row = &Row;
      Choice.Chosen = V;
    });
  }
}

unsigned BoardFilesOf(const VerbRow &Row) {
  switch (Row.Saves) {
    case Changes::Nothing: return 0;
    case Changes::Board:
    case Changes::PatchedVariables: return kHomeFile | kVarsFile;
    case Changes::BoardAndFlash:
    case Changes::NewBoard:
    case Changes::Recovery: return kAllBoardFiles;
  }
  return 0;
}

void RunVerb(const VerbChoice &Choice, const Context &Ctx) {
  if (Choice.Chosen == nullptr) return;
  const VerbRow &Row = *Choice.Row;
  // The verb writes what its row declares, and nothing else.
  PermitWrites(BoardFilesOf(Row), Row.Output == Writes::OutputFile);
  Choice.Chosen->Check();
  std::unique_ptr<BoardRun> Board;
  if (Row.Input == Reads::Board) Board = std::make_unique<BoardRun>(Ctx);
  else if (Row.Saves != Changes::Nothing && Row.Saves != Changes::NewBoard && Row.Saves != Changes::Recovery)
    Fail(kExitInternal, std::string("verb ") + Row.Path + " changes a board it does not read");
  Outcome O = Choice.Chosen->Run(VerbInput{Ctx, Board.get()});
  if (!O.Failure && O.Changed) {
    switch (Row.Saves) {
      case Changes::Nothing:
      case Changes::NewBoard:
      case Changes::Recovery: break;
      case Changes::Board: Board->Save(); break;
      case Changes::BoardAndFlash: Board->SaveWithFlash(); break;
      case Changes::PatchedVariables: Board->ApplyNewPatchesAndSave(); break;
    }
  }
  if (O.Shown) {
    if (Ctx.Json) EmitJson(O.Shown->ToJson());
    else Emit(O.Shown->ToText());
  }
  for (const std::string &N : O.Notes) Note(N);
  if (!Ctx.Json)
    for (const std::string &N : O.TextNotes) Note(N);
  if (O.Failure) {
    FinishOutput();
    throw *O.Failure;
  }
}

}  // namespace fwcfg
