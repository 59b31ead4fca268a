// Messages, status names, text helpers, the driver's objects and the files
// of the tool.
#include "Console.h"
#include "EfiStatusNames.h"
#include "FwCfg.h"
#include "Guids.h"
#include "RegionRoles.h"
#include "base/Globals.h"

namespace {

VOID Message(const CHAR8 *Format, __builtin_va_list Args) {
  CHAR8 Text[kPrintLimit - 8];
  FormatV(Text, sizeof(Text), Format, Args);
  Print("fwcfg: %a\n", Text);
}

CHAR8 Lower(CHAR8 C) { return C >= 'A' && C <= 'Z' ? (CHAR8)(C - 'A' + 'a') : C; }

VOID PutHex(CHAR8 *&At, UINT64 Value, UINTN Digits) {
  for (UINTN I = Digits; I-- > 0;) {
    const UINT32 D = (UINT32)(Value >> (4 * I)) & 0xF;
    *At++ = (CHAR8)(D < 10 ? '0' + D : 'A' + D - 10);
  }
}

INT32 HexDigit(CHAR8 C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

EFI_STATUS Refuse(EFI_STATUS Status, const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  Message(Format, Args);
  __builtin_va_end(Args);
  return Status;
}

VOID Note(const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  Message(Format, Args);
  __builtin_va_end(Args);
}

const CHAR8 *StatusName(EFI_STATUS Status) {
  const EFI_STATUS_NAME *Row = FindEfiStatusName(Status);
  return Row != nullptr ? Row->Name : EFI_ERROR(Status) ? "EFI error without a standard name" : "EFI warning";
}

const CHAR8 *StatusMeaning(EFI_STATUS Status) {
  const EFI_STATUS_NAME *Row = FindEfiStatusName(Status);
  return Row != nullptr ? Row->Meaning : "a status without a standard meaning";
}

EFI_STATUS DriverFailure(EFI_STATUS Status, const CHAR8 *What, const CHAR8 *Meaning) {
  return Refuse(Status, "%a: %a (%a)", What, StatusName(Status), Meaning != nullptr ? Meaning : StatusMeaning(Status));
}

EFI_STATUS DriverRefusal(EFI_STATUS Status, const CHAR8 *What, const CHAR8 *Meaning) {
  DriverFailure(Status, What, Meaning);
  return EFI_ACCESS_DENIED;
}

// ---- Text --------------------------------------------------------------------

VOID GuidText(const EFI_GUID *G, CHAR8 (&Out)[kGuidTextSize]) {
  CHAR8 *At = Out;
  PutHex(At, G->Data1, 8);
  *At++ = '-';
  PutHex(At, G->Data2, 4);
  *At++ = '-';
  PutHex(At, G->Data3, 4);
  *At++ = '-';
  for (UINTN I = 0; I < 8; I++) {
    if (I == 2) *At++ = '-';
    PutHex(At, G->Data4[I], 2);
  }
  *At = 0;
}

bool ParseGuid(const CHAR8 *Text, EFI_GUID *Guid) {
  if (TextLength(Text) != 36) return false;
  UINT8 Digits[32];
  UINTN N = 0;
  for (UINTN I = 0; I < 36; I++) {
    const bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    if (Dash != (Text[I] == '-')) return false;
    if (Dash) continue;
    const INT32 D = HexDigit(Text[I]);
    if (D < 0) return false;
    Digits[N++] = (UINT8)D;
  }
  auto Field = [&Digits](UINTN At, UINTN Count) {
    UINT32 V = 0;
    for (UINTN I = 0; I < Count; I++) V = V << 4 | Digits[At + I];
    return V;
  };
  Guid->Data1 = Field(0, 8);
  Guid->Data2 = (UINT16)Field(8, 4);
  Guid->Data3 = (UINT16)Field(12, 4);
  for (UINTN I = 0; I < 8; I++) Guid->Data4[I] = (UINT8)Field(16 + 2 * I, 2);
  return true;
}

VOID SizeText(INT64 N, CHAR8 (&Out)[kSizeTextSize]) {
  const UINT64 A = N < 0 ? (UINT64)0 - (UINT64)N : (UINT64)N;
  if (A < 1024) {
    Format(Out, sizeof(Out), "%ld bytes", N);
    return;
  }
  const UINT64 Unit = A < (1u << 20) ? 1024 : 1048576;
  const CHAR8 *Name = Unit == 1024 ? "KiB" : "MiB";
  const CHAR8 *Sign = N < 0 ? "-" : "";
  if (A % Unit == 0) {
    Format(Out, sizeof(Out), "%a%lu %a", Sign, A / Unit, Name);
    return;
  }
  // One decimal, rounded half away from zero (what %.1f gives here).
  const UINT64 Tenths = (A * 10 + Unit / 2) / Unit;
  Format(Out, sizeof(Out), "%a%lu.%lu %a", Sign, Tenths / 10, Tenths % 10, Name);
}

VOID HexText(UINT64 Value, CHAR8 (&Out)[kHexTextSize]) {
  CHAR8 *At = Out;
  *At++ = '0';
  *At++ = 'x';
  PutHex(At, Value, Value > 0xFFFFFFFFull ? 16 : 8);
  *At = 0;
}

UINTN TextLength(const CHAR8 *Text) {
  UINTN N = 0;
  while (Text[N] != 0) N++;
  return N;
}

bool SameText(const CHAR8 *A, const CHAR8 *B) {
  UINTN I = 0;
  for (; A[I] != 0 && A[I] == B[I]; I++) {
  }
  return A[I] == B[I];
}

bool SameName(const CHAR8 *A, const CHAR8 *B, bool Region) {
  auto Key = [Region](CHAR8 C) { return Region && (C == '-' || C == '_') ? ' ' : Lower(C); };
  UINTN I = 0;
  for (; A[I] != 0 && B[I] != 0 && Key(A[I]) == Key(B[I]); I++) {
  }
  return A[I] == 0 && B[I] == 0;
}

VOID NarrowInto(const CHAR16 *Wide, CHAR8 *Out, UINTN Size) {
  UINTN N = 0;
  for (; Wide != nullptr && Wide[N] != 0 && N + 1 < Size; N++)
    Out[N] = Wide[N] >= 0x20 && Wide[N] < 0x7F ? (CHAR8)Wide[N] : '?';
  Out[N] = 0;
}

bool ParseNumber(const CHAR8 *Text, UINT32 Max, UINT32 *Value) {
  UINT32 Base = 10;
  if (Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text += 2;
  }
  if (Text[0] == 0) return false;
  UINT64 V = 0;
  for (; *Text != 0; Text++) {
    const INT32 D = HexDigit(*Text);
    if (D < 0 || (UINT32)D >= Base) return false;
    V = V * Base + (UINT32)D;
    if (V > Max) return false;
  }
  *Value = (UINT32)V;
  return true;
}

// ---- The driver's objects ----------------------------------------------------

namespace {

// Handles of a protocol; the caller's owner releases the buffer.
EFI_STATUS HandlesOf(const EFI_GUID *Protocol, PoolPtr<EFI_HANDLE> *Handles, UINTN *Count) {
  *Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, Count, Handles->Out());
  if (Status == EFI_NOT_FOUND) {
    *Count = 0;
    return EFI_SUCCESS;
  }
  return Status;
}

// A string the driver hands out (a pool buffer the caller releases) as ASCII.
VOID TakeName(EFI_STATUS Status, CHAR16 *Wide, CHAR8 (&Out)[kNameSize]) {
  PoolPtr<CHAR16> Owner(Wide);
  if (EFI_ERROR(Status) || Wide == nullptr) {
    Format(Out, sizeof(Out), "(no name: %a)", StatusName(Status));
    return;
  }
  NarrowInto(Wide, Out, sizeof(Out));
}

}  // namespace

EFI_STATUS ToolConnect(TOOL *Tool) {
  EFI_STATUS Status = gBS->LocateProtocol(&gFwConfigProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Tool->Config));
  if (EFI_ERROR(Status) || Tool->Config == nullptr)
    return DriverFailure(EFI_NOT_FOUND, "the configuration driver is not running (no FW_CONFIG_PROTOCOL)",
                         "load the driver first");
  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  Status = HandlesOf(&gFeatureProtocolGuid, &Handles, &Count);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot list the features", nullptr);
  for (UINTN I = 0; I < Count && Tool->FeatureCount < kMaxFeatures; I++) {
    TOOL_FEATURE &F = Tool->Features[Tool->FeatureCount];
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles.Get()[I], &gFeatureProtocolGuid, &Interface))) continue;
    F.Protocol = static_cast<FEATURE_PROTOCOL *>(Interface);
    F.Badge = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles.Get()[I], &gBadgeProtocolGuid, &Interface)))
      F.Badge = static_cast<BADGE_PROTOCOL *>(Interface);
    F.Protocol->GetGuid(F.Protocol, &F.Guid);
    F.Kind = 0xFFFFFFFFu;
    F.Protocol->GetKind(F.Protocol, &F.Kind);
    CHAR16 *Name = nullptr;
    Status = F.Protocol->GetName(F.Protocol, &Name);
    TakeName(Status, Name, F.Name);
    Tool->FeatureCount++;
  }
  Status = HandlesOf(&gRegionProtocolGuid, &Handles, &Count);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot list the regions", nullptr);
  for (UINTN I = 0; I < Count && Tool->RegionCount < kMaxRegions; I++) {
    TOOL_REGION &R = Tool->Regions[Tool->RegionCount];
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles.Get()[I], &gRegionProtocolGuid, &Interface))) continue;
    R.Protocol = static_cast<REGION_PROTOCOL *>(Interface);
    R.Flash = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles.Get()[I], &gRegionFlashProtocolGuid, &Interface)))
      R.Flash = static_cast<REGION_FLASH_PROTOCOL *>(Interface);
    CHAR16 *Name = nullptr;
    Status = R.Protocol->GetName(R.Protocol, &Name);
    TakeName(Status, Name, R.Name);
    R.Base = 0;
    R.Size = 0;
    Status = R.Protocol->GetRange(R.Protocol, &R.Base, &R.Size);
    if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot read a region's range", nullptr);
    R.Row = RegionRowOf(R.Base, R.Size);
    Tool->RegionCount++;
  }
  return EFI_SUCCESS;
}

TOOL_FEATURE *FindFeature(TOOL *Tool, const CHAR8 *NameOrGuid) {
  EFI_GUID Guid;
  const bool IsGuid = ParseGuid(NameOrGuid, &Guid);
  for (UINTN I = 0; I < Tool->FeatureCount; I++) {
    TOOL_FEATURE &F = Tool->Features[I];
    if (IsGuid ? GuidEqual(&F.Guid, &Guid) : SameName(F.Name, NameOrGuid, false)) return &F;
  }
  CHAR8 Known[kPrintLimit / 2] = "none";
  UINTN At = 0;
  for (UINTN I = 0; I < Tool->FeatureCount; I++)
    At += Format(Known + At, sizeof(Known) - At, "%a%a", I == 0 ? "" : ", ", Tool->Features[I].Name);
  Refuse(EFI_INVALID_PARAMETER, "unknown feature \"%a\" (features: %a)", NameOrGuid, Known);
  return nullptr;
}

TOOL_REGION *FindRegion(TOOL *Tool, const CHAR8 *NameOrGuid) {
  EFI_GUID Guid;
  const bool IsGuid = ParseGuid(NameOrGuid, &Guid);
  for (UINTN I = 0; I < Tool->RegionCount; I++) {
    TOOL_REGION &R = Tool->Regions[I];
    if (IsGuid ? R.Row >= 0 && GuidEqual(RegionRowGuid(R.Row), &Guid) : SameName(R.Name, NameOrGuid, true)) return &R;
  }
  CHAR8 Known[kPrintLimit / 2] = "none";
  UINTN At = 0;
  for (UINTN I = 0; I < Tool->RegionCount; I++)
    At += Format(Known + At, sizeof(Known) - At, "%a\"%a\"", I == 0 ? "" : ", ", Tool->Regions[I].Name);
  Refuse(EFI_INVALID_PARAMETER, "unknown region \"%a\" (regions: %a)", NameOrGuid, Known);
  return nullptr;
}

bool GetFlag(FEATURE_PROTOCOL *F, FEATURE_GET_BOOLEAN Op) {
  BOOLEAN Value = FALSE;
  return !EFI_ERROR(Op(F, &Value)) && Value != FALSE;
}

// ---- Files -------------------------------------------------------------------

EFI_STATUS OpenVolume(TOOL *Tool, FileHandle *Root) {
  const EFI_STATUS Status = OpenImageVolume(Tool->ImageHandle, Root);
  if (EFI_ERROR(Status))
    return DriverFailure(Status, "cannot open the volume FwCfg.efi was loaded from", "no file system on that device");
  return EFI_SUCCESS;
}

EFI_STATUS ReadInput(TOOL *Tool, UINTN Arg, const CHAR8 *What, UINT32 Limit, PoolPtr<UINT8> *Data, UINT32 *Size) {
  FileHandle Root;
  EFI_STATUS Status = OpenVolume(Tool, &Root);
  if (EFI_ERROR(Status)) return Status;
  const CHAR8 *Name = Tool->Args[Arg];
  Status = ReadWholeFile(Root.Get(), Tool->WideArgs[Arg], Limit, Data, Size);
  if (Status == EFI_NOT_FOUND) return Refuse(EFI_NOT_FOUND, "%a %a does not exist", What, Name);
  if (Status == EFI_INVALID_PARAMETER)
    return Refuse(EFI_INVALID_PARAMETER, "%a: give a path on the volume FwCfg.efi was loaded from, without a volume name", Name);
  if (Status == EFI_BAD_BUFFER_SIZE) return Refuse(EFI_BAD_BUFFER_SIZE, "%a %a is larger than %u bytes", What, Name, Limit);
  if (EFI_ERROR(Status)) {
    CHAR8 Text[kNameSize * 2];
    Format(Text, sizeof(Text), "cannot read %a %a", What, Name);
    return DriverFailure(Status, Text, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS WriteOutput(TOOL *Tool, UINTN Arg, const VOID *Data, UINT32 Size) {
  FileHandle Root;
  EFI_STATUS Status = OpenVolume(Tool, &Root);
  if (EFI_ERROR(Status)) return Status;
  const CHAR8 *Name = Tool->Args[Arg];
  Status = WriteWholeFile(Root.Get(), Tool->WideArgs[Arg], Data, Size);
  if (Status == EFI_INVALID_PARAMETER)
    return Refuse(EFI_INVALID_PARAMETER, "%a: give a path on the volume FwCfg.efi was loaded from, without a volume name", Name);
  if (EFI_ERROR(Status)) {
    CHAR8 Text[kNameSize * 2];
    Format(Text, sizeof(Text), "cannot write %a", Name);
    return DriverFailure(Status, Text, nullptr);
  }
  return EFI_SUCCESS;
}
