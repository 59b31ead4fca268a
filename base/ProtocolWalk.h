// Walks the interfaces installed under one protocol GUID, in the order the
// handle database gives the handles.
#pragma once

#include "EfiTypes.h"

// Returns FALSE to stop the walk.
typedef BOOLEAN (*INTERFACE_VISITOR)(EFI_HANDLE Handle, VOID *Interface, VOID *Context);

// EFI_SUCCESS after visiting every interface (none installed included); the
// failure of LocateHandleBuffer or HandleProtocol otherwise.
EFI_STATUS ForEachInterface(const EFI_GUID *Guid, INTERFACE_VISITOR Visit, VOID *Context);

// Tells whether an interface found under a GUID is the caller's own object.
typedef BOOLEAN (*INTERFACE_MATCH)(VOID *Interface, VOID *Context);

// Withdraws an interface this driver installed on Handle (a NULL Handle: it
// was never installed). TRUE when it is installed no longer; FALSE when the
// uninstallation failed: the handle database may still hand the interface
// out, so the caller keeps the object it belongs to and what it reaches.
BOOLEAN WithdrawInstalled(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Interface);

// Uninstalls the first interface under Guid that IsOwn accepts and hands it
// back in *Withdrawn (NULL when there was none). TRUE when no such interface
// remains installed; FALSE when one may (the handle database could not be
// searched, or the uninstallation failed), in which case the caller must keep
// what the interface reaches.
BOOLEAN WithdrawInterface(const EFI_GUID *Guid, INTERFACE_MATCH IsOwn, VOID *Context, VOID **Withdrawn);
