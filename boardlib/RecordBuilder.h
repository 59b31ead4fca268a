// Test-side byte strings of CONFIG_FILE records (host code, full C++), so that
// streams in tests read like the records they hold:
//
//   using namespace host::records;
//   Bytes Stream = Concat({Feature(A, 0, 1), Patch(Vendor, u"Lang", 4, {0xFF}, {0x01}), Marker()});
//
// Every helper writes the record exactly as the driver stores it
// (little-endian, no padding); Record() makes any header, including broken
// ones.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "EfiTypes.h"

namespace host::records {

using Bytes = std::vector<uint8_t>;

// A record of any type: the 6-byte header (Size = 6 + body length unless
// given) followed by Body.
Bytes Record(uint32_t Type, const Bytes &Body);
Bytes RecordWithSize(uint32_t Type, uint16_t Size, const Bytes &Body);
// Type 1: FeatureGuid, Customized, Enabled (24 bytes).
Bytes Feature(const EFI_GUID &Guid, uint8_t Customized, uint8_t Enabled);
// Type 3: the bare header.
Bytes Marker();
// Type 2 with a correct Size: VendorGuid, the name with its terminator,
// MaxSize, Length = Mask.size(), Mask, Value (Value.size() must equal Mask.size()).
Bytes Patch(const EFI_GUID &Vendor, const std::u16string &Name, uint32_t MaxSize, const Bytes &Mask,
            const Bytes &Value);
Bytes Concat(std::initializer_list<Bytes> Parts);

// The GUID bytes in stored order.
Bytes GuidBytes(const EFI_GUID &Guid);

}  // namespace host::records
