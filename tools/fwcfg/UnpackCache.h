// The sections this process has unpacked, kept for the rest of the run: a
// board's compressed sections are unpacked by the tool's input check, by the
// driver's start-up merges, by each build and by the comparison of the saved
// volume with the one read, and they are the same bytes each time. Entries
// are keyed by the codec and the SHA-256 of the packed bytes; only sections
// that decoded are kept, up to a fixed total.
#pragma once

#include <cstdint>
#include <string>

#include "host/HostFirmware.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

enum class Codec : char { Efi = 'E', Lzma = 'L' };

// The key of Size packed bytes at Data; empty when no digest could be made
// (the section is then simply unpacked again).
std::string UnpackKey(Codec C, const void *Data, uint64_t Size);
// The unpacked bytes kept under Key, or NULL.
const Bytes *FindUnpacked(const std::string &Key);
void KeepUnpacked(const std::string &Key, const uint8_t *Data, size_t Size);

// Installs the platform's packing protocols and its two unpacking protocols
// on one new handle of Fw, the unpacking ones answered from the kept
// sections when they hold the one asked for (same packed bytes, same
// length), else from the host codecs, whose answers are kept.
EFI_STATUS InstallCachedCompressionProtocols(host::HostFirmware &Fw);

}  // namespace fwcfg
