// The DMI fields by the keywords of dmidecode -s: the variable name each is
// patched under, its unlock group and its place in the "DmiData" variable.
// Shared by the host tool and the firmware shell tool. Freestanding.
#pragma once

#include "EfiTypes.h"

// Bytes of the "DmiData" variable.
constexpr UINT32 DMI_DATA_SIZE = 397;

struct DMI_FIELD {
  const CHAR8 *Keyword;
  const CHAR16 *Field;  // variable name under the DMI vendor GUID, or "UUID"
  UINT32 Group;         // unlock suffix group
  UINT16 Offset, Length;
  bool Uuid, Byte;
};

inline constexpr DMI_FIELD gDmiFields[] = {
    {"system-manufacturer", u"1.4", 1, 0, 33, false, false},
    {"system-product-name", u"1.5", 1, 33, 33, false, false},
    {"system-version", u"1.6", 1, 66, 33, false, false},
    {"system-serial-number", u"1.7", 1, 99, 33, false, false},
    {"system-uuid", u"UUID", 1, 0, 16, true, false},
    {"baseboard-manufacturer", u"2.4", 2, 132, 33, false, false},
    {"baseboard-product-name", u"2.5", 2, 165, 33, false, false},
    {"baseboard-version", u"2.6", 2, 198, 33, false, false},
    {"baseboard-serial-number", u"2.7", 2, 231, 33, false, false},
    {"chassis-manufacturer", u"3.4", 1, 264, 33, false, false},
    {"chassis-type", u"3.5", 1, 297, 1, false, true},
    {"chassis-version", u"3.6", 1, 298, 33, false, false},
    {"chassis-serial-number", u"3.7", 1, 331, 33, false, false},
    {"chassis-asset-tag", u"3.8", 3, 364, 33, false, false},
};
constexpr UINT32 DMI_FIELD_COUNT = sizeof(gDmiFields) / sizeof(gDmiFields[0]);
