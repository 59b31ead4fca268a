// Wall time of the integrator tool's verbs on the sample board: the fwcfg
// program of this build tree run as a process, as a user runs it. The board
// is written once by `fwcfg init` into a temporary folder; every iteration
// runs on a fresh copy of it (the copy stays out of the measured time), so
// verbs that save a change always start from the same board.
//
// With FWCFG_BASELINE naming another fwcfg program (an older build, say),
// every iteration also runs that program on its own fresh copy, the two in
// turn, so both see the same machine; the row's counters give both times
// and their ratio (this build over the baseline).
#include <benchmark/benchmark.h>

#include "bench/tools/ToolRuns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using benchtool::Folder;
using benchtool::RunTool;
using benchtool::TheFolder;

// The arguments with {board} and {out} replaced by the folders' paths.
std::vector<std::string> Expand(const std::vector<std::string> &Args) {
  std::vector<std::string> Out{"--board", (TheFolder().Root / "board").string()};
  for (std::string A : Args) {
    for (const auto &[Key, Path] : {std::pair<std::string, fs::path>{"{board}", TheFolder().Root / "board"},
                                    std::pair<std::string, fs::path>{"{out}", TheFolder().Root / "out"}}) {
      for (size_t At = A.find(Key); At != std::string::npos; At = A.find(Key)) A.replace(At, Key.size(), Path.string());
    }
    Out.push_back(A);
  }
  return Out;
}

// The baseline program, or empty.
std::string Baseline() {
  const char *Path = std::getenv("FWCFG_BASELINE");
  return Path != nullptr ? std::string(Path) : std::string();
}

// One timed run on a fresh copy of the board; its seconds, or a negative
// figure with Error set.
double TimedRun(const std::vector<std::string> &Args, const std::string &Program, std::string *Error) {
  if (!TheFolder().Reset()) {
    *Error = "cannot copy the board";
    return -1;
  }
  const auto T0 = Clock::now();
  const int Code = RunTool(Args, Program);
  const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
  if (Code != 0) {
    *Error = Program + " exited with " + std::to_string(Code);
    return -1;
  }
  return Seconds;
}

void BM_Verb(benchmark::State &State, std::vector<std::string> Args) {
  if (!TheFolder().Ready) return State.SkipWithError("fwcfg init did not write the sample board");
  const std::vector<std::string> Full = Expand(Args);
  const std::string Base = Baseline();
  std::vector<double> Ours, Theirs;
  for (auto _ : State) {
    std::string Error;
    const double Seconds = TimedRun(Full, FW_FWCFG, &Error);
    if (Seconds < 0) return State.SkipWithError(Error.c_str());
    State.SetIterationTime(Seconds);
    Ours.push_back(Seconds);
    if (Base.empty()) continue;
    const double Before = TimedRun(Full, Base, &Error);
    if (Before < 0) return State.SkipWithError(Error.c_str());
    Theirs.push_back(Before);
  }
  if (Theirs.empty()) return;
  // Medians of the paired runs: one slow run of either side moves neither.
  const auto Median = [](std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
  };
  const double Now = Median(Ours), Then = Median(Theirs);
  State.counters["ms"] = Now * 1e3;
  State.counters["baseline_ms"] = Then * 1e3;
  State.counters["ratio"] = Then > 0 ? Now / Then : 0;
}

#define FW_VERB(Name, ...) \
  BENCHMARK_CAPTURE(BM_Verb, Name, std::vector<std::string>{__VA_ARGS__})->UseManualTime()->Unit(benchmark::kMillisecond)

FW_VERB(info, "info");
FW_VERB(features, "features");
FW_VERB(badge, "badge");
FW_VERB(dmi, "dmi");
FW_VERB(free_space, "free-space");
FW_VERB(build_main, "build", "main firmware", "-o", "{out}/main.fv");
FW_VERB(flash_recovery, "flash", "recovery firmware");
FW_VERB(flash_all, "flash");
FW_VERB(capsule, "capsule", "-o", "{out}/capsule.bin");
FW_VERB(report, "report", "--html", "{out}/report.html");
FW_VERB(tree_flash, "tree", "{board}/flash.bin");
FW_VERB(check_flash, "check", "{board}/flash.bin");
FW_VERB(enable, "enable", "Deutsch");
FW_VERB(dmi_set, "dmi", "set", "system-serial-number", "BENCH-0001");
FW_VERB(init, "init", "{out}/new");

}  // namespace
