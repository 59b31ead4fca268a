#include "RegionRoles.h"

namespace {

struct REGION_ROLE {
  EFI_GUID Guid;
  UINT64 Base;
  UINT32 Size;
  UINT32 WriteRank;
};

// Rows as the driver's region table has them.
const REGION_ROLE kRoles[] = {
    {{0xED27EEC9, 0x615D, 0x4A60, {0xAA, 0xA2, 0x86, 0x91, 0x97, 0xF1, 0xE8, 0x05}}, 0xFFE20000ull, 0x40000, 3},
    {{0xAFCCAA0E, 0xE825, 0x441E, {0xA3, 0x53, 0x15, 0x7F, 0x1E, 0x9D, 0x82, 0x89}}, 0xFFFC0000ull, 0x40000, 0},
    {{0xDEB78FC0, 0x70AA, 0x445E, {0xBC, 0x1C, 0xC6, 0xB5, 0x99, 0x10, 0x57, 0x8B}}, 0xFFDA0000ull, 0x40000, 1},
    {{0x77AD7FDB, 0xDF2A, 0x4302, {0x88, 0x98, 0xC7, 0x2E, 0x4C, 0xDB, 0xD0, 0xF4}}, 0xFFDE0000ull, 0x1E0000, 2},
};
constexpr INT32 kRoleCount = sizeof(kRoles) / sizeof(kRoles[0]);

}  // namespace

INT32 RegionRowOf(UINT64 Base, UINT32 Size) {
  for (INT32 Row = 0; Row < kRoleCount; Row++)
    if (kRoles[Row].Base == Base && kRoles[Row].Size == Size) return Row;
  return -1;
}

const EFI_GUID *RegionRowGuid(INT32 Row) { return Row >= 0 && Row < kRoleCount ? &kRoles[Row].Guid : nullptr; }

UINT32 RegionWriteRank(INT32 Row) { return Row >= 0 && Row < kRoleCount ? kRoles[Row].WriteRank : kRoleCount; }

bool RegionWriteNeedsRecovery(INT32 Written, bool SwappedAtStart) {
  return Written == kRowMemoryInit || (SwappedAtStart && Written == kRowBackupRecovery);
}
