// diff between two boards and between two firmware images: what it finds,
// its text and JSON, and its exit codes (0 equal, 1 differ, the documented
// error codes otherwise).
#include "boardlib/FvBuilder.h"
#include "tests/tool/ToolTest.h"

namespace {

using namespace fwcfgtest;

class DiffTest : public ToolTest {};

// Finds the first entry of a JSON array whose Key equals Name, or returns null. The result points
// into List, so the parsed document must outlive it. Each entry visited must have Key, since a
// const Json cannot add a missing one.
const Json *Named(const Json &List, const char *Key, const std::string &Name) {
  for (const Json &E : List)
    if (E[Key] == Name) return &E;
  return nullptr;
}

TEST_F(DiffTest, TheSampleBoardBeforeAndAfterASession) {
  ASSERT_EQ(Run("init before").Code, 0);
  // Both folders start out identical, so each difference reported later comes from the steps
  // below.
  fs::copy(Dir / "before", Dir / "after", fs::copy_options::recursive);
  // The order matters: the export writes logo.png, which the next step loads into the other badge.
  // That is why the vendor badge is expected to go from 320x240 to 64x48.
  for (const char *Step : {"-b after disable \"USB storage\"", "-b after badge export \"Boot badge\" logo.png",
                           "-b after badge set \"Vendor badge\" logo.png", "-b after badge color \"Vendor badge\" 5",
                           "-b after dmi set system-serial-number SN-42"}) {
    Result R = Run(Step);
    ASSERT_EQ(R.Code, 0) << Step << ": " << R.Err;
  }
  EXPECT_EQ(Run("diff before before").Code, 0);
  Result R = Run("diff before after");
  EXPECT_EQ(R.Code, 1) << R.Err;
  // Finding differences is a normal result with exit code 1, so nothing may appear on the error
  // stream.
  EXPECT_EQ(R.Err, "");
  // Each fragment is searched for separately, so their order in the output is not tested. The
  // space after "patch 1.7" keeps a longer number such as 1.70 from matching, and the region line
  // stops before its image details.
  for (const char *Line : {"--- before\n+++ after\n", "! feature \"USB storage\": enabled -> disabled\n",
                           "! feature \"Vendor badge\": customised no -> yes\n", "colour - -> 5", "size 320x240 -> 64x48", "pixels differ",
                           "! dmi system-serial-number: (blank) -> \"SN-42\"\n", "+ patch 1.7 ", "! region \"main firmware\": image "})
    EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << " in\n" << R.Out;

  R = Run("diff before after --json");
  ASSERT_EQ(R.Code, 1) << R.Err;
  const Json J = Json::parse(R.Out);
  EXPECT_FALSE(J["equal"].get<bool>());
  EXPECT_EQ(J["kind"], "boards");
  const Json *Usb = Named(J["features"], "name", "USB storage");
  ASSERT_TRUE(Usb);
  // In the JSON, "a" holds the value from the first board and "b" the one from the second.
  EXPECT_EQ((*Usb)["enabled"], Json({{"a", true}, {"b", false}}));
  const Json *Badge = Named(J["badges"], "feature", "Vendor badge");
  ASSERT_TRUE(Badge);
  EXPECT_TRUE((*Badge)["pixels_differ"].get<bool>());
  EXPECT_EQ((*Badge)["color"]["b"], 5);
  EXPECT_EQ(Named(J["badges"], "feature", "Boot badge"), nullptr);  // exported, not changed
  // The size is asserted before element 0 is read, and it also shows that no other field was
  // reported as changed.
  ASSERT_EQ(J["dmi"].size(), 1u);
  EXPECT_EQ(J["dmi"][0]["field"], "system-serial-number");
  ASSERT_EQ(J["patches"]["added"].size(), 1u);
  EXPECT_EQ(J["patches"]["added"][0]["name"], "1.7");
  EXPECT_TRUE(J["patches"]["removed"].empty());
  EXPECT_NE(Named(J["regions"], "name", "main firmware"), nullptr);
  // The boards' images tell the same story file by file: the home volumes
  // differ in the customised badge and the configuration file.
  R = Run("diff --json before/home.fv after/home.fv");
  ASSERT_EQ(R.Code, 1) << R.Err;
  const Json H = Json::parse(R.Out);
  EXPECT_EQ(H["kind"], "volume");
  ASSERT_FALSE(H["volumes"].empty());
  EXPECT_FALSE(H["volumes"][0]["files"].empty());
}

TEST_F(DiffTest, TwoOvmfImagesAndAnImageAgainstItself) {
  const char *A = "/usr/share/OVMF/OVMF_CODE_4M.fd", *B = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";
  // The image paths are fixed system locations, so the test is skipped where either file is
  // absent.
  if (!fs::exists(A) || !fs::exists(B)) GTEST_SKIP() << "OVMF images not installed";
  Result R = Run(std::string("diff ") + A + " " + A);
  EXPECT_EQ(R.Code, 0) << R.Err;
  // Equal inputs print nothing in text mode, while the JSON form still yields a document, with
  // "equal" set to true.
  EXPECT_EQ(R.Out, "");
  R = Run(std::string("diff --json ") + A + " " + A);
  EXPECT_EQ(R.Code, 0);
  EXPECT_TRUE(Json::parse(R.Out)["equal"].get<bool>());

  R = Run(std::string("diff --json ") + A + " " + B);
  ASSERT_EQ(R.Code, 1) << R.Err;
  const Json J = Json::parse(R.Out);
  // The secure-boot build adds the variable PEIMs inside the LZMA-packed
  // volume: a nested volume followed through its compressed section.
  bool Added = false;
  for (const Json &V : J["volumes"]) {
    // The path must contain this file followed by a volume, so only volumes nested inside that
    // file are considered.
    if (V["volume"].get<std::string>().find(" / file 9E21FD93-9C72-4C15-8C4B-E77F1DB2D792 / volume ") == std::string::npos) continue;
    // Checked before V["files"] is read, because looking up a missing key in a const Json is not
    // allowed.
    if (!V.contains("files")) continue;
    if (const Json *F = Named(V["files"], "name", "PeiVariable")) Added = (*F)["change"] == "added";
  }
  // The dump is cut to 3000 characters to keep a failure message readable.
  EXPECT_TRUE(Added) << J.dump(1).substr(0, 3000);
  R = Run(std::string("diff ") + A + " " + B);
  EXPECT_NE(R.Out.find("+ file 34C8C28F-B61C-45A2-8F2E-89E46BECC63B PEIM \"PeiVariable\""), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("sections differ: PE32"), std::string::npos) << R.Out;
}

TEST_F(DiffTest, OffsetsAloneAreNoChange) {
  using namespace host::fv;
  const EFI_GUID X = ParseGuid("3D0C4A7E-1F2B-4C5D-8E9F-A0B1C2D3E4F5"), Y = ParseGuid("4E1D5B8F-2A3C-4D6E-9FA0-B1C2D3E4F506");
  // PadFirst puts the pad file before X, otherwise it goes between X and Y, so X changes its
  // offset while its contents stay the same. Fill alters only the 50 data bytes of Y.
  auto Volume = [&](bool PadFirst, uint8_t Fill) {
    FvBuilder B;
    B.Blocks(4, 0x1000);
    if (PadFirst) B.Pad(0x40);
    B.File(X, EFI_FV_FILETYPE_FREEFORM, {Section::Ui(u"X"), Section::Raw(Bytes(100, 1))});
    if (!PadFirst) B.Pad(0x40);
    B.File(Y, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Bytes(50, Fill))});
    return B.Build();
  };
  WriteBytes(Dir / "a.fv", Volume(true, 2));
  WriteBytes(Dir / "b.fv", Volume(false, 2));
  WriteBytes(Dir / "c.fv", Volume(false, 3));
  // These two differ only in where the pad lies, which must count as equal.
  Result R = Run("diff a.fv b.fv");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  // Here X has moved and Y's bytes have changed from 2 to 3, so exactly one of the two files is a
  // real difference.
  R = Run("diff a.fv c.fv");
  EXPECT_EQ(R.Code, 1) << R.Err;
  EXPECT_NE(R.Out.find("! file 4E1D5B8F-2A3C-4D6E-9FA0-B1C2D3E4F506 FREEFORM: sections differ: RAW\n"), std::string::npos) << R.Out;
  // The first group of X's GUID must not appear: a moved file stays unreported even when another
  // change is listed.
  EXPECT_EQ(R.Out.find("3D0C4A7E"), std::string::npos) << R.Out;
}

TEST_F(DiffTest, WhatCannotBeComparedIsAnError) {
  ASSERT_EQ(Run("init board").Code, 0);
  // Gives the table a valid input of another kind, a capsule, to set against a volume.
  ASSERT_EQ(Run("-b board capsule -o cap.bin").Code, 0);
  WriteBytes(Dir / "junk.bin", Bytes(4096, 0x42));
  // Code 2 is expected where the arguments do not fit together or one is missing, and 3 where an
  // input cannot be read. The junk file is compared with itself on purpose: identical bytes
  // without a readable volume are still an error, not equality.
  struct Case {
    const char *Args;
    int Code;
    const char *Message;
  } Cases[] = {
      {"diff board board/home.fv", 2, "is a board folder and board/home.fv a file"},
      {"diff cap.bin board/home.fv", 2, "cap.bin is a capsule and board/home.fv a volume"},
      {"diff missing.fv board/home.fv", 3, "missing.fv: No such file"},
      {"diff junk.bin junk.bin", 3, "no firmware volume could be read"},
      {"diff board", 2, "b is required"},
  };
  for (const Case &C : Cases) {
    Result R = Run(C.Args);
    EXPECT_EQ(R.Code, C.Code) << C.Args << ": " << R.Err;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << C.Args << ": " << R.Err;
  }
  // The capsule compares cleanly with itself, so its refusal in the table is due to the mixed
  // kinds and not to the file.
  EXPECT_EQ(Run("diff cap.bin cap.bin").Code, 0);
}

}  // namespace
