// The three service table pointers, set once at entry.
#pragma once

#include "EfiSystemTable.h"

extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
