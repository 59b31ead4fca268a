// Pool allocation, string sizing, GUID and byte helpers shared by every
// subsystem of the driver.
#pragma once

#include "EfiTypes.h"

VOID *PoolAlloc(UINTN Size);
VOID *PoolAllocZeroed(UINTN Size);
VOID *PoolDuplicate(UINTN Size, const VOID *Source);
// Releases a pool buffer; NULL is ignored.
VOID PoolFree(VOID *Buffer);

VOID WideStrCopy(CHAR16 *Destination, const CHAR16 *Source);
UINTN WideStrLen(const CHAR16 *String);
UINTN WideStrBytes(const CHAR16 *String);
UINTN WideStrLenBytes(const CHAR16 *String);

BOOLEAN GuidEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2);

INTN BytesCompare(const VOID *Buffer1, const VOID *Buffer2, UINTN Length);
VOID BytesCopy(VOID *Destination, const VOID *Source, UINTN Length);
VOID BytesFill(VOID *Buffer, UINTN Length, UINTN Value);

// Four ASCII letters in memory order as a 32-bit value.
constexpr UINT32 SignatureOf(const char (&Letters)[5]) {
  return (UINT32)(UINT8)Letters[0] | ((UINT32)(UINT8)Letters[1] << 8) | ((UINT32)(UINT8)Letters[2] << 16) |
         ((UINT32)(UINT8)Letters[3] << 24);
}

// Steps back from an interface embedded in a private structure to that
// structure.
#define FROM_INTERFACE(Type, Member, Interface) \
  (reinterpret_cast<Type *>(reinterpret_cast<UINT8 *>(Interface) - offsetof(Type, Member)))
