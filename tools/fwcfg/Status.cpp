#include "tools/fwcfg/Status.h"

#include "EfiStatusNames.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

std::string StatusName(EFI_STATUS Status) {
  if (const EFI_STATUS_NAME *Row = FindEfiStatusName(Status)) return Row->Name;
  if (EFI_ERROR(Status)) return "EFI error " + std::to_string((unsigned long long)(Status & ~EFI_ERROR_BIT));
  return "EFI warning " + std::to_string((unsigned long long)Status);
}

std::string StatusMeaning(EFI_STATUS Status) {
  if (const EFI_STATUS_NAME *Row = FindEfiStatusName(Status)) return Row->Meaning;
  return EFI_ERROR(Status) ? "an error without a standard name" : "a warning without a standard name";
}

std::string StatusText(EFI_STATUS Status) { return StatusName(Status) + " (" + StatusMeaning(Status) + ")"; }

// With an empty Context a message reads "cannot build the capsule: EFI_OUT_OF_RESOURCES (out of
// pool memory)". A given Context replaces only the part in parentheses; the status name stays.
// Code becomes the exit code, and callers need no return after the call.
void DriverFailure(int Code, const std::string &What, EFI_STATUS Status, const std::string &Context) {
  Fail(Code, What + ": " + StatusName(Status) + " (" + (Context.empty() ? StatusMeaning(Status) : Context) + ")");
}

}  // namespace fwcfg
