#include "host/HostVariables.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace host {

namespace {

// Stops at the first zero unit, so Name must be terminated; the callers have already ruled out
// null.
std::u16string NameOf(const CHAR16 *Name) {
  std::u16string S;
  for (const CHAR16 *P = Name; *P != 0; P++) S.push_back(*P);
  return S;
}

constexpr uint32_t kKnownAttributes = 0x7F;

}  // namespace

HostVariables::Key HostVariables::MakeKey(const std::u16string &Name, const EFI_GUID &Guid) {
  // The GUID becomes a string of its raw bytes, built with an explicit length because a GUID may
  // hold zero bytes. Strings also give std::map the ordering that the key needs.
  return {Name, std::string(reinterpret_cast<const char *>(&Guid), sizeof Guid)};
}

EFI_STATUS HostVariables::Get(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  GetCalls_++;
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  auto It = Store_.find(MakeKey(NameOf(Name), *Guid));
  if (It == Store_.end()) return EFI_NOT_FOUND;
  const Variable &V = It->second;
  // The size is checked before the pointer, so a caller can ask for the size with a null Data and
  // *DataSize 0: for a 5-byte variable it gets EFI_BUFFER_TOO_SMALL and 5, and Attributes is left
  // alone.
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !V.Data.empty()) return EFI_INVALID_PARAMETER;
  if (!V.Data.empty()) std::memcpy(Data, V.Data.data(), V.Data.size());
  *DataSize = V.Data.size();
  if (Attributes != nullptr) *Attributes = V.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS HostVariables::Set(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data) {
  SetCalls_++;
  if (Name == nullptr || Guid == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & ~kKnownAttributes) != 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  // An armed failure counts only calls whose arguments passed the checks above. With a countdown
  // of 2, two such calls go on and the third disarms it and returns SetFailure_ before the store
  // is touched.
  if (SetArmed_) {
    if (SetCountdown_ == 0) {
      SetArmed_ = false;
      return SetFailure_;
    }
    SetCountdown_--;
  }
  Key K = MakeKey(NameOf(Name), *Guid);
  auto It = Store_.find(K);
  // Deletion comes before the attribute comparison, so a variable can be deleted with attributes
  // other than its own.
  if (DataSize == 0 || (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    if (It == Store_.end()) return EFI_NOT_FOUND;
    Store_.erase(It);
    Order_.erase(std::find(Order_.begin(), Order_.end(), K));
    return EFI_SUCCESS;
  }
  // An existing variable keeps its attributes; a write with others is refused.
  if (It != Store_.end() && It->second.Attributes != Attributes) return EFI_INVALID_PARAMETER;
  Variable &V = Store_[K];
  // It still tells whether the key was new: inserting into a std::map leaves its iterators valid,
  // end() included.
  if (It == Store_.end()) Order_.push_back(K);
  V.Attributes = Attributes;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  V.Data.assign(Bytes, Bytes + DataSize);
  return EFI_SUCCESS;
}

EFI_STATUS HostVariables::GetNextName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  if (Name[0] != 0) {
    // The caller's name and GUID are the whole state of the walk; if that variable was deleted in
    // between, its place is lost and the call fails.
    Key Current = MakeKey(NameOf(Name), *Guid);
    auto It = std::find(Order_.begin(), Order_.end(), Current);
    if (It == Order_.end()) return EFI_INVALID_PARAMETER;
    Next = (It - Order_.begin()) + 1;
  }
  if (Next >= Order_.size()) return EFI_NOT_FOUND;
  const Key &K = Order_[Next];
  // Counts the terminator that c_str() supplies: a name of 4 units needs (4 + 1) * 2 = 10 bytes.
  UINTN Needed = (K.first.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, K.first.c_str(), Needed);
  std::memcpy(Guid, K.second.data(), sizeof *Guid);
  *NameSize = Needed;
  return EFI_SUCCESS;
}

bool HostVariables::Has(const std::u16string &Name, const EFI_GUID &Guid) const {
  return Store_.count(MakeKey(Name, Guid)) != 0;
}

const Variable *HostVariables::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  auto It = Store_.find(MakeKey(Name, Guid));
  return It == Store_.end() ? nullptr : &It->second;
}

void HostVariables::Put(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Data,
                        uint32_t Attributes) {
  Key K = MakeKey(Name, Guid);
  // Putting an existing key replaces its data and attributes but keeps its place in the order.
  if (!Store_.count(K)) Order_.push_back(K);
  Store_[K] = Variable{Attributes, std::move(Data)};
}

void HostVariables::Erase(const std::u16string &Name, const EFI_GUID &Guid) {
  Key K = MakeKey(Name, Guid);
  if (Store_.erase(K)) Order_.erase(std::find(Order_.begin(), Order_.end(), K));
}

// File format: "FWVARS1\n", then per variable: u32 name units, name (UCS-2),
// 16-byte GUID, u32 attributes, u32 data size, data. Little-endian.
namespace {
constexpr char kMagic[8] = {'F', 'W', 'V', 'A', 'R', 'S', '1', '\n'};

void PutU32(std::vector<uint8_t> &Out, uint32_t V) {
  for (int Shift = 0; Shift < 32; Shift += 8) Out.push_back((uint8_t)(V >> Shift));
}

}  // namespace

std::vector<uint8_t> HostVariables::SaveToBytes() const {
  std::vector<uint8_t> Out(kMagic, kMagic + sizeof kMagic);
  for (const Key &K : Order_) {
    const Variable &V = Store_.at(K);
    if (!(V.Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    PutU32(Out, (uint32_t)K.first.size());
    for (char16_t C : K.first) {
      Out.push_back((uint8_t)C);
      Out.push_back((uint8_t)(C >> 8));
    }
    Out.insert(Out.end(), K.second.begin(), K.second.begin() + 16);
    PutU32(Out, V.Attributes);
    PutU32(Out, (uint32_t)V.Data.size());
    Out.insert(Out.end(), V.Data.begin(), V.Data.end());
  }
  return Out;
}

bool HostVariables::SaveToFile(const std::string &Path) const {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  if (!Out) return false;
  const std::vector<uint8_t> Bytes = SaveToBytes();
  Out.write(reinterpret_cast<const char *>(Bytes.data()), (std::streamsize)Bytes.size());
  return (bool)Out;
}

bool HostVariables::LoadFromFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) return false;
  return LoadFromBytes(Bytes);
}

bool HostVariables::LoadFromBytes(const std::vector<uint8_t> &Bytes) {
  size_t At = 0;
  auto Left = [&] { return Bytes.size() - At; };
  auto U32 = [&] {
    const uint8_t *B = Bytes.data() + At;
    At += 4;
    return (uint32_t)B[0] | ((uint32_t)B[1] << 8) | ((uint32_t)B[2] << 16) | ((uint32_t)B[3] << 24);
  };
  if (Bytes.size() < sizeof kMagic || std::memcmp(Bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  At = sizeof kMagic;
  std::map<Key, Variable> Store;
  std::vector<Key> Order;
  // A record is taken only when all of it is there; a size is checked
  // against the bytes left before anything is allocated for it.
  while (Left() >= 4) {
    const uint32_t Units = U32();
    // 24 bytes follow the name: 16 for the GUID and 4 each for attributes and data size. Limiting
    // Units first keeps the sum small.
    if (Units > 4096 || Left() < (size_t)Units * 2 + 16 + 8) return false;
    std::u16string Name;
    for (uint32_t I = 0; I < Units; I++, At += 2) Name.push_back((char16_t)(Bytes[At] | (Bytes[At + 1] << 8)));
    std::string Guid(reinterpret_cast<const char *>(Bytes.data() + At), 16);
    At += 16;
    const uint32_t Attributes = U32();
    const uint32_t Size = U32();
    if (Size > (64u << 20) || Size > Left()) return false;
    Variable V{Attributes, std::vector<uint8_t>(Bytes.begin() + At, Bytes.begin() + At + Size)};
    At += Size;
    Key K{Name, Guid};
    // A repeated key takes the later record's contents and the earlier one's place.
    if (!Store.count(K)) Order.push_back(K);
    Store[K] = std::move(V);
  }
  // Loading replaces rather than merges: variables that are not in the bytes are dropped, volatile
  // ones included. Up to 3 bytes behind the last record are ignored.
  Store_ = std::move(Store);
  Order_ = std::move(Order);
  return true;
}

}  // namespace host
