// PoolPtr: owner of one boot-services pool buffer. It releases the buffer
// when it goes out of scope, so every failure path of an operation gives back
// what the operation took; Release() hands the buffer on to a caller.
#pragma once

#include "base/CommonHelpers.h"

template <typename T = UINT8>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *Buffer) : Buffer_(Buffer) {}
  explicit PoolPtr(VOID *Buffer)
    requires(!__is_same(T, VOID))
      : Buffer_(static_cast<T *>(Buffer)) {}
  ~PoolPtr() { PoolFree(Buffer_); }

  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;
  PoolPtr(PoolPtr &&Other) : Buffer_(Other.Release()) {}
  PoolPtr &operator=(PoolPtr &&Other) {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }

  T *Get() const { return Buffer_; }
  UINT8 *Bytes() const { return reinterpret_cast<UINT8 *>(Buffer_); }
  T *operator->() const { return Buffer_; }
  explicit operator bool() const { return Buffer_ != nullptr; }

  // Gives up ownership without releasing.
  T *Release() {
    T *Buffer = Buffer_;
    Buffer_ = nullptr;
    return Buffer;
  }

  // Releases the held buffer and takes another.
  VOID Reset(T *Buffer = nullptr) {
    if (Buffer != Buffer_) PoolFree(Buffer_);
    Buffer_ = Buffer;
  }

  // For out parameters: releases the held buffer and returns the address of
  // the (now NULL) pointer for a callee to fill.
  T **Out() {
    Reset();
    return &Buffer_;
  }

 private:
  T *Buffer_ = nullptr;
};

// Moves an owner without the standard library.
template <typename T>
constexpr T &&Move(T &Value) {
  return static_cast<T &&>(Value);
}
