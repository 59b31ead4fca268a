// Debian's UEFIExtract (package uefitool-cli) as an independent reader of
// the images the driver builds: runs it on an image in a scratch folder of
// its own and gives its messages and its dump tree (the info.txt of every
// item, in the tool's order).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fwtest {

// The tool's path, or "" when it is not installed.
std::string FindUefiExtract();

struct ExtractItem {
  // "Key: Value" lines of the item's info.txt. A key may repeat: an item's
  // kind comes first as "Type: File", its FFS type later as "Type: 07h"; the
  // later ones are kept under "Key#2", "Key#3"...
  std::map<std::string, std::string> Info;
  std::vector<ExtractItem> Children;

  std::string Get(const std::string &Key) const {
    auto It = Info.find(Key);
    return It == Info.end() ? std::string() : It->second;
  }
};

struct ExtractFile {
  std::string Guid;   // upper case registry form
  unsigned Type = 0;  // FFS file type
  uint32_t Size = 0;  // whole file, header included
  bool operator==(const ExtractFile &Other) const {
    return Guid == Other.Guid && Type == Other.Type && Size == Other.Size;
  }
};

// How a listed file shows in a test failure.
void PrintTo(const ExtractFile &File, std::ostream *Out);

struct ExtractVolume {
  std::string FileSystem;  // FileSystem GUID
  uint64_t Length = 0;
  int Polarity = 1;
  bool Packed = false;       // inside a compressed or GUID-defined section
  std::vector<ExtractFile> Files;  // valid files only, in volume order
};

struct ExtractResult {
  bool Finished = false;              // the tool ran and left its report
  std::vector<std::string> Messages;  // non-empty lines it printed
  ExtractItem Root;                   // the dump tree
  // Every firmware-file-system volume of the tree, depth first.
  std::vector<ExtractVolume> FfsVolumes() const;
};

ExtractResult RunUefiExtract(const std::vector<uint8_t> &Image);

// Every firmware-file-system volume, depth first, as its valid files in the
// short form "GUID TT" (name and FFS type).
std::vector<std::vector<std::string>> FileListing(const ExtractResult &Result);

// "1Fh (31)" and "F8h" style numbers.
uint64_t ExtractHex(const std::string &Text);

// The messages that are not among Allowed (each matched as a substring).
std::vector<std::string> UnexpectedMessages(const ExtractResult &Result, const std::vector<std::string> &Allowed);

}  // namespace fwtest
