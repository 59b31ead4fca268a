// The encoder's exact output over a broad set of inputs, pinned by SHA-256:
// stored images, golden files and the interoperability checks depend on the
// encoder making the same parse decisions, so a faster match finder or
// block pass must leave every byte as it was. Every stream is also unpacked
// again by our decoder.
//
// The pins were taken with the encoder as it stood before its match finder
// was reworked for speed; those of inputs longer than one segment again
// when the encoder began to code its input in independent segments (which
// changed only such inputs). An intended change of the output (a better
// parse) updates them: the failure messages print the new digest of every
// input.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boardlib/SampleBoard.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "tests/codec/CodecTestUtil.h"
#include "tests/support/Installed.h"

namespace {

using namespace codectest;

// Returns the digest as lowercase hex, two digits a byte, the form the pins are written in. If
// OpenSSL refuses, the text "digest failed" comes back instead; no pin can equal it, so
// ExpectPinned reports a failure rather than passing by accident.
std::string Sha256(const Bytes &Data) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned Length = 0;
  if (EVP_Digest(Data.data(), Data.size(), Digest, &Length, EVP_sha256(), nullptr) != 1) return "digest failed";
  std::string Hex;
  // Two hex digits and the terminator that snprintf writes. Digest[I] is an unsigned char, so it
  // reaches the format as 0 to 255 and never needs a third digit; the 02 keeps leading zeros, so
  // 0x0a becomes "0a" and not "a".
  char Pair[3];
  for (unsigned I = 0; I < Length; I++) {
    std::snprintf(Pair, sizeof Pair, "%02x", Digest[I]);
    Hex += Pair;
  }
  return Hex;
}

// ---- Generated inputs ----------------------------------------------------------

Bytes Zeros(size_t Size) { return Bytes(Size, 0); }

// A pattern of Period random bytes repeated: matches at exactly that distance.
Bytes Periodic(size_t Size, size_t Period, uint32_t Seed) {
  // Period must not be zero unless Size is, because it is the divisor below. With Period 3, byte 7
  // is Unit[1], the same as bytes 1 and 4. A Size that is no multiple of Period simply ends inside
  // a repetition.
  const Bytes Unit = RandomBytes(Period, Seed);
  Bytes B(Size);
  for (size_t I = 0; I < Size; I++) B[I] = Unit[I % Period];
  return B;
}

// Random bytes from an alphabet of Symbols values: many short matches.
Bytes SmallAlphabet(size_t Size, uint32_t Symbols, uint32_t Seed) {
  // The C++ standard fixes the number sequence of mt19937 for a given seed, and the raw output is
  // reduced by hand here. The standard distributions may differ between libraries, so using one
  // could change the input, and with it the pin, from one platform to the next. With Symbols 4 the
  // bytes run from 'a' to 'd'.
  std::mt19937 Rng(Seed);
  Bytes B(Size);
  for (auto &X : B) X = static_cast<uint8_t>('a' + Rng() % Symbols);
  return B;
}

// Words of a small vocabulary with spaces, line breaks and numbers.
Bytes TextLike(size_t Size, uint32_t Seed) {
  static const char *const Words[] = {"firmware", "volume", "section", "the",     "of",      "driver", "boot",
                                      "variable", "flash",  "region",  "capsule", "feature", "and",    "a",
                                      "header",   "file",   "GUID",    "to",      "is",      "with"};
  std::mt19937 Rng(Seed);
  Bytes B;
  B.reserve(Size);
  // Whole words are appended until Size is reached or passed, so the last one may overshoot; the
  // resize after the loop cuts it off, possibly in mid-word. For Size 0 the loop does not run and
  // the result is empty.
  while (B.size() < Size) {
    // One draw decides everything about a word: which one it is, whether a number takes its place
    // and whether a line break follows. An additional draw in this loop would shift all the later
    // text and so invalidate the pins of the text, repeat_at and mixed inputs.
    const uint32_t R = Rng();
    // The divisor 20 is the number of entries in Words and has to stay in step with it. Adding or
    // reordering words changes the generated text and hence its pins.
    std::string W = Words[R % 20];
    // R = 194 is 2 * 97, so the word gives way to "194"; 194 % 13 is 12, so a space follows. R =
    // 1261 is 97 * 13 and meets both conditions, which gives "1261" and a line break.
    if (R % 97 == 0) W = std::to_string(R % 100000);
    W += R % 13 == 0 ? "\n" : " ";
    B.insert(B.end(), W.begin(), W.end());
  }
  B.resize(Size);
  return B;
}

// Stretches of random, zero, text and periodic data in turn, so that the
// block splitter meets changes of statistics inside one group.
Bytes Mixed(size_t Size, uint32_t Seed) {
  std::mt19937 Rng(Seed);
  Bytes B;
  uint32_t Part = 0;
  while (B.size() < Size) {
    // A stretch is 500 to 20499 bytes long. Three of the longest come to 61497 bytes, so even the
    // 70000-byte case reaches a fourth stretch and contains each of the four kinds at least once.
    const size_t Len = 500 + Rng() % 20000;
    Bytes P;
    switch (Part++ % 4) {
      case 0: P = RandomBytes(Len, Rng()); break;
      // The whole stretch is one byte value, drawn from the generator, so it is zero only when the
      // draw happens to be.
      case 1: P = Bytes(Len, static_cast<uint8_t>(Rng())); break;
      case 2: P = TextLike(Len, Rng()); break;
      default: P = Periodic(Len, 1 + Rng() % 300, Rng()); break;
    }
    B.insert(B.end(), P.begin(), P.end());
  }
  B.resize(Size);
  return B;
}

// Text whose second half repeats its first from far back: distances right
// at the window's end and past it.
Bytes RepeatAt(size_t Distance, size_t Size, uint32_t Seed) {
  Bytes B = TextLike(Distance, Seed);
  for (size_t I = Distance; I < Size; I++) B.push_back(B[I - Distance]);
  return B;
}

// One input of the test. Name is the key into Pins and so must be unique. Make builds the bytes
// only when the test reaches the case, which keeps the larger inputs from all being in memory at
// once.
struct Case {
  std::string Name;
  std::function<Bytes()> Make;
};

// The lambdas capture their loop variables by value because they run after this function has
// returned, when a reference would dangle. Sizes and seeds are part of what is pinned: changing
// either changes the input, and the pin must be taken again even though the encoder is the same.
std::vector<Case> GeneratedCases() {
  std::vector<Case> C;
  // Tiny inputs, window and group boundaries. A group holds 64512 symbols;
  // a stored block at most 65535 bytes.
  for (size_t N : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 255, 256, 257, 258, 259, 260, 1023, 1024, 1025, 8191, 8192,
                   8193, 8195, 8200, 16384, 64511, 64512, 64513, 65535, 65536, 65537, 129024, 129025}) {
    // Each size has its own seed, N + 1. The sizes 129024 and 129025 are two groups of 64512 and
    // one more, so where every byte is coded as a symbol of its own, the second group boundary is
    // met as well as the first.
    C.push_back({"random_" + std::to_string(N), [N] { return RandomBytes(N, (uint32_t)N + 1); }});
    // For N = 0 this is the same empty input as random_0, which is why the two share a digest in
    // Pins.
    C.push_back({"zeros_" + std::to_string(N), [N] { return Zeros(N); }});
  }
  for (size_t N : {3, 4, 5, 6, 100, 8191, 8192, 8193, 64512 * 3 + 7, 200000})
    C.push_back({"abc_" + std::to_string(N), [N] { return Periodic(N, 3, 7); }});
  // The smallest periods give matches that overlap their own source, 255 to 257 lie around the
  // longest match of 256 bytes, and 8190 to 8193 around the window's end. The size leaves room for
  // at least three full periods: 8193 gives 3 * 8193 + 5000 = 29579 bytes.
  for (size_t Period : {1, 2, 4, 7, 31, 64, 255, 256, 257, 300, 4096, 8190, 8191, 8192, 8193})
    C.push_back({"period_" + std::to_string(Period),
                 [Period] { return Periodic(3 * Period + 5000, Period, (uint32_t)Period); }});
  // The seed depends on Symbols alone, so the 1000-byte input is the beginning of the 70000-byte
  // one with the same alphabet.
  for (uint32_t Symbols : {2, 4, 16})
    for (size_t N : {1000, 70000})
      C.push_back({"alphabet" + std::to_string(Symbols) + "_" + std::to_string(N),
                   [Symbols, N] { return SmallAlphabet(N, Symbols, Symbols * 31); }});
  for (size_t N : {10, 100, 1000, 8192, 50000, 300000})
    C.push_back({"text_" + std::to_string(N), [N] { return TextLike(N, (uint32_t)N); }});
  for (size_t N : {70000, 400000, 1500000})
    C.push_back({"mixed_" + std::to_string(N), [N] { return Mixed(N, (uint32_t)N); }});
  // The 20000 bytes after the first D exceed D itself, so the text comes round more than twice and
  // nearly all of the tail can be matched only from D bytes back or a multiple of it.
  for (size_t D : {8190, 8191, 8192, 8193})
    C.push_back({"repeat_at_" + std::to_string(D), [D] { return RepeatAt(D, D + 20000, (uint32_t)D); }});
  // Long runs of one byte broken now and then: matches of the full 256
  // bytes and matches ending exactly at the end of the input.
  C.push_back({"runs", [] {
                 Bytes B(300000, 0x41);
                 // The step is 1000 to 1612 bytes, so at least 999 bytes of 0x41 lie between two
                 // breaks, several times the longest match. The first positions are 777, then 777
                 // + 1000 + 164 = 1941, then 1941 + 1000 + 102 = 3043. The byte written is the low
                 // byte of the position: 9 at 777.
                 for (size_t I = 777; I < B.size(); I += 1000 + I % 613) B[I] = (uint8_t)I;
                 return B;
               }});
  return C;
}

// ---- Pins ----------------------------------------------------------------------------------

const std::map<std::string, std::string> &Pins() {
  // Built once, on the first call, and shared by all the tests. Equal inputs under different names
  // have equal digests, as zeros_65536 and vector_zeros_64k do. The map keeps just one of two rows
  // with the same name and gives no warning, so a row taken from a failure message must replace
  // the old one.
  static const std::map<std::string, std::string> P = {
      {"random_0", "85b724e3f6e2dd2648a696595eb637b234dcecc5cb770a5afbf0926341ebdfb4"},
      {"zeros_0", "85b724e3f6e2dd2648a696595eb637b234dcecc5cb770a5afbf0926341ebdfb4"},
      {"random_1", "5d5e74f6cdd8b24aa29927b23e2ef3af300081c85d09fc9cea87afc6c4a7dcd8"},
      {"zeros_1", "30aae7d33dc4990955531ed06b25ebd95ff4239d6a5de51d23ee107d1f499408"},
      {"random_2", "f5fe2c692260a7c633da4cf5dd121d5dd730e34b44568afcb1585fbe45ad7f43"},
      {"zeros_2", "6c9a024cee866e02d016a69acbcdbca0916484c329009e34613b9ab0b34ae004"},
      {"random_3", "669445cc8f65f175afa66245e44ac98aecedc071c490ea43e6e9dae3f352eac0"},
      {"zeros_3", "af9aa374d3ad1d68923816adebe3f33c587873a88ef5891810b75ba9e6aaf040"},
      {"random_4", "922c3f681c4ad450f9d176b70d3d7beda3f764ab6ae88ab704f00e5c4484c939"},
      {"zeros_4", "10de6a26c76679e14967c2fe4ecde1cb02bca1fc7743dcba413728d56b546433"},
      {"random_5", "2443c49e0a2e98258085c0b7f06c6e4cbf8ef50b4a7fc2e5b9874decda5e5ffe"},
      {"zeros_5", "e3438b5193f46be637af20d112dcc5adffb38fc9ab6fd6a33b5abae4ecadf830"},
      {"random_7", "9817c31390ab0bc52eaf2471c95919c458f637d1ebcf2511d7a6d4ac8fa9ed8c"},
      {"zeros_7", "2a305a4ee5a6f5497ceb63c78294eeb58d19b471e4082be44159f3752bfa3262"},
      {"random_8", "bd06a687654785e7fb76fbd18b35be99df34eaee7a17216652723137bb244255"},
      {"zeros_8", "9f4e3bcb9beaa0ffba2014d1cd98cead634648178db1420336d431575c5f504f"},
      {"random_9", "9033c36d268741e4cc14250f3cdc8ecaac3539f4827d86c22e5299f01b2a1c57"},
      {"zeros_9", "a2c767ab52aa4eff3ba6ddba9d48d64401209dee33deb283e158dd72fc356153"},
      {"random_15", "273e3eddabf652fc784a2d1fa76868e328d36aba7e7c6e29e386d6e5036412e6"},
      {"zeros_15", "bfc4e50586f18fefb0bd1e4778eb7ded3b10d274aa3aa381a582b636b6ec80eb"},
      {"random_16", "c28dce14894c55a3db9509291ac1de8175eb9f8e7429f47db19e36907b0c09e6"},
      {"zeros_16", "995bc4eb558c6f4869c94d11ba600fd06a6c16ae9b51a004f380fdda3f5c39fb"},
      {"random_17", "d36691bdaf1d1826472b1f8febf000c3cefc1bbd93c47d2a40c5664ede80f461"},
      {"zeros_17", "6ad443efe9dcad257e8a875d359a157d29df4ed5297bc56e0f71b894ac31ae6c"},
      {"random_255", "fb89c20601228a63b4dd8b562f828e56254f3c9e10e78c694d068106080ebb26"},
      {"zeros_255", "9fc25aa4b99bfda6d2b3b35bb11c3729edb7baa3e57941167edf41d472aa58d5"},
      {"random_256", "efa468321fc7a62aa68e621dd1947570b90707a81ad1dfaf1694454860da9707"},
      {"zeros_256", "3bcfef6e8272b0734687b51107c46d1794f5f0d62a6be6c8f62f26174d0d76d0"},
      {"random_257", "52298b7a279e177790d804e081e4d0e495c518f376b74d68ea1b02670a8b6f9e"},
      {"zeros_257", "f685ef363f09b69dec05bab8dedd13d5905ada20bab0665f46d35372be3f6b3d"},
      {"random_258", "a8f357eabc0b8d0d5875802bef23e900f91c6368afc3de3b8b670c4a81b9aa68"},
      {"zeros_258", "dae1bafce95d84918c3dd7ce38a3081adf09c31fcf8f2342cc0863ede48022b1"},
      {"random_259", "f0e8ecbdae9571b719fb45f137f514d189b59c09b2c81775b33cf6bc70cb7417"},
      {"zeros_259", "1f74d2d16ed4664ee4d46cd41b59d5081c6f37d580456dd2a3dde50e4fcb156e"},
      {"random_260", "0250eb6772f2ce2c049011909446e6ed4aaba920f245780d998aea0ab28d0f26"},
      {"zeros_260", "0dc7a1226560ec8a044bb82b618a12615e132c514886eeb73311e6f4bf88f805"},
      {"random_1023", "b7f3f14d4061b5549f7bd46d33db5b7b9972fffec66edf2d1b38b826ac1d00fc"},
      {"zeros_1023", "8879f099827fb1002bee9c388cfb84e884fa5cfbc748c10c07186f25c3dbd371"},
      {"random_1024", "0000822ada1cad68151964d725ffc3f6abd6b4bb828a468c2cc079fface6dc5c"},
      {"zeros_1024", "2ef1c24c5fc3c29e1e381c92574e6505b5de013b13615b1146f05cc8f9b54cc8"},
      {"random_1025", "54af53497bf1a4894b72dcf9180d19b921b82b653bdb79e19a33c34ddee05801"},
      {"zeros_1025", "4037f45294ea65bf3e2106a0422ac6bc8e9337815c0317729e7a475978df6c41"},
      {"random_8191", "6a6af9a8be94ac34fe868033252217e2e133cfe9e88bbd1a31cc629b5621768d"},
      {"zeros_8191", "e8bc4a984495697b81cfaac84e6ac8f0394d652c9c75fc031ba3e02a1e103c9d"},
      {"random_8192", "4ad70371e9da740ee0a02756d09e313d0b6c76e98b8b3a844a63fb7421c8c959"},
      {"zeros_8192", "aff28e0bce6fda24363c5efdaad3d8e750fda568ff8fbf964bd272c32c99f862"},
      {"random_8193", "e60825914ec44f2989fc71e8a3b8428f325b1f8da61e60c26a67ad2c3ddacd8f"},
      {"zeros_8193", "c6ac8d3b675d9d2deb2494a1e2f903513931d6b03c141ae635a333e825f1573f"},
      {"random_8195", "5d69e6095486c05bf650e11d70559a0d59c1bceb5ea9fb0f506e9d99e05a12a6"},
      {"zeros_8195", "5eaa42d0dadbcfaa86c0883405b92ba8342b6b72e13b65c480e10771969dae7a"},
      {"random_8200", "259c53161f2229647ade63301ee7102fbefeab702c69bb6a09b0b5e423eaaf6b"},
      {"zeros_8200", "a998df19fb91d00e9a54d25328ace414eb9d770237b5d1fd5a595849a3622d76"},
      {"random_16384", "3b7ac362981807f2ccbea1fc643ff5810a55c791aa6b837c19e7e221b257da88"},
      {"zeros_16384", "bbf0f607ead2bb057ede09ae2a066b68427003cd822302569a6bd5a0f09fe17c"},
      {"random_64511", "38dfaca2c8935d04bf021d04a3eb09b11da3cbcb2d740ce6a1f4e7403c8561be"},
      {"zeros_64511", "fe9199134458d99dd9922b544c920441290522cd40132085e37b08328e400825"},
      {"random_64512", "38b45336b6f5fd2d7faac7a3e338b0d769da8732c3b587c1a334b88139fabffe"},
      {"zeros_64512", "5d98feaea1d1eba6872f11003950a95caea924cf4e654b12f9f25093372814ee"},
      {"random_64513", "1a813596543a83029a74e2cb58c946ea8a09764895fcf336f43279000a4bd028"},
      {"zeros_64513", "5e59fed684ffe3794007ea370dc204482b24cd62fdbf6ba879dc13413a59d4af"},
      {"random_65535", "f9af554a4f60cf851c9ae7531f59966af8bc0b5f82728a68463370f00fea3e01"},
      {"zeros_65535", "44dbcaa63068c4e42ac1d5f1ffc3d1af1e0bb4f73bd73b6defb7caab060ab258"},
      {"random_65536", "db81f45dbc18d0eb60e0c012b80a6b55438b86f88410398803a9f03e325c805f"},
      {"zeros_65536", "6469f014604151d8c3d4a62d5be608bbf56c0a4c6f84fd256cbba21ff93194c9"},
      {"random_65537", "bdb53d3318d3be84efea78a40d6484f2a111f7071edefa9afccf7a0e209936fe"},
      {"zeros_65537", "908210dbc4829400da2f717bff1cb2c8d4b2b6af14878402a0b4df84d569127c"},
      {"random_129024", "32f8246f422be1149166baf85d43b9a900c8986db43230061869b3efcb818c9e"},
      {"zeros_129024", "005d361664781bd2dc90c209c31bc4bb6b0b5374be43043c94872891a2a4afef"},
      {"random_129025", "31b97c74995cf9b738efa52cad67155fb0b2888a4979de1cd291dc21e947764c"},
      {"zeros_129025", "6f5ae718146aa8edfe138ca3a3590c3c2771a85b1ff9f662e9871b1bb17ad0f7"},
      {"abc_3", "7440e78371078ec0fd66808557c76e54de8defa90d9e5f39d2b47c0c90c51939"},
      {"abc_4", "3b47bd8b6ea7d519d0ca7cef7144dd1f584d503038c9c703832c346933f73406"},
      {"abc_5", "ce2922447c7c16e7f8bb66cb69a96974b25e4fc2424980814c18ccedeaa892e9"},
      {"abc_6", "b16b8ca9a78bf8eec3bc0d8892b9e21a98ca311fd59deeb76fb081bf3163db12"},
      {"abc_100", "d016fae45285a18d77cea54e0ec1f6ae29b18de5bfa6ec4a3475cd67d2d9a120"},
      {"abc_8191", "49066f0dcaf1198ea85396779e6ebed820db35856381a0f2a8c682d1db88cfa1"},
      {"abc_8192", "9d53102694185f20f5ddfe075ada690a85f0777fcbc4011da7029947635d990b"},
      {"abc_8193", "d41c3147675eeadbce6db2767d5ae1c70a65c5a5d7822bc7c42b439e0bedf004"},
      {"abc_193543", "efa2fe9cb663334cf01dea330a001bde86001788b4419d6f663c6ec2a06405b5"},
      {"abc_200000", "b2eef524211d67a830c67d65b279e5139ff73c5b8ed60f119b080c03d9adbe70"},
      {"period_1", "d44cfd68dddb46e6044f59909b0058f83273ea07482bd7c077d30201b70583ce"},
      {"period_2", "4e2eeaa14b5848a02c403d48a6b2cc6aef81cbd7f76bbc429475a8f724bbf051"},
      {"period_4", "6249c5f4ac0c31df6adb68051d29d34e875517247ab53b3b4e4bd6c3e27a954e"},
      {"period_7", "26f24a6e559ec9766214be89142b4e933c5700e9e257970eef93eeef14773365"},
      {"period_31", "712120c4bb6f96d15e956faff7c17c3d1a8ce3cfe73bf6a62a15bda1d3236cbc"},
      {"period_64", "cb057a620ab82dcab3a7b07215591e0465e98755849ac627e397620bae219abc"},
      {"period_255", "d3e0e2ff058289afb0cdc6e22bb9f7aa29c2ad30749b90158d1c313a3db36732"},
      {"period_256", "e1c88ac3204932e8dd49155280887056ded8b4017ea35b29b3d6fc7c348f8d31"},
      {"period_257", "0352e9c4371c57f76a102fd123d631fa59023251fd99e96e4ab9b8283d607ef5"},
      {"period_300", "fd60635c2d2e89825d944c103fed6bf331fa9501e438c8d70fb09134a2c916d3"},
      {"period_4096", "1f6792746778981295fea269bc9d0debe570272a54715ad1328778e6cfd11a42"},
      {"period_8190", "003e2ba43743ad03f4bdfda4d01b51c0ed194b0c5e3152261e1f8f2091b5e8f2"},
      {"period_8191", "6179e89fcacc8fd1f517a47af186ca5b472e3144bed912e46ed6746b1c1c4ab7"},
      {"period_8192", "9032dcf6ecb2faaec63c947f3e5a51fca071572549bc7c1413792b94391ebeda"},
      {"period_8193", "320085b5df2989057131ee077753db112db0f96842f09a07ea0cc43f09ccaa06"},
      {"alphabet2_1000", "f2af92a9a6a7d9147851315511fb987b78b67230a80dc272694ede3863d32a5d"},
      {"alphabet2_70000", "efa75637dfd3da1a71320d16f55ae6fe1f94e3c33c2fbc572c970e79977a65ef"},
      {"alphabet4_1000", "9fffebe755ed36503e4fc72c59466ec2daec71a23d2291ff6df478cc3e7e587f"},
      {"alphabet4_70000", "2a2ce33d791c6fd373908389c2bd88a44bb216649f480f2c78869bd51af202e0"},
      {"alphabet16_1000", "ae184b469f35d12a80f5f2243d1e36ac23e9a224f4cc4ea21bdaa2c09a61afbf"},
      {"alphabet16_70000", "d098b93b07a31de0097ef4f890bf2f3e74889772aa8aabf6fd02599edf4333f9"},
      {"text_10", "40f35f49ad671ba16a848f1db4c6bd9ba409a83513467710fd919c367d162d2e"},
      {"text_100", "d407060745c50ada290f14cfe2fa795c8b4f79929f98a97353f797a11f5f4c1c"},
      {"text_1000", "55f1146da5a3a2110c180a9c5479782e98dde3b2cb73b73b37bc546b2af5fc30"},
      {"text_8192", "6b6b60e4859dbef96d3a2010743f3e3b82b57415849d173d6e4d7dacdeecfd17"},
      {"text_50000", "67a5bb66f9df1e12446fe6b6931104187aefcf0659d93f337bb73c07dc2c1fa0"},
      {"text_300000", "66cc8d0d5b02e515b036b4ea648d596e2848862b5dc74147ceaaacaa8f62bfee"},
      {"mixed_70000", "246196cd41d40dd2138b3223c83cdbc1643f584ce8f92aa10bb121ca14add1ae"},
      {"mixed_400000", "08be75665a060bc30b395b73ba7d827206e70a732609ca61c5fcc91204bf27d4"},
      {"mixed_1500000", "3918bfc18f0d872a712248aed597eff3e4f1744199452973f01c70374a314c04"},
      {"repeat_at_8190", "e0a48271e96dc1f3dcf20d66f5a6207bb8a05ead810f42c62819a7968277cbab"},
      {"repeat_at_8191", "8a7bab3e3f3e4f77e63b53d2ffad2afa65857e87c71e129306d01cb0a186aa65"},
      {"repeat_at_8192", "b02f61f6978d7338e055b052a6f5d52b79d5b4ab697848438a5e5b9dc0cf050f"},
      {"repeat_at_8193", "e21e6eea0db7a23ae94e27db533aabc4814978566b3108c243c05ba98abb9e58"},
      {"runs", "f3b1e14036c705ea9443ab6f72b681e3f17b7123f3d5895b48232dd18d0eeeda"},
      {"vector_empty", "85b724e3f6e2dd2648a696595eb637b234dcecc5cb770a5afbf0926341ebdfb4"},
      {"vector_one_byte", "dd348685c6905c2d28ea4c95b79225d4f795395eccc35658f1359281f4f81199"},
      {"vector_three_bytes", "31f4e49c3fbbc1fc88258abd9daaba6cd2a0937eedab1fb216def9761902b899"},
      {"vector_zeros_255", "9fc25aa4b99bfda6d2b3b35bb11c3729edb7baa3e57941167edf41d472aa58d5"},
      {"vector_zeros_64k", "6469f014604151d8c3d4a62d5be608bbf56c0a4c6f84fd256cbba21ff93194c9"},
      {"vector_random_100k", "a8c4e0cae1d8155554f75a5a263339ade9d502c88a63d38d3222e5a9692b10fd"},
      {"vector_text_200k", "22dc13d2f4bc730262a753db9273b88b3bff98f95f7a8752394b1e3a4e959297"},
      {"vector_x86elf32_300k", "9df2ca22c257006dce4b4d47f90b89f82103b7e85f3153141f90e6d0497c8ce1"},
      {"vector_mixed_1m", "482ff0029500babc95f890d66195628a3fdcfe40472652d032cb59b0d8b6b876"},
      {"sample_home", "54e9bd26d0f93a1a530fd78d2a07f6dd96646afadf0947e2122abacef58e32ad"},
      {"sample_template_0", "67a5ef17b89880ec8184ad5955ce3a9df908177b8e68e9ab30fd7814936d21b4"},
      {"sample_template_1", "03d8b874e45e56200f6f4ea1c43e57bec6bc2cac6f3741421144f3a5c556f203"},
      {"sample_template_2", "67a5ef17b89880ec8184ad5955ce3a9df908177b8e68e9ab30fd7814936d21b4"},
      {"sample_template_3", "835bd71ed6eafedbed5bf7c56a4655580a73d034a0bb726d9800137d29f68eb7"},
      {"sample_dxe_volume", "02d0a3ce1a429bd4586530148db9c42256150865b3828c1ba8fa9bf0513ceed6"},
      {"ovmf_code_4m", "55f8193f642783b4156ab068e87c0d835243cc9c0f3251ff41c990405b529677"},
  };
  return P;
}

// Checks one input in order: the stream fits the bound, it unpacks to the input, it is the same in
// a tight destination, and only then its digest. The ASSERT macros need a void function and leave
// only this one, so a caller's loop goes on with the next input. A stream that fails to decode
// never gets as far as printing a digest that could be pinned.
void ExpectPinned(const std::string &Name, const Bytes &Data) {
  SCOPED_TRACE(Name);
  const Bytes Stream = Compress(Data);
  ASSERT_FALSE(Stream.empty());
  // Callers can size their destination with the bound before packing, so it has to hold for input
  // that does not compress, such as the random cases, and for empty input too.
  ASSERT_LE(Stream.size(), fwcodec::EfiCompressBound((uint32_t)Data.size()));
  const Decoded D = Decode(Stream, 0, (uint32_t)Data.size());
  ASSERT_EQ(D.Status, fwcodec::CodecStatus::Success);
  EXPECT_TRUE(D.Data == Data) << "the stream does not unpack to its input";
  // A destination of exactly the stream's size gives the same stream (the
  // writer's fast paths need room to spare and must not change a bit); one
  // byte less is refused.
  if (Data.size() <= 500000) {
    // This part packs the input two more times, so inputs above 500000 bytes, such as
    // mixed_1500000, go without it. Both calls share one scratch buffer, and the second starts
    // with whatever the first left in it.
    Bytes Scratch(fwcodec::EfiCompressScratchSize());
    // The subtraction cannot wrap, because an empty stream has already ended the function above.
    for (const uint32_t Capacity : {(uint32_t)Stream.size(), (uint32_t)Stream.size() - 1}) {
      Bytes Exact(Capacity);
      // Size passes the capacity in. Its value after the call is not checked; comparing the whole
      // of Exact with Stream covers the length and the content.
      uint32_t Size = Capacity;
      const fwcodec::CodecStatus St = fwcodec::EfiCompress(Data.data(), (uint32_t)Data.size(), Exact.data(), &Size,
                                                           Scratch.data(), (uint32_t)Scratch.size());
      if (Capacity == Stream.size()) {
        EXPECT_EQ(St, fwcodec::CodecStatus::Success);
        EXPECT_TRUE(Exact == Stream) << "the stream differs in a destination of its exact size";
      } else {
        EXPECT_EQ(St, fwcodec::CodecStatus::BufferTooSmall);
      }
    }
  }
  const auto It = Pins().find(Name);
  const std::string Got = Sha256(Stream);
  // A missing pin is a failure and not a skip, so a new case cannot pass without one. Both
  // messages print the name and digest as a row ready for the table in Pins.
  if (It == Pins().end())
    ADD_FAILURE() << "no pin: {\"" << Name << "\", \"" << Got << "\"},";
  else
    EXPECT_EQ(Got, It->second) << "output changed: {\"" << Name << "\", \"" << Got << "\"},";
}

TEST(EncoderOutputTest, GeneratedInputsGiveThePinnedStreams) {
  for (const Case &C : GeneratedCases()) ExpectPinned(C.Name, C.Make());
}

TEST(EncoderOutputTest, ReferenceVectorsGiveThePinnedStreams) {
  // The prefix keeps the vectors apart from generated cases of the same name: zeros_255 exists in
  // both sets.
  for (const std::string &Name : VectorNames()) ExpectPinned("vector_" + Name, Vector(Name, ".bin"));
}

// The sample board's templates, home volume and its unpacked DXE volume, the
// largest input the tool compresses.
TEST(EncoderOutputTest, SampleBoardVolumesGiveThePinnedStreams) {
  std::string Missing;
  FW_REQUIRE_INSTALLED(host::sample::SampleSourcesAvailable(&Missing), Missing, "ovmf-ia32");
  const host::board::Board &B = host::SampleBoard();
  ExpectPinned("sample_home", B.HomeVolume);
  // The pin's name carries the template's index, so reordering the templates moves them to other
  // pins. Empty templates are passed over and need no pin.
  for (size_t R = 0; R < B.Templates.size(); R++)
    if (!B.Templates[R].empty()) ExpectPinned("sample_template_" + std::to_string(R), B.Templates[R]);

  const Bytes &Main = B.Templates[host::board::kMain];
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  // Each lookup must succeed before its result is used: File is the input of the next call and
  // Section is read byte by byte below, and both start as null.
  ASSERT_EQ(FvFindFile(Main.data(), &host::sample::kDxeVolumeFile, &File), EFI_SUCCESS);
  ASSERT_EQ(FfsFindSection(File, EFI_SECTION_COMPRESSION, &Section), EFI_SUCCESS);
  const uint8_t *S = reinterpret_cast<const uint8_t *>(Section);
  // The section header begins with its size as three bytes, low byte first: 34 12 01 means
  // 0x011234, or 70196. That size counts the header too, so S + SectionSize is the end of the
  // section.
  const uint32_t SectionSize = (uint32_t)S[0] | (uint32_t)S[1] << 8 | (uint32_t)S[2] << 16;
  // The packed stream starts after the compression section's own header, which is longer than the
  // common one because it adds the unpacked length and the compression type.
  const Bytes Packed(S + sizeof(EFI_COMPRESSION_SECTION), S + SectionSize);
  const Decoded Dxe = Decode(Packed, -1, OrigSizeOf(Packed));
  ASSERT_EQ(Dxe.Status, fwcodec::CodecStatus::Success);
  // Makes sure that the pin covers a really large input and not some small section found in its
  // place.
  ASSERT_GT(Dxe.Data.size(), 1000000u);
  ExpectPinned("sample_dxe_volume", Dxe.Data);
}

// A whole flash image of other code: volumes, compressed sections, padding.
TEST(EncoderOutputTest, AnOvmfFlashImageGivesThePinnedStream) {
  const char *Image = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  FW_REQUIRE_INSTALLED(std::filesystem::exists(Image), Image, "ovmf");
  // The pin belongs to one content of the installed file. Another build of the image is a
  // different input and gives another digest with the encoder unchanged, so check the file first
  // when only this test fails.
  ExpectPinned("ovmf_code_4m", fwtest::ReadFileBytes(Image));
}

}  // namespace
