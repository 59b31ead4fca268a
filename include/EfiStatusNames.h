// The standard names of EFI status codes and what each means in a few words,
// shared by the host tool and the firmware shell tool so that one page
// documents both. Freestanding: a table and a lookup, nothing else.
#pragma once

#include "EfiTypes.h"

struct EFI_STATUS_NAME {
  EFI_STATUS Status;
  const CHAR8 *Name;
  const CHAR8 *Meaning;
};

inline constexpr EFI_STATUS_NAME gEfiStatusNames[] = {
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

// The row of Status; NULL for a code without a standard name.
inline const EFI_STATUS_NAME *FindEfiStatusName(EFI_STATUS Status) {
  for (const EFI_STATUS_NAME &Row : gEfiStatusNames)
    if (Row.Status == Status) return &Row;
  return nullptr;
}
