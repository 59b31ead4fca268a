// DMI fields and the system UUID: dmi, dmi set. A change is recorded as a
// variable patch in the configuration (FW_CONFIG_PROTOCOL) and applied
// through the driver's VARIABLE_PATCH_PROTOCOL, whose DMI rules keep every
// field write-once; the values are read back from the variables "DmiData"
// and "UUID".
#include "Console.h"
#include "DmiFields.h"
#include "FwCfg.h"
#include "Guids.h"
#include "UnlockSuffixes.h"
#include "VariablePatchProtocol.h"
#include "base/Globals.h"

namespace {

constexpr UINT32 kDmiDataSize = DMI_DATA_SIZE;
constexpr UINT32 kUuidSize = 16;
constexpr UINTN kMaxPairs = 14;

using DMI_KEY = DMI_FIELD;

// The DMI fields (include/DmiFields.h) in alphabetical order of their
// keywords, the order this tool lists them in.
bool KeywordBefore(const CHAR8 *A, const CHAR8 *B) {
  for (; *A != 0 && *A == *B; A++, B++) {
  }
  return (UINT8)*A < (UINT8)*B;
}

VOID FieldsByKeyword(const DMI_KEY *Sorted[DMI_FIELD_COUNT]) {
  for (UINT32 I = 0; I < DMI_FIELD_COUNT; I++) {
    UINT32 J = I;
    for (; J > 0 && KeywordBefore(gDmiFields[I].Keyword, Sorted[J - 1]->Keyword); J--) Sorted[J] = Sorted[J - 1];
    Sorted[J] = &gDmiFields[I];
  }
}

// The unlock codes, as code units. Never printed.
const CHAR16 kSuffix1[] = {FW_DMI_UNLOCK_SUFFIX_1_UNITS, 0};
const CHAR16 kSuffix2[] = {FW_DMI_UNLOCK_SUFFIX_2_UNITS, 0};
const CHAR16 kSuffix3[] = {FW_DMI_UNLOCK_SUFFIX_3_UNITS, 0};
constexpr UINTN kLongestSuffix = sizeof(kSuffix1) > sizeof(kSuffix2)
                                     ? (sizeof(kSuffix1) > sizeof(kSuffix3) ? sizeof(kSuffix1) : sizeof(kSuffix3))
                                     : (sizeof(kSuffix2) > sizeof(kSuffix3) ? sizeof(kSuffix2) : sizeof(kSuffix3));
// The longest field name ("UUID"), the longest suffix and the terminator.
constexpr UINTN kPatchNameSize = 4 + kLongestSuffix / sizeof(CHAR16);

// A volatile variable of the tool: set once this boot applied a patch of a
// DMI field under its plain name. The driver applies every patch recorded
// since its start each time; such a patch is refused from then on (its
// field is written), so a later application in this boot cannot succeed.
constexpr EFI_GUID gFwCfgToolGuid = {0x2C5F8E91, 0x6B3A, 0x4D27, {0x9E, 0x14, 0x7A, 0xC2, 0x58, 0x3D, 0xF0, 0x6B}};
constexpr CHAR16 kAppliedName[] = u"FwCfgDmiApplied";

struct STORED {
  UINT8 Dmi[kDmiDataSize];
  UINT8 Uuid[kUuidSize];
};

bool Blank(const UINT8 *P, UINTN Size) {
  for (UINTN I = 0; I < Size; I++)
    if (P[I] != 0xFF) return false;
  return true;
}

// The stored fields; a variable that does not exist reads as blank.
EFI_STATUS ReadStored(STORED *S) {
  BytesFill(S, sizeof(*S), 0xFF);
  UINTN Size = kDmiDataSize;
  EFI_STATUS Status = gRT->GetVariable(u"DmiData", &gDmiDataGuid, nullptr, &Size, S->Dmi);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    PoolPtr<UINT8> Whole(static_cast<UINT8 *>(PoolAlloc(Size)));
    if (!Whole) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable(u"DmiData", &gDmiDataGuid, nullptr, &Size, Whole.Get());
    if (!EFI_ERROR(Status)) BytesCopy(S->Dmi, Whole.Get(), kDmiDataSize);
  }
  if (Status != EFI_NOT_FOUND && EFI_ERROR(Status)) return Status;
  if (!EFI_ERROR(Status) && Size < kDmiDataSize) BytesFill(S->Dmi + Size, kDmiDataSize - Size, 0xFF);
  UINT8 Uuid[24];
  Size = sizeof(Uuid);
  Status = gRT->GetVariable(u"UUID", &gUuidGuid, nullptr, &Size, Uuid);
  if (Status != EFI_NOT_FOUND && EFI_ERROR(Status)) return Status;
  if (!EFI_ERROR(Status) && Size >= kUuidSize) BytesCopy(S->Uuid, Uuid, kUuidSize);
  return EFI_SUCCESS;
}

bool IsBlank(const STORED &S, const DMI_KEY &K) {
  return K.Uuid ? Blank(S.Uuid, kUuidSize) : Blank(S.Dmi + K.Offset, K.Length);
}

const DMI_KEY *FindKey(const CHAR8 *Keyword) {
  for (const DMI_KEY &K : gDmiFields)
    if (SameText(Keyword, K.Keyword)) return &K;
  const DMI_KEY *Sorted[DMI_FIELD_COUNT];
  FieldsByKeyword(Sorted);
  CHAR8 Known[kPrintLimit / 2];
  UINTN At = 0;
  for (const DMI_KEY *Field : Sorted) At += Format(Known + At, sizeof(Known) - At, "%a%a", At == 0 ? "" : ", ", Field->Keyword);
  Refuse(EFI_INVALID_PARAMETER, "unknown DMI field \"%a\" (fields: %a)", Keyword, Known);
  return nullptr;
}

// One field to set: its key and the bytes of its patch.
struct PAIR {
  const DMI_KEY *Key;
  UINT8 Data[33];
  UINT32 Length;
};

EFI_STATUS TakeValue(const DMI_KEY &K, const CHAR8 *Value, const CHAR16 *Wide, PAIR *P) {
  P->Key = &K;
  if (K.Uuid) {
    EFI_GUID G;
    if (!ParseGuid(Value, &G))
      return Refuse(EFI_INVALID_PARAMETER,
                    "system-uuid needs a GUID like 01234567-89AB-CDEF-0123-456789ABCDEF, got \"%a\"", Value);
    BytesCopy(P->Data, &G, kUuidSize);
    P->Length = kUuidSize;
    return EFI_SUCCESS;
  }
  if (K.Byte) {
    UINT32 N = 0;
    if (!ParseNumber(Value, 255, &N))
      return Refuse(EFI_BAD_BUFFER_SIZE, "%a holds one byte (0 to 255), got \"%a\"", K.Keyword, Value);
    P->Data[0] = (UINT8)N;
    P->Length = 1;
    return EFI_SUCCESS;
  }
  const UINTN Length = TextLength(Value);
  if (Length > K.Length - 1u)
    return Refuse(EFI_BAD_BUFFER_SIZE, "the value has %u characters; %a holds at most %u (with its terminating zero)",
                  (UINT32)Length, K.Keyword, (UINT32)(K.Length - 1));
  for (UINTN I = 0; I < Length; I++)
    if (Wide[I] < 0x20 || Wide[I] >= 0x7F)
      return Refuse(EFI_INVALID_PARAMETER, "%a takes printable ASCII text only", K.Keyword);
  BytesCopy(P->Data, Value, Length);
  P->Data[Length] = 0;
  P->Length = (UINT32)Length + 1;
  return EFI_SUCCESS;
}

bool PlainPatchApplied() {
  UINT8 Flag = 0;
  UINTN Size = sizeof(Flag);
  return !EFI_ERROR(gRT->GetVariable(kAppliedName, &gFwCfgToolGuid, nullptr, &Size, &Flag));
}

EFI_STATUS LocatePatch(VARIABLE_PATCH_PROTOCOL **Patch) {
  *Patch = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&gVariablePatchProtocolGuid, nullptr, reinterpret_cast<VOID **>(Patch));
  return EFI_ERROR(Status) || *Patch == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS DmiSet(TOOL *Tool) {
  if (Tool->Count < 3 || Tool->Count % 2 != 1)
    return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi dmi set FIELD VALUE [FIELD VALUE...] [--unlock]");
  PAIR Pairs[kMaxPairs];
  const UINTN PairCount = Tool->Count / 2;
  if (PairCount > kMaxPairs) return Refuse(EFI_INVALID_PARAMETER, "at most %u fields at a time", (UINT32)kMaxPairs);
  for (UINTN I = 0; I < PairCount; I++) {
    const DMI_KEY *K = FindKey(Tool->Args[1 + 2 * I]);
    if (K == nullptr) return EFI_INVALID_PARAMETER;
    for (UINTN J = 0; J < I; J++)
      if (Pairs[J].Key == K) return Refuse(EFI_INVALID_PARAMETER, "%a is given twice", K->Keyword);
    const EFI_STATUS Status = TakeValue(*K, Tool->Args[2 + 2 * I], Tool->WideArgs[2 + 2 * I], &Pairs[I]);
    if (EFI_ERROR(Status)) return Status;
  }
  VARIABLE_PATCH_PROTOCOL *Patch = nullptr;
  if (EFI_ERROR(LocatePatch(&Patch)))
    return DriverFailure(EFI_NOT_FOUND, "the driver published no variable patch protocol", nullptr);

  // Everything that would be refused is refused before anything is
  // recorded, so that a refused set leaves the configuration as it was.
  STORED Stored;
  EFI_STATUS Status = ReadStored(&Stored);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot read the DMI variables", nullptr);
  if (!Tool->Unlock) {
    for (UINTN I = 0; I < PairCount; I++)
      if (!IsBlank(Stored, *Pairs[I].Key))
        return Refuse(EFI_ACCESS_DENIED, "%a already holds a value and is write-once; --unlock rewrites it; nothing was changed",
                      Pairs[I].Key->Keyword);
  }
  if (PlainPatchApplied())
    return Refuse(EFI_ACCESS_DENIED,
                  "a DMI field was set in this boot already: the driver applies every patch recorded since start-up "
                  "again, and that field is write-once now; set several fields in one 'dmi set', or restart and "
                  "set the next; nothing was changed");

  for (UINTN I = 0; I < PairCount; I++) {
    const DMI_KEY &K = *Pairs[I].Key;
    // The field name, followed by its group's unlock code with --unlock.
    CHAR16 Name[kPatchNameSize];
    UINTN N = 0;
    for (; K.Field[N] != 0; N++) Name[N] = K.Field[N];
    if (Tool->Unlock) {
      const CHAR16 *Suffix = K.Group == 1 ? kSuffix1 : K.Group == 2 ? kSuffix2 : kSuffix3;
      for (UINTN S = 0; Suffix[S] != 0; S++) Name[N++] = Suffix[S];
    }
    Name[N] = 0;
    UINT8 Mask[33];
    BytesFill(Mask, sizeof(Mask), 0xFF);
    EFI_GUID Guid = K.Uuid ? gUuidGuid : gDmiDataGuid;
    Status = Tool->Config->AddVariablePatch(Tool->Config, &Guid, Name, Pairs[I].Length, Pairs[I].Length, Pairs[I].Data, Mask);
    BytesFill(Name, sizeof(Name), 0);
    CHAR8 What[kNameSize];
    Format(What, sizeof(What), "cannot record the patch of %a", K.Keyword);
    if (Status == EFI_VOLUME_FULL || Status == EFI_OUT_OF_RESOURCES)
      return DriverFailure(Status, What, "the configuration has no room for it");
    if (EFI_ERROR(Status)) return DriverFailure(Status, What, nullptr);
  }
  Status = Patch->ApplyVariablePatches(Patch);
  if (Status == EFI_INVALID_PARAMETER)
    return DriverRefusal(Status, "the driver refused the change",
                         "a field already holds a value and is write-once; --unlock rewrites it");
  if (EFI_ERROR(Status)) return DriverFailure(Status, "applying the variable patches failed", nullptr);
  if (!Tool->Unlock) {
    const UINT8 Flag = 1;
    gRT->SetVariable(kAppliedName, &gFwCfgToolGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Flag), &Flag);
  }
  for (UINTN I = 0; I < PairCount; I++) Note("%a set", Pairs[I].Key->Keyword);
  return EFI_SUCCESS;
}

}  // namespace

VOID ForgetAppliedPatches() { gRT->SetVariable(kAppliedName, &gFwCfgToolGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, nullptr); }

EFI_STATUS PrintDmi(TOOL *Tool) {
  STORED Stored;
  const EFI_STATUS Status = ReadStored(&Stored);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot read the DMI variables", nullptr);
  const DMI_KEY *Sorted[DMI_FIELD_COUNT];
  FieldsByKeyword(Sorted);
  for (const DMI_KEY *Field : Sorted) {
    const DMI_KEY &K = *Field;
    if (IsBlank(Stored, K)) {
      Print("  %a: (blank)\n", K.Keyword);
    } else if (K.Uuid) {
      EFI_GUID G;
      BytesCopy(&G, Stored.Uuid, kUuidSize);
      CHAR8 Text[kGuidTextSize];
      GuidText(&G, Text);
      Print("  %a: %a\n", K.Keyword, Text);
    } else if (K.Byte) {
      Print("  %a: %u\n", K.Keyword, (UINT32)Stored.Dmi[K.Offset]);
    } else {
      CHAR8 Text[33 * 4 + 1];
      UINTN At = 0;
      const UINT8 *P = Stored.Dmi + K.Offset;
      for (UINTN I = 0; I < K.Length && P[I] != 0 && P[I] != 0xFF; I++) {
        if (P[I] >= 0x20 && P[I] < 0x7F) {
          Text[At++] = (CHAR8)P[I];
        } else {
          const CHAR8 *Digits = "0123456789ABCDEF";
          Text[At++] = '\\';
          Text[At++] = 'x';
          Text[At++] = Digits[P[I] >> 4];
          Text[At++] = Digits[P[I] & 0xF];
        }
      }
      Text[At] = 0;
      Print("  %a: %a\n", K.Keyword, Text);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS VerbDmi(TOOL *Tool) {
  if (Tool->Count == 0) {
    if (Tool->Unlock) return Refuse(EFI_INVALID_PARAMETER, "--unlock belongs to 'dmi set'");
    return PrintDmi(Tool);
  }
  if (!SameText(Tool->Args[0], "set"))
    return Refuse(EFI_INVALID_PARAMETER, "unknown dmi verb \"%a\" (usage: FwCfg.efi dmi [set FIELD VALUE...])", Tool->Args[0]);
  return DmiSet(Tool);
}
