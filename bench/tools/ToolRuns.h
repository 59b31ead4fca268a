// What the benchmarks that run the fwcfg program share: running it as a
// process, and a temporary folder holding the sample board as `fwcfg init`
// writes it ("pristine"), the board a verb runs on ("board") and its
// outputs ("out").
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char **environ;

namespace benchtool {

namespace fs = std::filesystem;

// Runs fwcfg with Args (stdout and stderr to /dev/null); its exit code, or
// -1 when it could not run or was killed.
inline int RunTool(const std::vector<std::string> &Args, const std::string &Program = FW_FWCFG) {
  std::vector<char *> Argv;
  Argv.push_back(const_cast<char *>(Program.c_str()));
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

inline Folder &TheFolder() {
  static Folder F;
  return F;
}

}  // namespace benchtool
