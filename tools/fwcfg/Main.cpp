// fwcfg: the integrator tool. Each verb starts the configuration driver on
// the board's home volume in the host firmware environment, drives its
// protocols as a configuration tool in firmware would, and saves what
// changed when the whole verb succeeded. See the README for verbs, exit
// codes and JSON keys.
#include <cstdio>
#include <exception>

#include "BuildSettings.h"
#include "tools/fwcfg/Verbs.h"

int main(int argc, char **argv) {
  using namespace fwcfg;
  Context Ctx;
  CLI::App App{"fwcfg: configure a board's firmware through its configuration driver", "fwcfg"};
  App.set_version_flag("--version", std::string("fwcfg 1.0 (driver build ") + FW_BUILD_ID + ")");
  App.require_subcommand(1);
  App.fallthrough();
  App.add_option("-b,--board", Ctx.Board.Dir, "board folder holding home.fv, flash.bin and variables.bin")
      ->default_str(".");
  App.add_option("--home", Ctx.Board.Home, "home volume file (instead of <board>/home.fv)");
  App.add_option("--flash", Ctx.Board.Flash, "flash image file (instead of <board>/flash.bin)");
  App.add_option("--vars", Ctx.Board.Vars, "variable store file (instead of <board>/variables.bin)");
  App.add_flag("--json", Ctx.Json, "results as JSON on reading verbs");
  AddConfigVerbs(App, Ctx);
  AddDmiVerbs(App, Ctx);
  AddBadgeVerbs(App, Ctx);
  AddImageVerbs(App, Ctx);
  AddCapsuleVerbs(App, Ctx);
  AddInitVerb(App, Ctx);
  AddRegionVerbs(App, Ctx);
  AddReportVerb(App, Ctx);
  AddRecoverVerb(App, Ctx);
  AddDiffVerb(App, Ctx);

  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForAllHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForVersion &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    std::fprintf(stderr, "fwcfg: %s\nRun with --help for more information.\n", E.what());
    return kExitUsage;
  }
  try {
    if (Ctx.Action) Ctx.Action();
    FinishOutput();
  } catch (const ToolError &E) {
    if (*E.what() != 0) Note(E.what());  // diff's "they differ" has no message
    return E.Code;
  } catch (const std::exception &E) {
    Note(std::string("internal error: ") + E.what());
    return kExitInternal;
  }
  return kExitOk;
}
