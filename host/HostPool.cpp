/*
 * Wraps malloc and free in bookkeeping: Live_ maps outstanding blocks to their sizes, Freed_
 * remembers returned addresses, and misuse is recorded as text. Allocate and InternalAllocation
 * both go through ShouldFail, so one countdown spans both. Blocks still live at the end are
 * released by the destructor.
 */
#include "host/HostPool.h"

#include <cstdio>
#include <cstdlib>

namespace host {

HostPool::~HostPool() {
  for (auto &Entry : Live_) std::free(Entry.first);
}

// After FailAfter(2) two attempts pass, taking Countdown_ to 1 and then 0; the third finds 0,
// disarms and fails. FailAll_ is tested first, so it leaves a pending countdown untouched.
bool HostPool::ShouldFail() {
  Attempts_++;
  if (FailAll_) return true;
  if (!Armed_) return false;
  if (Countdown_ == 0) {
    Armed_ = false;
    Fired_ = true;
    return true;
  }
  Countdown_--;
  return false;
}

bool HostPool::InternalAllocation() { return !ShouldFail(); }

EFI_STATUS HostPool::Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Type != EfiBootServicesData) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "allocation of pool type %u", (unsigned)Type);
    Errors_.push_back(Text);
  }
  if (Size > LargestRequest_) LargestRequest_ = Size;
  if (ShouldFail()) return EFI_OUT_OF_RESOURCES;
  // Tested after the injector, so an oversized request still uses up an attempt.
  if (Size > Limit_) return EFI_OUT_OF_RESOURCES;
  // Exactly the requested size: no padding for a stray read to land in.
  // malloc's alignment (at least 8 on both widths) matches firmware pool's.
  VOID *P = std::malloc(Size ? Size : 1);
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  Live_[P] = Size;
  // malloc may reuse an address, so dropping it here keeps Freed_ and Live_ disjoint.
  Freed_.erase(P);
  *Buffer = P;
  return EFI_SUCCESS;
}

EFI_STATUS HostPool::Free(VOID *Buffer) {
  auto It = Live_.find(Buffer);
  // A null Buffer also ends here, reported as foreign.
  if (It == Live_.end()) {
    char Text[96];
    std::snprintf(Text, sizeof Text, "%s of %p", Freed_.count(Buffer) ? "double free" : "free of foreign pointer",
                  Buffer);
    Errors_.push_back(Text);
    return EFI_INVALID_PARAMETER;
  }
  Live_.erase(It);
  Freed_.insert(Buffer);
  std::free(Buffer);
  return EFI_SUCCESS;
}

size_t HostPool::LiveBytes() const {
  size_t Total = 0;
  for (auto &Entry : Live_) Total += Entry.second;
  return Total;
}

size_t HostPool::SizeOf(const VOID *Buffer) const {
  auto It = Live_.find(const_cast<VOID *>(Buffer));
  return It == Live_.end() ? 0 : It->second;
}

}  // namespace host
