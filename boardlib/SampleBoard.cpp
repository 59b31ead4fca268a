#include "boardlib/SampleBoard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "FvLayout.h"
#include "Guids.h"
#include "boardlib/FvBuilder.h"
#include "host/FvReader.h"
#include "boardlib/ManifestBuilder.h"
#include "boardlib/OvmfImport.h"
#include "boardlib/RecordBuilder.h"

#ifndef FW_VECTORS_DIR
#define FW_VECTORS_DIR "tests/vectors"
#endif

namespace host {

namespace sample {

using board::Bytes;
using board::Packing;
using board::VolumeFile;
using fv::FvBuilder;
using fv::Section;
using fv::operator==;

namespace {

[[noreturn]] void Fail(const std::string &What) {
  fprintf(stderr, "SampleBoard: %s\n", What.c_str());
  abort();
}

const char *const kImageDir = FW_VECTORS_DIR "/images";
const char *const kBmpBadge = "bmp3-24bit-320x240.bmp";
const char *const kBmpCustomized = "bmp2-core-64x48.bmp";
const char *const kJpegBadge = "jfif-baseline-320x240.jpg";

// Volumes of header revision 2 take no file alignment from their attributes
// when this bit is set, so files keep the alignment they ask for themselves.
constexpr uint32_t kWeakAlignment = 0x80000000u;
// The fixed file checksum of files without FFS_ATTRIB_CHECKSUM in volumes of
// header revision 2.
constexpr uint8_t kRevision2FixedChecksum = 0xAA;

Bytes ReadBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) Fail("cannot read " + Path);
  In.seekg(0, std::ios::end);
  Bytes Data((size_t)In.tellg());
  In.seekg(0);
  In.read(reinterpret_cast<char *>(Data.data()), (std::streamsize)Data.size());
  if (!In) Fail("cannot read " + Path);
  return Data;
}

Bytes Utf16Bytes(const std::u16string &Text, bool Terminator) {
  Bytes Out;
  for (char16_t C : Text) {
    Out.push_back((uint8_t)(C & 0xFF));
    Out.push_back((uint8_t)(C >> 8));
  }
  if (Terminator) Out.insert(Out.end(), {0, 0});
  return Out;
}

Bytes Text(const char *S) { return Bytes(S, S + std::char_traits<char>::length(S)); }

// ---- Files ------------------------------------------------------------------

// A file of a revision-1 volume: tail present, fixed checksum 0x5A unless
// Attributes ask for a real one.
Bytes Rev1File(const EFI_GUID &Name, uint8_t Type, const std::vector<Section> &Sections,
               uint8_t Attributes = FFS_ATTRIB_TAIL_PRESENT) {
  fv::FileSpec Spec;
  Spec.Name = Name;
  Spec.Type = Type;
  Spec.Attributes = Attributes;
  Spec.Body = fv::SectionStream(Sections);
  return fv::FileBytes(Spec);
}

// A file of a revision-2 volume: no tail, fixed checksum 0xAA unless
// Attributes ask for a real one.
Bytes Rev2File(const EFI_GUID &Name, uint8_t Type, const std::vector<Section> &Sections, uint8_t Attributes = 0) {
  fv::FileSpec Spec;
  Spec.Name = Name;
  Spec.Type = Type;
  Spec.Attributes = Attributes;
  Spec.Body = fv::SectionStream(Sections);
  Bytes F = fv::FileBytes(Spec);
  // The header checksum leaves the file checksum byte out, so it still holds.
  if ((Attributes & FFS_ATTRIB_CHECKSUM) == 0) F[FFS_OFFSET_INTEGRITY_FILE] = kRevision2FixedChecksum;
  return F;
}

// A pad file of Size bytes (no tail) whose body is erase bytes.
Bytes PadFile(uint32_t Size, uint8_t Revision) {
  if (Size < FFS_HEADER_SIZE || Size % 8 != 0) Fail("pad file of an unusable size");
  fv::FileSpec Spec;
  std::memset(&Spec.Name, 0xFF, sizeof Spec.Name);
  Spec.Type = EFI_FV_FILETYPE_FFS_PAD;
  Spec.Attributes = 0;
  Spec.Body.assign(Size - FFS_HEADER_SIZE, 0xFF);
  Bytes F = fv::FileBytes(Spec);
  if (Revision >= 2) F[FFS_OFFSET_INTEGRITY_FILE] = kRevision2FixedChecksum;
  return F;
}

// The sections of an existing file, as they are.
std::vector<Section> SectionsOf(const Bytes &File) {
  std::vector<Section> Out;
  size_t Offset = FFS_HEADER_SIZE;
  const size_t End = File.size();
  while (Offset + SECTION_HEADER_SIZE <= End) {
    const uint32_t Size = ReadLe24(&File[Offset]);
    if (Size < SECTION_HEADER_SIZE || Size > End - Offset) Fail("a file with a malformed section stream");
    Out.push_back(Section::Verbatim(Bytes(File.begin() + (std::ptrdiff_t)Offset,
                                          File.begin() + (std::ptrdiff_t)(Offset + Size))));
    Offset = (Offset + Size + 3) & ~(size_t)3;
  }
  return Out;
}

// ---- Volume layout -------------------------------------------------------------

struct PlacedFile {
  Bytes Data;
  uint32_t Alignment = 1;  // of the file's data, behind its header
};

// Lays files out in order, each at the first multiple of 8 from where the
// previous one ended at which its data meets its alignment (a pad file fills
// any gap), optionally keeping a window of the volume inside the body of one
// pad file and placing a top file at the very end.
class VolumeLayout {
 public:
  VolumeLayout(uint8_t Revision, uint32_t Length) : Revision_(Revision), Length_(Length) {
    B_.Revision(Revision);
    if (Revision >= 2) B_.Attributes(kWeakAlignment);
    if (Length != 0) B_.Blocks(Length / 0x1000, 0x1000);
  }

  VolumeLayout &Window(uint32_t Start, uint32_t End) {
    WindowStart_ = Start;
    WindowEnd_ = End;
    return *this;
  }

  VolumeLayout &Add(const PlacedFile &F) {
    uint32_t At = Slot(F.Alignment);
    if (WindowStart_ && !WindowDone_ && AlignUp8(At + (uint32_t)F.Data.size()) + FFS_HEADER_SIZE > *WindowStart_) {
      CoverWindow();
      At = Slot(F.Alignment);
    }
    Put(F.Data, At);
    return *this;
  }

  VolumeLayout &Top(const PlacedFile &F) {
    if (Length_ == 0) Fail("a top file needs a volume of fixed length");
    const uint32_t At = Length_ - (uint32_t)F.Data.size();
    if (At % 8 != 0 || (At + FFS_HEADER_SIZE) % F.Alignment != 0) Fail("the top file cannot end the volume");
    Top_ = std::pair{F.Data, At};
    return *this;
  }

  Bytes Build() {
    if (WindowStart_ && !WindowDone_) CoverWindow();
    if (Top_) {
      if (Top_->second < Cursor_ || (Top_->second > Cursor_ && Top_->second - Cursor_ < FFS_HEADER_SIZE))
        Fail("no room for the top file");
      Put(Top_->first, Top_->second);
    }
    if (Length_ != 0 && Cursor_ > Length_) Fail("the files do not fit the volume");
    return B_.Build();
  }

 private:
  static uint32_t AlignUp8(uint32_t V) { return (V + 7u) & ~7u; }

  // The first offset from the cursor for a file whose data needs Alignment:
  // the cursor itself, or one far enough behind it for a pad file.
  uint32_t Slot(uint32_t Alignment) const {
    uint32_t At = Cursor_;
    while ((At + FFS_HEADER_SIZE) % std::max<uint32_t>(Alignment, 8) != 0 ||
           (At != Cursor_ && At - Cursor_ < FFS_HEADER_SIZE))
      At += 8;
    return At;
  }

  void Put(const Bytes &Data, uint32_t At) {
    if (At > Cursor_) B_.Prebuilt(PadFile(At - Cursor_, Revision_)).At(Cursor_);
    B_.Prebuilt(Data).At(At);
    Cursor_ = AlignUp8(At + (uint32_t)Data.size());
  }

  void CoverWindow() {
    if (Cursor_ + FFS_HEADER_SIZE > *WindowStart_) Fail("the files before the window leave no room for its pad file");
    B_.Prebuilt(PadFile(*WindowEnd_ - Cursor_, Revision_)).At(Cursor_);
    Cursor_ = *WindowEnd_;
    WindowDone_ = true;
  }

  FvBuilder B_;
  uint8_t Revision_;
  uint32_t Length_;
  uint32_t Cursor_ = 72;  // behind a header with one block map entry and its terminator
  std::optional<uint32_t> WindowStart_, WindowEnd_;
  bool WindowDone_ = false;
  std::optional<std::pair<Bytes, uint32_t>> Top_;
};

// ---- Content ---------------------------------------------------------------------

// A JPEG with a colour marker behind its first segment (the JFIF APP0).
Bytes WithColorMarker(const Bytes &Jpeg, uint16_t Color, uint16_t AttributeWord) {
  if (Jpeg.size() < 6 || Jpeg[0] != 0xFF || Jpeg[1] != 0xD8 || Jpeg[2] != 0xFF || Jpeg[3] != 0xE0)
    Fail("the JPEG badge does not start with a JFIF segment");
  const size_t After = 4 + (size_t)((Jpeg[4] << 8) | Jpeg[5]);
  Bytes Marker = {0xFF, 0xFE, 0x00, 0x0A, 'C', 'O', 'L', '$', 0, 0, 0, 0};
  WriteLe16(&Marker[8], Color);
  WriteLe16(&Marker[10], AttributeWord);
  Bytes Out(Jpeg.begin(), Jpeg.begin() + (std::ptrdiff_t)After);
  Out.insert(Out.end(), Marker.begin(), Marker.end());
  Out.insert(Out.end(), Jpeg.begin() + (std::ptrdiff_t)After, Jpeg.end());
  return Out;
}

Bytes WithBmpWords(Bytes Bmp, uint16_t Word6, uint16_t Word8) {
  if (Bmp.size() < 10 || Bmp[0] != 'B' || Bmp[1] != 'M') Fail("not a BMP");
  WriteLe16(&Bmp[6], Word6);
  WriteLe16(&Bmp[8], Word8);
  return Bmp;
}

struct Language {
  EFI_GUID Feature;
  std::u16string Code, Printable;
  bool Fixed, DefaultEnabled;
  std::u16string Setup[3], BootMenu[2], Diagnostics[3];
};

const std::vector<Language> &Languages() {
  static const std::vector<Language> L = {
      {kEnglish, u"eng", u"English", true, true,
       {u"Setup", u"Boot order", u"Save and exit"}, {u"Boot menu", u"Press F10 for the boot menu"},
       {u"Memory test", u"Passed", u"Failed"}},
      {kFrench, u"fra", u"Fran\u00e7ais", false, true,
       {u"Configuration", u"Ordre de d\u00e9marrage", u"Enregistrer et quitter"},
       {u"Menu de d\u00e9marrage", u"Appuyez sur F10 pour le menu de d\u00e9marrage"},
       {u"Test de la m\u00e9moire", u"R\u00e9ussi", u"\u00c9chec"}},
      {kGerman, u"deu", u"Deutsch", false, false,
       {u"Einstellungen", u"Startreihenfolge", u"Speichern und beenden"},
       {u"Startmen\u00fc", u"F10 dr\u00fccken f\u00fcr das Startmen\u00fc"},
       {u"Speichertest", u"Bestanden", u"Fehlgeschlagen"}},
      {kSpanish, u"spa", u"Espa\u00f1ol", false, false,
       {u"Configuraci\u00f3n", u"Orden de arranque", u"Guardar y salir"},
       {u"Men\u00fa de arranque", u"Pulse F10 para el men\u00fa de arranque"},
       {u"Prueba de memoria", u"Correcta", u"Fallida"}},
      {kJapanese, u"jpn", u"\u65e5\u672c\u8a9e", false, false,
       {u"\u8a2d\u5b9a", u"\u8d77\u52d5\u9806\u5e8f", u"\u4fdd\u5b58\u3057\u3066\u7d42\u4e86"},
       {u"\u30d6\u30fc\u30c8\u30e1\u30cb\u30e5\u30fc", u"F10\u3067\u30d6\u30fc\u30c8\u30e1\u30cb\u30e5\u30fc"},
       {u"\u30e1\u30e2\u30ea\u30c6\u30b9\u30c8", u"\u5408\u683c", u"\u5931\u6557"}},
  };
  return L;
}

const Language &LanguageOf(const std::u16string &Code) {
  for (const Language &L : Languages())
    if (L.Code == Code) return L;
  Fail("no such language");
}

std::vector<StringPack> Packs(const std::vector<std::u16string> &Codes, int Which) {
  std::vector<StringPack> Out;
  for (const std::u16string &Code : Codes) {
    const Language &L = LanguageOf(Code);
    StringPack P{L.Code, L.Printable, {}};
    if (Which == 0) P.Strings.assign(std::begin(L.Setup), std::end(L.Setup));
    if (Which == 1) P.Strings.assign(std::begin(L.BootMenu), std::end(L.BootMenu));
    if (Which == 2) P.Strings.assign(std::begin(L.Diagnostics), std::end(L.Diagnostics));
    Out.push_back(P);
  }
  return Out;
}

struct OvmfFeature {
  EFI_GUID Guid;
  const char16_t *Module;  // the user interface name of its OVMF file
  const char16_t *Name, *Description;
  bool Fixed, DefaultEnabled;
  std::vector<EFI_GUID> Required;
};

const std::vector<OvmfFeature> &OvmfFeatures() {
  static const std::vector<OvmfFeature> F = {
      {kNetworkBoot, u"UefiPxeBcDxe", u"Network boot", u"Boot from the network (PXE)", false, true, {kIpv4, kUdp}},
      {kUdp, u"Udp4Dxe", u"UDP", u"IPv4 datagram transport", false, false, {kIpv4}},
      {kIpv4, u"Ip4Dxe", u"IPv4", u"Internet protocol version 4", false, false, {kManagedNetwork}},
      {kManagedNetwork, u"MnpDxe", u"Managed network", u"Managed network service", false, false, {kSimpleNetwork}},
      {kSimpleNetwork, u"SnpDxe", u"Simple network", u"Network interface driver", false, false, {}},
      {kUsbKeyboard, u"UsbKbDxe", u"USB keyboard", u"USB keyboard support", false, true, {kUsbBus}},
      {kUsbStorage, u"UsbMassStorageDxe", u"USB storage", u"Boot from USB storage", false, false, {kUsbBus}},
      {kUsbBus, u"UsbBusDxe", u"USB bus", u"USB bus enumeration", false, false, {}},
      {kPlatformSetup, u"PlatformDxe", u"Platform setup", u"Platform configuration pages", true, true, {}},
  };
  return F;
}

const ovmf::OvmfImage &Ovmf() {
  static const ovmf::OvmfImage Image = [] {
    std::string Problem;
    std::optional<ovmf::OvmfImage> I = ovmf::ReadOvmfImage(ovmf::kOvmfIa32CodePath, &Problem);
    if (!I) Fail("OVMF image: " + Problem);
    return *I;
  }();
  return Image;
}

const ovmf::OvmfFile &DxeFile(const EFI_GUID &Name, const char16_t *Module) {
  for (const ovmf::OvmfFile &F : Ovmf().Dxe)
    if (F.Name == Name) {
      if (F.UiName != Module) Fail("an OVMF file of another module than expected");
      return F;
    }
  Fail("an OVMF DXE file is missing");
}

}  // namespace

// ---- String packs ------------------------------------------------------------

std::vector<uint8_t> StringPackData(const std::vector<StringPack> &Packs) {
  constexpr uint32_t kHeader = 22;
  Bytes Out;
  for (const StringPack &P : Packs) {
    std::vector<std::u16string> All = {P.Language, P.PrintableName};
    All.insert(All.end(), P.Strings.begin(), P.Strings.end());
    Bytes Pack(kHeader + 4 * All.size(), 0);
    for (size_t I = 0; I < All.size(); I++) {
      WriteLe32(&Pack[kHeader + 4 * I], (uint32_t)Pack.size());
      const Bytes S = Utf16Bytes(All[I], true);
      Pack.insert(Pack.end(), S.begin(), S.end());
    }
    WriteLe32(&Pack[0], (uint32_t)Pack.size());
    WriteLe16(&Pack[4], 2);
    WriteLe32(&Pack[6], ReadLe32(&Pack[kHeader]));
    WriteLe32(&Pack[10], ReadLe32(&Pack[kHeader + 4]));
    WriteLe32(&Pack[14], (uint32_t)All.size());
    Out.insert(Out.end(), Pack.begin(), Pack.end());
  }
  Bytes End(kHeader, 0);
  WriteLe16(&End[4], 2);
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

// ---- The board -----------------------------------------------------------------

bool SampleSourcesAvailable(std::string *Missing) {
  namespace fs = std::filesystem;
  std::vector<std::string> Paths = {ovmf::kOvmfIa32CodePath};
  for (const char *Image : {kBmpBadge, kBmpCustomized, kJpegBadge}) Paths.push_back(std::string(kImageDir) + "/" + Image);
  for (const std::string &P : Paths)
    if (!fs::exists(P)) {
      if (Missing != nullptr) *Missing = P;
      return false;
    }
  return true;
}

board::BoardBuilder SampleBoardBuilder(SampleContents *Contents) {
  using namespace board;
  using manifest::ManifestBuilder;
  SampleContents Info;
  const std::string Dir = std::string(kImageDir) + "/";

  // ---- Feature content --------------------------------------------------------
  const Bytes BootBadge = WithBmpWords(ReadBytes(Dir + kBmpBadge), 2, 0x0001);
  const Bytes BootBadgeCustom = WithBmpWords(ReadBytes(Dir + kBmpCustomized), 5, 0x0003);
  const Bytes VendorBadge = WithColorMarker(ReadBytes(Dir + kJpegBadge), 1, 0x8000);
  const Bytes PanelImage = SmallBmp(640, 480 + 1, 0x30);
  const Section PanelSection = PackedSection(Packing::Efi, {Section::Raw(PanelImage)});
  const Bytes OemData = Text("OEM data: sample board, build 0051");
  const Bytes OemCustom = Text("OEM data: customised by the integrator, asset tag 4711");
  Info.Customized = {{kBootBadge, BootBadgeCustom}, {kOemData, OemCustom}};

  ManifestBuilder M;
  M.Feature(kBootBadge, u"Boot badge", u"Badge shown at start-up").Kind(manifest::kKindBadge).Replaceable()
      .DefaultEnabled();
  M.Feature(kVendorBadge, u"Vendor badge", u"Vendor logo in setup").Kind(manifest::kKindBadge).Replaceable();
  for (const Language &L : Languages()) {
    M.Feature(L.Feature, L.Printable, L.Code + L.Printable).Kind(manifest::kKindLanguage);
    if (L.Fixed) M.Fixed();
    if (L.DefaultEnabled) M.DefaultEnabled();
  }
  M.Feature(kPanel, u"Panel picture", u"Picture for the front panel display").Kind(manifest::kKindResolutionChecked);
  for (const OvmfFeature &F : OvmfFeatures()) {
    M.Feature(F.Guid, F.Name, F.Description).Requires(F.Required);
    if (F.Fixed) M.Fixed();
    if (F.DefaultEnabled) M.DefaultEnabled();
  }
  M.Feature(kOemData, u"OEM data", u"Integrator strings and asset tag").Replaceable();

  BoardBuilder B;
  B.Manifest(M);
  B.FeatureFile(kBootBadge, BootBadge).FeatureFile(kVendorBadge, VendorBadge);
  for (const Language &L : Languages())
    B.FeatureFile(L.Feature, Utf16Bytes(L.Code + u" keyboard layout and font: " + L.Printable, false));
  B.HomeFile({kPanel, EFI_FV_FILETYPE_FREEFORM, {PanelSection}});
  for (const OvmfFeature &F : OvmfFeatures()) {
    const ovmf::OvmfFile &File = DxeFile(F.Guid, F.Module);
    B.HomeFile({File.Name, File.Type, SectionsOf(File.Data)});
  }
  B.FeatureFile(kOemData, OemData);

  // ---- Driver files with string sections ---------------------------------------
  const std::vector<StringPack> SetupPacks = Packs({u"eng", u"fra", u"deu", u"spa", u"jpn"}, 0);
  const std::vector<StringPack> BootMenuPacks = Packs({u"eng", u"fra", u"deu", u"spa"}, 1);
  const std::vector<StringPack> DiagnosticsPacks = Packs({u"eng", u"deu", u"fra", u"jpn", u"spa"}, 2);
  Info.StringDrivers = {{kSetupDriver, SetupPacks}, {kBootMenuDriver, BootMenuPacks},
                        {kDiagnosticsDriver, DiagnosticsPacks}};
  auto StringSection = [](const std::vector<StringPack> &P) { return Section::Of(0x1C, StringPackData(P)); };

  // ---- The DXE volume ----------------------------------------------------------
  VolumeLayout Dxe(2, 0);
  for (const ovmf::OvmfFile &F : Ovmf().Dxe) {
    if (F.Data.size() >= kOvmfFileLimit) continue;
    Dxe.Add({F.Data, F.DataAlignment()});
    Info.DxeOvmfFiles.push_back(F.Name);
  }
  for (const Language &L : Languages())
    Dxe.Add({Rev2File(L.Feature, EFI_FV_FILETYPE_FREEFORM,
                      {Section::Raw(Utf16Bytes(L.Code + u" keyboard layout and font: " + L.Printable, false))})});
  Dxe.Add({Rev2File(kDiagnosticsDriver, EFI_FV_FILETYPE_DRIVER,
                    {Section::Ui(u"DiagnosticsStrings"), StringSection(DiagnosticsPacks)})});
  const Bytes DxeVolume = Dxe.Build();
  const Bytes DxeFile = Rev1File(kDxeVolumeFile, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
                                 {PackedSection(Packing::Efi, {Section::Volume(DxeVolume)})});

  // ---- The main template and its flash copy -------------------------------------
  auto Main = [&](bool Customized) {
    VolumeLayout V(1, Region(kMain).Size);
    V.Window(kRowZeroWindowStart, kRowZeroWindowEnd);
    V.Add({Rev1File(kOemData, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Customized ? OemCustom : OemData)})});
    V.Add({Rev1File(kVendorBadge, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(VendorBadge)})});
    V.Add({Rev1File(kPanel, EFI_FV_FILETYPE_FREEFORM, {PanelSection})});
    V.Add({Rev1File(kSetupDriver, EFI_FV_FILETYPE_DRIVER, {Section::Ui(u"SetupStrings"), StringSection(SetupPacks)},
                    FFS_ATTRIB_TAIL_PRESENT | FFS_ATTRIB_CHECKSUM)});
    V.Add({Rev1File(kBootMenuDriver, EFI_FV_FILETYPE_DRIVER,
                    {Section::Ui(u"BootMenuStrings"), StringSection(BootMenuPacks)})});
    V.Add({Rev1File(kBootBadge, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Customized ? BootBadgeCustom : BootBadge)})});
    V.Add({DxeFile});
    if (Customized) {
      Bytes List;
      for (const auto &[Guid, Data] : Info.Customized) {
        const Bytes G = records::GuidBytes(Guid);
        List.insert(List.end(), G.begin(), G.end());
      }
      V.Add({Rev1File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(List)})});
    }
    return V.Build();
  };
  B.TemplateVolume(kMain, Main(false));
  B.FlashVolume(kMain, Main(true));

  // ---- The small regions ---------------------------------------------------------
  VolumeLayout Pei(2, Region(kRecovery).Size);
  for (const ovmf::OvmfFile &F : Ovmf().Pei) {
    Pei.Add({F.Data, F.DataAlignment()});
    Info.PeiOvmfFiles.push_back(F.Name);
  }
  const Bytes PeiVolume = Pei.Build();
  B.TemplateVolume(kRecovery, PeiVolume);
  B.TemplateVolume(kBackupRecovery, PeiVolume);

  VolumeLayout Sec(2, Region(kMemoryInit).Size);
  for (const ovmf::OvmfFile &F : Ovmf().Sec) {
    Info.SecOvmfFiles.push_back(F.Name);
    if (F.Name == gEfiFfsVolumeTopFileGuid) Sec.Top({F.Data, F.DataAlignment()});
    else Sec.Add({F.Data, F.DataAlignment()});
  }
  B.TemplateVolume(kMemoryInit, Sec.Build());
  B.TemplateFileType(kMemoryInit, EFI_FV_FILETYPE_FREEFORM);

  if (Contents != nullptr) *Contents = std::move(Info);
  return B;
}

// ---- Description -----------------------------------------------------------------

namespace {

std::string Json(const std::u16string &S) {
  std::string Out = "\"";
  for (char16_t C : S) {
    if (C == u'"' || C == u'\\') {
      Out += '\\';
      Out += (char)C;
    } else if (C >= 0x20 && C < 0x7F) {
      Out += (char)C;
    } else {
      char Esc[8];
      snprintf(Esc, sizeof Esc, "\\u%04x", (unsigned)C);
      Out += Esc;
    }
  }
  return Out + "\"";
}

std::string Quoted(const EFI_GUID &G) { return "\"" + fv::GuidText(G) + "\""; }

}  // namespace

std::string SampleDescription(const board::Board &Board, const SampleContents &Contents) {
  std::ostringstream J;
  J << "{\n  \"home_volume_size\": " << Board.HomeVolume.size() << ",\n  \"regions\": [\n";
  for (size_t Row = 0; Row < board::kRegionCount; Row++) {
    const board::RegionInfo &R = board::Region(Row);
    char Base[24];
    snprintf(Base, sizeof Base, "\"0x%08llX\"", (unsigned long long)R.Base);
    J << "    {\"row\": " << Row << ", \"name\": " << Json(R.Name) << ", \"guid\": " << Quoted(R.Guid)
      << ", \"base\": " << Base << ", \"size\": " << R.Size << ", \"template_size\": " << Board.Templates[Row].size()
      << ", \"template_files\": "
      << ListVolumeFiles(Board.Templates[Row].data(), Board.Templates[Row].size()).size()
      << ", \"flash_size\": " << Board.FlashVolumes[Row].size() << "}" << (Row + 1 < board::kRegionCount ? "," : "")
      << "\n";
  }
  J << "  ],\n  \"ovmf_files\": {\"dxe\": " << Contents.DxeOvmfFiles.size() << ", \"pei\": "
    << Contents.PeiOvmfFiles.size() << ", \"sec\": " << Contents.SecOvmfFiles.size() << "},\n";
  J << "  \"customized\": [";
  for (size_t I = 0; I < Contents.Customized.size(); I++)
    J << (I ? ", " : "") << Quoted(Contents.Customized[I].first);
  J << "],\n  \"features\": [\n";
  for (size_t I = 0; I < Board.Features.size(); I++) {
    const manifest::Entry &E = Board.Features[I];
    J << "    {\"guid\": " << Quoted(E.Guid) << ", \"name\": " << Json(E.Name) << ", \"description\": "
      << Json(E.Description) << ", \"kind\": " << E.Kind << ", \"fixed\": " << (E.Fixed ? "true" : "false")
      << ", \"replaceable\": " << (E.Replaceable ? "true" : "false")
      << ", \"default_enabled\": " << (E.DefaultEnabled ? "true" : "false") << ", \"requires\": [";
    for (size_t R = 0; R < E.Required.size(); R++) J << (R ? ", " : "") << Quoted(E.Required[R]);
    J << "]}" << (I + 1 < Board.Features.size() ? "," : "") << "\n";
  }
  J << "  ]\n}\n";
  return J.str();
}

}  // namespace sample

namespace {

struct Sample {
  board::Board Board;
  sample::SampleContents Contents;
};

const Sample &TheSample() {
  static const Sample S = [] {
    Sample Out;
    Out.Board = sample::SampleBoardBuilder(&Out.Contents).Build();
    return Out;
  }();
  return S;
}

}  // namespace

const board::Board &SampleBoard() { return TheSample().Board; }
const sample::SampleContents &SampleBoardContents() { return TheSample().Contents; }

}  // namespace host
