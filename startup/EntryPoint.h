// The driver's entry point, the take-over of the variable entry points from
// the VARIABLE_SERVICES_HOB, and the configuration table and HOB walks.
#pragma once

#include "EfiSystemTable.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS TakeOverVariableServices(EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);
EFI_STATUS FindGuidHob(EFI_HOB_GENERIC_HEADER **HobCursor, const EFI_GUID *Guid, VOID **Data, UINTN *DataSize);
EFI_HOB_GENERIC_HEADER *FindNextHobOfType(UINT16 Type, EFI_HOB_GENERIC_HEADER *Hob);
