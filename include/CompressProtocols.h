// The platform's packing and unpacking protocols. The two unpacking
// protocols have the layout of EFI_DECOMPRESS_PROTOCOL; the packing protocols
// are used through their first member only, which takes no interface pointer
// and allocates its output from pool.
#pragma once

#include "EfiTypes.h"

struct EFI_DECOMPRESS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DECOMPRESS_GET_INFO)(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source,
                                                   UINT32 SourceSize, UINT32 *DestinationSize, UINT32 *ScratchSize);
typedef EFI_STATUS(EFIAPI *EFI_DECOMPRESS_DECOMPRESS)(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source,
                                                     UINT32 SourceSize, VOID *Destination, UINT32 DestinationSize,
                                                     VOID *Scratch, UINT32 ScratchSize);

struct EFI_DECOMPRESS_PROTOCOL {
  EFI_DECOMPRESS_GET_INFO GetInfo;
  EFI_DECOMPRESS_DECOMPRESS Decompress;
};

typedef EFI_STATUS(EFIAPI *PLATFORM_COMPRESS)(const VOID *Source, UINT32 SourceSize, VOID **Destination,
                                             UINT32 *DestinationSize);

struct PLATFORM_COMPRESS_PROTOCOL {
  PLATFORM_COMPRESS Compress;
};
