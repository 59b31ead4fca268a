/*
 * Snapshots the handles carrying a GUID, then passes their interfaces to a callback one by one.
 */
#include "core/ProtocolWalk.h"

#include "core/Globals.h"
#include "core/PoolBuffer.h"

EFI_STATUS ForEachInterface(const EFI_GUID *Guid, INTERFACE_VISITOR Visit, VOID *Context) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, Handles.Out());
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    Status = gBS->HandleProtocol(Handles.Get()[Index], Guid, &Interface);
    // Fails if an earlier visit removed the protocol from this handle.
    if (EFI_ERROR(Status)) return Status;
    // Stopping also yields EFI_SUCCESS, so a visitor reports its outcome through Context.
    if (!Visit(Handles.Get()[Index], Interface, Context)) break;
  }
  return EFI_SUCCESS;
}
