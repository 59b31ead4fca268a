// EFI status codes as people read them: the standard name and a short
// meaning, never a bare number.
#pragma once

#include <string>

#include "EfiTypes.h"

namespace fwcfg {

// "EFI_VOLUME_CORRUPTED", "EFI_OEM_ERROR", or "EFI status 0x..." for codes
// without a standard name.
std::string StatusName(EFI_STATUS Status);
// What the status generally means, in a few words.
std::string StatusMeaning(EFI_STATUS Status);
// "EFI_NOT_FOUND (not found)"
std::string StatusText(EFI_STATUS Status);

// Ends the verb because the driver answered Status to What. Context, when
// given, says what the status means here and replaces the general meaning.
[[noreturn]] void DriverFailure(int Code, const std::string &What, EFI_STATUS Status, const std::string &Context = "");

}  // namespace fwcfg
