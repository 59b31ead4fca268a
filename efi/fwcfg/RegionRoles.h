// What the flash verb knows about the platform's regions beyond their
// protocols, read from the driver's region table and region roles
// (regions/RegionTable.h, regions/RegionRoles.h): which row a region is
// (recognised by its range: RegionRowOf), the row's GUID, and the order in
// which writes keep the board bootable.
#pragma once

#include "EfiTypes.h"
#include "regions/RegionRoles.h"

// Row numbers of the driver's region table.
constexpr INT32 kRowBackupRecovery = 0;
constexpr INT32 kRowMemoryInit = 1;
constexpr INT32 kRowRecovery = 2;
constexpr INT32 kRowMain = 3;

// The GUID of a table row; NULL for -1 (a region the table does not know).
const EFI_GUID *RegionRowGuid(INT32 Row);

// Position of a row in the write order of a whole-flash update
// (RegionWriteRank of the driver's roles); regions of no known row go last.
UINT32 WriteRankOf(INT32 Row);

// Whether writing row Written while the swap is (or becomes) on needs the
// recovery firmware written too: only its write turns the swap off (the
// reset-vector region turns it on; the driver does not write the region it
// skips while the swap is on).
bool RegionWriteNeedsRecovery(INT32 Written, bool SwappedAtStart);
