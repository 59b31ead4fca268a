// What each flash region is to the platform, derived from the region table
// in one place, so that the flash write, the rebuild and every tool read the
// same rules:
// - the region that reaches the reset vector is written through the backup
//   block (its image there first, the boot block swap on, then the region);
// - the backup recovery region is left alone while the swap is on;
// - a successful write of the recovery region switches the swap off;
// - a region that lies inside another keeps its window in the other's image;
// - the order a whole-flash update writes in, and which regions a write of
//   some regions must take along (they share flash with what it erases, or
//   only their write turns the swap off again).
//
// The address rules hold for any region range, also one published by
// another driver; the nesting and the order are those of the table rows.
#pragma once

#include "regions/RegionTable.h"

// The processor's first instruction, and the top of the address space.
constexpr UINT64 RESET_VECTOR_ADDRESS = 0xFFFFFFF0ull;
constexpr UINT64 FOUR_GIB = 0x100000000ull;

// Role flags of a region range.
constexpr UINT32 REGION_ROLE_RESET_VECTOR = 0x1;         // reaches the reset vector
constexpr UINT32 REGION_ROLE_SKIPPED_WHILE_SWAPPED = 0x2;  // not written while the swap is on
constexpr UINT32 REGION_ROLE_CLEARS_SWAP = 0x4;          // its successful write switches the swap off
constexpr UINT32 REGION_ROLE_MAIN = 0x8;                 // the room GetFreeSpace reports is its room

// The roles of the region [Base, Base + Size).
UINT32 RegionRolesOf(UINT64 Base, UINT32 Size);
// Whether [Base, Base + Size) reaches the reset vector.
BOOLEAN RegionReachesResetVector(UINT64 Base, UINT32 Size);

// The table row whose range is exactly [Base, Base + Size); -1 when none.
INT32 RegionRowOf(UINT64 Base, UINT32 Size);
// Whether row Inner lies inside row Outer (a row never lies inside itself).
BOOLEAN RegionRowInside(UINT32 Inner, UINT32 Outer);
// The windows of row Outer: the rows lying inside it in address order, each
// beginning behind the end of the one before it (of rows that overlap, the
// first by address), into Rows (room for REGION_TABLE_MAX_ROWS); their
// number.
UINT32 RegionWindowRows(UINT32 Outer, UINT32 *Rows);

// The rank of a row in a whole-flash update (0 first): the reset-vector
// region, then the region whose write switches the swap off, then the others,
// a region lying inside another after it.
UINT32 RegionWriteRank(UINT32 Row);

// Why a row is in a write plan.
enum REGION_PLAN_REASON : UINT32 {
  RegionPlanChosen = 0,     // asked for
  RegionPlanSharesFlash,    // the write of Because erases [EraseBase, EraseBase + EraseSize), which holds part of it
  RegionPlanClearsSwap,     // only its write turns the swap off again after Because
  RegionPlanTopBlockFirst,  // the swap is on: its top block is written before Because turns the swap off
};

struct REGION_PLAN_ENTRY {
  UINT32 Row;
  REGION_PLAN_REASON Reason;
  UINT32 Because;  // the row whose write brought it in (Reason not Chosen)
  UINT64 EraseBase;
  UINT32 EraseSize;
};

// The write plan for the chosen rows (Chosen[Row] for every table row): the
// chosen rows and every row their writes take along, in write order, into
// Plan (room for gRegionTableCount entries), their number into *Count.
// Swapped is the swap state before the update; BackupBase and BackupSize the
// backup block the reset-vector region is written through (size 0: none).
VOID RegionWritePlan(const BOOLEAN *Chosen, BOOLEAN Swapped, UINT64 BackupBase, UINT32 BackupSize,
                     REGION_PLAN_ENTRY *Plan, UINT32 *Count);
