// Walks the interfaces installed under one protocol GUID, in the order the
// handle database gives the handles.
#pragma once

#include "EfiTypes.h"

// Returns FALSE to stop the walk.
typedef BOOLEAN (*INTERFACE_VISITOR)(EFI_HANDLE Handle, VOID *Interface, VOID *Context);

// EFI_SUCCESS after visiting every interface (none installed included); the
// failure of LocateHandleBuffer or HandleProtocol otherwise.
EFI_STATUS ForEachInterface(const EFI_GUID *Guid, INTERFACE_VISITOR Visit, VOID *Context);
