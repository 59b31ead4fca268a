// Little-endian reads and writes at any byte address. Firmware images and
// records are byte streams whose fields need not be aligned, so every access
// to a multi-byte field goes through these helpers rather than through a
// structure member.
#pragma once

#include "EfiTypes.h"

inline UINT16 ReadLe16(const VOID *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return (UINT16)(B[0] | (B[1] << 8));
}

inline UINT32 ReadLe24(const VOID *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return (UINT32)B[0] | ((UINT32)B[1] << 8) | ((UINT32)B[2] << 16);
}

inline UINT32 ReadLe32(const VOID *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return (UINT32)B[0] | ((UINT32)B[1] << 8) | ((UINT32)B[2] << 16) | ((UINT32)B[3] << 24);
}

inline UINT64 ReadLe64(const VOID *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return (UINT64)ReadLe32(B) | ((UINT64)ReadLe32(B + 4) << 32);
}

inline VOID WriteLe16(VOID *P, UINT16 V) {
  UINT8 *B = static_cast<UINT8 *>(P);
  B[0] = (UINT8)V;
  B[1] = (UINT8)(V >> 8);
}

inline VOID WriteLe24(VOID *P, UINT32 V) {
  UINT8 *B = static_cast<UINT8 *>(P);
  B[0] = (UINT8)V;
  B[1] = (UINT8)(V >> 8);
  B[2] = (UINT8)(V >> 16);
}

inline VOID WriteLe32(VOID *P, UINT32 V) {
  UINT8 *B = static_cast<UINT8 *>(P);
  B[0] = (UINT8)V;
  B[1] = (UINT8)(V >> 8);
  B[2] = (UINT8)(V >> 16);
  B[3] = (UINT8)(V >> 24);
}

inline VOID WriteLe64(VOID *P, UINT64 V) {
  UINT8 *B = static_cast<UINT8 *>(P);
  WriteLe32(B, (UINT32)V);
  WriteLe32(B + 4, (UINT32)(V >> 32));
}

// GUIDs in byte streams are stored in their little-endian memory form.
inline VOID ReadGuid(const VOID *P, EFI_GUID *Guid) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  Guid->Data1 = ReadLe32(B);
  Guid->Data2 = ReadLe16(B + 4);
  Guid->Data3 = ReadLe16(B + 6);
  for (int I = 0; I < 8; I++) Guid->Data4[I] = B[8 + I];
}

inline VOID WriteGuid(VOID *P, const EFI_GUID *Guid) {
  UINT8 *B = static_cast<UINT8 *>(P);
  WriteLe32(B, Guid->Data1);
  WriteLe16(B + 4, Guid->Data2);
  WriteLe16(B + 6, Guid->Data3);
  for (int I = 0; I < 8; I++) B[8 + I] = Guid->Data4[I];
}
