// Variables that the test application itself writes.
#pragma once

#include "EfiTypes.h"

inline constexpr EFI_GUID gFwConfigTestVariableGuid = {0x8B1E6A47, 0x2D9C, 0x4F3B, {0xA5, 0x61, 0x0C, 0x93, 0xE7, 0x4D, 0x28, 0xB5}};
// Non-volatile boot counter: shows the second boot that the first one's
// writes reached the store.
inline constexpr CHAR16 kBootCounterName[] = u"FwConfigTestBoots";
// Volatile variable for the wrapper checks.
inline constexpr CHAR16 kProbeVariableName[] = u"FwConfigTestProbe";
// Non-volatile variable that the patch checks write and patch.
inline constexpr CHAR16 kPatchedVariableName[] = u"FwConfigTestPatched";
// Variable patched behind a refused patch: its absence shows the walk stopped.
inline constexpr CHAR16 kAfterLockVariableName[] = u"FwConfigTestAfterLock";
