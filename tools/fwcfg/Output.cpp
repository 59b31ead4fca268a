#include "tools/fwcfg/Output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/fwcfg/Tool.h"

namespace fwcfg {

static_assert(kExitReaderGone == 128 + SIGPIPE);

namespace {

// Set once a write to standard output met a reader that went away; a later
// failure of the same stream (its error flag stays set) ends the run alike.
bool ReaderGone = false;

[[noreturn]] void OutputFailed() {
  if (errno == EPIPE || ReaderGone) {
    ReaderGone = true;
    Fail(kExitReaderGone, "");
  }
  Fail(kExitOutput, std::string("cannot write to standard output: ") + std::strerror(errno ? errno : EIO));
}

}  // namespace

void WritesToClosedPipesFail() { std::signal(SIGPIPE, SIG_IGN); }

void EndForClosedOutput() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  std::_Exit(kExitReaderGone);
}

void Emit(const std::string &Text) {
  errno = 0;
  if (std::fwrite(Text.data(), 1, Text.size(), stdout) != Text.size()) OutputFailed();
}

void EmitJson(const Json &Value) { Emit(Value.dump(2) + "\n"); }

void FinishOutput() {
  // An earlier write may have set the error flag; clearing errno avoids naming an unrelated cause,
  // and EIO is reported instead.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) OutputFailed();
}

void Note(const std::string &Text) {
  // Results written so far go first, so both streams read in order when
  // they share a terminal or a pipe.
  errno = 0;
  if (std::fflush(stdout) != 0 && errno == EPIPE) ReaderGone = true;
  std::fprintf(stderr, "fwcfg: %s\n", Text.c_str());
}

}  // namespace fwcfg
