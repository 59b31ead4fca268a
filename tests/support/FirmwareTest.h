// Test support: a fixture that gives each test a fresh host firmware
// environment and proves at the end that the test leaked no pool memory and
// misused no pool buffer, plus a walker that drives an operation through
// every allocation failure it can meet.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "EfiTypes.h"
#include "host/HostFirmware.h"

namespace fwtest {

class FirmwareTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Checks and reports leaks now (for tests that release everything early).
  void ExpectNoLeaks();

  host::HostFirmware Fw;
};

// What the pool holds: its live blocks and their bytes. A walk compares
// both, so that a leak hidden by a block of another size freed in its place
// shows too.
struct PoolUse {
  size_t Blocks = 0;
  size_t Bytes = 0;
  bool operator==(const PoolUse &) const = default;
};
PoolUse PoolUseOf(const host::HostPool &Pool);
std::ostream &operator<<(std::ostream &Out, const PoolUse &Use);

// Runs Operation once without faults to count its allocation attempts, then
// once more for each attempt with exactly that attempt failing. Before each
// run Setup() (optional) prepares the state; after each failing run Check()
// receives the status and the index of the failed attempt. The walk proves
// nothing leaked across each run: after Cleanup() the pool holds exactly the
// live buffers and bytes it held before a failing run, and as many buffers
// as before the successful one. Returns the number of attempts.
struct FailureWalk {
  std::function<void()> Setup = {};
  std::function<EFI_STATUS()> Operation;
  std::function<void(EFI_STATUS Status, uint64_t FailedAttempt)> Check;
  // Called after each run (success and failures) to release what the
  // operation handed out, so that leak accounting sees only real leaks.
  std::function<void()> Cleanup = {};
  // Called after the pool count is taken and before the faults are armed:
  // state that the operation itself is to consume (an image it writes and
  // releases, say), so that its release is not read as the caller's loss.
  std::function<void()> Arrange = {};
};
uint64_t WalkAllocationFailures(host::HostFirmware &Fw, const FailureWalk &Walk);

// Reads a file of the reference vectors (tests/vectors/..., RelativePath
// such as "images/NAME").
std::vector<uint8_t> ReadVectorFile(const std::string &RelativePath);
std::vector<uint8_t> ReadFileBytes(const std::string &Path);

// UCS-2 helpers for test data.
std::u16string Wide(const char *Ascii);

}  // namespace fwtest
