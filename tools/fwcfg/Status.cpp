/*
 * Turns EFI status codes into names and short meanings, and ends a verb with such a text. The name
 * and the meaning come from one table, with a fallback chosen by the error bit for codes that have
 * no row. DriverFailure puts the caller's words in front and passes the message to Fail, which
 * throws.
 */
#include "tools/fwcfg/Status.h"

#include "tools/fwcfg/Tool.h"

namespace fwcfg {

namespace {

struct StatusRow {
  EFI_STATUS Status;
  const char *Name;
  const char *Meaning;
};

// A code missing here still gets a text from the fallbacks below, so a new row only improves the
// wording.
const StatusRow kStatusRows[] = {
    {EFI_SUCCESS, "EFI_SUCCESS", "success"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR", "the image could not be loaded"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER", "a parameter was refused"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED", "not supported for this object or data"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE", "a buffer size was refused"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL", "the buffer is too small"},
    {EFI_NOT_READY, "EFI_NOT_READY", "not ready"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR", "the device reported an error"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED", "write protected"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES", "out of pool memory"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED", "a volume or the configuration data in it is corrupt"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL", "the volume or region is full"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA", "no media"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED", "the media changed"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND", "not found"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED", "access denied"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE", "no response"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING", "no mapping"},
    {EFI_TIMEOUT, "EFI_TIMEOUT", "timed out"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED", "not started"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED", "already started"},
    {EFI_ABORTED, "EFI_ABORTED", "aborted"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION", "security violation"},
    {EFI_OEM_ERROR, "EFI_OEM_ERROR", "not available: the operation is reserved or what it needs is missing"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL", "warning: the data was truncated"},
};

// Returns null for a code without a row, which both callers test. The rows are static, so the
// pointer stays valid.
const StatusRow *FindRow(EFI_STATUS Status) {
  for (const StatusRow &Row : kStatusRows)
    if (Row.Status == Status) return &Row;
  return nullptr;
}

}  // namespace

// The error bit is masked off before printing, so the error bit plus 40 reads "EFI error 40",
// while a plain 40 reads "EFI warning 40". The number is decimal.
std::string StatusName(EFI_STATUS Status) {
  if (const StatusRow *Row = FindRow(Status)) return Row->Name;
  if (EFI_ERROR(Status)) return "EFI error " + std::to_string((unsigned long long)(Status & ~EFI_ERROR_BIT));
  return "EFI warning " + std::to_string((unsigned long long)Status);
}

std::string StatusMeaning(EFI_STATUS Status) {
  if (const StatusRow *Row = FindRow(Status)) return Row->Meaning;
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
