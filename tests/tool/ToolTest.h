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
// type, size), so that both tools' views compare directly.

struct Listed {
  std::string Name;
  unsigned Type;
  uint64_t Size;
  bool operator==(const Listed &) const = default;
};

inline std::map<std::string, std::string> ReadInfo(const fs::path &Dir) {
  std::map<std::string, std::string> Info;
  std::ifstream In(Dir / "info.txt");
  std::string Line;
  while (std::getline(In, Line)) {
    size_t Colon = Line.find(": ");
    if (Colon == std::string::npos) continue;
    std::string Key = Line.substr(0, Colon);
    for (int N = 2; Info.count(Key) != 0; N++) Key = Line.substr(0, Colon) + "#" + std::to_string(N);
    Info.emplace(Key, Line.substr(Colon + 2));
  }
  return Info;
}

inline std::vector<fs::path> ChildrenInOrder(const fs::path &Dir) {
  std::vector<std::pair<long, fs::path>> C;
  for (const auto &E : fs::directory_iterator(Dir))
    if (E.is_directory()) C.emplace_back(std::strtol(E.path().filename().c_str(), nullptr, 10), E.path());
  std::sort(C.begin(), C.end());
  std::vector<fs::path> P;
  for (auto &X : C) P.push_back(X.second);
  return P;
}

inline bool IsFfs(const std::string &G) {
  return G == "7A9354D9-0468-444A-81CE-0BF617D890DF" || G == "8C8CE578-8A3D-4F1C-9935-896185C32DD3" ||
         G == "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A";
}

inline void TheirVolumes(const fs::path &Dir, std::vector<std::vector<Listed>> &Out) {
  for (const fs::path &Child : ChildrenInOrder(Dir)) {
    auto Info = ReadInfo(Child);
    if (Info["Type"] == "Volume" && IsFfs(Info["FileSystem GUID"])) {
      const int Polarity = Info["Erase polarity"] == "1";
      std::vector<Listed> Files;
      for (const fs::path &Item : ChildrenInOrder(Child)) {
        auto F = ReadInfo(Item);
        if (F["Type"] != "File") continue;
        uint8_t State = (uint8_t)std::strtoul(F["State"].c_str(), nullptr, 16);
        if (Polarity) State = (uint8_t)~State;
        if (!(State & 0x04) || (State & 0x38)) continue;
        Files.push_back({F["File GUID"], (unsigned)std::strtoul(F["Type#2"].c_str(), nullptr, 16),
                         std::strtoull(F["Full size"].c_str(), nullptr, 16)});
      }
      Out.push_back(Files);
    }
    TheirVolumes(Child, Out);
  }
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
      if (F["valid"].get<bool>()) Files.push_back({F["guid"], F["type_code"].get<unsigned>(), F["size"].get<uint64_t>()});
    Out.push_back(Files);
    for (const Json &F : V["files"]) OurSections(F["sections"], Out);
  }
}

// Runs UEFIExtract on Image (a copy in Dir) and lists its volumes.
inline std::vector<std::vector<Listed>> UefiExtractVolumes(const fs::path &Dir, const fs::path &Image) {
  fs::copy_file(Image, Dir / "uefiextract.bin", fs::copy_options::overwrite_existing);
  std::system(("cd '" + Dir.string() + "' && rm -rf uefiextract.bin.dump && UEFIExtract uefiextract.bin all >/dev/null 2>&1").c_str());
  std::vector<std::vector<Listed>> Out;
  if (fs::exists(Dir / "uefiextract.bin.dump")) TheirVolumes(Dir / "uefiextract.bin.dump", Out);
  fs::remove_all(Dir / "uefiextract.bin.dump");
  fs::remove(Dir / "uefiextract.bin");
  return Out;
}
inline bool HaveUefiExtract() { return std::system("command -v UEFIExtract >/dev/null 2>&1") == 0; }

}  // namespace fwcfgtest
