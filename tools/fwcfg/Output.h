// Results to standard output (text or JSON), messages to standard error. A
// failed write of a result fails the run.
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

}  // namespace fwcfg
