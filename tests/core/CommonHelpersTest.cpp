#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"
#include "tests/support/FirmwareTest.h"

namespace {

using fwtest::FirmwareTest;

TEST(StringSizes, CountUnitsAndTerminators) {
  EXPECT_EQ(WideStrLen(u""), 0u);
  EXPECT_EQ(WideStrLen(u"1.4"), 3u);
  EXPECT_EQ(WideStrBytes(u""), 2u);
  EXPECT_EQ(WideStrBytes(u"UUID"), 10u);
  EXPECT_EQ(WideStrLenBytes(nullptr), 0u);
  EXPECT_EQ(WideStrLenBytes(u""), 0u);
  EXPECT_EQ(WideStrLenBytes(u"UUID"), 8u);

  CHAR16 Copy[8];
  std::memset(Copy, 0x55, sizeof Copy);
  WideStrCopy(Copy, u"abc");
  EXPECT_EQ(std::memcmp(Copy, u"abc", 8), 0);
  EXPECT_EQ(Copy[4], 0x5555) << "copies nothing past the terminator";
}

TEST(GuidEqual, ComparesAllSixteenBytes) {
  EFI_GUID A = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Flips one bit in each byte in turn, so a comparison that left out part of the GUID would fail
  // for that byte.
  for (int Byte = 0; Byte < 16; Byte++) {
    EFI_GUID B = A;
    reinterpret_cast<uint8_t *>(&B)[Byte] ^= 0x80;
    EXPECT_FALSE(GuidEqual(&A, &B)) << "byte " << Byte;
  }
  EFI_GUID C = A;
  EXPECT_TRUE(GuidEqual(&A, &C));
}

TEST(BytesCompare, SignedDifferenceOfFirstMismatch) {
  uint8_t A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint8_t B[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(BytesCompare(A, B, 9), 0);
  EXPECT_EQ(BytesCompare(A, B, 0), 0);
  B[8] = 7;
  EXPECT_EQ(BytesCompare(A, B, 9), 2);
  B[8] = 0x80;  // -128 as a signed byte
  EXPECT_EQ(BytesCompare(A, B, 9), 9 - (-128));
  // Unaligned starts take the byte path and give the same answers.
  EXPECT_EQ(BytesCompare(A + 1, B + 1, 8), 9 - (-128));

  // Every start alignment, length and place of the first difference: the
  // word loops stop exactly where a byte loop would.
  std::vector<uint8_t> X(96), Y(96);
  std::iota(X.begin(), X.end(), 3);
  for (size_t StartX = 0; StartX < 8; StartX++)
    for (size_t StartY : {StartX, (StartX + 4) % 8, (StartX + 1) % 8})
      for (size_t Length : {0u, 5u, 8u, 16u, 31u, 32u, 33u, 70u})
        for (size_t At = 0; At <= Length; At++) {
          std::copy(X.begin() + StartX, X.begin() + StartX + Length, Y.begin() + StartY);
          INTN Expected = 0;
          if (At < Length) {
            Y[StartY + At] = (uint8_t)(X[StartX + At] ^ 0x81);
            Expected = (INTN)(INT8)X[StartX + At] - (INTN)(INT8)Y[StartY + At];
          }
          ASSERT_EQ(BytesCompare(X.data() + StartX, Y.data() + StartY, Length), Expected)
              << StartX << " " << StartY << " " << Length << " " << At;
        }
}

// Copies across every alignment and overlap, checked against memmove: short
// ones in the loops (offsets up to 16 apart, so that copies in whole words of
// either width meet every overlap too), long ones (through the boot services
// when there are any) as well.
void CopiesMatchMemmove() {
  for (int From = 0; From < 17; From++) {
    for (int To = 0; To < 17; To++) {
      for (size_t Length : {0u, 1u, 3u, 4u, 7u, 8u, 17u, 40u, 67u, 100u, 255u, 256u, 300u}) {
        std::vector<uint8_t> Expected(320), Actual(320);
        std::iota(Expected.begin(), Expected.end(), 1);
        Actual = Expected;
        std::memmove(Expected.data() + To, Expected.data() + From, Length);
        BytesCopy(Actual.data() + To, Actual.data() + From, Length);
        ASSERT_EQ(Actual, Expected) << "from " << From << " to " << To << " length " << Length;
      }
    }
  }
}

void FillsUseTheLowByte() {
  for (int Start = 0; Start < 4; Start++) {
    for (size_t Length : {13u, 256u, 301u}) {
      std::vector<uint8_t> Buffer(320, 0);
      BytesFill(Buffer.data() + Start, Length, 0x1AB);
      for (size_t I = 0; I < Buffer.size(); I++)
        ASSERT_EQ(Buffer[I], (I >= (size_t)Start && I < Start + Length) ? 0xAB : 0)
            << "start " << Start << " length " << Length << " byte " << I;
    }
  }
}

TEST(BytesCopy, MatchesMemmoveForEveryOverlap) { CopiesMatchMemmove(); }

class BytesThroughServices : public FirmwareTest {};

TEST_F(BytesThroughServices, CopiesAndFillsGiveTheSameBytes) {
  CopiesMatchMemmove();
  FillsUseTheLowByte();
}

TEST(BytesCopy, OneUpwardShiftDoesNotSmear) {
  uint8_t Buffer[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
  // Source and target overlap by all but one byte. A plain forward copy would overwrite each
  // source byte before reading it and spread the first 1 over the whole buffer.
  BytesCopy(Buffer + 1, Buffer, 11);
  uint8_t Expected[12] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(std::memcmp(Buffer, Expected, 12), 0);
}

TEST(BytesFill, UsesLowByteAtEveryAlignment) { FillsUseTheLowByte(); }

class PoolHelpers : public FirmwareTest {};

TEST_F(PoolHelpers, AllocationsComeFromBootServicesPool) {
  uint8_t Source[5] = {9, 8, 7, 6, 5};
  PoolPtr<UINT8> Plain(PoolAlloc(16));
  PoolPtr<UINT8> Zeroed(PoolAllocZeroed(16));
  PoolPtr<UINT8> Copy(PoolDuplicate(5, Source));
  ASSERT_TRUE(Plain && Zeroed && Copy);
  // The three owners still hold their buffers here; they free them when they go out of scope.
  EXPECT_EQ(Fw.Pool().LiveAllocations(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(Zeroed.Get(), Zeroed.Get() + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(std::memcmp(Copy.Get(), Source, 5), 0);
}

TEST_F(PoolHelpers, FailedAllocationsGiveNull) {
  Fw.Pool().FailAll(true);
  // The callers of these helpers tell failure by null alone, so each of the three must pass it on
  // without touching the missing buffer.
  EXPECT_EQ(PoolAlloc(1), nullptr);
  EXPECT_EQ(PoolAllocZeroed(1), nullptr);
  EXPECT_EQ(PoolDuplicate(1, "x"), nullptr);
  Fw.Pool().ClearFaults();
}

TEST_F(PoolHelpers, OwnerReleasesOnScopeExitAndHandsOn) {
  VOID *Kept = nullptr;
  {
    PoolPtr<UINT8> A(PoolAlloc(8));
    PoolPtr<UINT8> B(PoolAlloc(8));
    // Release gives up ownership, so B frees nothing at the end of the block and Kept must be
    // freed by hand.
    Kept = B.Release();
    // Moving transfers the buffer and empties A, so it is freed once, by C.
    PoolPtr<UINT8> C = Move(A);
    EXPECT_FALSE(A);
    EXPECT_TRUE(C);
  }
  // Of the two buffers only the released one is left: C has freed the other one.
  EXPECT_EQ(Fw.Pool().LiveAllocations(), 1u);
  PoolFree(Kept);
}

}  // namespace
