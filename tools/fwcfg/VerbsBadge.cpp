// Badge verbs: show, set from a PNG, JPEG or BMP file, export to PNG, and
// the colour word, the value and the flag.
#include "host/FvReader.h"
#include "service/ConfigService.h"
#include "tools/fwcfg/ImageConvert.h"
#include "tools/fwcfg/Status.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

constexpr uint32_t kMaxWidth = 1024, kMaxHeight = 768;

const SessionFeature &BadgeOf(Session &S, const std::string &Name) {
  const SessionFeature &F = S.Find(Name);
  if (F.Badge == nullptr) Fail(kExitUsage, "feature " + F.Name + " has no badge (it is not a badge feature)");
  return F;
}

// The badge's image bytes: the customised file in the working volume.
bool CustomImage(Session &S, const SessionFeature &F, Bytes *Data) {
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

std::string Shown(const Json &V) { return V.is_null() ? "-" : V.dump(); }

std::string BadgeText(const Json &J) {
  return J["feature"].get<std::string>() + "  " + J["guid"].get<std::string>() + "\n  customised: " +
         Shown(J["customized"]) + "\n  format: " + (J["format"].is_null() ? "-" : J["format"].get<std::string>() + " (" + J["image"].get<std::string>() + " image)") +
         "\n  size: " + Shown(J["width"]) + "x" + Shown(J["height"]) + " (at most " + Shown(J["max_width"]) + "x" +
         Shown(J["max_height"]) + ")\n  color: " + Shown(J["color"]) + "\n  value: " + Shown(J["value"]) +
         "\n  flag: " + Shown(J["flag"]) + "\n";
}

void Setter(const Context &Ctx, const std::string &Name, const char *What, const std::function<EFI_STATUS(BADGE_PROTOCOL *)> &Op) {
  BoardRun Run(Ctx);
  const SessionFeature &F = BadgeOf(Run.Driver(), Name);
  const std::string Feature = F.Name;
  const EFI_STATUS Status = Op(F.Badge);
  if (Status == EFI_OEM_ERROR)
    DriverFailure(kExitRefused, "cannot set the badge " + std::string(What) + " of " + Feature, Status,
                  "the badge is not customised; 'badge set' gives it an image first");
  if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot set the badge " + std::string(What) + " of " + Feature, Status);
  Run.Save();
  Note("badge " + std::string(What) + " of " + Feature + " set");
}

uint16_t ParseWord(const std::string &Text, uint32_t Max, const char *What) {
  char *End = nullptr;
  const unsigned long N = std::strtoul(Text.c_str(), &End, 0);
  if (Text.empty() || *End != 0 || N > Max) Fail(kExitUsage, std::string(What) + ": needs a number from 0 to " + std::to_string(Max) + ", got \"" + Text + "\"");
  return (uint16_t)N;
}

}  // namespace

void AddBadgeVerbs(CLI::App &App, Context &Ctx) {
  static std::string ShowName;
  CLI::App *Badge = App.add_subcommand("badge", "show the badges (format, size, colour, value, flag); set, export, color, value, flag change them");
  Badge->add_option("feature", ShowName, "only this badge feature");
  Badge->callback([&Ctx, Badge] {
    if (!Badge->get_subcommands().empty()) return;
    Ctx.Action = [&Ctx] {
      BoardRun Run(Ctx);
      Json List = Json::array();
      for (const SessionFeature &F : Run.Driver().Features())
        if (F.Badge && (ShowName.empty() || &F == &BadgeOf(Run.Driver(), ShowName))) List.push_back(BadgeJson(Run.Driver(), F, Run.Files().Home));
      if (Ctx.Json) return EmitJson(List);
      std::string Out;
      for (const auto &J : List) Out += BadgeText(J);
      Emit(Out.empty() ? "no badges\n" : Out);
    };
  });

  static std::string SetName, SetFile, Format = "auto";
  CLI::App *Set = Badge->add_subcommand("set", "give a badge a new image from a PNG, JPEG or BMP file");
  Set->add_option("feature", SetName, "badge feature name or GUID")->required();
  Set->add_option("image", SetFile, "PNG, JPEG or BMP file")->required();
  Set->add_option("--format", Format, "stored format: bmp, jpeg, or auto (JPEG stays JPEG, the rest becomes BMP)")
      ->check(CLI::IsMember({"auto", "bmp", "jpeg"}))
      ->capture_default_str();
  Set->callback([&Ctx] {
    Ctx.Action = [&Ctx] {
      const Bytes File = ReadInputFile(SetFile, "badge image");
      const Rgb Image = DecodeImage(File, SetFile);
      if (Image.Width > kMaxWidth || Image.Height > kMaxHeight)
        Fail(kExitNoFit, SetFile + " is " + std::to_string(Image.Width) + "x" + std::to_string(Image.Height) +
                             " pixels; a badge holds at most " + std::to_string(kMaxWidth) + "x" + std::to_string(kMaxHeight));
      const bool Jpeg = Format == "jpeg" || (Format == "auto" && IsJpeg(File));
      Bytes Stored = Jpeg ? EncodeJpeg(Image) : EncodeBmp(Image);
      if (Stored.size() > 0xF00000) Fail(kExitNoFit, SetFile + ": the converted image is too large for a firmware file");
      BoardRun Run(Ctx);
      const SessionFeature &F = BadgeOf(Run.Driver(), SetName);
      const std::string Feature = F.Name;
      const EFI_STATUS Status = F.Protocol->SetContent(F.Protocol, Stored.data(), Stored.size());
      if (Status == EFI_UNSUPPORTED) DriverFailure(kExitInput, "the driver refused the image for " + Feature, Status, "not an image the badge accepts");
      if (Status == EFI_VOLUME_FULL) DriverFailure(kExitNoFit, "the image for " + Feature + " does not fit", Status);
      if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot store the image for " + Feature, Status);
      Run.Save();
      Note("badge of " + Feature + " set from " + SetFile + " (" + (Jpeg ? "JPEG" : "BMP") + ", " +
           std::to_string(Image.Width) + "x" + std::to_string(Image.Height) + ")");
    };
  });

  static std::string ExName, ExOut;
  CLI::App *Export = Badge->add_subcommand("export", "write a badge's image as PNG");
  Export->add_option("feature", ExName, "badge feature name or GUID")->required();
  Export->add_option("output", ExOut, "PNG file to write")->required()->check(NonEmptyName());
  Export->callback([&Ctx] {
    Ctx.Action = [&Ctx] {
      BoardRun Run(Ctx);
      const SessionFeature &F = BadgeOf(Run.Driver(), ExName);
      Bytes Data;
      const char *Source = BadgeImage(Run.Driver(), F, Run.Files().Home, &Data);
      if (Source == nullptr) Fail(kExitInput, "badge " + F.Name + " has no image: it is not customised and no volume holds its file");
      WriteOutputFile(ExOut, EncodePng(DecodeImage(Data, "badge " + F.Name)));
      Note("badge of " + F.Name + " (" + Source + " image) written to " + ExOut);
    };
  });

  static std::string WName, WValue;
  for (const char *Word : {"color", "value", "flag"}) {
    const std::string W = Word;
    CLI::App *Sub = Badge->add_subcommand(W, W == "flag" ? "set the badge flag (on or off)" : "set the badge " + W + " word");
    Sub->add_option("feature", WName, "badge feature name or GUID")->required();
    Sub->add_option("setting", WValue, W == "flag" ? "on or off" : W == "color" ? "0 to 65535" : "0 to 32767")->required();
    Sub->callback([&Ctx, W] {
      Ctx.Action = [&Ctx, W] {
        if (W == "flag") {
          if (WValue != "on" && WValue != "off") Fail(kExitUsage, "flag: needs on or off, got \"" + WValue + "\"");
          const BOOLEAN On = WValue == "on";
          return Setter(Ctx, WName, "flag", [On](BADGE_PROTOCOL *B) { return B->SetFlag(B, On); });
        }
        const uint16_t N = ParseWord(WValue, W == "color" ? 0xFFFF : 0x7FFF, W.c_str());
        if (W == "color") return Setter(Ctx, WName, "color", [N](BADGE_PROTOCOL *B) { return B->SetColor(B, N); });
        Setter(Ctx, WName, "value", [N](BADGE_PROTOCOL *B) { return B->SetValue(B, N); });
      };
    });
  }
}

}  // namespace fwcfg
