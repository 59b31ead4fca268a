// The region roles derived from the region table: which rule applies to
// which region, which region lies inside which, and the write plan the tool
// runs, with what a write of some regions takes along.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regions/RegionRoles.h"

namespace {

constexpr UINT32 kBackupRecovery = 0, kMemoryInit = 1, kRecovery = 2, kMain = 3;
constexpr UINT64 kBackupBlock = FOUR_GIB - 2 * 0x40000ull;

TEST(RegionRolesTest, EveryRowHasTheRolesOfItsAddress) {
  auto Roles = [](UINT32 Row) { return RegionRolesOf(gRegionTable[Row].Base, gRegionTable[Row].Size); };
  EXPECT_EQ(Roles(kBackupRecovery), REGION_ROLE_SKIPPED_WHILE_SWAPPED);
  EXPECT_EQ(Roles(kMemoryInit), REGION_ROLE_RESET_VECTOR);
  EXPECT_EQ(Roles(kRecovery), REGION_ROLE_CLEARS_SWAP);
  EXPECT_EQ(Roles(kMain), REGION_ROLE_MAIN);
  // The address rules hold for any range: a region of another driver at the
  // recovery firmware's base, one reaching the reset vector.
  EXPECT_EQ(RegionRolesOf(0xFFDA0000ull, 0x1000), REGION_ROLE_CLEARS_SWAP);
  EXPECT_EQ(RegionRolesOf(0xFFFFF000ull, 0xFF0), REGION_ROLE_RESET_VECTOR);
  EXPECT_EQ(RegionRolesOf(0xFFFFF000ull, 0xFEF), 0u);

  EXPECT_EQ(RegionRowOf(0xFFE20000ull, 0x40000), (INT32)kBackupRecovery);
  EXPECT_EQ(RegionRowOf(0xFFE20000ull, 0x1000), -1);
  for (UINT32 Inner = 0; Inner < gRegionTableCount; Inner++)
    for (UINT32 Outer = 0; Outer < gRegionTableCount; Outer++)
      EXPECT_EQ(RegionRowInside(Inner, Outer), Inner == kBackupRecovery && Outer == kMain) << Inner << " in " << Outer;
}

struct PlanCase {
  const char *Name;
  std::vector<UINT32> Chosen;
  bool Swapped;
  std::vector<UINT32> Order;
  std::vector<REGION_PLAN_REASON> Reasons;
};

TEST(RegionRolesTest, TheWritePlanTakesAlongWhatTheWritesWouldDamage) {
  using R = REGION_PLAN_REASON;
  const R Chosen = RegionPlanChosen, Shares = RegionPlanSharesFlash, Clears = RegionPlanClearsSwap,
          Top = RegionPlanTopBlockFirst;
  const PlanCase Cases[] = {
      {"all", {0, 1, 2, 3}, false, {kMemoryInit, kRecovery, kMain, kBackupRecovery}, {Chosen, Chosen, Chosen, Chosen}},
      {"main", {kMain}, false, {kMain, kBackupRecovery}, {Chosen, Shares}},
      {"backup recovery", {kBackupRecovery}, false, {kMain, kBackupRecovery}, {Shares, Chosen}},
      {"recovery", {kRecovery}, false, {kRecovery}, {Chosen}},
      // Its backup block lies at the end of the main firmware.
      {"memory init", {kMemoryInit}, false, {kMemoryInit, kRecovery, kMain, kBackupRecovery}, {Chosen, Clears, Shares, Shares}},
      {"recovery while swapped", {kRecovery}, true, {kMemoryInit, kRecovery}, {Top, Chosen}},
      {"backup recovery while swapped",
       {kBackupRecovery},
       true,
       {kMemoryInit, kRecovery, kMain, kBackupRecovery},
       {Top, Clears, Shares, Chosen}},
  };
  for (const PlanCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    BOOLEAN Rows[REGION_TABLE_MAX_ROWS] = {};
    for (UINT32 Row : C.Chosen) Rows[Row] = TRUE;
    REGION_PLAN_ENTRY Plan[REGION_TABLE_MAX_ROWS];
    UINT32 Count = 0;
    RegionWritePlan(Rows, C.Swapped ? TRUE : FALSE, kBackupBlock, 0x40000, Plan, &Count);
    std::vector<UINT32> Order;
    std::vector<R> Reasons;
    for (UINT32 I = 0; I < Count; I++) {
      Order.push_back(Plan[I].Row);
      Reasons.push_back(Plan[I].Reason);
      if (Plan[I].Reason == RegionPlanChosen) {
        EXPECT_EQ(Plan[I].Because, Plan[I].Row);
      }
    }
    EXPECT_EQ(Order, C.Order);
    EXPECT_EQ(Reasons, C.Reasons);
  }
}

}  // namespace
