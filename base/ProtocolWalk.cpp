#include "base/ProtocolWalk.h"

#include "base/Globals.h"
#include "base/PoolBuffer.h"

EFI_STATUS ForEachInterface(const EFI_GUID *Guid, INTERFACE_VISITOR Visit, VOID *Context) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, Handles.Out());
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    Status = gBS->HandleProtocol(Handles.Get()[Index], Guid, &Interface);
    if (EFI_ERROR(Status)) return Status;
    if (!Visit(Handles.Get()[Index], Interface, Context)) break;
  }
  return EFI_SUCCESS;
}

BOOLEAN WithdrawInstalled(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Interface) {
  return Handle == nullptr || !EFI_ERROR(gBS->UninstallProtocolInterface(Handle, Guid, Interface));
}

namespace {

struct Withdrawal {
  const EFI_GUID *Guid;
  INTERFACE_MATCH IsOwn;
  VOID *Context;
  VOID *Found;
  BOOLEAN Failed;
};

BOOLEAN WithdrawIfOwn(EFI_HANDLE Handle, VOID *Interface, VOID *Context) {
  auto *W = static_cast<Withdrawal *>(Context);
  if (!W->IsOwn(Interface, W->Context)) return TRUE;
  if (!WithdrawInstalled(Handle, W->Guid, Interface)) {
    W->Failed = TRUE;
  } else {
    W->Found = Interface;
  }
  return FALSE;
}

}  // namespace

BOOLEAN WithdrawInterface(const EFI_GUID *Guid, INTERFACE_MATCH IsOwn, VOID *Context, VOID **Withdrawn) {
  Withdrawal W = {Guid, IsOwn, Context, nullptr, FALSE};
  // A visitor that stops the walk still yields EFI_SUCCESS, so a failed uninstallation is visible
  // only through W.Failed.
  BOOLEAN Gone = !EFI_ERROR(ForEachInterface(Guid, WithdrawIfOwn, &W)) && !W.Failed;
  if (Withdrawn != nullptr) *Withdrawn = W.Found;
  return Gone;
}
