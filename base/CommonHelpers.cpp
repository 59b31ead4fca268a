#include "base/CommonHelpers.h"

#include "base/Globals.h"

VOID *PoolAlloc(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID *PoolAllocZeroed(UINTN Size) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) gBS->SetMem(Buffer, Size, 0);
  return Buffer;
}

VOID *PoolDuplicate(UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) gBS->CopyMem(Buffer, Source, Size);
  return Buffer;
}

VOID PoolFree(VOID *Buffer) {
  if (Buffer != nullptr) gBS->FreePool(Buffer);
}

// The terminator is copied too, so Destination needs WideStrBytes(Source) bytes; nothing here
// bounds the write.
VOID WideStrCopy(CHAR16 *Destination, const CHAR16 *Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
}

UINTN WideStrLen(const CHAR16 *String) {
  UINTN Count = 0;
  while (String[Count] != 0) Count++;
  return Count;
}

UINTN WideStrBytes(const CHAR16 *String) { return 2 * WideStrLen(String) + 2; }

// Leaves the terminator out and takes null, unlike WideStrBytes: for u"AB" this gives 4, that one
// 6.
UINTN WideStrLenBytes(const CHAR16 *String) { return String == nullptr ? 0 : 2 * WideStrLen(String); }

UINT32 GuidHash(const EFI_GUID *Guid) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
  UINT32 Hash = 2166136261u;
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++) Hash = (Hash ^ Bytes[I]) * 16777619u;
  return Hash;
}

BOOLEAN GuidEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  const UINT8 *A = reinterpret_cast<const UINT8 *>(Guid1);
  const UINT8 *B = reinterpret_cast<const UINT8 *>(Guid2);
  for (UINTN Word = 0; Word < 16; Word += 4) {
    // Assembled from single bytes, so neither GUID has to be aligned.
    UINT32 X = (UINT32)A[Word] | ((UINT32)A[Word + 1] << 8) | ((UINT32)A[Word + 2] << 16) |
               ((UINT32)A[Word + 3] << 24);
    UINT32 Y = (UINT32)B[Word] | ((UINT32)B[Word + 1] << 8) | ((UINT32)B[Word + 2] << 16) |
               ((UINT32)B[Word + 3] << 24);
    if (X != Y) return FALSE;
  }
  return TRUE;
}

namespace {

constexpr UINTN kWord = sizeof(UINT32);

bool WordAligned(const VOID *P) { return (reinterpret_cast<UINTN>(P) & (kWord - 1)) == 0; }

template <typename W>
bool AlignedAs(const VOID *P) {
  return (reinterpret_cast<UINTN>(P) & (sizeof(W) - 1)) == 0;
}

// Whether words of type W can be moved between the two buffers: both reach
// W's alignment at the same offset, and they lie at least a word apart.
template <typename W>
bool WordsFit(const UINT8 *D, const UINT8 *S) {
  return ((reinterpret_cast<UINTN>(D) ^ reinterpret_cast<UINTN>(S)) & (sizeof(W) - 1)) == 0 &&
         (D > S ? (UINTN)(D - S) : (UINTN)(S - D)) >= sizeof(W);
}

// Copies upwards a byte at a time up to W's alignment, then whole words;
// returns how many bytes are done (the rest is the caller's).
template <typename W>
UINTN CopyWordsForward(UINT8 *D, const UINT8 *S, UINTN Length) {
  UINTN I = 0;
  while (I < Length && !AlignedAs<W>(D + I)) {
    D[I] = S[I];
    I++;
  }
  while (Length - I >= sizeof(W)) {
    *reinterpret_cast<W *>(D + I) = *reinterpret_cast<const W *>(S + I);
    I += sizeof(W);
  }
  return I;
}

// The number of leading bytes of A and B that are equal as whole words of
// type W (both already aligned for W).
template <typename W>
UINTN EqualWords(const UINT8 *A, const UINT8 *B, UINTN Length) {
  UINTN I = 0;
  // Four words per step, then single words up to the first difference.
  while (Length - I >= 4 * sizeof(W)) {
    const W *P = reinterpret_cast<const W *>(A + I);
    const W *Q = reinterpret_cast<const W *>(B + I);
    if (((P[0] ^ Q[0]) | (P[1] ^ Q[1]) | (P[2] ^ Q[2]) | (P[3] ^ Q[3])) != 0) break;
    I += 4 * sizeof(W);
  }
  while (Length - I >= sizeof(W) && *reinterpret_cast<const W *>(A + I) == *reinterpret_cast<const W *>(B + I))
    I += sizeof(W);
  return I;
}

}  // namespace

INTN BytesCompare(const VOID *Buffer1, const VOID *Buffer2, UINTN Length) {
  const UINT8 *A = static_cast<const UINT8 *>(Buffer1);
  const UINT8 *B = static_cast<const UINT8 *>(Buffer2);
  UINTN I = 0;
  // Skip equal words quickly where both buffers allow it (the widest word
  // first); the byte loop below finds the first differing byte.
  if (AlignedAs<UINTN>(A) && AlignedAs<UINTN>(B))
    I = EqualWords<UINTN>(A, B, Length);
  else if (WordAligned(A) && WordAligned(B))
    I = EqualWords<UINT32>(A, B, Length);
  for (; I < Length; I++) {
    if (A[I] != B[I]) return (INTN)(INT8)A[I] - (INTN)(INT8)B[I];
  }
  return 0;
}

namespace {

// From this length on a copy or fill goes to the boot services, whose
// routines are the platform's fastest (wide moves); shorter ones, and any
// before the service table is known, stay in the loops here.
constexpr UINTN kServiceLength = 256;

BOOLEAN ServicesMoveBytes(UINTN Length) {
  return Length >= kServiceLength && gBS != nullptr && gBS->CopyMem != nullptr && gBS->SetMem != nullptr;
}

}  // namespace

VOID BytesCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  if (D == S || Length == 0) return;
  // CopyMem copies overlapping buffers as if through a temporary one, as the
  // loops below do.
  if (ServicesMoveBytes(Length)) {
    gBS->CopyMem(D, S, Length);
    return;
  }
  if (S < D && S + Length > D) {
    // Overlap with the source below: copy from the end downwards.
    UINTN I = Length;
    while (I > 0 && ((reinterpret_cast<UINTN>(D + I) | reinterpret_cast<UINTN>(S + I)) & (kWord - 1)) != 0) {
      I--;
      D[I] = S[I];
    }
    if (D - S >= (INTN)kWord) {
      while (I >= kWord) {
        I -= kWord;
        *reinterpret_cast<UINT32 *>(D + I) = *reinterpret_cast<const UINT32 *>(S + I);
      }
    }
    while (I > 0) {
      I--;
      D[I] = S[I];
    }
    return;
  }
  // Upwards, in the widest words both buffers allow.
  UINTN I = 0;
  if (WordsFit<UINTN>(D, S))
    I = CopyWordsForward<UINTN>(D, S, Length);
  else if (WordsFit<UINT32>(D, S))
    I = CopyWordsForward<UINT32>(D, S, Length);
  for (; I < Length; I++) D[I] = S[I];
}

VOID BytesFill(VOID *Buffer, UINTN Length, UINTN Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  UINT8 V = (UINT8)Value;
  if (ServicesMoveBytes(Length)) {
    gBS->SetMem(B, Length, V);
    return;
  }
  UINTN I = 0;
  while (I < Length && !WordAligned(B + I)) B[I++] = V;
  UINT32 W = 0x01010101u * V;
  while (I + kWord <= Length) {
    *reinterpret_cast<UINT32 *>(B + I) = W;
    I += kWord;
  }
  for (; I < Length; I++) B[I] = V;
}
