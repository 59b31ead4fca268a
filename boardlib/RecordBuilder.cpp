#include "boardlib/RecordBuilder.h"

#include <cstdlib>

namespace host::records {

namespace {

void Put16(Bytes &Out, uint32_t V) {
  Out.push_back((uint8_t)V);
  Out.push_back((uint8_t)(V >> 8));
}

void Put32(Bytes &Out, uint32_t V) {
  Put16(Out, V & 0xFFFF);
  Put16(Out, V >> 16);
}

}  // namespace

Bytes GuidBytes(const EFI_GUID &Guid) {
  Bytes Out;
  Put32(Out, Guid.Data1);
  Put16(Out, Guid.Data2);
  Put16(Out, Guid.Data3);
  Out.insert(Out.end(), Guid.Data4, Guid.Data4 + 8);
  return Out;
}

Bytes RecordWithSize(uint32_t Type, uint16_t Size, const Bytes &Body) {
  Bytes Out;
  Put32(Out, Type);
  Put16(Out, Size);
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

Bytes Record(uint32_t Type, const Bytes &Body) {
  if (Body.size() + 6 > 0xFFFF) std::abort();
  return RecordWithSize(Type, (uint16_t)(Body.size() + 6), Body);
}

Bytes Feature(const EFI_GUID &Guid, uint8_t Customized, uint8_t Enabled) {
  Bytes Body = GuidBytes(Guid);
  Body.push_back(Customized);
  Body.push_back(Enabled);
  return Record(1, Body);
}

Bytes Marker() { return Record(3, {}); }

Bytes Patch(const EFI_GUID &Vendor, const std::u16string &Name, uint32_t MaxSize, const Bytes &Mask,
            const Bytes &Value) {
  if (Mask.size() != Value.size()) std::abort();
  Bytes Body = GuidBytes(Vendor);
  for (char16_t C : Name) Put16(Body, C);
  Put16(Body, 0);
  Put32(Body, MaxSize);
  Put32(Body, (uint32_t)Mask.size());
  Body.insert(Body.end(), Mask.begin(), Mask.end());
  Body.insert(Body.end(), Value.begin(), Value.end());
  return Record(2, Body);
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

}  // namespace host::records
