// Variable patches recorded through FW_CONFIG_PROTOCOL and applied through
// VARIABLE_PATCH_PROTOCOL to the firmware's non-volatile store: a DMI field
// (kept in "DmiData"), the system UUID and an ordinary variable.
//
// The first boot of a store writes the DMI field and the UUID. The boots
// after it find them written: a patch under the plain name is refused and
// stops the walk, one under the name with the unlock suffix replaces the
// previous boot's values. The suffix is an access code; no line printed here
// carries it.
#include "AppChecks.h"
#include "Guids.h"
#include "TestVariables.h"
#include "UnlockSuffixes.h"
#include "VariablePatchProtocol.h"

namespace {

constexpr UINT32 kDmiDataSize = 397;
constexpr UINT32 kFieldLength = 14;  // of the 33 bytes of "1.4"
constexpr UINT32 kUuidSize = 16;

// The unlock suffix of the system fields and the UUID, as the driver is
// built with it.
const CHAR16 kSystemSuffix[] = {FW_DMI_UNLOCK_SUFFIX_1_UNITS, 0};

// An ordinary variable: 8 bytes written before each application, of which
// the patch merges the first 4 under a mask.
constexpr UINT32 kOrdinarySize = 8, kOrdinaryPatchLength = 4, kOrdinaryMaxSize = 16;
const UINT8 kOrdinaryBefore[kOrdinarySize] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
const UINT8 kOrdinaryMask[kOrdinaryPatchLength] = {0xF0, 0x0F, 0xFF, 0x00};
const UINT8 kOrdinaryValue[kOrdinaryPatchLength] = {0xAB, 0xCD, 0xEF, 0x11};
const UINT8 kOrdinaryAfter[kOrdinarySize] = {0xA2, 0x3D, 0xEF, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

const UINT8 kAllBits[kUuidSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The values a boot writes: the manufacturer field "FwTest Maker <n>" and a
// UUID that carries the boot number.
VOID FieldValue(UINT32 Boot, UINT8 *Out) {
  static const CHAR8 Text[] = "FwTest Maker ";
  for (UINT32 I = 0; I + 1 < kFieldLength; I++) Out[I] = (UINT8)Text[I];
  Out[kFieldLength - 1] = (UINT8)('0' + Boot % 10);
}

VOID UuidValue(UINT32 Boot, UINT8 *Out) {
  for (UINT32 I = 0; I < kUuidSize; I++) Out[I] = (UINT8)(0x30 + I * 11);
  Out[kUuidSize - 1] = (UINT8)Boot;
}

// Name followed by the unlock suffix, into Out (room for 16 characters).
VOID UnlockedName(const CHAR16 *Name, CHAR16 *Out) {
  UINTN N = 0;
  for (; Name[N] != 0; N++) Out[N] = Name[N];
  for (UINTN I = 0; kSystemSuffix[I] != 0; I++) Out[N++] = kSystemSuffix[I];
  Out[N] = 0;
}
static_assert(FW_DMI_UNLOCK_SUFFIX_1_LENGTH + 4 < 16, "room for the unlocked names");

EFI_STATUS ReadVariable(APP_CONTEXT *Context, const CHAR16 *Name, const EFI_GUID *Guid, UINT8 *Buffer, UINTN Capacity,
                        UINTN *Size, UINT32 *Attributes) {
  *Size = Capacity;
  *Attributes = 0;
  return Context->Runtime->GetVariable(Name, Guid, Attributes, Size, Buffer);
}

// What is wrong with "DmiData" and "UUID" against the values of the given
// boot, or NULL: the manufacturer field at the start of "DmiData" followed by
// erased bytes, every other field erased, the UUID exactly; both stored
// non-volatile.
const CHAR8 *StoredProblem(APP_CONTEXT *Context, UINT32 Boot) {
  static UINT8 Dmi[kDmiDataSize + 8];
  UINT8 Expected[kFieldLength], Uuid[kUuidSize + 8];
  UINTN Size = 0;
  UINT32 Attributes = 0;
  if (EFI_ERROR(ReadVariable(Context, u"DmiData", &gDmiDataGuid, Dmi, sizeof(Dmi), &Size, &Attributes)))
    return "DmiData not readable";
  if (Size != kDmiDataSize || Attributes != FW_VARIABLE_ATTRIBUTES) return "DmiData size or attributes";
  FieldValue(Boot, Expected);
  if (!SameBytes(Dmi, Expected, kFieldLength)) return "DmiData field 1.4";
  for (UINT32 I = kFieldLength; I < kDmiDataSize; I++) {
    if (Dmi[I] != 0xFF) return "DmiData not erased behind the field";
  }
  UINT8 ExpectedUuid[kUuidSize];
  UuidValue(Boot, ExpectedUuid);
  if (EFI_ERROR(ReadVariable(Context, u"UUID", &gUuidGuid, Uuid, sizeof(Uuid), &Size, &Attributes)))
    return "UUID not readable";
  if (Size != kUuidSize || Attributes != FW_VARIABLE_ATTRIBUTES || !SameBytes(Uuid, ExpectedUuid, kUuidSize))
    return "UUID bytes, size or attributes";
  return nullptr;
}

EFI_STATUS PresetOrdinary(APP_CONTEXT *Context) {
  return Context->Runtime->SetVariable(kPatchedVariableName, &gFwConfigTestVariableGuid, FW_VARIABLE_ATTRIBUTES,
                                       kOrdinarySize, kOrdinaryBefore);
}

const CHAR8 *OrdinaryProblem(APP_CONTEXT *Context) {
  UINT8 Read[kOrdinaryMaxSize];
  UINTN Size = 0;
  UINT32 Attributes = 0;
  if (EFI_ERROR(ReadVariable(Context, kPatchedVariableName, &gFwConfigTestVariableGuid, Read, sizeof(Read), &Size,
                             &Attributes)))
    return "ordinary variable not readable";
  if (Size != kOrdinarySize || Attributes != FW_VARIABLE_ATTRIBUTES || !SameBytes(Read, kOrdinaryAfter, kOrdinarySize))
    return "ordinary variable not merged";
  return nullptr;
}

// A patch record setting all Length bytes of a variable to Value.
EFI_STATUS AddWholePatch(APP_CONTEXT *Context, const EFI_GUID *Guid, const CHAR16 *Name, UINT32 Length,
                         const UINT8 *Value) {
  return Context->Config->AddVariablePatch(Context->Config, const_cast<EFI_GUID *>(Guid), const_cast<CHAR16 *>(Name),
                                           Length, Length, const_cast<UINT8 *>(Value), const_cast<UINT8 *>(kAllBits));
}

EFI_STATUS AddOrdinaryPatch(APP_CONTEXT *Context) {
  return Context->Config->AddVariablePatch(
      Context->Config, const_cast<EFI_GUID *>(&gFwConfigTestVariableGuid), const_cast<CHAR16 *>(kPatchedVariableName),
      kOrdinaryMaxSize, kOrdinaryPatchLength, const_cast<UINT8 *>(kOrdinaryValue), const_cast<UINT8 *>(kOrdinaryMask));
}

// The one VARIABLE_PATCH_PROTOCOL of the driver.
EFI_STATUS LocatePatch(APP_CONTEXT *Context, VARIABLE_PATCH_PROTOCOL **Patch) {
  EFI_BOOT_SERVICES *BS = Context->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  *Patch = nullptr;
  EFI_STATUS Status = BS->LocateHandleBuffer(ByProtocol, &gVariablePatchProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  if (Count == 1)
    Status = BS->HandleProtocol(Handles[0], &gVariablePatchProtocolGuid, reinterpret_cast<VOID **>(Patch));
  BS->FreePool(Handles);
  if (Count != 1) return EFI_DEVICE_ERROR;
  return Status;
}

// Records the ordinary patch and the two field patches (under the names
// given) with this boot's values, applies them and checks the result.
VOID WriteFields(APP_CONTEXT *Context, const CHAR16 *FieldName, const CHAR16 *UuidName, CHECK_RESULT *Result,
                 const CHAR8 *Done) {
  UINT8 Field[kFieldLength], Uuid[kUuidSize];
  FieldValue(Context->BootNumber, Field);
  UuidValue(Context->BootNumber, Uuid);
  EFI_STATUS Status = PresetOrdinary(Context);
  if (EFI_ERROR(Status)) return Fail(Result, "ordinary variable SetVariable %r", Status);
  const UINT64 Before = ChangeCountNow(Context);
  EFI_STATUS Added[3] = {AddOrdinaryPatch(Context),
                         AddWholePatch(Context, &gDmiDataGuid, FieldName, kFieldLength, Field),
                         AddWholePatch(Context, &gUuidGuid, UuidName, kUuidSize, Uuid)};
  for (UINT32 I = 0; I < 3; I++) {
    if (EFI_ERROR(Added[I])) return Fail(Result, "AddVariablePatch %u: %r", I + 1, Added[I]);
  }
  if (ChangeCountNow(Context) - Before != 3)
    return Fail(Result, "change count moved %lu", ChangeCountNow(Context) - Before);
  VARIABLE_PATCH_PROTOCOL *Patch = nullptr;
  Status = LocatePatch(Context, &Patch);
  if (EFI_ERROR(Status)) return Fail(Result, "patch protocol %r", Status);
  // Each of the three patches is one write through the platform's variable
  // services that the driver took over.
  const UINT32 Sets = Context->Shim->SetVariableCalls;
  Status = Patch->ApplyVariablePatches(Patch);
  if (EFI_ERROR(Status)) return Fail(Result, "ApplyVariablePatches %r", Status);
  if (Context->Shim->SetVariableCalls - Sets != 3)
    return Fail(Result, "%u variable writes", Context->Shim->SetVariableCalls - Sets);
  const CHAR8 *Problem = StoredProblem(Context, Context->BootNumber);
  if (Problem == nullptr) Problem = OrdinaryProblem(Context);
  if (Problem != nullptr) return Fail(Result, "%a", Problem);
  Pass(Result, "%a", Done);
}

}  // namespace

// A fresh store has neither "DmiData" nor "UUID". Patches of an ordinary
// variable, of the field "1.4" and of "UUID" create both as real
// non-volatile variables: 397 bytes of "DmiData" with the field at its start.
VOID CheckPatchFirstWrite(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr || Context->Shim == nullptr) return Fail(Result, "no protocol");
  UINT8 Probe[1];
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Dmi = ReadVariable(Context, u"DmiData", &gDmiDataGuid, Probe, 0, &Size, &Attributes);
  EFI_STATUS Uuid = ReadVariable(Context, u"UUID", &gUuidGuid, Probe, 0, &Size, &Attributes);
  if (Dmi != EFI_NOT_FOUND || Uuid != EFI_NOT_FOUND) return Fail(Result, "store not fresh: %r %r", Dmi, Uuid);
  WriteFields(Context, u"1.4", u"UUID", Result, "DmiData, UUID, ordinary variable written");
}

// The fields written by the previous boot are still there. A patch of a
// written field under its plain name ends the walk with
// EFI_INVALID_PARAMETER: nothing changes and the record behind it is not
// applied; the store is not written at all.
VOID CheckPatchLockedFields(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr || Context->Shim == nullptr) return Fail(Result, "no protocol");
  const CHAR8 *Problem = StoredProblem(Context, Context->BootNumber - 1);
  if (Problem != nullptr) return Fail(Result, "previous boot: %a", Problem);
  VARIABLE_PATCH_PROTOCOL *Patch = nullptr;
  EFI_STATUS Status = LocatePatch(Context, &Patch);
  if (EFI_ERROR(Status)) return Fail(Result, "patch protocol %r", Status);

  struct LOCKED_FIELD {
    const EFI_GUID *Guid;
    const CHAR16 *Name;
    UINT32 Length;
  };
  static const LOCKED_FIELD Fields[] = {{&gDmiDataGuid, u"1.4", kFieldLength}, {&gUuidGuid, u"UUID", kUuidSize}};
  static const UINT8 Marker[1] = {0x5A};
  for (const LOCKED_FIELD &F : Fields) {
    UINT8 Value[kUuidSize];
    if (F.Length == kFieldLength) {
      FieldValue(Context->BootNumber, Value);
    } else {
      UuidValue(Context->BootNumber, Value);
    }
    Status = Context->Config->ResetConfiguration(Context->Config);
    if (EFI_ERROR(Status)) return Fail(Result, "ResetConfiguration %r", Status);
    Context->Runtime->SetVariable(kAfterLockVariableName, &gFwConfigTestVariableGuid, FW_VARIABLE_ATTRIBUTES, 0,
                                  nullptr);
    EFI_STATUS Added = AddWholePatch(Context, F.Guid, F.Name, F.Length, Value);
    EFI_STATUS Behind = AddWholePatch(Context, &gFwConfigTestVariableGuid, kAfterLockVariableName, 1, Marker);
    if (EFI_ERROR(Added) || EFI_ERROR(Behind)) return Fail(Result, "%s: AddVariablePatch %r %r", F.Name, Added, Behind);
    const UINT32 Sets = Context->Shim->SetVariableCalls;
    Status = Patch->ApplyVariablePatches(Patch);
    if (Status != EFI_INVALID_PARAMETER) return Fail(Result, "%s: ApplyVariablePatches %r", F.Name, Status);
    if (Context->Shim->SetVariableCalls != Sets) return Fail(Result, "%s: the store was written", F.Name);
    Problem = StoredProblem(Context, Context->BootNumber - 1);
    if (Problem != nullptr) return Fail(Result, "%s: %a", F.Name, Problem);
    UINT8 Read[4];
    UINTN Size = 0;
    UINT32 Attributes = 0;
    Status = ReadVariable(Context, kAfterLockVariableName, &gFwConfigTestVariableGuid, Read, sizeof(Read), &Size,
                          &Attributes);
    if (Status != EFI_NOT_FOUND) return Fail(Result, "%s: record behind it applied (%r)", F.Name, Status);
  }
  Pass(Result, "1.4 and UUID refused, walk stopped");
}

// With the unlock suffix the same patches replace the previous boot's
// values.
VOID CheckPatchUnlockedFields(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr || Context->Shim == nullptr) return Fail(Result, "no protocol");
  EFI_STATUS Status = Context->Config->ResetConfiguration(Context->Config);
  if (EFI_ERROR(Status)) return Fail(Result, "ResetConfiguration %r", Status);
  CHAR16 FieldName[16], UuidName[16];
  UnlockedName(u"1.4", FieldName);
  UnlockedName(u"UUID", UuidName);
  WriteFields(Context, FieldName, UuidName, Result, "1.4 and UUID rewritten with the suffix");
}
