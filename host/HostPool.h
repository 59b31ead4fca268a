// Boot-services pool of the host firmware environment, with accounting and
// fault injection.
//
// Every buffer handed out is tracked: live allocations and bytes, frees of
// pointers the pool never gave out or already took back. Fault injection
// makes the n-th allocation from now fail (or all of them), so that a test
// can walk an operation through every allocation failure. Boot services that
// allocate internally in real firmware (protocol installation, events,
// handle buffers) consult the same injector.
//
// Like firmware, the pool refuses requests it could never satisfy: a size
// above a settable limit (by default far below either address space) is
// refused with EFI_OUT_OF_RESOURCES, before any rounding could wrap it.
// Blocks have exactly the requested size, so that AddressSanitizer reports
// a read or write even one byte past a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "EfiTypes.h"

namespace host {

class HostPool {
 public:
  HostPool() = default;
  ~HostPool();
  HostPool(const HostPool &) = delete;
  HostPool &operator=(const HostPool &) = delete;

  // Largest request granted unless changed: 256 MiB.
  static constexpr size_t DefaultLimit = (size_t)256 << 20;

  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer);
  EFI_STATUS Free(VOID *Buffer);

  // True when an internal allocation of a boot service may go ahead; false
  // when fault injection makes it fail. Counts as an allocation attempt.
  bool InternalAllocation();

  // Accounting.
  size_t LiveAllocations() const { return Live_.size(); }
  size_t LiveBytes() const;
  // Allocation attempts (successful or failed, internal ones included) since
  // construction; lets a test count how many allocations an operation makes.
  uint64_t Attempts() const { return Attempts_; }
  bool Owns(const VOID *Buffer) const { return Live_.count(const_cast<VOID *>(Buffer)) != 0; }
  size_t SizeOf(const VOID *Buffer) const;
  // Misuse seen so far: double frees, foreign pointers, wrong pool types.
  const std::vector<std::string> &Errors() const { return Errors_; }
  void ClearErrors() { Errors_.clear(); }

  // Requests larger than Limit bytes are refused; returns the old limit.
  size_t SetLimit(size_t Limit) {
    const size_t Old = Limit_;
    Limit_ = Limit;
    return Old;
  }
  size_t Limit() const { return Limit_; }
  // Largest size asked for since construction, granted or not.
  size_t LargestRequest() const { return LargestRequest_; }

  // Fault injection. FailAfter(0) makes the next attempt fail, FailAfter(n)
  // the one after n successful ones; it fires once.
  void FailAfter(uint64_t N) {
    Countdown_ = N;
    Armed_ = true;
    Fired_ = false;
  }
  void FailAll(bool On) { FailAll_ = On; }
  void ClearFaults() {
    Armed_ = false;
    FailAll_ = false;
  }
  // Whether an injected failure has fired since the last FailAfter.
  bool FaultFired() const { return Fired_; }

 private:
  bool ShouldFail();

  std::unordered_map<VOID *, size_t> Live_;
  std::unordered_set<VOID *> Freed_;
  std::vector<std::string> Errors_;
  uint64_t Attempts_ = 0;
  size_t Limit_ = DefaultLimit;
  size_t LargestRequest_ = 0;
  uint64_t Countdown_ = 0;
  bool Armed_ = false;
  bool FailAll_ = false;
  bool Fired_ = false;
};

}  // namespace host
