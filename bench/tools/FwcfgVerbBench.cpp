// Wall time of the integrator tool's verbs on the sample board: the fwcfg
// program of this build tree run as a process, as a user runs it. The board
// is written once by `fwcfg init` into a temporary folder; every iteration
// runs on a fresh copy of it (the copy stays out of the measured time), so
// verbs that save a change always start from the same board.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs fwcfg with Args (stdout and stderr to /dev/null); its exit code, or
// -1 when it could not run or was killed.
int RunTool(const std::vector<std::string> &Args) {
  std::vector<char *> Argv;
  std::string Program = FW_FWCFG;
  Argv.push_back(Program.data());
  std::vector<std::string> Copy = Args;
  for (std::string &A : Copy) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t Pid = 0;
  const int Err = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Err != 0) return -1;
  int Status = 0;
  if (waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status)) return -1;
  return WEXITSTATUS(Status);
}

// The temporary folder: the sample board as `fwcfg init` writes it
// ("pristine"), the board a verb runs on ("board") and its outputs ("out").
struct Folder {
  fs::path Root;
  bool Ready = false;

  Folder() {
    char Template[] = "/tmp/fwcfg-bench-XXXXXX";
    if (mkdtemp(Template) == nullptr) return;
    Root = Template;
    Ready = RunTool({"init", (Root / "pristine").string()}) == 0;
  }
  ~Folder() {
    std::error_code Ignored;
    if (!Root.empty()) fs::remove_all(Root, Ignored);
  }
  // A fresh copy of the board and an empty output folder.
  bool Reset() {
    std::error_code Err;
    fs::remove_all(Root / "board", Err);
    fs::remove_all(Root / "out", Err);
    fs::copy(Root / "pristine", Root / "board", fs::copy_options::recursive, Err);
    if (Err) return false;
    return fs::create_directory(Root / "out", Err);
  }
};

Folder &TheFolder() {
  static Folder F;
  return F;
}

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

void BM_Verb(benchmark::State &State, std::vector<std::string> Args) {
  if (!TheFolder().Ready) return State.SkipWithError("fwcfg init did not write the sample board");
  const std::vector<std::string> Full = Expand(Args);
  for (auto _ : State) {
    if (!TheFolder().Reset()) return State.SkipWithError("cannot copy the board");
    const auto T0 = Clock::now();
    const int Code = RunTool(Full);
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    if (Code != 0) return State.SkipWithError(("fwcfg exited with " + std::to_string(Code)).c_str());
    State.SetIterationTime(Seconds);
  }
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
