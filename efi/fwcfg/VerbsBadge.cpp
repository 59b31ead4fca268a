// Badge verbs: show the badges, and give one a new image from a BMP or
// baseline JPEG file within the badge's limits.
#include "Console.h"
#include "FwCfg.h"
#include "LittleEndian.h"
#include "badge/ImageProbe.h"

namespace {

// A badge file is stored as it is, in one firmware file.
constexpr UINT32 kBadgeFileLimit = 0xF00000;

// The pixel size a BMP file header states, for the message about a BMP that
// the probe refuses for its size.
bool BmpHeaderSize(const UINT8 *Data, UINT32 Size, UINT32 *Width, UINT32 *Height) {
  if (Size < 26 || Data[0] != 'B' || Data[1] != 'M' || ReadLe32(Data + 14) < 40) return false;
  const INT32 H = (INT32)ReadLe32(Data + 22);
  *Width = ReadLe32(Data + 18);
  *Height = H < 0 ? (UINT32)0 - (UINT32)H : (UINT32)H;
  return true;
}

bool IsBadge(const TOOL_FEATURE &F) { return F.Badge != nullptr; }

UINTN BadgeCount(TOOL *Tool) {
  UINTN N = 0;
  for (UINTN I = 0; I < Tool->FeatureCount; I++) N += IsBadge(Tool->Features[I]);
  return N;
}

TOOL_FEATURE *FindBadge(TOOL *Tool, const CHAR8 *Name) {
  if (Name == nullptr) {
    if (BadgeCount(Tool) != 1) {
      Refuse(EFI_INVALID_PARAMETER, "name the badge feature: this board has %u badges", (UINT32)BadgeCount(Tool));
      return nullptr;
    }
    for (UINTN I = 0; I < Tool->FeatureCount; I++)
      if (IsBadge(Tool->Features[I])) return &Tool->Features[I];
  }
  TOOL_FEATURE *F = FindFeature(Tool, Name);
  if (F != nullptr && !IsBadge(*F)) {
    Refuse(EFI_INVALID_PARAMETER, "feature %a has no badge (it is not a badge feature)", F->Name);
    return nullptr;
  }
  return F;
}

VOID PrintBadge(const TOOL_FEATURE &F) {
  BADGE_PROTOCOL *B = F.Badge;
  CHAR8 Guid[kGuidTextSize];
  GuidText(&F.Guid, Guid);
  Print("%a  %a\n  customised: %a\n", F.Name, Guid, GetFlag(F.Protocol, F.Protocol->GetCustomized) ? "true" : "false");
  UINT32 W = 0, H = 0, MaxW = 0, MaxH = 0, Color = 0, Value = 0;
  BOOLEAN Flag = FALSE;
  CHAR8 Size[24] = "-x-";
  if (!EFI_ERROR(B->GetDimensions(B, &W, &H))) Format(Size, sizeof(Size), "%ux%u", W, H);
  B->GetMaxWidth(B, &MaxW);
  B->GetMaxHeight(B, &MaxH);
  Print("  size: %a (at most %ux%u)\n", Size, MaxW, MaxH);
  if (EFI_ERROR(B->GetColor(B, &Color))) Print("  color: -\n");
  else Print("  color: %u\n", Color);
  if (EFI_ERROR(B->GetValue(B, &Value))) Print("  value: -\n");
  else Print("  value: %u\n", Value);
  if (EFI_ERROR(B->GetFlag(B, &Flag))) Print("  flag: -\n");
  else Print("  flag: %a\n", Flag ? "true" : "false");
}

EFI_STATUS BadgeSet(TOOL *Tool) {
  if (Tool->Count != 2 && Tool->Count != 3) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi badge set [FEATURE] FILE");
  TOOL_FEATURE *F = FindBadge(Tool, Tool->Count == 3 ? Tool->Args[1] : nullptr);
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN FileArg = Tool->Count - 1;
  const CHAR8 *Name = Tool->Args[FileArg];
  PoolPtr<UINT8> Data;
  UINT32 Size = 0;
  EFI_STATUS Status = ReadInput(Tool, FileArg, "badge image", kBadgeFileLimit, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  UINT32 MaxW = 0, MaxH = 0;
  BADGE_PROTOCOL *B = F->Badge;
  if (EFI_ERROR(B->GetMaxWidth(B, &MaxW)) || EFI_ERROR(B->GetMaxHeight(B, &MaxH)))
    return Refuse(EFI_DEVICE_ERROR, "the badge of %a gives no limits", F->Name);
  UINT32 Type = 0, Width = 0, Height = 0;
  if (EFI_ERROR(ImageProbe(Data.Get(), Size, &Type)) || EFI_ERROR(ImageDimensions(Data.Get(), Size, &Width, &Height))) {
    if (!BmpHeaderSize(Data.Get(), Size, &Width, &Height) || (Width <= MaxW && Height <= MaxH))
      return Refuse(EFI_UNSUPPORTED, "%a is not a BMP or baseline JPEG image; nothing was changed", Name);
  }
  if (Width > MaxW || Height > MaxH)
    return Refuse(EFI_BAD_BUFFER_SIZE, "%a is %ux%u pixels; the badge holds at most %ux%u; nothing was changed", Name, Width,
                  Height, MaxW, MaxH);
  Status = F->Protocol->SetContent(F->Protocol, Data.Get(), Size);
  CHAR8 What[kNameSize * 2];
  Format(What, sizeof(What), "the driver refused the image for %a", F->Name);
  if (Status == EFI_UNSUPPORTED) return DriverFailure(Status, What, "not an image the badge accepts");
  Format(What, sizeof(What), "the image for %a does not fit", F->Name);
  if (Status == EFI_VOLUME_FULL) return DriverFailure(Status, What, nullptr);
  Format(What, sizeof(What), "cannot store the image for %a", F->Name);
  if (EFI_ERROR(Status)) return DriverFailure(Status, What, nullptr);
  Note("badge of %a set from %a (%a, %ux%u)", F->Name, Name, Type == IMAGE_TYPE_JPEG ? "JPEG" : "BMP", Width, Height);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS VerbBadge(TOOL *Tool) {
  if (Tool->Count >= 1 && SameText(Tool->Args[0], "set")) return BadgeSet(Tool);
  if (Tool->Count > 1) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi badge [FEATURE] | badge set [FEATURE] FILE");
  if (Tool->Count == 1) {
    TOOL_FEATURE *F = FindBadge(Tool, Tool->Args[0]);
    if (F == nullptr) return EFI_INVALID_PARAMETER;
    PrintBadge(*F);
    return EFI_SUCCESS;
  }
  for (UINTN I = 0; I < Tool->FeatureCount; I++)
    if (IsBadge(Tool->Features[I])) PrintBadge(Tool->Features[I]);
  if (BadgeCount(Tool) == 0) Print("no badges\n");
  return EFI_SUCCESS;
}
