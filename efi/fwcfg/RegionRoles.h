// What the flash verb knows about the platform's regions beyond their
// protocols: which row of the driver's region table a region is (recognised
// by its range), the row's GUID, and the order in which writes keep the
// board bootable. The one place for these roles in the tool.
#pragma once

#include "EfiTypes.h"

// Row numbers of the driver's region table.
constexpr INT32 kRowBackupRecovery = 0;
constexpr INT32 kRowMemoryInit = 1;
constexpr INT32 kRowRecovery = 2;
constexpr INT32 kRowMain = 3;

// The row whose range is [Base, Base + Size), or -1.
INT32 RegionRowOf(UINT64 Base, UINT32 Size);
const EFI_GUID *RegionRowGuid(INT32 Row);

// Position of a row in the write order: the memory initialization firmware
// (it holds the reset vector; the driver writes it to the backup block first
// and turns the boot block swap on), the recovery firmware (whose write
// turns the swap off again), the main firmware, and last the backup recovery
// firmware, which lies inside the main firmware and is erased by its write.
// Regions of no known row go last.
UINT32 RegionWriteRank(INT32 Row);

// Whether writing row Written while the swap is (or becomes) on needs the
// recovery firmware written too: only its write turns the swap off, and the
// driver does not write the backup recovery firmware while it is on.
bool RegionWriteNeedsRecovery(INT32 Written, bool SwappedAtStart);
