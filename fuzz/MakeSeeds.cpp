// Writes seed corpora for the fuzz targets from the reference vectors:
// small EFI/Tiano streams as they are, EFI and LZMA streams of prefixes of
// every vector (packed with our encoders), and the raw prefixes for the
// round-trip target; then the driver targets' seeds (DriverSeeds.cpp) from
// the firmware images on this machine, the badge images beside the vectors
// and volumes built here. One folder per target, named as the target.
//   MakeSeeds VECTOR_DIR OUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/EfiCompress.h"
#include "host/codecs/LzmaCodec.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

int MakeDriverSeeds(const fs::path &ImageDir, const fs::path &Out);

static Bytes Read(const fs::path &P) {
  std::ifstream In(P, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}
static void Write(const fs::path &P, const Bytes &B) {
  std::ofstream Out(P, std::ios::binary);
  Out.write((const char *)B.data(), (std::streamsize)B.size());
}

int main(int Argc, char **Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: %s VECTOR_DIR OUT_DIR\n", Argv[0]);
    return 2;
  }
  const fs::path In = Argv[1], Out = Argv[2];
  for (const char *Sub : {"efi_decompress", "lzma", "efi_roundtrip"}) fs::create_directories(Out / Sub);
  Bytes Scratch(fwcodec::EfiCompressScratchSize());
  int Count = 0;
  for (const auto &Entry : fs::directory_iterator(In)) {
    const fs::path P = Entry.path();
    const std::string Name = P.stem().string();
    const Bytes Data = Read(P);
    if (P.extension() == ".efi" || P.extension() == ".tiano") {
      if (Data.size() <= 4096) Write(Out / "efi_decompress" / (Name + P.extension().string()), Data);
      continue;
    }
    if (P.extension() != ".bin") continue;
    for (size_t Len : {size_t(64), size_t(1024), size_t(16384)}) {
      const Bytes Part(Data.begin(), Data.begin() + std::min(Len, Data.size()));
      const std::string Tag = Name + "_" + std::to_string(Part.size());
      Write(Out / "efi_roundtrip" / Tag, Part);
      Bytes Packed(fwcodec::EfiCompressBound((uint32_t)Part.size()));
      uint32_t Size = (uint32_t)Packed.size();
      if (fwcodec::EfiCompress(Part.data(), (uint32_t)Part.size(), Packed.data(), &Size, Scratch.data(),
                               (uint32_t)Scratch.size()) == fwcodec::CodecStatus::Success) {
        Packed.resize(Size);
        Write(Out / "efi_decompress" / (Tag + ".efi"), Packed);
      }
      Bytes Lz;
      if (host::codecs::LzmaCompress(Part.data(), Part.size(), &Lz) == EFI_SUCCESS)
        Write(Out / "lzma" / (Tag + ".lzma"), Lz);
      Count++;
    }
  }
  // Journals for the small board of the board_journal target (selector
  // byte first): one that checks out, one that removes the variable store
  // too, and one of the older format.
  fs::create_directories(Out / "board_journal");
  const std::string Home = ".home.fv.fwcfg-new\thome.fv\t8\t57b16eb72195f401321aaa391c5c296d27587ac955a3fad0ee61611d279a7e68";
  for (char Mode : {'\0', '\1', '\2'}) {
    const std::string Tag(1, (char)('0' + Mode));
    auto Seed = [&](const std::string &Name, const std::string &Text) {
      const std::string Input = std::string(1, Mode) + Text;
      Write(Out / "board_journal" / (Name + Tag), Bytes(Input.begin(), Input.end()));
    };
    Seed("v3_", "fwcfg-journal 3\n" + Home + "\t.home.fv.fwcfg-old\nend\n");
    Seed("v3_remove_", "fwcfg-journal 3\n" + Home + "\t.home.fv.fwcfg-old\n-\tvariables.bin\t-\t-\t.variables.bin.fwcfg-old\nend\n");
    Seed("v2_", "fwcfg-journal 2\n" + Home + "\nend\n");
  }
  std::printf("seeds from %d vector prefixes\n", Count);
  const int Driver = MakeDriverSeeds(In.parent_path() / "images", Out);
  std::printf("%d driver seeds\n", Driver);
  return Count > 0 && Driver > 0 ? 0 : 1;
}
