#include "varpatch/VariablePatch.h"

#include "Guids.h"
#include "base/CommonHelpers.h"
#include "service/ConfigRecords.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "base/ProtocolWalk.h"
#include "varpatch/DmiFields.h"

namespace {

// Applies one type-2 record: reads the variable, sizes it to at least Length
// and at most MaxSize, merges the patch bytes under the mask and writes it
// back. The record's name is copied to an aligned buffer first, since inside
// the stream it may sit at any address.
// Redirected FALSE: the variable services are the plain ones, and a record
// naming a DMI field or the UUID is stepped over.
EFI_STATUS ApplyPatchRecord(const CONFIG_RECORD_VIEW *Record, EFI_GET_VARIABLE GetVariable,
                            EFI_SET_VARIABLE SetVariable, BOOLEAN Redirected) {
  CONFIG_VARIABLE_PATCH Patch;
  EFI_STATUS Status = ConfigRecordParsePatch(Record, &Patch);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<CHAR16> Name(ConfigPatchNameCopy(&Patch));
  if (!Name) return EFI_OUT_OF_RESOURCES;
  if (!Redirected && DmiFieldLookup(&Patch.VendorGuid, Name.Get(), nullptr) != DMI_FIELD_NONE) return EFI_SUCCESS;

  // Probe for the current size. A success with no buffer leaves nothing to
  // merge into: the record is passed over.
  UINTN VarSize = 0;
  Status = GetVariable(Name.Get(), &Patch.VendorGuid, nullptr, &VarSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_NOT_FOUND) return Status;

  if (VarSize < Patch.Length) VarSize = Patch.Length;
  const UINTN BufferSize = VarSize;
  PoolPtr<UINT8> Buffer(PoolAllocZeroed(BufferSize));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  Status = GetVariable(Name.Get(), &Patch.VendorGuid, nullptr, &VarSize, Buffer.Get());
  if (Status == EFI_NOT_FOUND) {
    // Nothing was read: the variable is created from the zeroed buffer.
    VarSize = BufferSize;
  } else if (EFI_ERROR(Status)) {
    return Status;
  }

  if (VarSize < Patch.Length) VarSize = Patch.Length;
  if (VarSize > Patch.MaxSize) VarSize = Patch.MaxSize;
  UINT8 *Bytes = Buffer.Get();
  for (UINT32 I = 0; I < Patch.Length; I++) {
    Bytes[I] = (UINT8)((Patch.Mask[I] & Patch.Value[I]) | (~Patch.Mask[I] & Bytes[I]));
  }
  return SetVariable(Name.Get(), &Patch.VendorGuid, FW_VARIABLE_ATTRIBUTES, VarSize, Bytes);
}

// The walk of both callers. Records are applied in stream order; the first
// error ends the walk and the records before it stay applied. *StopOffset
// (when given) receives the offset of the record that ended it.
EFI_STATUS WalkPatchStream(const UINT8 *Stream, UINT32 Length, EFI_GET_VARIABLE GetVariable,
                           EFI_SET_VARIABLE SetVariable, BOOLEAN Redirected, UINT32 *StopOffset) {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Offset = 0;
  CONFIG_RECORD_VIEW Record;
  for (;;) {
    EFI_STATUS Step = ConfigRecordNext(Stream, Length, &Offset, &Record);
    if (Step == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Step)) {
      if (StopOffset != nullptr) *StopOffset = Record.Offset;
      return Step;
    }
    if (Record.Type != CONFIG_RECORD_TYPE_VARIABLE_PATCH) continue;
    Status = ApplyPatchRecord(&Record, GetVariable, SetVariable, Redirected);
    if (EFI_ERROR(Status)) {
      if (StopOffset != nullptr) *StopOffset = Record.Offset;
      break;
    }
  }
  return Status;
}

}  // namespace

EFI_STATUS VariablePatchStart(FW_CONFIG_PRIVATE *Owner) {
  PoolPtr<VARIABLE_PATCH_PRIVATE> Private(PoolAllocZeroed(sizeof(VARIABLE_PATCH_PRIVATE)));
  if (!Private) return EFI_OUT_OF_RESOURCES;
  Private->Signature = VARIABLE_PATCH_PRIVATE_SIGNATURE;
  Private->Protocol.ApplyVariablePatches = ApplyVariablePatches;
  Private->Handle = nullptr;
  Private->Owner = Owner;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Private->Handle, &gVariablePatchProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Private->Protocol);
  if (EFI_ERROR(Status)) return Status;
  Private.Release();
  return EFI_SUCCESS;
}

namespace {

// An interface is this driver's own when its operation is this code; only
// then does the private structure in front of it belong to us.
BOOLEAN IsOwnPatchObject(VOID *Interface, VOID *Owner) {
  auto *Protocol = static_cast<VARIABLE_PATCH_PROTOCOL *>(Interface);
  return Protocol->ApplyVariablePatches == ApplyVariablePatches &&
         VARIABLE_PATCH_PRIVATE_FROM_PROTOCOL(Protocol)->Owner == Owner;
}

}  // namespace

BOOLEAN VariablePatchStop(FW_CONFIG_PRIVATE *Owner) {
  VOID *Withdrawn = nullptr;
  if (!WithdrawInterface(&gVariablePatchProtocolGuid, IsOwnPatchObject, Owner, &Withdrawn)) return FALSE;
  if (Withdrawn != nullptr)
    PoolFree(VARIABLE_PATCH_PRIVATE_FROM_PROTOCOL(static_cast<VARIABLE_PATCH_PROTOCOL *>(Withdrawn)));
  return TRUE;
}

EFI_STATUS EFIAPI ApplyVariablePatches(VARIABLE_PATCH_PROTOCOL *This) {
  VARIABLE_PATCH_PRIVATE *Private = VARIABLE_PATCH_PRIVATE_FROM_PROTOCOL(This);
  FW_CONFIG_PRIVATE *Owner = Private->Owner;
  Private->Stopped = FALSE;
  PoolPtr<UINT8> Stream;
  UINT32 Length = 0;
  EFI_STATUS Status =
      Owner->ReadFileData(Owner, &gConfigFileGuid, reinterpret_cast<VOID **>(Stream.Out()), &Length);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;

  UINT32 StopOffset = 0;
  Status = WalkPatchStream(Stream.Get(), Length, GetVariableRedirected, SetVariableRedirected, TRUE, &StopOffset);
  if (EFI_ERROR(Status)) {
    Private->Stopped = TRUE;
    Private->StopOffset = StopOffset;
    Private->StopStatus = Status;
  }
  return Status;
}

EFI_STATUS VariablePatchStoppedAt(VARIABLE_PATCH_PROTOCOL *This, UINT32 *RecordOffset, EFI_STATUS *Status) {
  if (This == nullptr || This->ApplyVariablePatches != ApplyVariablePatches) return EFI_UNSUPPORTED;
  const VARIABLE_PATCH_PRIVATE *Private = VARIABLE_PATCH_PRIVATE_FROM_PROTOCOL(This);
  if (!Private->Stopped) return EFI_NOT_FOUND;
  if (RecordOffset != nullptr) *RecordOffset = Private->StopOffset;
  if (Status != nullptr) *Status = Private->StopStatus;
  return EFI_SUCCESS;
}

EFI_STATUS ApplyPatchStream(const UINT8 *Stream, UINT32 Length, EFI_GET_VARIABLE GetVariable,
                            EFI_SET_VARIABLE SetVariable) {
  return WalkPatchStream(Stream, Length, GetVariable, SetVariable, FALSE, nullptr);
}
