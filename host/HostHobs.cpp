/*
 * Appends HOBs back to back to one byte buffer; each adding call returns the builder so calls
 * chain, and the end marker goes only onto the copy Build returns.
 */
#include "host/HostHobs.h"

#include <cstring>

#include "Guids.h"

namespace host {

namespace {

void PutHeader(std::vector<uint8_t> &Out, uint16_t Type, uint16_t Length) {
  uint8_t H[8] = {(uint8_t)Type, (uint8_t)(Type >> 8), (uint8_t)Length, (uint8_t)(Length >> 8), 0, 0, 0, 0};
  Out.insert(Out.end(), H, H + 8);
}

}  // namespace

HobListBuilder &HobListBuilder::Guid(const EFI_GUID &Name, const std::vector<uint8_t> &Data) {
  // The 8-byte header and 16-byte GUID make 24; adding 7 and masking rounds up to a multiple of 8.
  // Five data bytes give 36 & ~7 = 32, so 3 zero bytes follow the data.
  size_t Length = (24 + Data.size() + 7) & ~(size_t)7;
  PutHeader(Bytes_, EFI_HOB_TYPE_GUID_EXTENSION, (uint16_t)Length);
  const uint8_t *G = reinterpret_cast<const uint8_t *>(&Name);
  Bytes_.insert(Bytes_.end(), G, G + 16);
  Bytes_.insert(Bytes_.end(), Data.begin(), Data.end());
  Bytes_.resize(Bytes_.size() + (Length - 24 - Data.size()), 0);
  return *this;
}

HobListBuilder &HobListBuilder::VariableServices(const EFI_RUNTIME_SERVICES *Table) {
  uintptr_t Address = reinterpret_cast<uintptr_t>(Table);
  std::vector<uint8_t> Data(sizeof Address);
  std::memcpy(Data.data(), &Address, sizeof Address);
  return Guid(gVariableServicesHobGuid, Data);
}

HobListBuilder &HobListBuilder::Other(uint16_t Type, uint16_t Length) {
  PutHeader(Bytes_, Type, Length);
  // Without this test a Length below 8 would shrink the buffer and cut into the header just
  // written.
  if (Length > 8) Bytes_.resize(Bytes_.size() + Length - 8, 0);
  return *this;
}

HobListBuilder &HobListBuilder::Raw(const std::vector<uint8_t> &Bytes) {
  Bytes_.insert(Bytes_.end(), Bytes.begin(), Bytes.end());
  return *this;
}

std::vector<uint8_t> HobListBuilder::Build() const {
  std::vector<uint8_t> Out = Bytes_;
  PutHeader(Out, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  return Out;
}

}  // namespace host
