/*
 * Checks the host pool for leaks and misuse after a test, and replays an operation with each of
 * its allocations failing in turn. The walk first runs without faults to learn how many attempts
 * there are, then arms one fault per run and compares the pool before and after. Small helpers
 * read files and widen strings for test data.
 */
#include "tests/support/FirmwareTest.h"

#include <fstream>
#include <iterator>

namespace fwtest {

void FirmwareTest::ExpectNoLeaks() {
  EXPECT_EQ(Fw.Pool().LiveAllocations(), 0u) << Fw.Pool().LiveBytes() << " bytes of pool memory leaked";
  for (const std::string &Error : Fw.Pool().Errors()) ADD_FAILURE() << "pool misuse: " << Error;
}

void FirmwareTest::TearDown() { ExpectNoLeaks(); }

PoolUse PoolUseOf(const host::HostPool &Pool) { return {Pool.LiveAllocations(), Pool.LiveBytes()}; }

std::ostream &operator<<(std::ostream &Out, const PoolUse &Use) {
  return Out << Use.Blocks << " blocks of " << Use.Bytes << " bytes";
}

uint64_t WalkAllocationFailures(host::HostFirmware &Fw, const FailureWalk &Walk) {
  host::HostPool &Pool = Fw.Pool();
  if (Walk.Setup) Walk.Setup();
  PoolUse LiveBefore = PoolUseOf(Pool);
  if (Walk.Arrange) Walk.Arrange();
  // Counted from here, so allocations made by Setup and Arrange are left out. With 3 attempts in
  // Operation, the loop below fails numbers 0, 1 and 2.
  uint64_t Start = Pool.Attempts();
  EFI_STATUS Status = Walk.Operation();
  uint64_t Attempts = Pool.Attempts() - Start;
  EXPECT_FALSE(EFI_ERROR(Status)) << "the operation fails even without injected faults: status 0x" << std::hex
                                  << Status;
  if (Walk.Cleanup) Walk.Cleanup();
  // A successful run may leave state of another size in place of the old
  // (a longer capsule header, say): its blocks are compared.
  EXPECT_EQ(Pool.LiveAllocations(), LiveBefore.Blocks) << "the successful run leaks";

  for (uint64_t Failing = 0; Failing < Attempts; Failing++) {
    if (Walk.Setup) Walk.Setup();
    // Taken afresh for each run, because an earlier run or Setup may have changed what the pool
    // holds.
    LiveBefore = PoolUseOf(Pool);
    if (Walk.Arrange) Walk.Arrange();
    Pool.FailAfter(Failing);
    Status = Walk.Operation();
    bool Fired = Pool.FaultFired();
    // Disarmed before Check and Cleanup, so that their own allocations cannot fail; FaultFired has
    // to be read first.
    Pool.ClearFaults();
    EXPECT_TRUE(Fired) << "allocation attempt " << Failing << " was not reached";
    if (Walk.Check) Walk.Check(Status, Failing);
    if (Walk.Cleanup) Walk.Cleanup();
    EXPECT_EQ(PoolUseOf(Pool), LiveBefore) << "leak when allocation attempt " << Failing << " fails";
  }
  return Attempts;
}

std::vector<uint8_t> ReadFileBytes(const std::string &Path) {
  // A file that cannot be opened yields an empty vector, not an error.
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

std::vector<uint8_t> ReadVectorFile(const std::string &RelativePath) {
  return ReadFileBytes(std::string(FW_VECTORS_DIR) + "/" + RelativePath);
}

std::u16string Wide(const char *Ascii) {
  std::u16string S;
  // The step through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (const char *P = Ascii; *P; P++) S.push_back((char16_t)(unsigned char)*P);
  return S;
}

}  // namespace fwtest
