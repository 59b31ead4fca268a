// What the end-to-end tests of fwcfg share: running the built tool in a
// scratch folder as a user would, and reading the files it leaves.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/UefiExtract.h"

namespace fwcfgtest {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

struct Result {
  int Code = -1;
  std::string Out, Err;
};

inline Bytes ReadBytes(const fs::path &P) {
  std::ifstream In(P, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}
inline void WriteBytes(const fs::path &P, const Bytes &B) {
  std::ofstream(P, std::ios::binary).write(reinterpret_cast<const char *>(B.data()), (std::streamsize)B.size());
}
inline std::string ReadText(const fs::path &P) {
  Bytes B = ReadBytes(P);
  return std::string(B.begin(), B.end());
}

// A scratch folder per test; Run() runs the tool in it.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("fwcfg-test-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }

  // Runs the tool in the scratch folder with Args (shell words).
  Result Run(const std::string &Args, const std::string &Env = "", const std::string &Redirect = "") {
    const std::string Cmd = "cd '" + Dir.string() + "' && " + Env + " '" FWCFG_BINARY "' " + Args +
                            (Redirect.empty() ? " >out.txt" : " " + Redirect) + " 2>err.txt";
    const int Rc = std::system(Cmd.c_str());
    Result R;
    R.Code = WIFEXITED(Rc) ? WEXITSTATUS(Rc) : 128 + WTERMSIG(Rc);
    R.Out = ReadText(Dir / "out.txt");
    R.Err = ReadText(Dir / "err.txt");
    return R;
  }
  Json RunJson(const std::string &Args) {
    Result R = Run(Args + " --json");
    EXPECT_EQ(R.Code, 0) << R.Err;
    return R.Code == 0 ? Json::parse(R.Out) : Json();
  }
  std::map<std::string, Bytes> BoardFiles(const std::string &Name = "board") {
    std::map<std::string, Bytes> Files;
    for (const auto &E : fs::directory_iterator(Dir / Name)) Files[E.path().filename().string()] = ReadBytes(E.path());
    return Files;
  }
  // Writes a board folder: the home volume and, when given, the flash image.
  void WriteBoard(const std::string &Name, const Bytes &Home, const Bytes &Flash = {}) {
    fs::create_directories(Dir / Name);
    WriteBytes(Dir / Name / "home.fv", Home);
    if (!Flash.empty()) WriteBytes(Dir / Name / "flash.bin", Flash);
  }

  fs::path Dir;
};

// ---- Volume listings of UEFIExtract and of 'tree --json' ----------------------
// Per firmware-file-system volume, in the order met, its valid files (GUID,
// type, size), so that both tools' views compare directly. UEFIExtract
// takes the pad file that holds a volume's extended header as part of the
// header, so that file is left out.

struct Listed {
  std::string Name;
  unsigned Type;
  uint64_t Size;
  bool operator==(const Listed &) const = default;
};

inline bool IsFfs(const std::string &G) {
  return G == "7A9354D9-0468-444A-81CE-0BF617D890DF" || G == "8C8CE578-8A3D-4F1C-9935-896185C32DD3" ||
         G == "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A";
}

inline void OurVolumes(const Json &Volumes, std::vector<std::vector<Listed>> &Out);
inline void OurSections(const Json &Sections, std::vector<std::vector<Listed>> &Out) {
  for (const Json &S : Sections) {
    if (S.contains("volumes")) OurVolumes(S["volumes"], Out);
    if (S.contains("sections")) OurSections(S["sections"], Out);
  }
}
inline void OurVolumes(const Json &Volumes, std::vector<std::vector<Listed>> &Out) {
  for (const Json &V : Volumes) {
    if (!IsFfs(V["file_system_guid"])) continue;
    std::vector<Listed> Files;
    for (const Json &F : V["files"])
      if (F["valid"].get<bool>() && !F.value("extended_header", false)) Files.push_back({F["guid"], F["type_code"].get<unsigned>(), F["size"].get<uint64_t>()});
    Out.push_back(Files);
    for (const Json &F : V["files"]) OurSections(F["sections"], Out);
  }
}

// UEFIExtract's firmware-file-system volumes of Image, listed alike.
inline std::vector<std::vector<Listed>> UefiExtractVolumes(const fs::path &Image) {
  std::vector<std::vector<Listed>> Out;
  for (const fwtest::ExtractVolume &V : fwtest::RunUefiExtract(ReadBytes(Image)).FfsVolumes()) {
    if (!IsFfs(V.FileSystem)) continue;
    std::vector<Listed> Files;
    for (const fwtest::ExtractFile &F : V.Files) Files.push_back({F.Guid, F.Type, F.Size});
    Out.push_back(Files);
  }
  return Out;
}
inline bool HaveUefiExtract() { return !fwtest::FindUefiExtract().empty(); }

}  // namespace fwcfgtest
