// report --html: one self-contained page about the board (no network; CSS
// and SVG inline, badge thumbnails as data: URIs): the flash layout drawn to
// scale with used and free space, the regions, the features with their
// dependencies, the badges and the DMI values.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "tools/fwcfg/ImageConvert.h"
#include "tools/fwcfg/NamedFiles.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again. Calling it
// twice on the same text would turn "<" into "&amp;lt;". Both quote characters are covered, so the
// result fits inside quoted attributes as well as in element text. ListText, ValueText and Pill
// call it themselves, and their results go into the page as they are.
std::string Escape(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      default: Out += C;
    }
  }
  return Out;
}

// Packs three bytes into 24 bits and reads them back as four 6-bit digits. Missing bytes at the
// end count as zero and their digits become "=". The single byte 0x4D gives N = 0x4D0000, digits
// 19 and 16, so "TQ==". Empty input gives an empty string.
std::string Base64(const Bytes &Data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  for (size_t I = 0; I < Data.size(); I += 3) {
    const uint32_t N = (uint32_t)Data[I] << 16 | (I + 1 < Data.size() ? (uint32_t)Data[I + 1] << 8 : 0) |
                       (I + 2 < Data.size() ? Data[I + 2] : 0);
    Out += kDigits[N >> 18 & 63];
    Out += kDigits[N >> 12 & 63];
    Out += I + 1 < Data.size() ? kDigits[N >> 6 & 63] : '=';
    Out += I + 2 < Data.size() ? kDigits[N & 63] : '=';
  }
  return Out;
}

// One decimal is enough for SVG coordinates and CSS percentages. Both need a point as the decimal
// mark, so the C numeric locale must not switch it to a comma.
std::string Num(double V) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", V);
  return Text;
}

// A region's image that runs over the window of a region lying inside it
// (the driver's region roles say which, in "holds"): the image carries that
// region's own image there, so that writing either keeps both.
struct KeptWindow {
  size_t Outer, Inner;
  uint64_t From, To;  // the window's addresses
};

std::vector<KeptWindow> KeptWindows(const Json &Regions) {
  std::vector<KeptWindow> Out;
  for (size_t A = 0; A < Regions.size(); A++) {
    if (Regions[A]["used_bytes"].is_null() || !Regions[A].contains("holds")) continue;
    const uint64_t AEnd =
        Regions[A]["base"].get<uint64_t>() + (uint64_t)std::max<int64_t>(0, Regions[A]["used_bytes"].get<int64_t>());
    for (const Json &Name : Regions[A]["holds"])
      for (size_t B = 0; B < Regions.size(); B++) {
        if (Regions[B]["name"] != Name) continue;
        const uint64_t BBase = Regions[B]["base"].get<uint64_t>(), BEnd = BBase + Regions[B]["size"].get<uint64_t>();
        if (BBase < AEnd) Out.push_back({A, B, BBase, BEnd});
      }
  }
  return Out;
}

// Picked by a region's position in the list, modulo the palette size. FlashSvg and RegionsSection
// both do this over the same list, which is what makes the bar in a table row match the block in
// the drawing. A seventh region gets the first colour again.
const char *const kPalette[] = {"#3b6fb6", "#c26a2b", "#3e8e5a", "#8a4fa8", "#b8434f", "#2f8c97"};

// The flash window drawn to scale: one lane per set of regions that do not
// overlap (a region inside another goes to the lane below), each region's
// used share solid and its free share light.
std::string FlashSvg(const Json &Regions) {
  const double Width = 1000, Left = 10, LaneHeight = 100, LaneGap = 14, Top = 34;
  uint64_t Low = kFlashBase, High = kFlashBase + kFlashSize;
  for (const Json &R : Regions) {
    Low = std::min<uint64_t>(Low, R["base"].get<uint64_t>());
    High = std::max<uint64_t>(High, R["base"].get<uint64_t>() + R["size"].get<uint64_t>());
  }
  const double Scale = (Width - 2 * Left) / (double)(High - Low);
  auto X = [&](uint64_t Address) { return Left + (double)(Address - Low) * Scale; };

  // Larger regions first, each in the first lane where it overlaps nothing.
  std::vector<size_t> Order(Regions.size());
  for (size_t I = 0; I < Order.size(); I++) Order[I] = I;
  std::stable_sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
    return Regions[A]["size"].get<uint64_t>() > Regions[B]["size"].get<uint64_t>();
  });
  std::vector<std::vector<size_t>> Lanes;
  std::vector<size_t> LaneOf(Regions.size());
  for (size_t I : Order) {
    const uint64_t B = Regions[I]["base"].get<uint64_t>(), E = B + Regions[I]["size"].get<uint64_t>();
    size_t Lane = 0;
    for (; Lane < Lanes.size(); Lane++) {
      bool Clash = false;
      for (size_t J : Lanes[Lane]) {
        const uint64_t JB = Regions[J]["base"].get<uint64_t>(), JE = JB + Regions[J]["size"].get<uint64_t>();
        Clash = Clash || (B < JE && JB < E);
      }
      if (!Clash) break;
    }
    if (Lane == Lanes.size()) Lanes.emplace_back();
    Lanes[Lane].push_back(I);
    LaneOf[I] = Lane;
  }
  const double Height = Top + (double)std::max<size_t>(Lanes.size(), 1) * (LaneHeight + LaneGap) + 10;

  std::string S = "<svg class=\"flashmap\" viewBox=\"0 0 " + Num(Width) + " " + Num(Height) +
                  "\" role=\"img\" aria-label=\"flash layout\" xmlns=\"http://www.w3.org/2000/svg\">\n";
  // Address ruler: the window's ends and every region boundary on lane 0.
  S += "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
       "<rect width=\"3\" height=\"6\" fill=\"#5b6475\"/></pattern></defs>\n";
  S += "<line x1=\"" + Num(Left) + "\" y1=\"24\" x2=\"" + Num(Width - Left) + "\" y2=\"24\" class=\"ruler\"/>\n";
  std::vector<uint64_t> Ticks{Low, High};
  for (size_t I : Lanes.empty() ? std::vector<size_t>() : Lanes[0]) Ticks.push_back(Regions[I]["base"].get<uint64_t>());
  std::sort(Ticks.begin(), Ticks.end());
  Ticks.erase(std::unique(Ticks.begin(), Ticks.end()), Ticks.end());
  for (uint64_t T : Ticks) {
    const double TX = X(T);
    const char *Anchor = T == Low ? "start" : T == High ? "end" : "middle";
    S += "<line x1=\"" + Num(TX) + "\" y1=\"20\" x2=\"" + Num(TX) + "\" y2=\"28\" class=\"ruler\"/>";
    S += "<text x=\"" + Num(TX) + "\" y=\"14\" text-anchor=\"" + Anchor + "\" class=\"addr\">" +
         (T == 0x100000000ull ? std::string("4 GiB") : Hex(T, 8)) + "</text>\n";
  }
  for (size_t I = 0; I < Regions.size(); I++) {
    const Json &R = Regions[I];
    const uint64_t Base = R["base"].get<uint64_t>(), Size = R["size"].get<uint64_t>();
    const bool Known = !R["used_bytes"].is_null();
    const int64_t Used = Known ? R["used_bytes"].get<int64_t>() : 0;
    const int64_t Free = Known ? R["free_bytes"].get<int64_t>() : 0;
    const bool Over = R["overflow"].get<bool>();
    const double RX = X(Base), RW = (double)Size * Scale, RY = Top + (double)LaneOf[I] * (LaneHeight + LaneGap);
    const double UW = (RW - 2) * std::clamp((double)Used / (double)Size, 0.0, 1.0);
    const std::string Colour = kPalette[I % (sizeof kPalette / sizeof *kPalette)];
    const std::string Name = R["name"].get<std::string>();
    const std::string Clip = "clip" + std::to_string(I);
    S += "<g class=\"region\" data-region=\"" + Escape(Name) + "\">";
    S += "<title>" + Escape(Name) + ": " + Hex(Base, 8) + " + " + Hex(Size) + (Known ? ", " + SizeText(Used) + " used" : "") + "</title>";
    S += "<clipPath id=\"" + Clip + "\"><rect x=\"" + Num(RX) + "\" y=\"" + Num(RY) + "\" width=\"" + Num(RW) +
         "\" height=\"" + Num(LaneHeight) + "\"/></clipPath>";
    S += "<rect x=\"" + Num(RX + 0.5) + "\" y=\"" + Num(RY + 0.5) + "\" width=\"" + Num(RW - 1) + "\" height=\"" +
         Num(LaneHeight - 1) + "\" rx=\"5\" fill=\"" + Colour + "\" fill-opacity=\"0.10\" stroke=\"" + Colour + "\"/>";
    // The gauge along the bottom: the image's share of the region.
    const double GY = RY + LaneHeight - 15;
    S += "<rect x=\"" + Num(RX + 1) + "\" y=\"" + Num(GY) + "\" width=\"" + Num(RW - 2) + "\" height=\"14\" fill=\"" +
         Colour + "\" fill-opacity=\"0.22\"/>";
    S += "<rect class=\"used\" x=\"" + Num(RX + 1) + "\" y=\"" + Num(GY) + "\" width=\"" + Num(UW) +
         "\" height=\"14\" fill=\"" + (Over ? std::string("#b3261e") : Colour) + "\"/>";
    // The name, wrapped to the region's width (about 7 px per character).
    std::vector<std::string> Lines{""};
    const size_t Fit = (size_t)std::max(4.0, (RW - 12) / 7.0);
    for (size_t At = 0; At <= Name.size();) {
      size_t End = Name.find(' ', At);
      if (End == std::string::npos) End = Name.size();
      const std::string Word = Name.substr(At, End - At);
      if (!Lines.back().empty() && Lines.back().size() + 1 + Word.size() > Fit) Lines.push_back("");
      Lines.back() += (Lines.back().empty() ? "" : " ") + Word;
      At = End + 1;
    }
    if (Lines.size() > 3) {
      Lines.resize(3);
      Lines[2] += "\u2026";
    }
    S += "<g clip-path=\"url(#" + Clip + ")\">";
    double TY = RY + 17;
    for (const std::string &L : Lines) {
      S += "<text x=\"" + Num(RX + 7) + "\" y=\"" + Num(TY) + "\" class=\"rname\">" + Escape(L) + "</text>";
      TY += 14;
    }
    TY += 3;
    const std::vector<std::string> Facts =
        !Known ? std::vector<std::string>{"image unavailable"}
        : Over ? std::vector<std::string>{SizeText(Used) + " image", "over by " + SizeText(-Free)}
               : std::vector<std::string>{SizeText(Used) + " used", SizeText(Free) + " free"};
    for (const std::string &L : Facts) {
      S += "<text x=\"" + Num(RX + 7) + "\" y=\"" + Num(TY) + "\" class=\"rsize\">" + Escape(L) + "</text>";
      TY += 13;
    }
    S += "</g>";
    for (const KeptWindow &W : KeptWindows(Regions))
      if (W.Outer == I)
        S += "<rect class=\"window\" x=\"" + Num(X(W.From)) + "\" y=\"" + Num(GY) + "\" width=\"" +
             Num((double)(W.To - W.From) * Scale) + "\" height=\"14\"><title>the image of " +
             Escape(Regions[W.Inner]["name"].get<std::string>()) + ", kept in its window</title></rect>";
    S += "</g>\n";
  }
  S += "</svg>\n";
  return S;
}

const char kStyle[] = R"css(
:root { --ink:#1d2433; --muted:#5b6475; --line:#dde2ea; --card:#ffffff; --bg:#f3f5f9; --ok:#2e7d4f; --bad:#b3261e; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink); font:14px/1.45 system-ui, "DejaVu Sans", sans-serif; }
header { background:#1f2a44; color:#fff; padding:22px 32px; }
header h1 { margin:0 0 4px; font-size:22px; font-weight:600; }
header .meta { color:#c9d2e6; font-size:13px; }
header .meta span { margin-right:22px; }
main { max-width:1100px; margin:0 auto; padding:20px 24px 40px; }
section { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:16px 20px; margin:18px 0; }
h2 { font-size:16px; margin:0 0 12px; }
table { border-collapse:collapse; width:100%; }
th, td { text-align:left; padding:6px 8px; border-bottom:1px solid var(--line); vertical-align:top; }
th { font-size:12px; text-transform:uppercase; letter-spacing:.04em; color:var(--muted); font-weight:600; }
td.num { text-align:right; font-variant-numeric:tabular-nums; white-space:nowrap; }
code, .mono { font-family:"DejaVu Sans Mono", monospace; font-size:11px; white-space:nowrap; }
.flashmap { width:100%; height:auto; display:block; }
.flashmap .ruler { stroke:#8a93a6; stroke-width:1; }
.flashmap .addr { font:11px "DejaVu Sans Mono", monospace; fill:var(--muted); }
.flashmap .rname { font:600 12px system-ui, "DejaVu Sans", sans-serif; fill:var(--ink); }
.flashmap .rsize { font:11px system-ui, "DejaVu Sans", sans-serif; fill:var(--muted); }
.bar { position:relative; height:10px; min-width:160px; background:#e6eaf1; border-radius:5px; overflow:hidden; }
.bar > i { position:absolute; left:0; top:0; bottom:0; background:#3b6fb6; }
.bar.over > i { background:var(--bad); }
.pill { display:inline-block; padding:1px 8px; border-radius:10px; font-size:12px; margin:0 4px 2px 0; background:#e8ecf3; color:#34405a; }
.pill.on { background:#dcf1e3; color:var(--ok); }
.pill.off { background:#f4e1e0; color:var(--bad); }
.badges { display:flex; flex-wrap:wrap; gap:16px; }
.badge { border:1px solid var(--line); border-radius:8px; padding:12px; width:250px; }
.badge .thumb { height:150px; display:flex; align-items:center; justify-content:center; border-radius:4px;
  background:repeating-conic-gradient(#eef0f4 0% 25%, #fff 0% 50%) 50% / 16px 16px; }
.badge img { max-width:100%; max-height:150px; image-rendering:auto; }
.badge .none { color:var(--muted); font-size:12px; }
.badge h3 { font-size:14px; margin:10px 0 4px; }
.badge dl { display:grid; grid-template-columns:auto 1fr; gap:2px 10px; margin:0; font-size:12px; }
.badge dt { color:var(--muted); }
.badge dd { margin:0; }
.muted { color:var(--muted); }
.warn { background:#fdecea; color:var(--bad); border-left:4px solid var(--bad); padding:8px 12px; border-radius:4px; margin:12px 0 4px; }
.warn code { white-space:normal; }
.flashmap .window { fill:url(#hatch); stroke:#5b6475; stroke-width:1; }
.overflow { color:var(--bad); font-weight:600; }
footer { text-align:center; color:var(--muted); font-size:12px; padding:10px; }
)css";

// Marks a thumbnail that the browser could not decode, so a broken image
// reads as such instead of showing nothing.
const char kScript[] = R"js(
document.querySelectorAll('.badge img').forEach(function (img) {
  function check() { if (!img.naturalWidth) { img.replaceWith(Object.assign(document.createElement('span'), {className: 'none', textContent: 'image could not be shown'})); } }
  if (img.complete) check(); else img.addEventListener('error', check);
});
)js";

// Text is escaped but Class is not, so Class should be a plain class name such as "on" or "off".
std::string Pill(const std::string &Text, const std::string &Class = "") {
  return "<span class=\"pill" + (Class.empty() ? "" : " " + Class) + "\">" + Escape(Text) + "</span>";
}

// Returns finished HTML with the items already escaped, to be inserted without another Escape. An
// empty list gives a muted dash, so the table cell is not left blank. The items must be strings.
std::string ListText(const Json &List) {
  std::string S;
  for (const Json &Item : List) S += (S.empty() ? "" : ", ") + Escape(Item.get<std::string>());
  return S.empty() ? "<span class=\"muted\">&ndash;</span>" : S;
}

// Returns finished HTML. A string is shown without JSON quotes, while numbers, booleans and other
// types appear as their JSON text.
std::string ValueText(const Json &V) {
  if (V.is_null()) return "<span class=\"muted\">(blank)</span>";
  return Escape(V.is_string() ? V.get<std::string>() : V.dump());
}

std::string RegionsSection(const Json &Regions) {
  std::string S = "<section id=\"flash\"><h2>Flash layout</h2>\n";
  if (Regions.empty()) return S + "<p class=\"muted\">The driver published no flash regions on this board.</p></section>\n";
  S += FlashSvg(Regions);
  // What flash would refuse, and what makes it fit: the driver's answer.
  for (const Json &R : Regions)
    if (R.contains("error")) S += "<p class=\"warn\">" + Escape(R["error"].get<std::string>()) + "</p>\n";
  for (const KeptWindow &W : KeptWindows(Regions))
    S += "<p class=\"muted\">The image of " + Escape(Regions[W.Outer]["name"].get<std::string>()) +
         " runs over " + Escape(Regions[W.Inner]["name"].get<std::string>()) + " (" + Hex(W.From, 8) + "&ndash;" +
         Hex(W.To - 1, 8) + ", inside it) and carries that region's own image there, so writing either keeps both; "
         "its free space is what is left with that window kept.</p>\n";
  S += "<table><thead><tr><th>Region</th><th>Range</th><th>Size</th><th>Image</th><th>Free</th><th>Use</th></tr></thead><tbody>\n";
  for (size_t I = 0; I < Regions.size(); I++) {
    const Json &R = Regions[I];
    const std::string Colour = kPalette[I % (sizeof kPalette / sizeof *kPalette)];
    const uint64_t Base = R["base"].get<uint64_t>(), Size = R["size"].get<uint64_t>();
    const bool Known = !R["used_bytes"].is_null();
    const int64_t Used = Known ? R["used_bytes"].get<int64_t>() : 0, Free = Known ? R["free_bytes"].get<int64_t>() : 0;
    const bool Over = R["overflow"].get<bool>();
    const double Share = std::clamp((double)Used / (double)Size, 0.0, 1.0) * 100;
    S += "<tr class=\"region-row\"><td>" + Escape(R["name"].get<std::string>()) +
         (R["guid"].is_null() ? "" : "<br><code class=\"muted\">" + R["guid"].get<std::string>() + "</code>") +
         "</td><td class=\"mono\">" + Hex(Base, 8) + "&ndash;" + Hex(Base + Size - 1, 8) + "</td><td class=\"num\">" +
         SizeText((int64_t)Size) + "</td><td class=\"num\">" + (Known ? SizeText(Used) : "&ndash;") + "</td><td class=\"num" +
         (!Known ? "\" title=\"" + Escape(R["error"].get<std::string>()) + "\">unavailable"
          : Over ? " overflow\">over by " + std::to_string(-Free) + " bytes" : "\">" + SizeText(Free)) +
         "</td><td><div class=\"bar" + (Over ? " over" : "") + "\"><i style=\"width:" + Num(Share) + "%" + (Over ? std::string() : ";background:" + Colour) + "\"></i></div></td></tr>\n";
  }
  return S + "</tbody></table></section>\n";
}

std::string FeaturesSection(const Json &Features) {
  std::string S = "<section id=\"features\"><h2>Features</h2>\n<table><thead><tr><th>Feature</th><th>Kind</th><th>State</th>"
                  "<th>Flags</th><th>Requires</th><th>Required by</th></tr></thead><tbody>\n";
  for (const Json &F : Features) {
    std::string Flags;
    // Each word is both the JSON key that is read and the text on the pill, so changing one here
    // changes the lookup too. The values must be booleans.
    for (const char *Flag : {"fixed", "replaceable", "default_enabled", "locked", "customized"})
      if (F[Flag].get<bool>()) Flags += Pill(Flag);
    const bool On = F["enabled"].get<bool>();
    S += "<tr class=\"feature-row\"><td>" + Escape(F["name"].get<std::string>()) + "<br><code class=\"muted\">" +
         F["guid"].get<std::string>() + "</code></td><td>" + Escape(F["kind"].get<std::string>()) + "</td><td>" +
         Pill(On ? "enabled" : "disabled", On ? "on" : "off") + "</td><td>" +
         (Flags.empty() ? "<span class=\"muted\">&ndash;</span>" : Flags) + "</td><td>" + ListText(F["requires"]) +
         "</td><td>" + ListText(F["required_by"]) + "</td></tr>\n";
  }
  return S + "</tbody></table></section>\n";
}

std::string BadgesSection(BoardRun &Run) {
  Session &S = Run.Driver();
  std::string Out = "<section id=\"badges\"><h2>Badges</h2>\n<div class=\"badges\">\n";
  size_t Count = 0;
  for (const SessionFeature &F : S.Features()) {
    if (F.Badge == nullptr) continue;
    Count++;
    const Json J = BadgeJson(S, F, Run.Files().Home);
    std::string Thumb = "<span class=\"none\">no image: not customised, and no volume holds its file</span>";
    Bytes Data;
    if (BadgeImage(S, F, Run.Files().Home, &Data)) {
      try {
        Thumb = "<img alt=\"" + Escape(F.Name) + "\" src=\"data:image/png;base64," +
                Base64(EncodePng(DecodeImage(Data, "badge " + F.Name))) + "\">";
      } catch (const ToolError &) {
        Thumb = "<span class=\"none\">image in a form this tool cannot show</span>";
      }
    }
    auto Dim = [&](const char *W, const char *H) {
      return J[W].is_null() ? std::string("&ndash;") : J[W].dump() + " &times; " + J[H].dump();
    };
    Out += "<div class=\"badge\" data-badge=\"" + Escape(F.Name) + "\"><div class=\"thumb\">" + Thumb + "</div><h3>" +
           Escape(F.Name) + "</h3><dl>" + "<dt>format</dt><dd>" + (J["format"].is_null() ? "&ndash;" : Escape(J["format"].get<std::string>()) + " (" + Escape(J["image"].get<std::string>()) + ")") + "</dd><dt>size</dt><dd>" + Dim("width", "height") +
           " (at most " + Dim("max_width", "max_height") + ")</dd><dt>colour</dt><dd>" + ValueText(J["color"]) +
           "</dd><dt>value</dt><dd>" + ValueText(J["value"]) + "</dd><dt>flag</dt><dd>" + ValueText(J["flag"]) +
           "</dd></dl></div>\n";
  }
  if (Count == 0) Out += "<p class=\"muted\">No badge features on this board.</p>\n";
  return Out + "</div></section>\n";
}

// The recorded patches by name and size; values stay out of the page, and a
// DMI field rewritten with the unlock code shows as "(unlocked)" only.
std::string PatchesSection(const Json &Patches) {
  std::string S = "<section id=\"patches\"><h2>Recorded patches</h2>\n";
  if (Patches.empty()) return S + "<p class=\"muted\">No variable patches are recorded.</p></section>\n";
  S += "<table><thead><tr><th>Variable</th><th>Vendor GUID</th><th>Length</th><th>Maximum size</th></tr></thead><tbody>\n";
  for (const Json &P : Patches)
    S += "<tr class=\"patch-row\"><td><code>" + Escape(P["name"].get<std::string>()) + "</code></td><td><code class=\"muted\">" +
         P["guid"].get<std::string>() + "</code></td><td class=\"num\">" + std::to_string(P["length"].get<uint32_t>()) +
         " bytes</td><td class=\"num\">" + std::to_string(P["max_size"].get<uint32_t>()) + " bytes</td></tr>\n";
  return S + "</tbody></table></section>\n";
}

// Rows follow the order in which the JSON object yields its items, and a null value is shown as
// blank.
std::string DmiSection(const Json &Dmi) {
  std::string S = "<section id=\"dmi\"><h2>DMI values</h2>\n<table><thead><tr><th>Field</th><th>Value</th></tr></thead><tbody>\n";
  for (const auto &[Key, Value] : Dmi.items())
    S += "<tr><td><code>" + Escape(Key) + "</code></td><td>" + ValueText(Value) + "</td></tr>\n";
  return S + "</tbody></table></section>\n";
}

class ReportVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("--html", Out_, "HTML file to write")->required()->check(NonEmptyName());
  }
  Outcome Run(const VerbInput &In) override {
    CheckOutputPath(In.Ctx.Board, Out_);
    BoardRun &Run = In.Board();
    Session &S = Run.Driver();
    CHAR16 *BuildId = nullptr;
    std::string Build = "unknown";
    if (!EFI_ERROR(S.Config()->GetBuildId(S.Config(), &BuildId))) {
      Build = Narrow(BuildId);
      S.FreePool(BuildId);
    }
    const Json Regions = RegionsJson(S, true, false);
    const Json Features = FeaturesJson(Run);
    const Json Patches = PatchesJson(ConfigData(Run.Files().Home));
    const size_t Saved = ChangesSaved(ConfigData(Run.Files().Home));
    const std::string Swap = !Run.Files().HasFlash ? "no flash image"
                             : Run.Files().Swapped ? "boot block swap on (boots from the backup block)"
                                                   : "boot block swap off (boots from the top block)";
    size_t Enabled = 0;
    for (const Json &F : Features) Enabled += F["enabled"].get<bool>();

    std::string Page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>Board report: " + Escape(Build) + "</title>\n<style>" + kStyle + "</style></head>\n<body>\n";
    Page += "<header><h1>Board report</h1><div class=\"meta\"><span>build <b>" + Escape(Build) + "</b></span>" +
            (Saved ? "<span>changes saved: " + std::to_string(Saved) + "</span>" : std::string()) + "<span>" + std::to_string(Features.size()) + " features, " +
            std::to_string(Enabled) + " enabled</span><span class=\"swap\">" + Swap + "</span><span>" + Escape(Run.Files().HomePath) +
            "</span></div></header>\n<main>\n";
    Page += RegionsSection(Regions);
    Page += FeaturesSection(Features);
    Page += BadgesSection(Run);
    Page += PatchesSection(Patches);
    Page += DmiSection(DmiJson(S));
    Page += "</main>\n<footer>fwcfg report</footer>\n<script>" + std::string(kScript) + "</script>\n</body></html>\n";
    WriteNamedOutput(In.Ctx.Board, Out_, Bytes(Page.begin(), Page.end()));
    // The text form is the message alone.
    Outcome O = Outcome::Shows(Json{{"output", Out_}, {"size", Page.size()}, {"regions", Regions.size()}},
                               [](const Json &) { return std::string(); });
    O.TextNotes.push_back("report written to " + Out_);
    return O;
  }

 private:
  std::string Out_;
};

}  // namespace

std::unique_ptr<Verb> MakeReportVerb() { return std::make_unique<ReportVerb>(); }

}  // namespace fwcfg
