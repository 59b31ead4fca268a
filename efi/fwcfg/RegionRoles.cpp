#include "RegionRoles.h"

namespace {
bool KnownRow(INT32 Row) { return Row >= 0 && (UINT32)Row < gRegionTableCount; }
}  // namespace

const EFI_GUID *RegionRowGuid(INT32 Row) { return KnownRow(Row) ? &gRegionTable[Row].Guid : nullptr; }

UINT32 WriteRankOf(INT32 Row) { return KnownRow(Row) ? RegionWriteRank((UINT32)Row) : gRegionTableCount; }

bool RegionWriteNeedsRecovery(INT32 Written, bool SwappedAtStart) {
  if (!KnownRow(Written)) return false;
  const UINT32 Roles = RegionRolesOf(gRegionTable[Written].Base, gRegionTable[Written].Size);
  return (Roles & REGION_ROLE_RESET_VECTOR) != 0 || (SwappedAtStart && (Roles & REGION_ROLE_SKIPPED_WHILE_SWAPPED) != 0);
}
