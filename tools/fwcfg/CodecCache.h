// The codec results of this process, kept for the rest of the run: a board's
// compressed sections are unpacked by the tool's input check, by the
// driver's start-up merges, by each build and by the comparison of the saved
// volume with the one read, and a region's volume is packed by every build
// of it; they are the same bytes each time. Entries are keyed by the step
// (which codec, packing or unpacking) and the SHA-256 of its input; only
// steps that succeeded are kept, up to a fixed total.
#pragma once

#include <cstdint>
#include <string>

#include "host/HostFirmware.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

enum class CodecStep : char { EfiUnpack = 'E', LzmaUnpack = 'L', EfiPack = 'e', LzmaPack = 'l' };

// The key of step C over Size input bytes at Data; empty when no digest
// could be made (the step is then simply done again).
std::string CodecKey(CodecStep C, const void *Data, uint64_t Size);
// The output kept under Key, or NULL.
const Bytes *FindKept(const std::string &Key);
void KeepResult(const std::string &Key, const uint8_t *Data, size_t Size);
// Keeps Data itself under Key (no copy) and answers where it is kept now;
// NULL when it is not kept (no key, over the total, or kept already), Data
// then being left as it was.
const Bytes *KeepResult(const std::string &Key, Bytes &&Data);

// Installs the platform's two packing and two unpacking protocols on one new
// handle of Fw, answered from the kept results when they hold the one asked
// for (same input; for unpacking, same length), else from the host codecs,
// whose answers are kept.
EFI_STATUS InstallCachedCompressionProtocols(host::HostFirmware &Fw);

}  // namespace fwcfg
