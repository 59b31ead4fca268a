// Badge verbs: show, set from a PNG, JPEG or BMP file, export to PNG, and
// the colour word, the value and the flag.
#include "host/FvReader.h"
#include "service/ConfigService.h"
#include "tools/fwcfg/ImageConvert.h"
#include "tools/fwcfg/NamedFiles.h"
#include "tools/fwcfg/Status.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

// Limits in pixels that 'badge set' applies to the decoded image before it starts a board run.
constexpr uint32_t kMaxWidth = 1024, kMaxHeight = 768;

// Find already fails for an unknown name; the test here catches a feature that exists but has no
// badge protocol. The reference lies in the session's list, so it is gone after Save.
const SessionFeature &BadgeOf(Session &S, const std::string &Name) {
  const SessionFeature &F = S.Find(Name);
  if (F.Badge == nullptr) Fail(kExitUsage, "feature " + F.Name + " has no badge (it is not a badge feature)");
  return F;
}

// The badge's image bytes: the customised file in the working volume.
bool CustomImage(Session &S, const SessionFeature &F, Bytes *Data) {
  // An error from the driver counts as not customised. Otherwise the file is looked up by the
  // feature's GUID in a working volume built for this call, so it shows the driver's present
  // state, not the file on disk.
  BOOLEAN Custom = FALSE;
  if (EFI_ERROR(F.Protocol->GetCustomized(F.Protocol, &Custom)) || !Custom) return false;
  return host::ReadFileData(S.WorkingVolume(), F.Guid, Data);
}

}  // namespace

namespace {
// The feature's file in the default volume (the one the region templates
// give), through the configuration service's own reader.
bool DefaultImage(Session &S, const SessionFeature &F, Bytes *Data) {
  FW_CONFIG_PRIVATE *Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(S.Config());
  if (Private->ReadDefaultFileData == nullptr || Private->DefaultVolume == nullptr) return false;
  VOID *Buffer = nullptr;
  UINT32 Size = 0;
  if (EFI_ERROR(Private->ReadDefaultFileData(Private, &F.Guid, &Buffer, &Size)) || Buffer == nullptr) return false;
  Data->assign(static_cast<uint8_t *>(Buffer), static_cast<uint8_t *>(Buffer) + Size);
  S.FreePool(Buffer);
  return true;
}
}  // namespace

const char *BadgeImage(Session &S, const SessionFeature &F, const Bytes &Home, Bytes *Data) {
  if (CustomImage(S, F, Data)) return "customised";
  if (DefaultImage(S, F, Data)) return "default";
  if (host::ReadFileData(Home, F.Guid, Data)) return "default";
  return nullptr;
}

Json BadgeJson(Session &S, const SessionFeature &F, const Bytes &Home) {
  Json J;
  J["feature"] = F.Name;
  J["guid"] = GuidText(F.Guid);
  BOOLEAN Custom = FALSE;
  F.Protocol->GetCustomized(F.Protocol, &Custom);
  J["customized"] = Custom != FALSE;
  Bytes Data;
  const char *Source = BadgeImage(S, F, Home, &Data);
  J["format"] = Source ? Json(IsJpeg(Data) ? "jpeg" : IsBmp(Data) ? "bmp" : "unknown") : Json();
  J["image"] = Source ? Json(Source) : Json();
  UINT32 W = 0, H = 0, Color = 0, Value = 0;
  BOOLEAN Flag = FALSE;
  BADGE_PROTOCOL *B = F.Badge;
  const bool HasDims = !EFI_ERROR(B->GetDimensions(B, &W, &H));
  J["width"] = HasDims ? Json(W) : Json();
  J["height"] = HasDims ? Json(H) : Json();
  B->GetMaxWidth(B, &W);
  B->GetMaxHeight(B, &H);
  J["max_width"] = W;
  J["max_height"] = H;
  J["color"] = EFI_ERROR(B->GetColor(B, &Color)) ? Json() : Json(Color);
  J["value"] = EFI_ERROR(B->GetValue(B, &Value)) ? Json() : Json(Value);
  J["flag"] = EFI_ERROR(B->GetFlag(B, &Flag)) ? Json() : Json(Flag != FALSE);
  return J;
}

namespace {

// dump() would put quotes around a string, which is why BadgeText reads the format with get
// instead.
std::string Shown(const Json &V) { return V.is_null() ? "-" : V.dump(); }

std::string BadgeText(const Json &J) {
  return J["feature"].get<std::string>() + "  " + J["guid"].get<std::string>() + "\n  customised: " +
         Shown(J["customized"]) + "\n  format: " + (J["format"].is_null() ? "-" : J["format"].get<std::string>() + " (" + J["image"].get<std::string>() + " image)") +
         "\n  size: " + Shown(J["width"]) + "x" + Shown(J["height"]) + " (at most " + Shown(J["max_width"]) + "x" +
         Shown(J["max_height"]) + ")\n  color: " + Shown(J["color"]) + "\n  value: " + Shown(J["value"]) +
         "\n  flag: " + Shown(J["flag"]) + "\n";
}

// Base 0 takes decimal, hex and octal: "0x10" is 16 and "010" is 8. Trailing characters are
// refused, and "-1" wraps to a huge number that fails the range test. Max must not exceed 0xFFFF,
// or the cast would cut the result.
uint16_t ParseWord(const std::string &Text, uint32_t Max, const char *What) {
  char *End = nullptr;
  const unsigned long N = std::strtoul(Text.c_str(), &End, 0);
  if (Text.empty() || *End != 0 || N > Max) Fail(kExitUsage, std::string(What) + ": needs a number from 0 to " + std::to_string(Max) + ", got \"" + Text + "\"");
  return (uint16_t)N;
}

class BadgeVerb : public Verb {
 public:
  void Options(CLI::App &Command) override { Command.add_option("feature", Name_, "only this badge feature"); }
  Outcome Run(const VerbInput &In) override {
    BoardRun &Run = In.Board();
    Json List = Json::array();
    for (const SessionFeature &F : Run.Driver().Features())
      if (F.Badge && (Name_.empty() || &F == &BadgeOf(Run.Driver(), Name_))) List.push_back(BadgeJson(Run.Driver(), F, Run.Files().Home));
    return Outcome::Shows(List, [](const Json &L) {
      std::string Out;
      for (const auto &J : L) Out += BadgeText(J);
      return Out.empty() ? std::string("no badges\n") : Out;
    });
  }

 private:
  std::string Name_;
};

class BadgeSetVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("feature", Name_, "badge feature name or GUID")->required();
    Command.add_option("image", File_, "PNG, JPEG or BMP file")->required();
    Command.add_option("--format", Format_, "stored format: bmp, jpeg, or auto (JPEG stays JPEG, the rest becomes BMP)")
        ->check(CLI::IsMember({"auto", "bmp", "jpeg"}))
        ->capture_default_str();
  }
  // The image is read and converted before the board is loaded.
  void Check() override {
    const Bytes File = ReadNamedInput(File_, "badge image", InputKind::RegularFile);
    Image_ = DecodeImage(File, File_);
    if (Image_.Width > kMaxWidth || Image_.Height > kMaxHeight)
      Fail(kExitNoFit, File_ + " is " + std::to_string(Image_.Width) + "x" + std::to_string(Image_.Height) +
                           " pixels; a badge holds at most " + std::to_string(kMaxWidth) + "x" + std::to_string(kMaxHeight));
    Jpeg_ = Format_ == "jpeg" || (Format_ == "auto" && IsJpeg(File));
    Stored_ = Jpeg_ ? EncodeJpeg(Image_) : EncodeBmp(Image_);
    if (Stored_.size() > 0xF00000) Fail(kExitNoFit, File_ + ": the converted image is too large for a firmware file");
  }
  Outcome Run(const VerbInput &In) override {
    const SessionFeature &F = BadgeOf(In.Board().Driver(), Name_);
    const std::string Feature = F.Name;
    const EFI_STATUS Status = F.Protocol->SetContent(F.Protocol, Stored_.data(), Stored_.size());
    if (Status == EFI_UNSUPPORTED) DriverFailure(kExitInput, "the driver refused the image for " + Feature, Status, "not an image the badge accepts");
    if (Status == EFI_VOLUME_FULL) DriverFailure(kExitNoFit, "the image for " + Feature + " does not fit", Status);
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot store the image for " + Feature, Status);
    return Outcome::Says("badge of " + Feature + " set from " + File_ + " (" + (Jpeg_ ? "JPEG" : "BMP") + ", " +
                         std::to_string(Image_.Width) + "x" + std::to_string(Image_.Height) + ")");
  }

 private:
  std::string Name_, File_, Format_ = "auto";
  Rgb Image_;
  bool Jpeg_ = false;
  Bytes Stored_;
};

class BadgeExportVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("feature", Name_, "badge feature name or GUID")->required();
    Command.add_option("output", Out_, "PNG file to write")->required()->check(NonEmptyName());
  }
  Outcome Run(const VerbInput &In) override {
    CheckOutputPath(In.Ctx.Board, Out_);
    BoardRun &Run = In.Board();
    const SessionFeature &F = BadgeOf(Run.Driver(), Name_);
    Bytes Data;
    const char *Source = BadgeImage(Run.Driver(), F, Run.Files().Home, &Data);
    if (Source == nullptr) Fail(kExitInput, "badge " + F.Name + " has no image: it is not customised and no volume holds its file");
    WriteNamedOutput(In.Ctx.Board, Out_, EncodePng(DecodeImage(Data, "badge " + F.Name)));
    return Outcome::Says("badge of " + F.Name + " (" + Source + " image) written to " + Out_);
  }

 private:
  std::string Name_, Out_;
};

// badge color, value and flag: one word of the badge.
enum class BadgeWord { Color, Value, Flag };

class BadgeWordVerb : public Verb {
 public:
  explicit BadgeWordVerb(BadgeWord Word) : Word_(Word) {}
  void Options(CLI::App &Command) override {
    Command.add_option("feature", Name_, "badge feature name or GUID")->required();
    Command.add_option("setting", Setting_, Word_ == BadgeWord::Flag ? "on or off" : Word_ == BadgeWord::Color ? "0 to 65535" : "0 to 32767")
        ->required();
  }
  void Check() override {
    if (Word_ == BadgeWord::Flag) {
      if (Setting_ != "on" && Setting_ != "off") Fail(kExitUsage, "flag: needs on or off, got \"" + Setting_ + "\"");
      return;
    }
    Number_ = ParseWord(Setting_, Word_ == BadgeWord::Color ? 0xFFFF : 0x7FFF, What());
  }
  Outcome Run(const VerbInput &In) override {
    const SessionFeature &F = BadgeOf(In.Board().Driver(), Name_);
    const std::string Feature = F.Name;
    BADGE_PROTOCOL *B = F.Badge;
    const EFI_STATUS Status = Word_ == BadgeWord::Flag    ? B->SetFlag(B, Setting_ == "on")
                              : Word_ == BadgeWord::Color ? B->SetColor(B, Number_)
                                                          : B->SetValue(B, Number_);
    if (Status == EFI_OEM_ERROR)
      DriverFailure(kExitRefused, "cannot set the badge " + std::string(What()) + " of " + Feature, Status,
                    "the badge is not customised; 'badge set' gives it an image first");
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot set the badge " + std::string(What()) + " of " + Feature, Status);
    return Outcome::Says("badge " + std::string(What()) + " of " + Feature + " set");
  }

 private:
  const char *What() const { return Word_ == BadgeWord::Flag ? "flag" : Word_ == BadgeWord::Color ? "color" : "value"; }
  BadgeWord Word_;
  std::string Name_, Setting_;
  uint16_t Number_ = 0;
};

}  // namespace

std::unique_ptr<Verb> MakeBadgeVerb() { return std::make_unique<BadgeVerb>(); }
std::unique_ptr<Verb> MakeBadgeSetVerb() { return std::make_unique<BadgeSetVerb>(); }
std::unique_ptr<Verb> MakeBadgeExportVerb() { return std::make_unique<BadgeExportVerb>(); }
std::unique_ptr<Verb> MakeBadgeColorVerb() { return std::make_unique<BadgeWordVerb>(BadgeWord::Color); }
std::unique_ptr<Verb> MakeBadgeValueVerb() { return std::make_unique<BadgeWordVerb>(BadgeWord::Value); }
std::unique_ptr<Verb> MakeBadgeFlagVerb() { return std::make_unique<BadgeWordVerb>(BadgeWord::Flag); }

}  // namespace fwcfg
