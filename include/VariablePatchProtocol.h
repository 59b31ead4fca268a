// VARIABLE_PATCH_PROTOCOL: applies the variable patches recorded in the
// configuration to the UEFI variables. Other drivers call it at a time of
// their choosing. One operation.
#pragma once

#include "EfiTypes.h"

struct VARIABLE_PATCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *VARIABLE_PATCH_APPLY)(VARIABLE_PATCH_PROTOCOL *This);

struct VARIABLE_PATCH_PROTOCOL {
  VARIABLE_PATCH_APPLY ApplyVariablePatches;  // slot 0
};
static_assert(sizeof(VARIABLE_PATCH_PROTOCOL) == sizeof(VOID *), "one slot");
