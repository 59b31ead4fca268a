/*
 * Runs an external firmware parser on an image and turns the text and folders it leaves behind
 * into C++ values that tests can compare. RunUefiExtract writes the image into a scratch folder,
 * runs the tool there, reads its messages and dump tree into memory and removes the folder.
 * FfsVolumes then walks that tree to pick out file-system volumes with their valid files, and
 * FileListing shortens these to strings. When the tool is not installed the result stays empty
 * with Finished false.
 */
#include "tests/support/UefiExtract.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fwtest {

namespace fs = std::filesystem;

namespace {

// Splits each line at its first colon and space; lines without that pair are skipped. A missing
// info.txt gives an empty map.
std::map<std::string, std::string> ReadInfo(const fs::path &Dir) {
  std::map<std::string, std::string> Info;
  std::ifstream In(Dir / "info.txt");
  std::string Line;
  while (std::getline(In, Line)) {
    size_t Colon = Line.find(": ");
    if (Colon == std::string::npos) continue;
    std::string Key = Line.substr(0, Colon);
    // Rebuilds the key from the line each time so suffixes do not pile up: a third "Type" finds
    // "Type" and "Type#2" taken and becomes "Type#3".
    for (int N = 2; Info.count(Key) != 0; N++) Key = Line.substr(0, Colon) + "#" + std::to_string(N);
    Info.emplace(Key, Line.substr(Colon + 2));
  }
  return Info;
}

// The item folders of a dump folder, in the tool's numbering.
std::vector<fs::path> ChildrenInOrder(const fs::path &Dir) {
  // Sorted by the number that starts the folder name, because as text "10" would come before "2".
  // Equal numbers fall back to path order.
  std::vector<std::pair<long, fs::path>> Children;
  for (const fs::directory_entry &E : fs::directory_iterator(Dir))
    if (E.is_directory()) Children.emplace_back(std::strtol(E.path().filename().c_str(), nullptr, 10), E.path());
  std::sort(Children.begin(), Children.end());
  std::vector<fs::path> Paths;
  for (auto &C : Children) Paths.push_back(C.second);
  return Paths;
}

void ReadTree(const fs::path &Dir, ExtractItem *Item) {
  for (const fs::path &Child : ChildrenInOrder(Dir)) {
    ExtractItem C;
    C.Info = ReadInfo(Child);
    ReadTree(Child, &C);
    Item->Children.push_back(std::move(C));
  }
}

bool ValidState(uint8_t Stored, int Polarity) {
  // With erase polarity 1 a cleared bit means set, so the byte is inverted first. Stored 0xF8
  // becomes 0x07, which is valid; 0xE8 becomes 0x17, whose 0x10 bit marks a deleted file.
  const uint8_t State = Polarity != 0 ? (uint8_t)~Stored : Stored;
  // Header valid, data valid; not marked for update, deleted or header-invalid.
  return (State & 0x02) && (State & 0x04) && !(State & (0x08 | 0x10 | 0x20));
}

bool IsFfsFileSystem(const std::string &Guid) {
  std::string Upper = Guid;
  std::transform(Upper.begin(), Upper.end(), Upper.begin(), ::toupper);
  return Upper == "7A9354D9-0468-444A-81CE-0BF617D890DF" || Upper == "8C8CE578-8A3D-4F1C-9935-896185C32DD3" ||
         Upper == "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A";
}

void CollectVolumes(const ExtractItem &Item, bool Packed, std::vector<ExtractVolume> *Out) {
  for (const ExtractItem &Child : Item.Children) {
    const std::string Type = Child.Get("Type");
    const std::string Subtype = Child.Get("Subtype");
    // Once a section on the path is packed, everything below it counts as packed, however deep.
    bool ChildPacked = Packed || (Type == "Section" && (Subtype == "GUID defined" || Subtype == "Compressed"));
    if (Type == "Volume" && Subtype.rfind("FFS", 0) == 0 && IsFfsFileSystem(Child.Get("FileSystem GUID"))) {
      ExtractVolume V;
      V.FileSystem = Child.Get("FileSystem GUID");
      V.Length = ExtractHex(Child.Get("Full size"));
      V.Polarity = Child.Get("Erase polarity") == "1" ? 1 : 0;
      V.Packed = Packed;
      for (const ExtractItem &F : Child.Children) {
        if (F.Get("Type") != "File") continue;
        // A file without a State line reads as 0, which is rejected under either polarity.
        if (!ValidState((uint8_t)ExtractHex(F.Get("State")), V.Polarity)) continue;
        // It gives no GUID for a file whose name is all ones.
        std::string Guid = F.Info.count("File GUID") ? F.Get("File GUID") : "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";
        V.Files.push_back({Guid, (unsigned)ExtractHex(F.Get("Type#2")),
                           (uint32_t)ExtractHex(F.Get("Full size"))});
      }
      // Added before the recursion, so an outer volume comes ahead of those nested in its files.
      Out->push_back(V);
    }
    CollectVolumes(Child, ChildPacked, Out);
  }
}

}  // namespace

std::string FindUefiExtract() {
  for (const char *Dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    for (const char *Name : {"uefiextract", "UEFIExtract"}) {
      fs::path Candidate = fs::path(Dir) / Name;
      if (access(Candidate.c_str(), X_OK) == 0) return Candidate.string();
    }
  return "";
}

void PrintTo(const ExtractFile &File, std::ostream *Out) {
  char Text[64];
  snprintf(Text, sizeof Text, " type %02X size %X", File.Type, File.Size);
  *Out << File.Guid << Text;
}

// Parsing stops at the first character that is not a hex digit, so "1Fh (31)" gives 0x1F; text
// without leading digits gives 0.
uint64_t ExtractHex(const std::string &Text) { return std::strtoull(Text.c_str(), nullptr, 16); }

ExtractResult RunUefiExtract(const std::vector<uint8_t> &Image) {
  // Together with the process id this keeps folders apart, both between calls and between test
  // processes running side by side.
  static std::atomic<int> Serial{0};
  ExtractResult Result;
  const std::string Tool = FindUefiExtract();
  if (Tool.empty()) return Result;
  fs::path Dir = fs::temp_directory_path() /
                 ("fw-uefiextract-" + std::to_string(getpid()) + "-" + std::to_string(Serial++));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  // The temporary stream closes at the end of this statement, so the image is fully written before
  // the tool starts.
  std::ofstream(Dir / "image.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(Image.data()), (std::streamsize)Image.size());
  // The tool runs inside the scratch folder so that its report and dump land there and go away
  // with it.
  std::string Command = "cd '" + Dir.string() + "' && '" + Tool + "' image.bin all > messages.txt 2>&1";
  int Rc = std::system(Command.c_str());
  std::ifstream Messages(Dir / "messages.txt");
  std::string Line;
  while (std::getline(Messages, Line))
    if (!Line.empty()) Result.Messages.push_back(Line);
  // A nonzero exit code still counts as finished, provided the report exists; death by a signal
  // does not.
  Result.Finished = WIFEXITED(Rc) && fs::exists(Dir / "image.bin.report.txt");
  if (fs::exists(Dir / "image.bin.dump")) ReadTree(Dir / "image.bin.dump", &Result.Root);
  fs::remove_all(Dir);
  return Result;
}

std::vector<ExtractVolume> ExtractResult::FfsVolumes() const {
  std::vector<ExtractVolume> Volumes;
  CollectVolumes(Root, false, &Volumes);
  return Volumes;
}

std::vector<std::vector<std::string>> FileListing(const ExtractResult &Result) {
  std::vector<std::vector<std::string>> Listing;
  for (const ExtractVolume &V : Result.FfsVolumes()) {
    // Added even when no valid file follows, so positions in the listing match those in
    // FfsVolumes.
    Listing.emplace_back();
    for (const ExtractFile &F : V.Files) {
      char Type[8];
      snprintf(Type, sizeof Type, "%02X", F.Type);
      Listing.back().push_back(F.Guid + " " + Type);
    }
  }
  return Listing;
}

std::vector<std::string> UnexpectedMessages(const ExtractResult &Result, const std::vector<std::string> &Allowed) {
  std::vector<std::string> Left;
  for (const std::string &M : Result.Messages) {
    bool Known = false;
    for (const std::string &A : Allowed) Known = Known || M.find(A) != std::string::npos;
    if (!Known) Left.push_back(M);
  }
  return Left;
}

}  // namespace fwtest
