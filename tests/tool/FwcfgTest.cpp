// End-to-end tests of fwcfg: the built tool run as an integrator runs it,
// on boards in scratch folders; its output (text and JSON), exit codes and
// the saved board files.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Guids.h"
#include "UnlockSuffixes.h"
#include "boardlib/FvBuilder.h"
#include "boardlib/ManifestBuilder.h"
#include "tests/tool/ToolTest.h"
#include "tests/support/Installed.h"

namespace {

using namespace fwcfgtest;

// A small board without regions: a home volume with the driver file, a
// feature manifest and a few feature files.
Bytes SmallHomeVolume() {
  using namespace host::fv;
  using namespace host::manifest;
  // Tests repeat some of these GUIDs and names as literals, so a change here must be made there
  // too.
  const EFI_GUID Network = ParseGuid("6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");
  const EFI_GUID Shell = ParseGuid("7A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
  const EFI_GUID Logo = ParseGuid("5C8F2E61-0B3A-4D7E-9A41-2F6B8C0D1E23");
  const EFI_GUID Secure = ParseGuid("91D3A0B4-6C2E-4F85-B7A9-0E1F2A3B4C5D");
  const EFI_GUID English = ParseGuid("A4B5C6D7-E8F9-4A0B-8C1D-2E3F4A5B6C7D");
  // The features cover the cases the tests need: Shell is off by default and requires Network,
  // Logo can be replaced, and SecureBoot is fixed.
  std::vector<uint8_t> Manifest = ManifestBuilder()
                                      .Feature(Network, u"Network", u"Network stack")
                                      .DefaultEnabled()
                                      .Feature(Shell, u"Shell", u"Built-in shell")
                                      .Requires({Network})
                                      .Feature(Logo, u"Logo", u"Boot logo badge")
                                      .Kind(0)
                                      .Replaceable()
                                      .DefaultEnabled()
                                      .Feature(Secure, u"SecureBoot", u"Secure boot")
                                      .Kind(3)
                                      .Fixed()
                                      .DefaultEnabled()
                                      .Feature(English, u"English", u"eng English strings")
                                      .Kind(1)
                                      .DefaultEnabled()
                                      .Build();
  // 64 blocks of 0x1000 bytes make a 256 KiB volume. Only Network and Shell get a feature file;
  // the other three features exist in the manifest alone.
  return FvBuilder()
      .Blocks(64, 0x1000)
      .File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Manifest)})
      .File(ParseGuid("3C1DE39F-D207-408A-AACC-731CFB7F1DD7"), EFI_FV_FILETYPE_DRIVER,
            {Section::Ui(u"FwConfigDxe"), Section::Of(EFI_SECTION_PE32, std::vector<uint8_t>(512, 0xCC))})
      .File(Network, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(std::vector<uint8_t>(256, 0x42))})
      .File(Shell, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(std::vector<uint8_t>(128, 0x43))})
      .Build();
}

class FwcfgTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    WriteBoard("board", SmallHomeVolume());
  }
  // Runs the tool afresh on every call, so it reports what was saved to the board rather than a
  // cached state. The match is case-sensitive. An unknown name gives a null value, on which a
  // get<bool>() throws and so fails the test.
  Json Feature(const std::string &Name) {
    for (const Json &F : RunJson("-b board features"))
      if (F["name"] == Name) return F;
    return Json();
  }
};

TEST_F(FwcfgTest, FeaturesEnableDisableAndRefusals) {
  Json Shell = Feature("Shell");
  EXPECT_EQ(Shell["guid"], "7A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(Shell["requires"], Json::array({"Network"}));
  EXPECT_FALSE(Shell["enabled"].get<bool>());
  EXPECT_EQ(Feature("Network")["required_by"], Json::array({"Shell"}));

  // The lower-case name shows that the tool ignores case when it looks up a feature.
  Result R = Run("-b board enable shell");
  ASSERT_EQ(R.Code, 0) << R.Err;
  EXPECT_TRUE(Feature("Shell")["enabled"].get<bool>());
  // Network was already enabled by default; what changes is that the enabled Shell now depends on
  // it, which locks it.
  EXPECT_TRUE(Feature("Network")["locked"].get<bool>());

  // Refused commands must leave the board files identical, so a snapshot is compared after both
  // refusals.
  const auto Before = BoardFiles();
  R = Run("-b board disable Network");
  EXPECT_EQ(R.Code, 5);
  EXPECT_NE(R.Err.find("required by Shell"), std::string::npos) << R.Err;
  R = Run("-b board disable SecureBoot");
  EXPECT_EQ(R.Code, 5);
  EXPECT_NE(R.Err.find("fixed"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles(), Before);

  // By GUID, options after the verb, and back to the defaults.
  EXPECT_EQ(Run("disable 7A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9 --board=board").Code, 0);
  EXPECT_FALSE(Feature("Shell")["enabled"].get<bool>());
  // Shell is switched on again so that reset has a change to undo.
  EXPECT_EQ(Run("-b board enable Shell").Code, 0);
  EXPECT_EQ(Run("-b board reset").Code, 0);
  EXPECT_FALSE(Feature("Shell")["enabled"].get<bool>());

  R = Run("-b board features");
  EXPECT_NE(R.Out.find("Shell  7A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9\n  kind: plain\n  state: disabled"), std::string::npos) << R.Out;
}

TEST_F(FwcfgTest, DmiFieldsAreWriteOnceAndTheUnlockCodeIsNeverShown) {
  // The single quotes make the two words one argument.
  ASSERT_EQ(Run("-b board dmi set system-manufacturer 'ACME Corp'").Code, 0);
  ASSERT_EQ(Run("-b board dmi set baseboard-product-name Board-7").Code, 0);
  // Entered in lower case and expected back in upper case, so the tool normalizes the value
  // instead of echoing it.
  ASSERT_EQ(Run("-b board dmi set system-uuid 01234567-89ab-cdef-0123-456789abcdef").Code, 0);
  ASSERT_EQ(Run("-b board dmi set chassis-type 3").Code, 0);
  Json D = RunJson("-b board dmi");
  EXPECT_EQ(D["system-manufacturer"], "ACME Corp");
  EXPECT_EQ(D["baseboard-product-name"], "Board-7");
  EXPECT_EQ(D["system-uuid"], "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(D["chassis-type"], 3);
  // A field never written reads as null, which keeps it apart from an empty string.
  EXPECT_TRUE(D["system-serial-number"].is_null());

  const auto Before = BoardFiles();
  Result R = Run("-b board dmi set system-manufacturer Other");
  EXPECT_EQ(R.Code, 5);
  EXPECT_NE(R.Err.find("write-once"), std::string::npos) << R.Err;
  // One character over the limit of 32. Bad values exit with 4, whereas a refused overwrite exits
  // with 5.
  R = Run("-b board dmi set chassis-asset-tag " + std::string(33, 'x'));
  EXPECT_EQ(R.Code, 4);
  EXPECT_NE(R.Err.find("at most 32"), std::string::npos) << R.Err;
  EXPECT_EQ(BoardFiles(), Before);

  for (const char *Field : {"system-manufacturer", "baseboard-product-name", "system-uuid"}) {
    // The UUID field needs a well-formed UUID, so it cannot share the plain text used for the
    // other two.
    const std::string Value = std::string(Field) == "system-uuid" ? "00000000-0000-0000-0000-000000000001" : "Second";
    R = Run(std::string("-b board dmi set --unlock ") + Field + " " + Value);
    EXPECT_EQ(R.Code, 0) << Field << ": " << R.Err;
  }
  EXPECT_EQ(RunJson("-b board dmi")["baseboard-product-name"], "Second");

  const char16_t S1[] = {FW_DMI_UNLOCK_SUFFIX_1_UNITS}, S2[] = {FW_DMI_UNLOCK_SUFFIX_2_UNITS};
  // The macros expand to lists of UTF-16 units; they are narrowed to char strings so that they can
  // be searched for in the tool's output.
  const std::string Code1(std::begin(S1), std::end(S1)), Code2(std::begin(S2), std::end(S2));
  // Covers text and JSON output as well as the raw volume listing, after the unlocked writes have
  // been made.
  for (const char *Args : {"-b board info", "-b board info --json", "-b board dmi", "tree board/home.fv"}) {
    R = Run(Args);
    EXPECT_EQ(R.Out.find(Code1), std::string::npos) << Args;
    EXPECT_EQ(R.Out.find(Code2), std::string::npos) << Args;
  }
  Json Info = RunJson("-b board info");
  // Looked up by position, so this depends on the order in which the tool lists its patches.
  EXPECT_EQ(Info["patches"][4]["name"], "1.4 (unlocked)");
  EXPECT_EQ(Info["build_id"], "RLM3350K.27C.0051.2011.0413.1154");

  // Both value bytes lie within the mask (01 & FF = 01, 02 & 0F = 02), so masking leaves 0102
  // unchanged. The new patch is expected at the end of the list.
  ASSERT_EQ(Run("-b board patch Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 0102 --mask FF0F").Code, 0);
  EXPECT_EQ(RunJson("-b board info")["patches"].back()["value"], "0102");
}

// A BMP and a PNG made by Python's zlib, so that the test does not share the
// tool's encoders.
void MakePng(const fs::path &Path, int W, int H) {
  // Each row is a zero filter byte followed by three bytes per pixel: at 40 by 30 that is 121
  // bytes a row and 3630 in all before compression. The header declares 8-bit RGB, and each
  // chunk's CRC covers its type and data but not its length.
  const std::string Py =
      "import zlib,struct,sys\n"
      "w,h=" + std::to_string(W) + "," + std::to_string(H) + "\n"
      "raw=b''.join(b'\\x00'+bytes([x%256,y%256,7])*1 for y in range(h) for x in range(w) if x==0)\n"
      "raw=b''.join(b'\\x00'+b''.join(bytes([x%256,y%256,7]) for x in range(w)) for y in range(h))\n"
      "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,8,2,0,0,0))+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\n";
  std::ofstream(Path.string() + ".py") << Py;
  // A failed ASSERT here returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_EQ(std::system(("python3 '" + Path.string() + ".py' '" + Path.string() + "'").c_str()), 0);
}

TEST_F(FwcfgTest, BadgeFromPngJpegAndBmp) {
  MakePng(Dir / "logo.png", 40, 30);
  Json B = RunJson("-b board badge Logo");
  EXPECT_FALSE(B[0]["customized"].get<bool>());
  EXPECT_EQ(B[0]["max_width"], 1024);

  Result R = Run("-b board badge set Logo logo.png");
  ASSERT_EQ(R.Code, 0) << R.Err;
  ASSERT_EQ(Run("-b board badge color Logo 513").Code, 0);
  ASSERT_EQ(Run("-b board badge value Logo 77").Code, 0);
  ASSERT_EQ(Run("-b board badge flag Logo off").Code, 0);
  B = RunJson("-b board badge Logo")[0];
  EXPECT_EQ(B["format"], "bmp");
  EXPECT_EQ(B["width"], 40);
  EXPECT_EQ(B["height"], 30);
  EXPECT_EQ(B["color"], 513);
  EXPECT_EQ(B["value"], 77);
  EXPECT_EQ(B["flag"], false);

  ASSERT_EQ(Run("-b board badge export Logo back.png").Code, 0);
  Bytes Png = ReadBytes(Dir / "back.png");
  ASSERT_GT(Png.size(), 8u);
  EXPECT_EQ(Png[1], 'P');
  // A baseline JPEG from an independent encoder (cjpeg reads PPM, not PNG).
  const bool HaveCjpeg = std::system("command -v cjpeg >/dev/null 2>&1") == 0;
  if (HaveCjpeg) {
    {
      std::ofstream Ppm(Dir / "logo.ppm", std::ios::binary);
      Ppm << "P6\n40 30\n255\n";
      for (int Y = 0; Y < 30; Y++)
        for (int X = 0; X < 40; X++) Ppm << (char)(X * 6) << (char)(Y * 8) << (char)7;
    }
    ASSERT_EQ(std::system(("cjpeg -baseline '" + (Dir / "logo.ppm").string() + "' > '" + (Dir / "logo.jpg").string() +
                           "'").c_str()),
              0);
    ASSERT_EQ(Run("-b board badge set Logo logo.jpg").Code, 0);
    B = RunJson("-b board badge Logo")[0];
    EXPECT_EQ(B["format"], "jpeg");
    EXPECT_EQ(B["width"], 40);
    EXPECT_EQ(B["height"], 30);
  } else if (fwtest::RunningInCi()) {
    ADD_FAILURE() << "cjpeg is missing (install the Debian package libjpeg-turbo-progs)";
  }
  ASSERT_EQ(Run("-b board badge set --format bmp Logo back.png").Code, 0);
  EXPECT_EQ(RunJson("-b board badge Logo")[0]["format"], "bmp");

  const auto Before = BoardFiles();
  MakePng(Dir / "wide.png", 1100, 8);
  R = Run("-b board badge set Logo wide.png");
  EXPECT_EQ(R.Code, 4);
  EXPECT_NE(R.Err.find("at most 1024x768"), std::string::npos) << R.Err;
  EXPECT_EQ(Run("-b board badge set Shell logo.png").Code, 2);
  EXPECT_EQ(BoardFiles(), Before);
}

TEST_F(FwcfgTest, CapsuleCarriesTheWorkingVolume) {
  ASSERT_EQ(Run("-b board enable Shell").Code, 0);
  Result R = Run("-b board capsule -o cap.bin --flags 0x10 --json");
  ASSERT_EQ(R.Code, 0) << R.Err;
  Bytes Cap = ReadBytes(Dir / "cap.bin");
  ASSERT_GT(Cap.size(), 80u);
  // Assembles a little-endian value. The top byte is cast to unsigned before the shift so that a
  // value of 0x80 or more does not land in the sign bit of an int.
  auto Le32 = [&](size_t At) { return Cap[At] | Cap[At + 1] << 8 | Cap[At + 2] << 16 | (uint32_t)Cap[At + 3] << 24; };
  // In the capsule header the total size is at offset 24, the offset of the body at 52 and the
  // flags at 20.
  EXPECT_EQ(Le32(24), Cap.size());
  EXPECT_EQ(Le32(52), 80u);
  EXPECT_EQ(Le32(20), 0x10u);
  // The body starts at 80 and a volume header has its signature 40 bytes in, so "_FVH" is expected
  // at bytes 120 to 123.
  EXPECT_EQ(std::string(Cap.begin() + 80 + 40, Cap.begin() + 80 + 44), "_FVH");
  EXPECT_EQ(Json::parse(R.Out)["size"], Cap.size());
  WriteBytes(Dir / "short.hdr", Bytes(40, 0));
  EXPECT_EQ(Run("-b board capsule -o cap2.bin --header short.hdr").Code, 3);
  // /dev/full opens normally but rejects every write, which exercises the failure after opening.
  EXPECT_EQ(Run("-b board capsule -o /dev/full").Code, 6);
}

// Kills or fails the tool at every write step of a save that changes two
// files; afterwards (the next run finishing or undoing what was left) the
// board is entirely old or entirely new.
TEST_F(FwcfgTest, SaveIsAllOrNothingAtEveryWriteStep) {
  // The same change is first made undisturbed on a copy, to learn what an entirely new board looks
  // like.
  fs::copy(Dir / "board", Dir / "probe", fs::copy_options::recursive);
  ASSERT_EQ(Run("-b probe dmi set system-serial-number SN-1").Code, 0);
  const auto New = BoardFiles("probe");
  const auto Old = BoardFiles();
  // The test means something only if the save touches the volume as well as the variables; a
  // one-file save could not be left mixed.
  ASSERT_NE(New.at("home.fv"), Old.at("home.fv"));
  ASSERT_TRUE(New.count("variables.bin"));
  int Steps = 0;
  for (const char *Mode : {"kill", "fail"}) {
    // The number of steps is not known beforehand: K rises until it passes the last step and the
    // tool succeeds. A first success at K = 10 means 9 steps.
    for (int K = 1;; K++) {
      // Every attempt starts from an untouched copy, so damage from one step cannot carry over to
      // the next.
      fs::remove_all(Dir / "b2");
      fs::copy(Dir / "board", Dir / "b2", fs::copy_options::recursive);
      Result R = Run("-b b2 dmi set system-serial-number SN-1",
                     "FWCFG_FAIL_WRITE_STEP=" + std::to_string(K) + " FWCFG_FAIL_WRITE_MODE=" + Mode);
      if (R.Code == 0) {
        Steps = K - 1;
        break;
      }
      // 6 is the tool's own write error; 137 is how a shell reports a process ended by signal 9.
      EXPECT_TRUE(R.Code == 6 || R.Code == 128 + 9) << Mode << " step " << K << ": " << R.Err;
      // This run must come before the comparison, since it is what finishes or undoes the
      // interrupted save.
      ASSERT_EQ(Run("-b b2 info").Code, 0) << "after " << Mode << " at step " << K;
      const auto Now = BoardFiles("b2");
      EXPECT_TRUE(Now == Old || Now == New) << Mode << " at step " << K << " left a mixed board";
      // Stops the loop if the tool never succeeds.
      ASSERT_LT(K, 100);
    }
  }
  // Guards against an injection that has no effect: if the variables were ignored, K = 1 would
  // succeed at once and leave Steps at 0.
  EXPECT_GT(Steps, 8);
}

TEST_F(FwcfgTest, BadInputGetsAMessageAndAnExitCodeAndChangesNothing) {
  Bytes Home = ReadBytes(Dir / "board/home.fv");
  auto Variant = [&](const std::string &Name, Bytes Data) { WriteBytes(Dir / Name, Data); };
  Variant("empty.fv", {});
  Bytes Random(4096);
  for (size_t I = 0; I < Random.size(); I++) Random[I] = (uint8_t)(I * 2654435761u >> 13);
  Variant("random.fv", Random);
  Variant("truncated.fv", Bytes(Home.begin(), Home.begin() + 5000));
  Bytes Map = Home;
  Map[56] += 1;  // one block more than the file holds (checksum fixed below)
  Map[50] -= 1;
  Variant("blockmap.fv", Map);
  Bytes Sum = Home;
  Sum[50] ^= 0x55;
  Variant("checksum.fv", Sum);
  Bytes Sig = Home;
  Sig[41] = 'X';
  Variant("signature.fv", Sig);
  Bytes Trailing = Home;
  Trailing.resize(Home.size() + 100, 0xAB);
  Variant("trailing.fv", Trailing);
  fs::create_directories(Dir / "ro");
  struct Case {
    std::string Args;
    int Code;
    std::string Message;
  } Cases[] = {
      {"--home missing.fv info", 3, "No such file"},
      {"--home board info", 3, "is a folder"},
      {"--home empty.fv info", 3, "empty"},
      {"--home random.fv info", 3, "invalid volume signature"},
      {"--home truncated.fv info", 3, "truncated volume"},
      {"--home blockmap.fv info", 3, "runs past the end"},
      {"--home checksum.fv info", 3, "invalid volume header checksum"},
      {"--home signature.fv info", 3, "invalid volume signature"},
      {"--home trailing.fv info", 3, "trailing bytes"},
      {"check checksum.fv", 3, "checksum.fv is malformed: 1 fault"},  // the fault itself is on standard output
      {"-b board enable NoSuchFeature", 2, "unknown feature \"NoSuchFeature\""},
      {"-b board dmi set system-colour x", 2, "unknown DMI field"},
      {"-b board capsule -o /nonexistent-dir/cap.bin", 6, "cannot write"},
      {"-b board frobnicate", 2, "unknown verb"},
      {"-b board info --no-such-option", 2, "no-such-option"},
  };
  const auto Before = BoardFiles();
  for (const Case &C : Cases) {
    Result R = Run(C.Args);
    EXPECT_EQ(R.Code, C.Code) << C.Args << ": " << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << C.Args << ": " << R.Err;
    EXPECT_EQ(R.Err.find("0x8000"), std::string::npos) << C.Args << ": bare status number in " << R.Err;
  }
  EXPECT_EQ(Run("-b board features", "", ">/dev/full").Code, 6);
  EXPECT_EQ(BoardFiles(), Before);
  EXPECT_EQ(Run("--version").Code, 0);
  EXPECT_NE(Run("dmi set --help").Out.find("--unlock"), std::string::npos);
}

TEST_F(FwcfgTest, TreeAgreesWithUefiExtractOnOvmf) {
  FW_REQUIRE_INSTALLED(HaveUefiExtract(), "UEFIExtract", "uefitool-cli");
  int Checked = 0;
  for (const char *Image : {"/usr/share/ovmf/OVMF.fd", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                            "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd"}) {
    if (!fs::exists(Image)) continue;
    std::vector<std::vector<Listed>> Ours;
    const std::vector<std::vector<Listed>> Theirs = UefiExtractVolumes(Image);
    Result R = Run(std::string("tree --json ") + Image);
    ASSERT_EQ(R.Code, 0) << R.Err;
    OurVolumes(Json::parse(R.Out)["volumes"], Ours);
    EXPECT_EQ(Ours.size(), Theirs.size()) << Image;
    EXPECT_TRUE(Ours == Theirs) << Image;
    EXPECT_EQ(Run(std::string("check ") + Image).Code, 0) << Image;
    Checked++;
  }
  FW_REQUIRE_INSTALLED(Checked > 0, "the OVMF images", "ovmf and ovmf-ia32");
  // extract reaches a file inside the LZMA-packed volume of OVMF.fd.
  if (fs::exists("/usr/share/ovmf/OVMF.fd")) {
    Json T = Json::parse(Run("tree --json /usr/share/ovmf/OVMF.fd").Out);
    const Json &Inner = T["volumes"][1]["files"][1]["sections"][0]["sections"][1]["volumes"][0]["files"][1];
    const std::string Guid = Inner["guid"];
    ASSERT_EQ(Run("extract /usr/share/ovmf/OVMF.fd " + Guid + " -o file.ffs").Code, 0);
    EXPECT_EQ(fs::file_size(Dir / "file.ffs"), Inner["size"].get<uint64_t>());
  }
}

}  // namespace
