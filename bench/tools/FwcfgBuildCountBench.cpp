// How often a run of an `fwcfg` verb on the sample board builds a region
// image and packs or unpacks a segment: the program of this build tree run
// as a process under callgrind, whose call counts name the functions called
// (RegionBuildImage, the EFI encoder's segment packers, the EFI decoder),
// so the tool itself carries no counters. Each row runs its verb once on a
// fresh copy of the board (`fwcfg init` writes it into a temporary folder);
// the counters are the counts and the instructions the run took. With
// FWCFG_BASELINE naming another fwcfg program, the same verb runs under it
// too and each count gets a "baseline_" twin. Rows skip when valgrind is not
// installed.
#include <benchmark/benchmark.h>

#include "bench/tools/ToolRuns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

using benchtool::Folder;
using benchtool::RunTool;
using benchtool::TheFolder;

const char *kValgrind = "/usr/bin/valgrind";


// What one run counted.
struct Counts {
  double Builds = 0, Encodes = 0, Decodes = 0, Instructions = 0;
};

// The calls of a callgrind profile (written with uncompressed names) summed
// per callee whose name starts with one of the prefixes, and the run's
// instructions.
Counts ReadProfile(const fs::path &File) {
  Counts C;
  std::ifstream In(File);
  std::string Line, Callee;
  while (std::getline(In, Line)) {
    if (Line.rfind("cfn=", 0) == 0) {
      Callee = Line.substr(4);
    } else if (Line.rfind("calls=", 0) == 0) {
      const double N = std::strtod(Line.c_str() + 6, nullptr);
      if (Callee.rfind("RegionBuildImage(", 0) == 0) C.Builds += N;
      else if (Callee.rfind("fwcodec::efienc::EncodeSegment", 0) == 0) C.Encodes += N;
      else if (Callee.rfind("fwcodec::Decode(", 0) == 0) C.Decodes += N;
    } else if (Line.rfind("summary:", 0) == 0 || Line.rfind("totals:", 0) == 0) {
      C.Instructions = std::strtod(Line.c_str() + Line.find(':') + 1, nullptr);
    }
  }
  return C;
}

// One run of Program with Args under callgrind on a fresh board.
bool CountedRun(const std::vector<std::string> &Args, const std::string &Program, Counts *C, std::string *Error) {
  if (!TheFolder().Reset()) {
    *Error = "cannot copy the board";
    return false;
  }
  const fs::path Profile = TheFolder().Root / "out" / "callgrind.out";
  std::vector<std::string> Full{"--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                                "--callgrind-out-file=" + Profile.string(), Program,
                                "--board", (TheFolder().Root / "board").string()};
  for (std::string A : Args) {
    for (size_t At = A.find("{out}"); At != std::string::npos; At = A.find("{out}"))
      A.replace(At, 5, (TheFolder().Root / "out").string());
    Full.push_back(A);
  }
  const int Code = RunTool(Full, kValgrind);
  if (Code != 0) {
    *Error = Program + " under callgrind exited with " + std::to_string(Code);
    return false;
  }
  *C = ReadProfile(Profile);
  return true;
}

void BM_Counts(benchmark::State &State, std::vector<std::string> Args) {
  if (!fs::exists(kValgrind)) return State.SkipWithError("valgrind is not installed");
  if (!TheFolder().Ready) return State.SkipWithError("fwcfg init did not write the sample board");
  const char *Base = std::getenv("FWCFG_BASELINE");
  Counts Ours, Theirs;
  for (auto _ : State) {
    std::string Error;
    const auto T0 = std::chrono::steady_clock::now();
    if (!CountedRun(Args, FW_FWCFG, &Ours, &Error)) return State.SkipWithError(Error.c_str());
    State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count());
    if (Base != nullptr && !CountedRun(Args, Base, &Theirs, &Error)) return State.SkipWithError(Error.c_str());
  }
  State.counters["region_builds"] = Ours.Builds;
  State.counters["segment_encodes"] = Ours.Encodes;
  State.counters["efi_decodes"] = Ours.Decodes;
  State.counters["instructions"] = Ours.Instructions;
  if (Base == nullptr) return;
  State.counters["baseline_region_builds"] = Theirs.Builds;
  State.counters["baseline_segment_encodes"] = Theirs.Encodes;
  State.counters["baseline_efi_decodes"] = Theirs.Decodes;
  State.counters["baseline_instructions"] = Theirs.Instructions;
}

#define FW_COUNT(Name, ...)                                                                                   \
  BENCHMARK_CAPTURE(BM_Counts, Name, std::vector<std::string>{__VA_ARGS__})                                 \
      ->Iterations(1)                                                                                          \
      ->UseManualTime()                                                                                        \
      ->Unit(benchmark::kMillisecond)

FW_COUNT(free_space, "free-space");
FW_COUNT(flash_all, "flash");
FW_COUNT(flash_recovery, "flash", "recovery firmware");
FW_COUNT(build_main, "build", "main firmware", "-o", "{out}/main.fv");

}  // namespace
