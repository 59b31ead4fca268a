// Badge image probing: the JPEG marker scan, BMP and JFIF recognition, the
// colour marker and the image dimensions, on real images from independent
// encoders and on small crafted streams. Buffers are exact heap copies so
// that any read past the end shows under the address sanitizer.
#include <gtest/gtest.h>

#include <string>

#include "badge/ImageProbe.h"
#include "base/CommonHelpers.h"
#include "tests/badge/BadgeTestUtil.h"
#include "tests/support/FirmwareTest.h"

using namespace badgetest;

namespace {

// Runs the probe functions on inputs whose right answers are written beside them, and compares the
// status and the values handed back. Inputs come from shared reference files or from the stream
// builders in BadgeTestUtil.h, and most pass through an ExactBuffer before the call.
// JpegFindMarker is tested as a resumable scan whose cursor is both input and output; the colour
// marker tests check the pointer returned into the caller's own buffer. JpegAddColorMarker instead
// hands back a new pool buffer, which the test releases with PoolFree. The fixture adds nothing to
// FirmwareTest, whose Fw member gives access to the pool and to allocation failures.
class ImageProbeTest : public fwtest::FirmwareTest {};

// ---- Reference images ---------------------------------------------------------

struct ReferenceCase {
  // Name below vectors/images/, also used as the trace text when a row fails.
  const char *File;
  // One status serves both ImageProbe and ImageDimensions: an image refused by one has to be
  // refused by the other.
  EFI_STATUS Status;
  // Compared for refused images too, where it has to be 0.
  UINT32 Type;
  // Width and height are compared only when Status is EFI_SUCCESS; the zeros in refused rows are
  // fillers.
  UINT32 Width;
  UINT32 Height;
};

const ReferenceCase kReferenceImages[] = {
    {"jfif-baseline-320x240.jpg", EFI_SUCCESS, IMAGE_TYPE_JPEG, 320, 240},
    {"jfif-comment-320x240.jpg", EFI_SUCCESS, IMAGE_TYPE_JPEG, 320, 240},
    {"jfif-restart-1024x768.jpg", EFI_SUCCESS, IMAGE_TYPE_JPEG, 1024, 768},
    // JPEG badges are not held to the badge limits.
    {"jfif-baseline-1280x1024.jpg", EFI_SUCCESS, IMAGE_TYPE_JPEG, 1280, 1024},
    {"jfif-progressive-320x240.jpg", EFI_UNSUPPORTED, 0, 0, 0},
    {"exif-no-jfif-320x240.jpg", EFI_UNSUPPORTED, 0, 0, 0},
    {"bmp3-24bit-320x240.bmp", EFI_SUCCESS, IMAGE_TYPE_BMP, 320, 240},
    {"bmp3-1bit-1024x768.bmp", EFI_SUCCESS, IMAGE_TYPE_BMP, 1024, 768},
    // The 12-byte core header keeps 16-bit width and height at 18 and 20.
    {"bmp2-core-64x48.bmp", EFI_SUCCESS, IMAGE_TYPE_BMP, 64, 48},
    {"bmp3-rle-320x240.bmp", EFI_UNSUPPORTED, 0, 0, 0},
    {"bmp5-32bit-64x48.bmp", EFI_UNSUPPORTED, 0, 0, 0},
};

TEST_F(ImageProbeTest, ReferenceImagesProbeAndMeasure) {
  for (const ReferenceCase &C : kReferenceImages) {
    SCOPED_TRACE(C.File);
    Bytes Image = ReferenceImage(C.File);
    // An empty image would be refused with EFI_UNSUPPORTED like any zero length, so the rows that
    // expect a refusal would pass without their file.
    ASSERT_FALSE(Image.empty());
    ExactBuffer B(Image);
    // 99 differs from the 0 expected after a refusal, so the check below proves that ImageProbe
    // writes Type even when it refuses the image.
    UINT32 Type = 99;
    EXPECT_EQ(ImageProbe(B.Data(), B.Size(), &Type), C.Status);
    EXPECT_EQ(Type, C.Type);
    UINT32 Width = 0, Height = 0;
    EXPECT_EQ(ImageDimensions(B.Data(), B.Size(), &Width, &Height), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Width, C.Width);
      EXPECT_EQ(Height, C.Height);
    }
    // None of the encoders writes a colour marker.
    const UINT8 *Marker = reinterpret_cast<const UINT8 *>(1);
    // The search runs on the BMP rows as well: input that is no JPEG yields EFI_NOT_FOUND, not a
    // parameter error. Marker starts as a bogus non-null pointer, so finding null afterwards
    // proves that the call cleared it.
    EXPECT_EQ(JpegFindColorMarker(&Marker, B.Data(), B.Size()), EFI_NOT_FOUND);
    EXPECT_EQ(Marker, nullptr);
  }
}

// The badge limits of a BMP, on the largest reference BMP and variants of it.
TEST_F(ImageProbeTest, BmpLimitsAndHeaderFields) {
  Bytes Largest = ReferenceImage("bmp3-1bit-1024x768.bmp");
  ASSERT_FALSE(Largest.empty());
  // Each variant overwrites one header field in a fresh copy and leaves the pixel data alone, so
  // the verdict comes from the header: 1024 x 768 passes, while a width of 1025 or a height of 769
  // is refused although the file length has not changed.
  struct Variant {
    const char *Name;
    // Byte offset from the start of the file: 2 is the file size, 18 the width, 22 the height and
    // 30 the compression, the same places MakeBmp uses for headers other than the 12-byte one.
    size_t Offset;
    // A negative height is stored as two's complement, so -768 is written as 0xFFFFFD00.
    uint32_t Value;  // 32-bit field written at Offset
    EFI_STATUS Status;
  } Variants[] = {
      {"as encoded", 18, 1024, EFI_SUCCESS},
      {"one pixel wider", 18, 1025, EFI_UNSUPPORTED},
      {"one pixel higher", 22, 769, EFI_UNSUPPORTED},
      {"top-down (negative height)", 22, (uint32_t)-768, EFI_UNSUPPORTED},
      {"compression 3", 30, 3, EFI_UNSUPPORTED},
      {"compression 1", 30, 1, EFI_UNSUPPORTED},
      // Tried as a JPEG, which it is not.
      {"size field one less than the length", 2, (uint32_t)Largest.size() - 1, EFI_UNSUPPORTED},
  };
  for (const Variant &V : Variants) {
    SCOPED_TRACE(V.Name);
    Bytes Image = Largest;
    PutLe32(Image, V.Offset, V.Value);
    ExactBuffer B(Image);
    UINT32 Type = 99;
    EXPECT_EQ(ImageProbe(B.Data(), B.Size(), &Type), V.Status);
    // A refusal has to reset Type to 0 whichever field caused it.
    EXPECT_EQ(Type, V.Status == EFI_SUCCESS ? IMAGE_TYPE_BMP : 0u);
  }
}

TEST_F(ImageProbeTest, CraftedBmpHeaders) {
  // MakeBmp adds just 16 pixel bytes by default, so the accepted 40-byte case is a 70-byte file
  // claiming 1024 x 768: the amount of pixel data plays no part in the result. The two 124-byte
  // cases differ only in the compression field, 0 against 3, which shows that the header size is
  // not what gets the second one refused.
  struct Case {
    const char *Name;
    Bytes Image;
    EFI_STATUS Status;
    UINT32 Width, Height;
  } Cases[] = {
      {"40-byte header at the limits", MakeBmp(40, 1024, 768), EFI_SUCCESS, 1024, 768},
      {"core header at the limits", MakeBmp(12, 1024, 768), EFI_SUCCESS, 1024, 768},
      {"core header one pixel wider", MakeBmp(12, 1025, 768), EFI_UNSUPPORTED, 0, 0},
      {"core header one pixel higher", MakeBmp(12, 1024, 769), EFI_UNSUPPORTED, 0, 0},
      {"124-byte header uncompressed", MakeBmp(124, 64, 48), EFI_SUCCESS, 64, 48},
      {"124-byte header bit fields", MakeBmp(124, 64, 48, 3), EFI_UNSUPPORTED, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExactBuffer B(C.Image);
    UINT32 Type = 0, Width = 0, Height = 0;
    EXPECT_EQ(ImageProbe(B.Data(), B.Size(), &Type), C.Status);
    EXPECT_EQ(ImageDimensions(B.Data(), B.Size(), &Width, &Height), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Type, IMAGE_TYPE_BMP);
      EXPECT_EQ(Width, C.Width);
      EXPECT_EQ(Height, C.Height);
    }
  }
}

// A "BM" buffer whose size field matches but that is too short for the
// fields the checks read is refused without reading past its end.
TEST_F(ImageProbeTest, ShortBmpWithMatchingSizeField) {
  Bytes Full = MakeBmp(40, 10, 10);
  // Starts at 15 because shorter inputs are covered by the second loop. From 34 bytes on the image
  // is accepted even though its pixel data offset, 14 + 40 = 54, lies beyond the shortened buffer.
  for (size_t Length = 15; Length <= 40; Length++) {
    SCOPED_TRACE(Length);
    Bytes Image(Full.begin(), Full.begin() + Length);
    // Without this the size field would still say 70 and the image would be refused for the
    // mismatch, before the length of the header mattered.
    PutLe32(Image, 2, (uint32_t)Length);
    ExactBuffer B(Image);
    UINT32 Type = 99, Width = 0, Height = 0;
    // The last field needed is the 32-bit compression at offset 30, which ends at 30 + 4 = 34. A
    // length of 33 cuts its last byte off and is refused; 34 is enough.
    EFI_STATUS Expected = Length < 34 ? EFI_UNSUPPORTED : EFI_SUCCESS;
    EXPECT_EQ(ImageProbe(B.Data(), B.Size(), &Type), Expected);
    EXPECT_EQ(ImageDimensions(B.Data(), B.Size(), &Width, &Height), Expected);
  }
  // The size field is left at 70 here, since for lengths below 6 there is no room to rewrite its
  // four bytes at offset 2.
  for (size_t Length = 1; Length < 15; Length++) {
    SCOPED_TRACE(Length);
    ExactBuffer B(Full.data(), Length);
    UINT32 Type = 99;
    EXPECT_EQ(ImageProbe(B.Data(), B.Size(), &Type), EFI_UNSUPPORTED);
    EXPECT_EQ(Type, 0u);
  }
}

TEST_F(ImageProbeTest, CraftedJpegRecognition) {
  // A well-formed APP0 segment with another identifier. In the table a proper JFIF segment follows
  // it, and the image is still refused, so only the first APP0 counts.
  Bytes NotJfif = Segment(0xE0, {'J', 'F', 'X', 'X', 0, 0x10});
  // Declared length 4: the identifier bytes that follow lie outside it.
  Bytes ShortApp0 = {0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 'I', 'F', 0, 0};
  // Acceptance needs two things: a JFIF identifier inside the declared length of the first APP0,
  // and a SOF0 segment. The leading 0x00 in the second row stands in for SOI and moves APP0 to
  // offset 1, where a fresh scan can find it.
  struct Case {
    const char *Name;
    Bytes Image;
    EFI_STATUS Status;
  } Cases[] = {
      {"baseline JFIF", TinyJpeg(), EFI_SUCCESS},
      {"no start-of-image marker needed", Cat({{0x00}, Jfif(), Sof(0xC0, 4, 4), Eoi()}), EFI_SUCCESS},
      // A fresh scan passes over a wanted marker at the very first byte.
      {"APP0 as the very first bytes", Cat({Jfif(), Sof(0xC0, 4, 4), Eoi()}), EFI_UNSUPPORTED},
      {"far beyond the badge limits", TinyJpeg(4000, 3000), EFI_SUCCESS},
      {"SOF2 instead of SOF0", Cat({Soi(), Jfif(), Sof(0xC2, 4, 4), Eoi()}), EFI_UNSUPPORTED},
      {"no APP0 at all", Cat({Soi(), Segment(0xE1, {'E', 'x', 'i', 'f', 0, 0}), Sof(0xC0, 4, 4), Eoi()}),
       EFI_UNSUPPORTED},
      {"first APP0 not JFIF", Cat({Soi(), NotJfif, Jfif(), Sof(0xC0, 4, 4), Eoi()}), EFI_UNSUPPORTED},
      {"APP0 too short for the identifier", Cat({Soi(), ShortApp0, Sof(0xC0, 4, 4), Eoi()}), EFI_UNSUPPORTED},
      {"no SOF0", Cat({Soi(), Jfif(), Eoi()}), EFI_UNSUPPORTED},
      {"empty-looking bytes", Bytes(64, 0), EFI_UNSUPPORTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExactBuffer B(C.Image);
    UINT32 Type = 99;
    EXPECT_EQ(ImageProbe(B.Data(), B.Size(), &Type), C.Status);
    EXPECT_EQ(Type, C.Status == EFI_SUCCESS ? IMAGE_TYPE_JPEG : 0u);
  }
}

TEST_F(ImageProbeTest, JpegDimensionsComeFromSof0) {
  // All four bytes differ, so swapped bytes or swapped fields would show. SOF0 stores the height
  // first: after the precision byte come 05 67 and then 12 34.
  Bytes Image = TinyJpeg(0x1234, 0x0567);
  ExactBuffer B(Image);
  UINT32 Width = 0, Height = 0;
  ASSERT_EQ(ImageDimensions(B.Data(), B.Size(), &Width, &Height), EFI_SUCCESS);
  EXPECT_EQ(Width, 0x1234u);
  EXPECT_EQ(Height, 0x0567u);

  // A SOF0 segment too short for its height and width fields.
  Bytes Short = Cat({Soi(), Jfif(), Segment(0xC0, {8, 0, 16}), Eoi()});
  // The declared length is 5, which covers the precision and the height but not the width. The EOI
  // bytes FF D9 sit where the width would be, so the refusal has to come from the segment length
  // and not from the end of the buffer.
  ExactBuffer S(Short);
  EXPECT_EQ(ImageDimensions(S.Data(), S.Size(), &Width, &Height), EFI_UNSUPPORTED);
  // SOF0 as the last bytes of the buffer.
  Bytes AtEnd = Cat({Soi(), Jfif(), {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00}});
  // The opposite case: the declared length of 17 would cover every field, but only two payload
  // bytes are left in the buffer.
  ExactBuffer E(AtEnd);
  EXPECT_EQ(ImageDimensions(E.Data(), E.Size(), &Width, &Height), EFI_UNSUPPORTED);
}

TEST_F(ImageProbeTest, ParameterChecks) {
  Bytes Image = TinyJpeg();
  const UINT8 *Cursor = nullptr;
  UINT32 Type = 0, Width = 0, Height = 0;
  EXPECT_EQ(JpegFindMarker(nullptr, 10, &Cursor, 0xC0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(JpegFindMarker(Image.data(), 0, &Cursor, 0xC0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(JpegFindMarker(Image.data(), Image.size(), nullptr, 0xC0, 0), EFI_INVALID_PARAMETER);
  // A non-null cursor has to point into the buffer. The position just past the last byte is
  // refused as well, which matters because a Mode 1 result can land there.
  for (const UINT8 *Bad : {Image.data() + Image.size(), Image.data() + Image.size() + 5, Image.data() - 1}) {
    Cursor = Bad;
    EXPECT_EQ(JpegFindMarker(Image.data(), Image.size(), &Cursor, 0xC0, 0), EFI_INVALID_PARAMETER);
  }
  // Only a missing Type is a parameter error for ImageProbe. A null or empty image counts as an
  // unsupported one, whereas ImageDimensions below reports EFI_INVALID_PARAMETER for the same
  // input.
  EXPECT_EQ(ImageProbe(Image.data(), Image.size(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageProbe(nullptr, 100, &Type), EFI_UNSUPPORTED);
  EXPECT_EQ(ImageProbe(Image.data(), 0, &Type), EFI_UNSUPPORTED);

  const UINT8 *Marker = nullptr;
  EXPECT_EQ(JpegFindColorMarker(nullptr, Image.data(), Image.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(JpegFindColorMarker(&Marker, nullptr, Image.size()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(JpegFindColorMarker(&Marker, Image.data(), 0), EFI_INVALID_PARAMETER);

  EXPECT_EQ(ImageDimensions(nullptr, Image.size(), &Width, &Height), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageDimensions(Image.data(), 0, &Width, &Height), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageDimensions(Image.data(), Image.size(), nullptr, &Height), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageDimensions(Image.data(), Image.size(), &Width, nullptr), EFI_INVALID_PARAMETER);
  // Valid arguments with bytes that are neither BMP nor JPEG, to tell a refused image from a
  // refused argument.
  Bytes Other(40, 0x55);
  EXPECT_EQ(ImageDimensions(Other.data(), Other.size(), &Width, &Height), EFI_UNSUPPORTED);
}

// ---- Marker scan --------------------------------------------------------------

struct ScanCase {
  const char *Name;
  Bytes Data;
  // The second byte of the wanted marker, the one after 0xFF.
  uint8_t Code;
  // 0 leaves the cursor on the 0xFF of the marker; 1 moves it two bytes on, to the length field of
  // a segment.
  UINTN Mode;
  long Expected;  // offset of the resulting cursor, -1 for EFI_NOT_FOUND
};

TEST_F(ImageProbeTest, MarkerScanCases) {
  // Expected offsets follow from the lengths. For the code inside a segment body, SOI takes 2
  // bytes and the E1 segment 4 + 4, so the scan resumes at 10 and never sees the FF C0 at offset
  // 6. With standalone markers, reading a length after FF 01 would give 0xFFD7 and jump past the
  // end, so they have to advance by just two. In the last row the cursor becomes 4, equal to the
  // buffer size: a caller has to check a Mode 1 result before reading through it.
  const ScanCase Cases[] = {
      {"segment marker behind SOI", Cat({Soi(), Jfif()}), 0xE0, 0, 2},
      {"Mode 1 lands on the length", Cat({Soi(), Jfif()}), 0xE0, 1, 4},
      {"other modes act as 0", Cat({Soi(), Jfif()}), 0xE0, 7, 2},
      // The skip flag also applies to a fresh scan.
      {"wanted marker at the first byte is passed over", Cat({Segment(0xE0, {}), Segment(0xE0, {})}), 0xE0, 0, 4},
      {"standalone markers advance by two", {0xFF, 0xD8, 0xFF, 0x01, 0xFF, 0xD7, 0xFF, 0xC0}, 0xC0, 0, 6},
      {"code inside a segment body is not seen",
       Cat({Soi(), Segment(0xE1, {0xFF, 0xC0, 0, 0}), Segment(0xC0, {})}), 0xC0, 0, 10},
      {"stuffed bytes and restart markers in entropy data",
       {0xFF, 0xD8, 0x11, 0xFF, 0x00, 0xFF, 0xD0, 0x22, 0xFF, 0x00, 0xFF, 0xD9}, 0xD9, 0, 10},
      {"restart markers are found by their code", {0xFF, 0xD8, 0x11, 0xFF, 0x00, 0xFF, 0xD3, 0x22}, 0xD3, 0, 5},
      {"0xFF 0xFF is taken as a segment", {0xFF, 0xD8, 0xFF, 0xFF, 0x00, 0x02, 0xFF, 0xC0}, 0xC0, 0, 6},
      {"a zero segment length does not stall",
       {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x02}, 0xC0, 0, 7},
      {"a segment length of one does not stall", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0x00, 0xFF, 0xC0}, 0xC0, 0, 7},
      {"missing marker", Cat({Soi(), Jfif(), Eoi()}), 0xC0, 0, -1},
      // Reads near the end stay inside the buffer.
      {"lone 0xFF as the last byte", {0xFF, 0xD8, 0x00, 0xFF}, 0xC0, 0, -1},
      {"segment marker whose length lies beyond the end", {0xFF, 0xD8, 0xFF, 0xE1}, 0xC0, 0, -1},
      {"segment marker with one length byte", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, 0xC0, 0, -1},
      {"segment length running past the end", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 0xFF, 0xC0}, 0xC0, 0, -1},
      {"wanted marker as the last two bytes, Mode 0", {0x00, 0x00, 0xFF, 0xC0}, 0xC0, 0, 2},
      {"wanted marker as the last two bytes, Mode 1", {0x00, 0x00, 0xFF, 0xC0}, 0xC0, 1, 4},
  };
  for (const ScanCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExactBuffer B(C.Data);
    // A null cursor asks for a fresh scan from the start of the buffer.
    const UINT8 *Cursor = nullptr;
    EFI_STATUS Status = JpegFindMarker(B.Data(), B.Size(), &Cursor, C.Code, C.Mode);
    if (C.Expected < 0) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_EQ(Cursor, nullptr);
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Cursor - B.Data(), C.Expected);
    }
  }
}

TEST_F(ImageProbeTest, RepeatedScanFindsEachOccurrenceInTurn) {
  // The pieces start at 0 (SOI), 2 (first FE), 7 (DB), 13 (second FE), 19 (three loose bytes), 22
  // (empty FE) and 26 (EOI), which gives the offsets expected below.
  Bytes Data = Cat({Soi(), Segment(0xFE, {'a'}), Segment(0xDB, {1, 2}), Segment(0xFE, {'b', 'c'}),
                    {0x99, 0xFF, 0x00}, Segment(0xFE, {}), Eoi()});
  ExactBuffer B(Data);
  std::vector<long> Found;
  // Each result is passed back in as the next starting point. The scan steps over the marker under
  // the cursor; otherwise the loop would find offset 2 again and again.
  const UINT8 *Cursor = nullptr;
  while (JpegFindMarker(B.Data(), B.Size(), &Cursor, 0xFE, 0) == EFI_SUCCESS) Found.push_back(Cursor - B.Data());
  // The cursor was at offset 22 before the failing call, so null shows that the call reset it.
  // Passing it in again would start over from the beginning.
  EXPECT_EQ(Cursor, nullptr);
  EXPECT_EQ(Found, (std::vector<long>{2, 13, 22}));

  // Continuing from a Mode 1 result (the length field) goes on scanning.
  Cursor = nullptr;
  // Mode 1 gives 2 + 2 = 4. The bytes from there to offset 6 (00 03 'a') hold no 0xFF, so the next
  // marker met is DB at 7, whose length leads to FE at 13 and a result of 13 + 2 = 15.
  ASSERT_EQ(JpegFindMarker(B.Data(), B.Size(), &Cursor, 0xFE, 1), EFI_SUCCESS);
  EXPECT_EQ(Cursor - B.Data(), 4);
  ASSERT_EQ(JpegFindMarker(B.Data(), B.Size(), &Cursor, 0xFE, 1), EFI_SUCCESS);
  EXPECT_EQ(Cursor - B.Data(), 15);
}

// ---- Colour marker ------------------------------------------------------------

TEST_F(ImageProbeTest, ColorMarkerSearch) {
  Bytes Tiny = TinyJpeg();
  Bytes Body(Tiny.begin() + 2, Tiny.end() - 2);  // without SOI and EOI
  // A marker is accepted only if the tag and both words fit in the segment's declared length and
  // in the buffer. A COM segment that fails this is passed over and the search goes on: the bare
  // tag takes 8 bytes after SOI, so the real marker is found at 2 + 8 = 10. In the row with cut
  // words, 14 bytes would be needed and 13 are there.
  struct Case {
    const char *Name;
    Bytes Data;
    long Expected;  // offset of the marker, -1 when none
  } Cases[] = {
      {"none", Tiny, -1},
      {"second of two COM segments", Cat({Soi(), Segment(0xFE, {'h', 'i'}), ColorMarker(1, 2), Body, Eoi()}), 8},
      {"first tagged COM wins", Cat({Soi(), ColorMarker(1, 2), ColorMarker(3, 4), Eoi()}), 2},
      {"behind the entropy data", Cat({Soi(), Body, ColorMarker(1, 2), Eoi()}), (long)Body.size() + 2},
      {"tag in the wrong case", Cat({Soi(), Segment(0xFE, {'c', 'o', 'l', '$', 0, 0, 0, 0}), Eoi()}), -1},
      // The tag bytes follow a COM segment of length 2, outside it.
      {"COM shorter than its tag", Cat({Soi(), {0xFF, 0xFE, 0x00, 0x02, 'C', 'O', 'L', '$', 0, 0, 0, 0}, Eoi()}), -1},
      {"tagged COM too short for the words, a real marker behind",
       Cat({Soi(), Segment(0xFE, {'C', 'O', 'L', '$'}), ColorMarker(7, 8), Eoi()}), 10},
      {"tag cut by the end of the buffer", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0A, 'C', 'O'}, -1},
      {"words cut by the end of the buffer", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0A, 'C', 'O', 'L', '$', 1, 2, 3}, -1},
      {"COM marker as the last bytes", {0xFF, 0xD8, 0x00, 0xFF, 0xFE}, -1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExactBuffer B(C.Data);
    const UINT8 *Marker = reinterpret_cast<const UINT8 *>(1);
    EFI_STATUS Status = JpegFindColorMarker(&Marker, B.Data(), B.Size());
    if (C.Expected < 0) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_EQ(Marker, nullptr);
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Marker - B.Data(), C.Expected);
    }
  }
}

// The words behind the big-endian segment length are little-endian.
TEST_F(ImageProbeTest, ColorMarkerWordsAreLittleEndian) {
  Bytes Data = Cat({Soi(), Jfif(), ColorMarker(0x1234, 0x8005), Eoi()});
  ExactBuffer B(Data);
  const UINT8 *Marker = nullptr;
  ASSERT_EQ(JpegFindColorMarker(&Marker, B.Data(), B.Size()), EFI_SUCCESS);
  // The length 0x000A counts its own 2 bytes, the 4 tag bytes and the two 16-bit words.
  EXPECT_EQ(Marker[2], 0x00);
  EXPECT_EQ(Marker[3], 0x0A);
  // The offsets count from the 0xFF of the marker, not from the payload: 2 marker bytes, 2 length
  // bytes and 4 tag bytes put the colour at 8 and the attribute at 10.
  EXPECT_EQ(Marker[COLOR_MARKER_OFFSET_COLOR], 0x34);
  EXPECT_EQ(Marker[COLOR_MARKER_OFFSET_COLOR + 1], 0x12);
  EXPECT_EQ(Marker[COLOR_MARKER_OFFSET_ATTRIBUTE], 0x05);
  EXPECT_EQ(Marker[COLOR_MARKER_OFFSET_ATTRIBUTE + 1], 0x80);
}

// ---- Adding the colour marker ---------------------------------------------

TEST_F(ImageProbeTest, AddColorMarkerLayout) {
  // The segment that ColorMarker(0, 0) builds, 12 bytes with both words zero, followed by EOI.
  const uint8_t kMarker[] = {0xFF, 0xFE, 0x00, 0x0A, 0x43, 0x4F, 0x4C, 0x24, 0, 0, 0, 0, 0xFF, 0xD9};
  for (const char *File : {"jfif-baseline-320x240.jpg", "jfif-comment-320x240.jpg", "jfif-restart-1024x768.jpg"}) {
    SCOPED_TRACE(File);
    Bytes Image = ReferenceImage(File);
    ExactBuffer B(Image);
    UINT8 *New = nullptr;
    UINTN NewLength = 0;
    ASSERT_EQ(JpegAddColorMarker(B.Data(), B.Size(), &New, &NewLength), EFI_SUCCESS);
    // The segment goes in front of the final EOI, which moves to the new end, so the image grows
    // by 12 bytes and not by the 14 of kMarker.
    ASSERT_EQ(NewLength, Image.size() + 12);
    EXPECT_EQ(Fw.Pool().SizeOf(New), NewLength);
    Bytes Out(New, New + NewLength);
    EXPECT_TRUE(std::equal(Image.begin(), Image.end() - 2, Out.begin()));
    EXPECT_EQ(Bytes(Out.end() - 14, Out.end()), Bytes(std::begin(kMarker), std::end(kMarker)));

    // Still the same badge image, now with its marker.
    UINT32 Type = 0, W0 = 0, H0 = 0, W1 = 0, H1 = 0;
    EXPECT_EQ(ImageProbe(New, NewLength, &Type), EFI_SUCCESS);
    EXPECT_EQ(Type, IMAGE_TYPE_JPEG);
    ASSERT_EQ(ImageDimensions(B.Data(), B.Size(), &W0, &H0), EFI_SUCCESS);
    ASSERT_EQ(ImageDimensions(New, NewLength, &W1, &H1), EFI_SUCCESS);
    EXPECT_EQ(W0, W1);
    EXPECT_EQ(H0, H1);
    const UINT8 *Marker = nullptr;
    ASSERT_EQ(JpegFindColorMarker(&Marker, New, NewLength), EFI_SUCCESS);
    // The marker begins where the original had its EOI, two bytes before the old end.
    EXPECT_EQ(Marker - New, (long)Image.size() - 2);

    // A marked image is copied unchanged.
    UINT8 *Again = nullptr;
    UINTN AgainLength = 0;
    ASSERT_EQ(JpegAddColorMarker(New, NewLength, &Again, &AgainLength), EFI_SUCCESS);
    ASSERT_EQ(AgainLength, NewLength);
    EXPECT_EQ(BytesCompare(Again, New, NewLength), 0);
    // The unchanged copy is a pool allocation of its own, so both results have to be freed.
    PoolFree(Again);
    PoolFree(New);
  }
}

TEST_F(ImageProbeTest, AddColorMarkerRefusals) {
  Bytes Image = TinyJpeg();
  UINT8 Dummy = 0;
  UINT8 *New = nullptr;
  UINTN NewLength = 0;
  EXPECT_EQ(JpegAddColorMarker(nullptr, Image.size(), &New, &NewLength), EFI_INVALID_PARAMETER);
  EXPECT_EQ(JpegAddColorMarker(Image.data(), 0, &New, &NewLength), EFI_INVALID_PARAMETER);
  EXPECT_EQ(JpegAddColorMarker(Image.data(), Image.size(), nullptr, &NewLength), EFI_INVALID_PARAMETER);
  EXPECT_EQ(JpegAddColorMarker(Image.data(), Image.size(), &New, nullptr), EFI_INVALID_PARAMETER);
  // On entry New has to be null and NewLength 0. A pointer already in use is refused and left as
  // it was, so the caller does not lose it.
  New = &Dummy;
  EXPECT_EQ(JpegAddColorMarker(Image.data(), Image.size(), &New, &NewLength), EFI_INVALID_PARAMETER);
  EXPECT_EQ(New, &Dummy);
  New = nullptr;
  NewLength = 3;
  EXPECT_EQ(JpegAddColorMarker(Image.data(), Image.size(), &New, &NewLength), EFI_INVALID_PARAMETER);
  NewLength = 0;

  Bytes EndsWithSoi = Image;
  // The last two bytes become FF D8. The single-byte inputs below cannot hold an EOI at all, and
  // looking for its first byte would mean reading before the buffer.
  EndsWithSoi.back() = 0xD8;
  for (const Bytes &Bad : {EndsWithSoi, Bytes{0xD9}, Bytes{0xFF}}) {
    ExactBuffer B(Bad);
    EXPECT_EQ(JpegAddColorMarker(B.Data(), B.Size(), &New, &NewLength), EFI_UNSUPPORTED);
    // The outputs have to stay null and 0 after a refusal; the next round also relies on that, as
    // other values would be refused as bad parameters.
    EXPECT_EQ(New, nullptr);
    EXPECT_EQ(NewLength, 0u);
  }
}

TEST_F(ImageProbeTest, AddColorMarkerAllocationFailures) {
  // One image without a marker and one that already has it, so that both adding the segment and
  // plain copying meet a failed allocation.
  for (const Bytes &Image : {TinyJpeg(), Cat({Soi(), Jfif(), ColorMarker(5, 6), Eoi()})}) {
    UINT8 *New = nullptr;
    UINTN NewLength = 0;
    fwtest::WalkAllocationFailures(
        Fw, {[&] {
               // Needed before a repeated call: a New or NewLength left over from an earlier one
               // would give EFI_INVALID_PARAMETER instead of the result under test.
               New = nullptr;
               NewLength = 0;
             },
             [&] { return JpegAddColorMarker(Image.data(), Image.size(), &New, &NewLength); },
             [&](EFI_STATUS Status, uint64_t) {
               EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
               EXPECT_EQ(New, nullptr);
               EXPECT_EQ(NewLength, 0u);
             },
             [&] { PoolFree(New); }});
  }
}

// ---- Truncated and damaged images -----------------------------------------

// Every prefix of a stream with every kind of piece, and of the header part
// of a real image: whatever the answer, nothing is read past the end and
// nothing leaks.
TEST_F(ImageProbeTest, EveryTruncationStaysInsideTheBuffer) {
  Bytes Real = ReferenceImage("jfif-comment-320x240.jpg");
  // The loop below copies prefixes of up to 1200 bytes straight from this vector, so a shorter
  // file would make the test itself read past the end.
  ASSERT_GT(Real.size(), 1200u);
  Bytes Crafted = Cat({Soi(), Jfif(), Segment(0xFE, {'x'}), ColorMarker(1, 2), Sof(0xC0, 8, 8),
                       Segment(0xDA, {1, 1, 0, 0, 0x3F, 0}), {0x12, 0xFF, 0x00, 0xFF, 0xD1, 0x56}, Eoi()});
  Bytes Bmp = MakeBmp(40, 8, 8);
  struct Source {
    const Bytes *Data;
    size_t Upto;
  } Sources[] = {{&Crafted, Crafted.size()}, {&Real, 1200}, {&Bmp, Bmp.size()}};
  for (const Source &S : Sources) {
    for (size_t Length = 1; Length <= S.Upto; Length++) {
      // A new buffer of exactly this length for each prefix; passing a shorter length with the
      // full vector would hide a read beyond the prefix.
      ExactBuffer B(S.Data->data(), Length);
      UINT32 Type = 0, Width = 0, Height = 0;
      (void)ImageProbe(B.Data(), B.Size(), &Type);
      (void)ImageDimensions(B.Data(), B.Size(), &Width, &Height);
      const UINT8 *Marker = nullptr;
      (void)JpegFindColorMarker(&Marker, B.Data(), B.Size());
      for (uint8_t Code : {JPEG_MARKER_SOF0, JPEG_MARKER_EOI}) {
        const UINT8 *Cursor = nullptr;
        // With Mode 1 a marker in the last two bytes leaves the cursor at the end of the buffer,
        // as the EOI of the complete crafted stream does. That is no valid starting point, so the
        // loop stops there.
        while (JpegFindMarker(B.Data(), B.Size(), &Cursor, Code, 1) == EFI_SUCCESS &&
               Cursor < B.Data() + B.Size()) {
        }
      }
      UINT8 *New = nullptr;
      UINTN NewLength = 0;
      if (JpegAddColorMarker(B.Data(), B.Size(), &New, &NewLength) == EFI_SUCCESS) PoolFree(New);
    }
  }
}

// ---- Decoding by an independent decoder -----------------------------------

TEST_F(ImageProbeTest, MarkedJpegDecodesToTheSamePixels) {
  // Has to stand in the test body itself, because GTEST_SKIP returns from the function it is used
  // in.
  SKIP_WITHOUT_DJPEG();
  for (const char *File : {"jfif-baseline-320x240.jpg", "jfif-comment-320x240.jpg", "jfif-restart-1024x768.jpg",
                           "jfif-baseline-1280x1024.jpg"}) {
    SCOPED_TRACE(File);
    Bytes Image = ReferenceImage(File);
    Bytes Original = Djpeg::Decode(Image.data(), Image.size());
    // Decode returns an empty result when djpeg fails. Without this check, two failed decodes
    // would compare equal and the test would pass.
    ASSERT_FALSE(Original.empty());
    UINT8 *New = nullptr;
    UINTN NewLength = 0;
    ASSERT_EQ(JpegAddColorMarker(Image.data(), Image.size(), &New, &NewLength), EFI_SUCCESS);
    Bytes Marked = Djpeg::Decode(New, NewLength);
    // Can be freed here because Decode has already written the image to a temporary file and
    // returned its own copy of the pixels.
    PoolFree(New);
    // Compares whole PNM files, so the dimensions in their headers have to agree as well as the
    // pixels.
    EXPECT_EQ(Marked, Original);
  }
}

}  // namespace
