// Builds PI HOB lists for the host firmware environment: GUID-extension HOBs
// (VARIABLE_SERVICES_HOB among them), HOBs of other types, and the
// end-of-list HOB.
#pragma once

#include <cstdint>
#include <vector>

#include "EfiSystemTable.h"

namespace host {

class HobListBuilder {
 public:
  // A GUID-extension HOB with the given data (padded to a multiple of 8).
  HobListBuilder &Guid(const EFI_GUID &Name, const std::vector<uint8_t> &Data);
  // A VARIABLE_SERVICES_HOB whose data is the address of Table.
  HobListBuilder &VariableServices(const EFI_RUNTIME_SERVICES *Table);
  // A HOB of another type with Length bytes (header included, zero filled).
  HobListBuilder &Other(uint16_t Type, uint16_t Length);
  // Bytes taken as they are (for malformed lists).
  HobListBuilder &Raw(const std::vector<uint8_t> &Bytes);
  // The list with the end-of-list HOB appended.
  std::vector<uint8_t> Build() const;

 private:
  std::vector<uint8_t> Bytes_;
};

}  // namespace host
