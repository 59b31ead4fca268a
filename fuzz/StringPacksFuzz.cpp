// The string-pack filter over a fuzzed string section and language list.
// The list is the one BuildLanguageCodes makes (entries of three non-zero
// characters, closed by a zero character, at most 49 entries); the section
// data lies in a pool buffer of exactly its size. A filter that leaves the
// data changed while reporting no match is a fault, and so is a kept pack
// that is not one of the input's packs.
// Input: the entry count, three 16-bit characters per entry, the data.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"
#include "fuzz/FuzzTarget.h"
#include "regions/StringPacks.h"

FUZZ_TARGET(string_packs) {
  fwfuzz::Input In(Data, Size);
  CHAR16 Codes[LANGUAGE_CODES_LENGTH] = {};
  const uint32_t Entries = In.Byte() % (LANGUAGE_CODES_MAX_ENTRIES + 1);
  uint32_t Kept = 0;
  for (uint32_t E = 0; E < Entries; E++) {
    CHAR16 Entry[LANGUAGE_CODE_CHARS];
    bool Whole = true;
    for (CHAR16 &C : Entry) Whole &= (C = In.Word()) != 0;
    if (!Whole) continue;  // a description shorter than three characters adds no entry
    std::memcpy(Codes + Kept * (LANGUAGE_CODE_CHARS + 1), Entry, sizeof Entry);
    Kept++;
  }
  const std::vector<uint8_t> Section = In.Rest();

  fwfuzz::Firmware Fw;
  PoolPtr<UINT8> Buffer(PoolDuplicate(Section.size(), Section.data()));
  if (!Buffer && !Section.empty()) return 0;
  const EFI_STATUS Status = FilterStringPacks(Codes, Buffer.Get(), (UINT32)Section.size());
  if (Status != EFI_SUCCESS) {
    if (!Section.empty() && std::memcmp(Buffer.Get(), Section.data(), Section.size()) != 0) {
      std::fprintf(stderr, "string_packs: data changed although the filter failed\n");
      std::abort();
    }
    return 0;
  }
  // Every kept pack is a pack of the input, byte for byte; the packs end
  // with a terminating pack, or with the data.
  const UINT8 *Out = Buffer.Get();
  UINT32 At = 0;
  while (Section.size() - At >= STRING_PACK_HEADER_SIZE) {
    const UINT32 Length = ReadLe32(Out + At);
    if (Length == 0) break;
    if (Length > Section.size() - At || memmem(Section.data(), Section.size(), Out + At, Length) == nullptr) {
      std::fprintf(stderr, "string_packs: kept a pack of %u bytes at %u that the input does not hold\n", Length, At);
      std::abort();
    }
    At += Length;
  }
  return 0;
}
