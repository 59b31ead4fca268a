// Results to standard output (text or JSON), messages to standard error. A
// failed write of a result fails the run; a reader that went away (standard
// output a pipe closed early, as by `fwcfg ... | head -1`) ends it quietly.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace fwcfg {

using Json = nlohmann::ordered_json;

// Writes Text to standard output; Fail()s with kExitOutput on error.
void Emit(const std::string &Text);
// One JSON document, indented, with a final line break.
void EmitJson(const Json &Value);
// Flushes standard output and fails the run if anything was lost.
void FinishOutput();
// A message to standard error ("fwcfg: ...").
void Note(const std::string &Text);

// The exit code of a run whose standard output lost its reader: the
// status of a process ended by SIGPIPE. The failure carries no message.
constexpr int kExitReaderGone = 128 + 13;
// Lets a write to a closed pipe fail (EPIPE) instead of ending the process
// at that moment, whatever it is doing; main calls it first.
void WritesToClosedPipesFail();
// Ends the process as SIGPIPE ends it (no message, the signal's status), as
// other tools end in a pipeline whose reader stopped early.
[[noreturn]] void EndForClosedOutput();

}  // namespace fwcfg
