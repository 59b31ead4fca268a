// recover: the way on from an interrupted save whose journal a run refused
// to follow (see SaveFiles): discard it and keep the old board, or complete
// it when every temporary file checks out.
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

void AddRecoverVerb(CLI::App &App, Context &Ctx) {
  static bool Discard = false, Complete = false;
  CLI::App *Recover = App.add_subcommand("recover", "finish or discard a save that stopped after its commit point");
  CLI::Option *D = Recover->add_flag("--discard", Discard, "keep the old board: remove the journal and the temporary files");
  CLI::Option *C = Recover->add_flag("--complete", Complete, "finish the change, when every temporary file matches the journal");
  D->excludes(C);
  Recover->callback([&Ctx] {
    Ctx.Action = [&Ctx] {
      if (!Discard && !Complete) Fail(kExitUsage, "recover: choose --discard (keep the old board) or --complete (finish the change)");
      Note(RecoverBoard(Ctx.Board, Complete));
    };
  });
}

}  // namespace fwcfg
