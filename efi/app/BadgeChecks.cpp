// The badge of the sample "Logo" feature: its protocol before anything is
// stored, a BMP and then a JPEG stored through the feature's SetContent and
// read back through the badge getters and from the working volume, and the
// badge words changed in place.
#include "AppChecks.h"
#include "EmbeddedImages.h"
#include "Guids.h"
#include "SampleFeatures.h"

namespace {

constexpr UINT32 kMaxWidth = 1024, kMaxHeight = 768;

// The BMP the checks store: its own size and words, flag FALSE, value 5.
constexpr UINT32 kBmpWidth = 6, kBmpHeight = 5;
constexpr UINT16 kBmpColor = 0x1F2E, kBmpAttribute = 0x8005;
constexpr UINT32 kBmpSize = SampleBmpSize(kBmpWidth, kBmpHeight);

// The JPEG the application carries.
constexpr UINT32 kJpegWidth = 320, kJpegHeight = 240;
constexpr UINT32 kColorMarkerSize = 12;

struct BADGE_WORDS {
  EFI_STATUS Status;
  UINT32 Width, Height, Color, Value;
  BOOLEAN Flag;
};

BADGE_WORDS ReadBadge(BADGE_PROTOCOL *Badge) {
  BADGE_WORDS W = {EFI_SUCCESS, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 2};
  EFI_STATUS S[4] = {Badge->GetDimensions(Badge, &W.Width, &W.Height), Badge->GetColor(Badge, &W.Color),
                     Badge->GetValue(Badge, &W.Value), Badge->GetFlag(Badge, &W.Flag)};
  for (EFI_STATUS Each : S) {
    if (EFI_ERROR(Each)) W.Status = Each;
  }
  return W;
}

// What is wrong with the badge's getters against the expected image, or NULL.
const CHAR8 *BadgeProblem(BADGE_PROTOCOL *Badge, UINT32 Width, UINT32 Height, UINT32 Color, UINT32 Value,
                          BOOLEAN Flag) {
  BADGE_WORDS W = ReadBadge(Badge);
  if (EFI_ERROR(W.Status)) return "a getter failed";
  if (W.Width != Width || W.Height != Height) return "dimensions";
  if (W.Color != Color) return "colour";
  if (W.Value != Value) return "value";
  if (W.Flag != Flag) return "flag";
  return nullptr;
}

// The Logo file of the working volume compared with Expected[0..Length);
// NULL when it is exactly that, in one copy.
const CHAR8 *WorkingFileProblem(APP_CONTEXT *Context, const UINT8 *Expected, UINT32 Length) {
  UINT8 *Capsule = nullptr;
  const UINT8 *Volume = nullptr;
  UINT32 VolumeLength = 0;
  if (EFI_ERROR(TakeWorkingVolume(Context, &Capsule, &Volume, &VolumeLength))) return "no capsule";
  UINT32 DataLength = 0, Copies = 0;
  const UINT8 *Data = VolumeFileData(Volume, VolumeLength, &gSampleLogoGuid, &DataLength, &Copies);
  const CHAR8 *Problem = nullptr;
  if (Copies != 1 || Data == nullptr) {
    Problem = "not one Logo file in the working volume";
  } else if (DataLength != Length || !SameBytes(Data, Expected, Length)) {
    Problem = "Logo file holds other bytes";
  }
  Context->BootServices->FreePool(Capsule);
  return Problem;
}

bool BadgeCustomized(APP_CONTEXT *Context) {
  FEATURE_PROTOCOL *Logo = Context->Features[kFeatureLogo];
  BOOLEAN Customized = 2;
  return !EFI_ERROR(Logo->GetCustomized(Logo, &Customized)) && Customized == TRUE;
}

UINT8 gBmp[kBmpSize];
UINT8 gJpegWithMarker[16384];

}  // namespace

// The badge feature's handle carries one BADGE_PROTOCOL under both badge
// GUIDs. Not customised yet, its words cannot be read or changed, and the
// working volume holds the home volume's image.
VOID CheckBadgeProtocol(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Features[kFeatureLogo] == nullptr) return Fail(Result, "no Logo feature");
  EFI_BOOT_SERVICES *BS = Context->BootServices;
  EFI_HANDLE Handle = Context->FeatureHandles[kFeatureLogo];
  BADGE_PROTOCOL *Badge = nullptr, *Published = nullptr;
  EFI_STATUS Status = BS->HandleProtocol(Handle, &gBadgeProtocolGuid, reinterpret_cast<VOID **>(&Badge));
  if (EFI_ERROR(Status)) return Fail(Result, "no badge protocol %r", Status);
  Status = BS->HandleProtocol(Handle, &gBadgeProtocol2Guid, reinterpret_cast<VOID **>(&Published));
  if (EFI_ERROR(Status) || Published != Badge) return Fail(Result, "second GUID %r, %p", Status, Published);
  Context->Badge = Badge;

  if (BadgeCustomized(Context)) return Fail(Result, "customised at start");
  UINT32 Color = 0;
  EFI_STATUS Get = Badge->GetColor(Badge, &Color), Set = Badge->SetColor(Badge, 1);
  EFI_STATUS SetFlag = Badge->SetFlag(Badge, TRUE);
  if (Get != EFI_OEM_ERROR || Set != EFI_OEM_ERROR || SetFlag != EFI_OEM_ERROR)
    return Fail(Result, "GetColor %r SetColor %r SetFlag %r", Get, Set, SetFlag);
  UINT32 Width = 0, Height = 0;
  Badge->GetMaxWidth(Badge, &Width);
  Badge->GetMaxHeight(Badge, &Height);
  if (Width != kMaxWidth || Height != kMaxHeight) return Fail(Result, "limits %ux%u", Width, Height);

  static UINT8 Home[SampleBmpSize(kSampleLogoWidth, kSampleLogoHeight)];
  SampleBmpWrite(Home, kSampleLogoWidth, kSampleLogoHeight, kSampleLogoColor, kSampleLogoAttribute);
  const CHAR8 *Problem = WorkingFileProblem(Context, Home, sizeof(Home));
  if (Problem != nullptr) return Fail(Result, "%a", Problem);
  Pass(Result, "both GUIDs, words %r, home image in place", Get);
}

// A BMP beyond the width limit is refused and writes nothing; an acceptable
// one is stored unchanged, makes the badge customised (two writes: the file
// and the feature's record), and the getters read its size and words.
VOID CheckBadgeReplaceBmp(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Badge == nullptr) return Fail(Result, "no badge");
  FEATURE_PROTOCOL *Logo = Context->Features[kFeatureLogo];
  SampleBmpWrite(gBmp, kBmpWidth, kBmpHeight, kBmpColor, kBmpAttribute);

  static UINT8 TooWide[kBmpSize];
  SampleBmpWrite(TooWide, kBmpWidth, kBmpHeight, kBmpColor, kBmpAttribute);
  TooWide[18] = (UINT8)(kMaxWidth + 1);
  TooWide[19] = (UINT8)((kMaxWidth + 1) >> 8);
  UINT64 Before = ChangeCountNow(Context);
  EFI_STATUS Status = Logo->SetContent(Logo, TooWide, sizeof(TooWide));
  if (Status != EFI_UNSUPPORTED || ChangeCountNow(Context) != Before || BadgeCustomized(Context))
    return Fail(Result, "too wide: %r, change count %lu", Status, ChangeCountNow(Context) - Before);

  Status = Logo->SetContent(Logo, gBmp, sizeof(gBmp));
  if (EFI_ERROR(Status)) return Fail(Result, "SetContent %r", Status);
  const UINT64 Moved = ChangeCountNow(Context) - Before;
  if (Moved != 2) return Fail(Result, "change count moved %lu", Moved);
  if (!BadgeCustomized(Context)) return Fail(Result, "not customised");
  const CHAR8 *Problem = BadgeProblem(Context->Badge, kBmpWidth, kBmpHeight, kBmpColor, kBmpAttribute & 0x7FFF,
                                      FALSE);
  if (Problem == nullptr) Problem = WorkingFileProblem(Context, gBmp, sizeof(gBmp));
  if (Problem != nullptr) return Fail(Result, "%a", Problem);
  Pass(Result, "%ux%u, colour %x, value %u, flag FALSE", kBmpWidth, kBmpHeight, kBmpColor, kBmpAttribute & 0x7FFF);
}

// A baseline JPEG without colour marker is stored with one: the image less
// its end marker, the 12-byte "COL$" segment with both words 0, the end
// marker. The getters read its size, colour 0, value 0 and flag TRUE.
VOID CheckBadgeReplaceJpeg(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Badge == nullptr) return Fail(Result, "no badge");
  const UINT32 Length = kBadgeJpegImageSize;
  if (Length + kColorMarkerSize > sizeof(gJpegWithMarker) || Length < 2)
    return Fail(Result, "JPEG of %u bytes", Length);
  static const UINT8 Marker[kColorMarkerSize] = {0xFF, 0xFE, 0x00, 0x0A, 'C', 'O', 'L', '$', 0, 0, 0, 0};
  for (UINT32 I = 0; I < Length - 2; I++) gJpegWithMarker[I] = kBadgeJpegImage[I];
  for (UINT32 I = 0; I < kColorMarkerSize; I++) gJpegWithMarker[Length - 2 + I] = Marker[I];
  gJpegWithMarker[Length + kColorMarkerSize - 2] = 0xFF;
  gJpegWithMarker[Length + kColorMarkerSize - 1] = 0xD9;

  FEATURE_PROTOCOL *Logo = Context->Features[kFeatureLogo];
  const UINT64 Before = ChangeCountNow(Context);
  EFI_STATUS Status = Logo->SetContent(Logo, const_cast<UINT8 *>(kBadgeJpegImage), Length);
  if (EFI_ERROR(Status)) return Fail(Result, "SetContent %r", Status);
  const UINT64 Moved = ChangeCountNow(Context) - Before;
  if (Moved != 2) return Fail(Result, "change count moved %lu", Moved);
  if (!BadgeCustomized(Context)) return Fail(Result, "not customised");
  const CHAR8 *Problem = BadgeProblem(Context->Badge, kJpegWidth, kJpegHeight, 0, 0, TRUE);
  if (Problem == nullptr) Problem = WorkingFileProblem(Context, gJpegWithMarker, Length + kColorMarkerSize);
  if (Problem != nullptr) return Fail(Result, "%a", Problem);
  Pass(Result, "%ux%u, %u + 12 bytes, colour 0, flag TRUE", kJpegWidth, kJpegHeight, Length);
}

// The setters rewrite the colour marker of the stored JPEG in place, one
// write each; the value keeps the flag bit, the flag keeps the value.
VOID CheckBadgeSetWords(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  BADGE_PROTOCOL *Badge = Context->Badge;
  if (Badge == nullptr) return Fail(Result, "no badge");
  const UINT32 Length = kBadgeJpegImageSize + kColorMarkerSize;
  if (Length > sizeof(gJpegWithMarker)) return Fail(Result, "JPEG of %u bytes", kBadgeJpegImageSize);
  struct WORD_STEP {
    UINT32 Which;  // 0 colour, 1 value, 2 flag
    UINT16 Argument;
    UINT16 Color, Attribute;  // the marker's words afterwards
  };
  static const WORD_STEP Steps[] = {
      {0, 0xBEEF, 0xBEEF, 0x0000},
      {1, 0x1234, 0xBEEF, 0x1234},
      {2, FALSE, 0xBEEF, 0x9234},
      {1, 0xFFFF, 0xBEEF, 0xFFFF},
      {2, TRUE, 0xBEEF, 0x7FFF},
  };
  for (UINT32 I = 0; I < sizeof(Steps) / sizeof(Steps[0]); I++) {
    const WORD_STEP &Step = Steps[I];
    const UINT64 Before = ChangeCountNow(Context);
    EFI_STATUS Status = Step.Which == 0   ? Badge->SetColor(Badge, Step.Argument)
                        : Step.Which == 1 ? Badge->SetValue(Badge, Step.Argument)
                                          : Badge->SetFlag(Badge, (BOOLEAN)Step.Argument);
    if (EFI_ERROR(Status)) return Fail(Result, "step %u: %r", I + 1, Status);
    if (ChangeCountNow(Context) - Before != 1) return Fail(Result, "step %u: change count", I + 1);
    UINT8 *Words = gJpegWithMarker + kBadgeJpegImageSize - 2 + 8;
    Words[0] = (UINT8)Step.Color;
    Words[1] = (UINT8)(Step.Color >> 8);
    Words[2] = (UINT8)Step.Attribute;
    Words[3] = (UINT8)(Step.Attribute >> 8);
    const CHAR8 *Problem = BadgeProblem(Badge, kJpegWidth, kJpegHeight, Step.Color, Step.Attribute & 0x7FFF,
                                        (Step.Attribute & 0x8000) == 0);
    if (Problem == nullptr) Problem = WorkingFileProblem(Context, gJpegWithMarker, Length);
    if (Problem != nullptr) return Fail(Result, "step %u: %a", I + 1, Problem);
  }
  Pass(Result, "colour, value and flag in the marker");
}
