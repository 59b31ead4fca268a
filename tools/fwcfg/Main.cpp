// fwcfg: the integrator tool. Each verb starts the configuration driver on
// the board's home volume in the host firmware environment, drives its
// protocols as a configuration tool in firmware would, and saves what
// changed when the whole verb succeeded. See the README for verbs, exit
// codes and JSON keys.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <exception>

// Under the sanitizers their own allocator serves every block; the C
// library's settings below would do nothing there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FW_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FW_OWN_ALLOCATOR 1
#endif
#if defined(__GLIBC__) && !defined(FW_OWN_ALLOCATOR)
#define FW_TUNE_HEAP 1
#include <malloc.h>
#endif

#include "BuildSettings.h"
#include "host/codecs/CompressionProtocols.h"
#include "tools/fwcfg/VerbTable.h"
#include "tools/fwcfg/Verbs.h"

namespace {

size_t EditDistance(const std::string &A, const std::string &B) {
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); J++) Row[J] = J;
  for (size_t I = 1; I <= A.size(); I++) {
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); J++) {
      const size_t Above = Row[J];
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1,
                         Diagonal + (std::tolower((unsigned char)A[I - 1]) != std::tolower((unsigned char)B[J - 1]))});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

// " did you mean 'X'?" for the closest of Known, when it is close enough.
std::string Suggestion(const std::string &Given, const std::vector<std::string> &Known) {
  std::string Best;
  size_t BestDistance = std::max<size_t>(2, Given.size() / 3) + 1;
  for (const std::string &K : Known) {
    const size_t D = EditDistance(Given, K);
    const bool Prefix = K.size() > Given.size() && Given.size() >= 3 && K.compare(0, Given.size(), Given) == 0;
    if (D < BestDistance || (Prefix && Best.empty())) {
      Best = K;
      BestDistance = D;
    }
  }
  return Best.empty() ? "" : "; did you mean '" + Best + "'?";
}

std::vector<CLI::App *> Verbs(CLI::App *App) {
  return App->get_subcommands([](CLI::App *) { return true; });
}

// After a failed parse: the first unknown verb or option of the command
// line, with the closest known name; empty when the fault is another one.
std::string UnknownName(CLI::App &Top, int argc, char **argv) {
  CLI::App *Current = &Top;
  for (int I = 1; I < argc; I++) {
    const std::string Arg = argv[I];
    if (Arg == "--") break;
    if (Arg.size() > 1 && Arg[0] == '-') {
      const std::string Name = Arg.substr(0, Arg.find('='));
      const CLI::Option *Opt = nullptr;
      for (CLI::App *A = Current; A != nullptr && Opt == nullptr; A = A->get_parent()) Opt = A->get_option_no_throw(Name);
      if (Opt == nullptr) {
        if (Name.size() > 2 && Name[1] != '-') return "";  // grouped short flags: CLI11's message
        std::vector<std::string> Known;
        for (CLI::App *A = Current; A != nullptr; A = A->get_parent())
          for (const CLI::Option *O : A->get_options())
            for (const std::string &L : O->get_lnames()) Known.push_back("--" + L);
        return "unknown option '" + Name + "'" + (Current == &Top ? "" : " for '" + Current->get_name() + "'") +
               Suggestion(Name, Known);
      }
      if (Opt->get_type_size() > 0 && Arg.find('=') == std::string::npos && Name.size() > 1 && !(Name.size() > 2 && Name[1] != '-'))
        I++;  // its value
      continue;
    }
    const std::vector<CLI::App *> Subs = Verbs(Current);
    bool Found = false;
    for (CLI::App *Sub : Subs)
      if (Sub->check_name(Arg)) {
        Current = Sub;
        Found = true;
        break;
      }
    if (Found) continue;
    // A word where only a verb can stand.
    if (!Subs.empty() && (Current == &Top || Current->get_options([](const CLI::Option *O) { return O->get_positional(); }).empty())) {
      std::vector<std::string> Known;
      for (CLI::App *Sub : Subs) Known.push_back(Sub->get_name());
      return std::string("unknown verb '") + Arg + "'" + (Current == &Top ? "" : " for '" + Current->get_name() + "'") +
             Suggestion(Arg, Known);
    }
  }
  return "";
}

// Bare fwcfg: the verbs of the verb table with their one-line help.
void PrintVerbs(FILE *To) {
  size_t Width = 0;
  for (size_t I = 0; I < fwcfg::kVerbTableCount; I++) Width = std::max(Width, std::strlen(fwcfg::kVerbTable[I].Path));
  std::fprintf(To, "usage: fwcfg [-b BOARD] [--json] VERB ...\n\nverbs:\n");
  for (size_t I = 0; I < fwcfg::kVerbTableCount; I++)
    std::fprintf(To, "  %-*s  %s\n", (int)Width, fwcfg::kVerbTable[I].Path, fwcfg::kVerbTable[I].Help);
  std::fprintf(To, "\n'fwcfg VERB --help' tells more about one verb, 'fwcfg --help' the common options.\n");
}

}  // namespace

namespace {

// One run of the tool handles a few volumes of some megabytes each, copied
// and replaced many times over. By default the C library maps every such
// block afresh and unmaps it when freed, so each copy pays for the kernel
// clearing new pages; kept in the heap instead, a freed block serves the next
// one, and the pages it touched are not cleared again. The tool exits after
// one verb, so holding the memory costs nothing.
void KeepLargeBlocksInTheHeap() {
#if defined(FW_TUNE_HEAP)
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_TOP_PAD, 64 * 1024 * 1024);
#endif
}

}  // namespace

int main(int argc, char **argv) {
  using namespace fwcfg;
  KeepLargeBlocksInTheHeap();
  WritesToClosedPipesFail();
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
  App.add_flag("--thorough", Ctx.Thorough,
               "pack compressed volumes with the thorough EFI packing (smaller, several times slower); "
               "without it a region that does not fit is packed thoroughly before it is refused");
  VerbChoice Choice;
  AddVerbs(App, Choice);

  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForAllHelp &E) {
    return App.exit(E);
  } catch (const CLI::CallForVersion &E) {
    return App.exit(E);
  } catch (const CLI::ParseError &E) {
    const std::string Unknown = UnknownName(App, argc, argv);
    if (Unknown.empty() && App.get_subcommands().empty()) {  // no verb given
      PrintVerbs(stderr);
      return kExitUsage;
    }
    std::fprintf(stderr, "fwcfg: %s\nRun with --help for more information.\n", Unknown.empty() ? E.what() : Unknown.c_str());
    return kExitUsage;
  }
  if (Ctx.Thorough) host::codecs::SetPacking(fwcodec::EfiPacking::Thorough);
  try {
    RunVerb(Choice, Ctx);
    FinishOutput();
  } catch (const ToolError &E) {
    // Once the board lock and every file are let go: a reader that went away
    // ends the run as it ends other tools in a pipeline.
    if (E.Code == kExitReaderGone) EndForClosedOutput();
    if (*E.what() != 0) Note(E.what());  // diff's "they differ" has no message
    return E.Code;
  } catch (const std::exception &E) {
    Note(std::string("internal error: ") + E.what());
    return kExitInternal;
  }
  return kExitOk;
}
