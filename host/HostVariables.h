// Non-volatile variable store of the host firmware environment, with UEFI
// semantics: EFI_BUFFER_TOO_SMALL with the needed size, size 0 deletes,
// attributes kept. The store can be saved to and loaded from a file, so a
// tool run can keep its variables between runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "EfiTypes.h"

namespace host {

struct Variable {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

class HostVariables {
 public:
  EFI_STATUS Get(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  EFI_STATUS Set(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data);
  EFI_STATUS GetNextName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid);

  // Direct access for tests and tools.
  bool Has(const std::u16string &Name, const EFI_GUID &Guid) const;
  const Variable *Find(const std::u16string &Name, const EFI_GUID &Guid) const;
  void Put(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
           uint32_t Attributes = 0x7);
  void Erase(const std::u16string &Name, const EFI_GUID &Guid);
  size_t Count() const { return Store_.size(); }

  // Calls seen, for tests that check which store a driver's calls reached.
  uint64_t GetCalls() const { return GetCalls_; }
  uint64_t SetCalls() const { return SetCalls_; }
  void ResetCounters() { GetCalls_ = SetCalls_ = 0; }

  // Makes the n-th Set from now fail with Status (once).
  void FailSetAfter(uint64_t N, EFI_STATUS Status) {
    SetCountdown_ = N;
    SetFailure_ = Status;
    SetArmed_ = true;
  }
  void ClearFaults() { SetArmed_ = false; }

  // Persistence: a simple binary file of all non-volatile variables.
  bool SaveToFile(const std::string &Path) const;
  bool LoadFromFile(const std::string &Path);
  // The same from the file's bytes; false (the store unchanged) when they
  // are not such a file.
  bool LoadFromBytes(const std::vector<uint8_t> &Bytes);
  // The bytes SaveToFile writes.
  std::vector<uint8_t> SaveToBytes() const;

 private:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes
  static Key MakeKey(const std::u16string &Name, const EFI_GUID &Guid);
  std::map<Key, Variable> Store_;
  std::vector<Key> Order_;  // creation order, for GetNextName
  uint64_t GetCalls_ = 0;
  uint64_t SetCalls_ = 0;
  uint64_t SetCountdown_ = 0;
  EFI_STATUS SetFailure_ = 0;
  bool SetArmed_ = false;
};

}  // namespace host
