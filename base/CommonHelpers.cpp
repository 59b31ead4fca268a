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

}  // namespace

INTN BytesCompare(const VOID *Buffer1, const VOID *Buffer2, UINTN Length) {
  const UINT8 *A = static_cast<const UINT8 *>(Buffer1);
  const UINT8 *B = static_cast<const UINT8 *>(Buffer2);
  UINTN I = 0;
  // Skip equal words quickly where both buffers allow it; the byte loop
  // below finds the first differing byte.
  if (WordAligned(A) && WordAligned(B)) {
    while (I + kWord <= Length && *reinterpret_cast<const UINT32 *>(A + I) == *reinterpret_cast<const UINT32 *>(B + I))
      I += kWord;
  }
  for (; I < Length; I++) {
    if (A[I] != B[I]) return (INTN)(INT8)A[I] - (INTN)(INT8)B[I];
  }
  return 0;
}

VOID BytesCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *D = static_cast<UINT8 *>(Destination);
  const UINT8 *S = static_cast<const UINT8 *>(Source);
  if (D == S || Length == 0) return;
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
  UINTN I = 0;
  if (((reinterpret_cast<UINTN>(D) ^ reinterpret_cast<UINTN>(S)) & (kWord - 1)) == 0 &&
      (D > S ? (UINTN)(D - S) : (UINTN)(S - D)) >= kWord) {
    while (I < Length && !WordAligned(D + I)) {
      D[I] = S[I];
      I++;
    }
    while (I + kWord <= Length) {
      *reinterpret_cast<UINT32 *>(D + I) = *reinterpret_cast<const UINT32 *>(S + I);
      I += kWord;
    }
  }
  for (; I < Length; I++) D[I] = S[I];
}

VOID BytesFill(VOID *Buffer, UINTN Length, UINTN Value) {
  UINT8 *B = static_cast<UINT8 *>(Buffer);
  UINT8 V = (UINT8)Value;
  UINTN I = 0;
  while (I < Length && !WordAligned(B + I)) B[I++] = V;
  UINT32 W = 0x01010101u * V;
  while (I + kWord <= Length) {
    *reinterpret_cast<UINT32 *>(B + I) = W;
    I += kWord;
  }
  for (; I < Length; I++) B[I] = V;
}
