#include "regions/RegionRoles.h"

namespace {

// The two region addresses the flash write treats by address, and the
// region whose room the free-space query reports.
constexpr UINT64 kBackupRecoveryBase = 0xFFE20000ull;
constexpr UINT64 kRecoveryBase = 0xFFDA0000ull;
constexpr UINT64 kMainBase = 0xFFDE0000ull;

BOOLEAN Overlap(UINT64 A, UINT64 ASize, UINT64 B, UINT64 BSize) { return A < B + BSize && B < A + ASize; }

// How many rows Row lies inside.
UINT32 NestingOf(UINT32 Row) {
  UINT32 Depth = 0;
  for (UINT32 Outer = 0; Outer < gRegionTableCount; Outer++)
    if (RegionRowInside(Row, Outer)) Depth++;
  return Depth;
}

BOOLEAN InPlan(const REGION_PLAN_ENTRY *Plan, UINT32 Count, UINT32 Row) {
  for (UINT32 I = 0; I < Count; I++)
    if (Plan[I].Row == Row) return TRUE;
  return FALSE;
}

}  // namespace

BOOLEAN RegionReachesResetVector(UINT64 Base, UINT32 Size) {
  return Base < FOUR_GIB && Base + Size >= RESET_VECTOR_ADDRESS;
}

UINT32 RegionRolesOf(UINT64 Base, UINT32 Size) {
  UINT32 Roles = 0;
  if (RegionReachesResetVector(Base, Size)) Roles |= REGION_ROLE_RESET_VECTOR;
  if (Base == kBackupRecoveryBase) Roles |= REGION_ROLE_SKIPPED_WHILE_SWAPPED;
  if (Base == kRecoveryBase) Roles |= REGION_ROLE_CLEARS_SWAP;
  if (Base == kMainBase) Roles |= REGION_ROLE_MAIN;
  return Roles;
}

INT32 RegionRowOf(UINT64 Base, UINT32 Size) {
  for (UINT32 Row = 0; Row < gRegionTableCount; Row++)
    if (gRegionTable[Row].Base == Base && gRegionTable[Row].Size == Size) return (INT32)Row;
  return -1;
}

BOOLEAN RegionRowInside(UINT32 Inner, UINT32 Outer) {
  if (Inner >= gRegionTableCount || Outer >= gRegionTableCount || Inner == Outer) return FALSE;
  const REGION_TABLE_ROW &I = gRegionTable[Inner];
  const REGION_TABLE_ROW &O = gRegionTable[Outer];
  return I.Base >= O.Base && I.Base + I.Size <= O.Base + O.Size && I.Size < O.Size;
}

UINT32 RegionWindowRows(UINT32 Outer, UINT32 *Rows) {
  UINT32 Count = 0;
  for (UINT64 Floor = 0;;) {
    INT32 Next = -1;
    for (UINT32 Row = 0; Row < gRegionTableCount; Row++)
      if (RegionRowInside(Row, Outer) && gRegionTable[Row].Base >= Floor &&
          (Next < 0 || gRegionTable[Row].Base < gRegionTable[Next].Base))
        Next = (INT32)Row;
    if (Next < 0 || Count == REGION_TABLE_MAX_ROWS) return Count;
    Rows[Count++] = (UINT32)Next;
    Floor = gRegionTable[Next].Base + gRegionTable[Next].Size;
  }
}

UINT32 RegionWriteRank(UINT32 Row) {
  if (Row >= gRegionTableCount) return 0xFFFFFFFFu;
  const UINT32 Roles = RegionRolesOf(gRegionTable[Row].Base, gRegionTable[Row].Size);
  if (Roles & REGION_ROLE_RESET_VECTOR) return 0;
  if (Roles & REGION_ROLE_CLEARS_SWAP) return 1;
  return 2 + NestingOf(Row);
}

VOID RegionWritePlan(const BOOLEAN *Chosen, BOOLEAN Swapped, UINT64 BackupBase, UINT32 BackupSize,
                     REGION_PLAN_ENTRY *Plan, UINT32 *Count) {
  UINT32 N = 0;
  for (UINT32 Row = 0; Row < gRegionTableCount; Row++)
    if (Chosen[Row]) Plan[N++] = {Row, RegionPlanChosen, Row, 0, 0};

  // Closes the plan over what its writes would damage, until nothing is
  // added.
  for (BOOLEAN Grew = TRUE; Grew;) {
    Grew = FALSE;
    for (UINT32 Q = 0; Q < gRegionTableCount && !Grew; Q++) {
      if (InPlan(Plan, N, Q)) continue;
      const REGION_TABLE_ROW &Other = gRegionTable[Q];
      const UINT32 OtherRoles = RegionRolesOf(Other.Base, Other.Size);
      for (UINT32 I = 0; I < N && !Grew; I++) {
        const REGION_TABLE_ROW &R = gRegionTable[Plan[I].Row];
        const UINT32 Roles = RegionRolesOf(R.Base, R.Size);
        // What the write of R erases: its range, and for the reset-vector
        // region the backup block (erased at the region's size), written
        // only while the swap is off (the reset-vector region goes first, so
        // the swap is then as it was before the update).
        if (Overlap(R.Base, R.Size, Other.Base, Other.Size)) {
          Plan[N++] = {Q, RegionPlanSharesFlash, Plan[I].Row, R.Base, R.Size};
          Grew = TRUE;
        } else if ((Roles & REGION_ROLE_RESET_VECTOR) && !Swapped && BackupSize != 0 &&
                   Overlap(BackupBase, R.Size, Other.Base, Other.Size)) {
          Plan[N++] = {Q, RegionPlanSharesFlash, Plan[I].Row, BackupBase, R.Size};
          Grew = TRUE;
        } else if ((OtherRoles & REGION_ROLE_CLEARS_SWAP) &&
                   ((Roles & REGION_ROLE_RESET_VECTOR) || (Swapped && (Roles & REGION_ROLE_SKIPPED_WHILE_SWAPPED)))) {
          // The reset-vector region's write turns the swap on, and a region
          // skipped while it is on is only written once it is off again.
          Plan[N++] = {Q, RegionPlanClearsSwap, Plan[I].Row, 0, 0};
          Grew = TRUE;
        } else if (Swapped && (OtherRoles & REGION_ROLE_RESET_VECTOR) && (Roles & REGION_ROLE_CLEARS_SWAP)) {
          // While the swap is on the machine starts from the backup block and
          // the top block may be half written: it is written again (the
          // region only, the swap staying on) before the swap goes off.
          Plan[N++] = {Q, RegionPlanTopBlockFirst, Plan[I].Row, 0, 0};
          Grew = TRUE;
        }
      }
    }
  }

  // Stable insertion sort by write rank.
  for (UINT32 I = 1; I < N; I++) {
    const REGION_PLAN_ENTRY Entry = Plan[I];
    UINT32 J = I;
    while (J > 0 && RegionWriteRank(Plan[J - 1].Row) > RegionWriteRank(Entry.Row)) {
      Plan[J] = Plan[J - 1];
      J--;
    }
    Plan[J] = Entry;
  }
  *Count = N;
}
