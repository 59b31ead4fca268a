// recover: the way on from an interrupted save whose journal a run refused
// to follow (see SaveFiles): discard it and keep the old board, or complete
// it when every temporary file checks out.
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

class RecoverVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    CLI::Option *D = Command.add_flag("--discard", Discard_, "keep the old board: remove the journal and the temporary files");
    CLI::Option *C = Command.add_flag("--complete", Complete_, "finish the change, when every temporary file matches the journal");
    D->excludes(C);
  }
  Outcome Run(const VerbInput &In) override {
    if (!Discard_ && !Complete_) Fail(kExitUsage, "recover: choose --discard (keep the old board) or --complete (finish the change)");
    return Outcome::Says(RecoverBoard(In.Ctx.Board, Complete_));
  }

 private:
  bool Discard_ = false, Complete_ = false;
};

}  // namespace

std::unique_ptr<Verb> MakeRecoverVerb() { return std::make_unique<RecoverVerb>(); }

}  // namespace fwcfg
