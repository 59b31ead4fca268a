/*
 * Sends results through buffered standard output, so FinishOutput must run last to catch a late
 * write error.
 */
#include "tools/fwcfg/Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/fwcfg/Tool.h"

namespace fwcfg {

namespace {
[[noreturn]] void OutputFailed() {
  Fail(kExitOutput, std::string("cannot write to standard output: ") + std::strerror(errno ? errno : EIO));
}
}  // namespace

void Emit(const std::string &Text) {
  if (std::fwrite(Text.data(), 1, Text.size(), stdout) != Text.size()) OutputFailed();
}

void EmitJson(const Json &Value) { Emit(Value.dump(2) + "\n"); }

void FinishOutput() {
  // An earlier write may have set the error flag; clearing errno avoids naming an unrelated cause,
  // and EIO is reported instead.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) OutputFailed();
}

void Note(const std::string &Text) { std::fprintf(stderr, "fwcfg: %s\n", Text.c_str()); }

}  // namespace fwcfg
