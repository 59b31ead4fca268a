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

// "Does not fit" and "out of pool" are two answers inside the driver. The
// volume library answers FW_NO_ROOM when a file, section or volume has no
// room where it must go (a full volume, a size beyond a 24-bit Size field or
// beyond the largest volume); EFI_OUT_OF_RESOURCES only when a pool
// allocation failed. FW_NO_ROOM never leaves the driver: every protocol
// operation that can meet it hands it out as EFI_OUT_OF_RESOURCES through
// ProtocolStatus, the status its callers have always been given.
constexpr EFI_STATUS FW_NO_ROOM = EFI_OEM_ERROR | 1;
constexpr EFI_STATUS ProtocolStatus(EFI_STATUS Status) {
  return Status == FW_NO_ROOM ? EFI_OUT_OF_RESOURCES : Status;
}
// Running out of pool is never taken for an answer: a query that could not
// be made for want of memory fails the caller instead of deciding as if the
// query had said no.
constexpr BOOLEAN OutOfPool(EFI_STATUS Status) { return Status == EFI_OUT_OF_RESOURCES; }

BOOLEAN GuidEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
// A 32-bit hash of the 16 bytes of a GUID (FNV-1a), for tables keyed by GUID.
UINT32 GuidHash(const EFI_GUID *Guid);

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
