// String packs of driver files: the list of language codes whose kind-1
// feature is enabled, and the filter that cuts a string section's data down
// to the packs of those languages.
#pragma once

#include "EfiTypes.h"

// The language code list: entries of three characters and a zero character,
// closed by a further zero character, in LANGUAGE_CODES_LENGTH characters.
constexpr UINT32 LANGUAGE_CODES_LENGTH = 200;
constexpr UINT32 LANGUAGE_CODE_CHARS = 3;
constexpr UINT32 LANGUAGE_CODES_MAX_ENTRIES = (LANGUAGE_CODES_LENGTH - 1) / (LANGUAGE_CODE_CHARS + 1);
static_assert(LANGUAGE_CODES_MAX_ENTRIES == 49, "49 entries");

// Layout of a string pack header inside a string section.
constexpr UINT32 STRING_PACK_HEADER_SIZE = 22;
constexpr UINT32 STRING_PACK_OFFSET_LENGTH = 0;
constexpr UINT32 STRING_PACK_OFFSET_TYPE = 4;
constexpr UINT32 STRING_PACK_OFFSET_LANGUAGE_NAME = 6;
constexpr UINT16 STRING_PACK_TYPE_STRING = 2;
constexpr UINT8 EFI_SECTION_STRING = 0x1C;

// Fills Codes (LANGUAGE_CODES_LENGTH characters) with the first three
// characters of the description of every enabled kind-1 feature, in handle
// order. A description shorter than three characters adds no entry; features
// beyond the 49th entry are left out. Fails with the first failing protocol
// call (no feature protocol at all gives an empty list).
EFI_STATUS BuildLanguageCodes(CHAR16 *Codes);

// Rewrites the Length bytes of a string section's data in place: the first
// pack whose language name begins with each listed code, in list order,
// behind them a terminating pack (Length 0, Type 2) and zero bytes.
// EFI_NOT_FOUND (Data unchanged) when the list is empty or no pack matches;
// EFI_OUT_OF_RESOURCES without scratch memory. Packs are trusted only as far
// as they lie inside Data: one shorter than its header, running past the
// data or naming its language outside itself ends the packs; a match that no
// longer fits the data is not kept. Nothing outside Data is read or written.
EFI_STATUS FilterStringPacks(const CHAR16 *Codes, UINT8 *Data, UINT32 Length);
