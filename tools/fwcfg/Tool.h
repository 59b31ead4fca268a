// Shared vocabulary of the fwcfg tool: exit codes, the error that ends a
// run, and small conversions (GUIDs, UCS-2 strings, hex bytes).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "EfiTypes.h"

namespace fwcfg {

using Bytes = std::vector<uint8_t>;

// Exit codes, documented in the README.
enum ExitCode : int {
  kExitOk = 0,
  kExitInternal = 1,   // a fault of the tool itself
  kExitUsage = 2,      // bad command line: unknown verb or option, bad value, unknown name
  kExitInput = 3,      // an input file is missing, unreadable or malformed
  kExitNoFit = 4,      // a value, image or volume does not fit where it has to go
  kExitRefused = 5,    // the driver refused: locked, required, write-once
  kExitOutput = 6,     // a result or the board could not be written
  kExitDriver = 7,     // the driver failed for another reason
  kExitBusy = 8,       // another run holds the board
};

// Ends the verb: main prints the message to standard error and exits with
// the code. Nothing of the board is saved.
struct ToolError : std::runtime_error {
  int Code;
  ToolError(int ExitCode, const std::string &Message) : std::runtime_error(Message), Code(ExitCode) {}
};
[[noreturn]] inline void Fail(int Code, const std::string &Message) { throw ToolError(Code, Message); }

std::string GuidText(const EFI_GUID &Guid);
bool ParseGuidText(const std::string &Text, EFI_GUID *Guid);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

std::string Narrow(const CHAR16 *Wide);
std::string Narrow(const std::u16string &Wide);
std::u16string Widen(const std::string &Text);

std::string HexBytes(const uint8_t *Data, size_t Size);
bool ParseHexBytes(const std::string &Text, Bytes *Out);
std::string Hex(uint64_t Value, int Digits = 0);

uint16_t Le16(const uint8_t *P);
uint32_t Le24(const uint8_t *P);
uint32_t Le32(const uint8_t *P);
uint64_t Le64(const uint8_t *P);

}  // namespace fwcfg
