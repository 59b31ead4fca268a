// The codec results of this process, kept for the rest of the run: a board's
// compressed sections are unpacked by the tool's input check, by the
// driver's start-up merges, by each build and by the comparison of the saved
// volume with the one read, and a region's volume is packed by every build
// of it; they are the same bytes each time. Entries are keyed by the step
// (which codec, packing or unpacking) and a copy of its input, compared byte
// for byte (exact, and cheaper than a digest of megabytes); only steps that
// succeeded are kept, up to a fixed total of inputs and outputs.
#pragma once

#include <cstdint>

#include "host/HostFirmware.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

// The two EFI packings write different streams of one input, so each is a
// step of its own.
enum class CodecStep : char {
  EfiUnpack = 'E',
  LzmaUnpack = 'L',
  EfiPack = 'e',
  EfiPackThorough = 't',
  LzmaPack = 'l'
};

// Step C over the Size input bytes at Data: a view, valid while they are.
struct CodecInput {
  CodecStep Step;
  const uint8_t *Data;
  uint64_t Size;
};
CodecInput CodecKey(CodecStep C, const void *Data, uint64_t Size);
// The output kept for Key's step over the same input bytes, or NULL.
const Bytes *FindKept(const CodecInput &Key);
// Keeps a copy of the Size bytes at Data as Key's output (when the total
// allows and it is not kept yet).
void KeepResult(const CodecInput &Key, const uint8_t *Data, size_t Size);
// Keeps Data itself as Key's output (no copy) and answers where it is kept
// now; NULL when it is not kept (over the total, or kept already), Data
// then being left as it was.
const Bytes *KeepResult(const CodecInput &Key, Bytes &&Data);

// Installs the platform's two packing and two unpacking protocols on one new
// handle of Fw, answered from the kept results when they hold the one asked
// for (same input; for unpacking, same length), else from the host codecs,
// whose answers are kept.
EFI_STATUS InstallCachedCompressionProtocols(host::HostFirmware &Fw);

}  // namespace fwcfg
