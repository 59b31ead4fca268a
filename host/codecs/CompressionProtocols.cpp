#include "host/codecs/CompressionProtocols.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "Guids.h"
#include "codec/EfiCompress.h"
#include "codec/EfiDecompress.h"
#include "host/codecs/CodecMemory.h"
#include "host/codecs/LzmaCodec.h"

namespace host::codecs {
namespace {

std::atomic<unsigned> gPackingThreads{0};
std::atomic<fwcodec::EfiPacking> gPacking{fwcodec::EfiPacking::Fast};

// Copies Bytes into a new pool buffer of the current boot services.
EFI_STATUS ToPool(const std::vector<uint8_t> &Bytes, VOID **Destination, UINT32 *DestinationSize) {
  // The size is reported as a UINT32, so a longer result would be truncated by the cast below.
  if (Bytes.size() > UINT32_MAX) return EFI_OUT_OF_RESOURCES;
  VOID *Buffer = nullptr;
  // Looked up on each call because the protocol objects belong to no particular firmware: the
  // buffer comes from whichever HostFirmware is current, and there must be one.
  EFI_BOOT_SERVICES *Bs = HostFirmware::Current()->BootServices();
  EFI_STATUS Status = Bs->AllocatePool(EfiBootServicesData, Bytes.size(), &Buffer);
  if (EFI_ERROR(Status)) return Status;
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!Bytes.empty()) std::memcpy(Buffer, Bytes.data(), Bytes.size());
  *Destination = Buffer;
  *DestinationSize = static_cast<UINT32>(Bytes.size());
  return EFI_SUCCESS;
}

// Codes every segment of an input of several, on as many threads as the
// machine offers (the segments do not depend on each other), and joins
// them: the same stream as one EfiCompress call. Every buffer, each thread's
// scratch included, is taken here on the calling thread before a helper
// starts, and any that is not to be had fails the packing.
EFI_STATUS CompressSegmentsInParallel(const uint8_t *Data, uint32_t Size, uint8_t *Packed, uint32_t *Length) {
  const uint32_t Count = fwcodec::EfiCompressSegmentCount(Size);
  const uint32_t SegmentBound = fwcodec::EfiCompressBound(fwcodec::kEfiCompressSegment);
  const fwcodec::EfiPacking Packing = gPacking.load();
  const uint32_t ScratchSize = fwcodec::EfiCompressScratchSize(Packing);
  const unsigned Asked = gPackingThreads.load();
  const uint32_t Threads = std::min<uint32_t>(Count, std::max(1u, Asked != 0 ? Asked : std::thread::hardware_concurrency()));
  // Neither the codes nor the scratch need clearing (the encoder sets up its
  // scratch and writes every byte it reports).
  const std::unique_ptr<uint8_t[]> Codes = CodecArray<uint8_t>((size_t)Count * SegmentBound);
  const std::unique_ptr<fwcodec::EfiSegmentCode[]> Segments = CodecArray<fwcodec::EfiSegmentCode>(Count);
  // Each segment's result; the calling thread codes until none is left, so
  // every one is set by the join.
  const std::unique_ptr<std::optional<fwcodec::CodecStatus>[]> Results =
      CodecArray<std::optional<fwcodec::CodecStatus>>(Count);
  const std::unique_ptr<std::unique_ptr<uint8_t[]>[]> Scratch = CodecArray<std::unique_ptr<uint8_t[]>>(Threads);
  const std::unique_ptr<std::thread[]> Helpers = CodecArray<std::thread>(Threads);
  if (!Codes || !Segments || !Results || !Scratch || !Helpers) return EFI_OUT_OF_RESOURCES;
  for (uint32_t T = 0; T < Threads; T++) {
    Scratch[T] = CodecArray<uint8_t>(ScratchSize);
    if (!Scratch[T]) return EFI_OUT_OF_RESOURCES;
  }
  std::atomic<uint32_t> Next{0};
  auto Work = [&](uint8_t *Space) noexcept {
    for (uint32_t I = Next++; I < Count; I = Next++) {
      uint8_t *Code = Codes.get() + (size_t)I * SegmentBound;
      uint32_t CodeSize = SegmentBound;
      uint64_t Bits = 0;
      Results[I] = fwcodec::EfiCompressSegment(Data, Size, I, Code, &CodeSize, &Bits, Space, ScratchSize, Packing);
      Segments[I] = {Code, Bits};
    }
  };
  uint32_t Started = 1;
  for (; Started < Threads; Started++) {
    try {
      Helpers[Started] = std::thread(Work, Scratch[Started].get());
    } catch (const std::exception &) {
      break;  // no thread (or no memory for one): fewer threads
    }
  }
  Work(Scratch[0].get());
  for (uint32_t T = 1; T < Started; T++) Helpers[T].join();
  for (uint32_t I = 0; I < Count; I++) {
    if (*Results[I] != fwcodec::CodecStatus::Success) return ToEfiStatus(*Results[I]);
  }
  return ToEfiStatus(fwcodec::EfiCompressJoin(Segments.get(), Count, Size, Packed, Length));
}

// Packs Size bytes into Out, which holds EfiCompressBound(Size) bytes;
// *Length is the stream's length on success.
EFI_STATUS EfiCompressInto(const void *Data, uint32_t Size, uint8_t *Out, uint32_t *Length) {
  if (fwcodec::EfiCompressSegmentCount(Size) > 1)
    return CompressSegmentsInParallel(static_cast<const uint8_t *>(Data), Size, Out, Length);
  // The scratch needs no clearing (the encoder sets it up).
  const fwcodec::EfiPacking Packing = gPacking.load();
  const uint32_t ScratchSize = fwcodec::EfiCompressScratchSize(Packing);
  const std::unique_ptr<uint8_t[]> Scratch = CodecArray<uint8_t>(ScratchSize);
  if (!Scratch) return EFI_OUT_OF_RESOURCES;
  static const uint8_t kNoData = 0;
  return ToEfiStatus(
      fwcodec::EfiCompress(Data != nullptr ? Data : &kNoData, Size, Out, Length, Scratch.get(), ScratchSize, Packing));
}

EFI_STATUS EFIAPI StandardCompress(const VOID *Source, UINT32 SourceSize, VOID **Destination,
                                   UINT32 *DestinationSize) {
  if (Destination == nullptr || DestinationSize == nullptr || (Source == nullptr && SourceSize != 0))
    return EFI_INVALID_PARAMETER;
  const uint32_t Bound = fwcodec::EfiCompressBound(SourceSize);
  if (Bound == 0) return EFI_INVALID_PARAMETER;
  // Packed straight into the caller's pool buffer, which keeps the bound's
  // size until the caller releases it.
  VOID *Buffer = nullptr;
  EFI_STATUS Status = HostFirmware::Current()->BootServices()->AllocatePool(EfiBootServicesData, Bound, &Buffer);
  if (EFI_ERROR(Status)) return Status;
  uint32_t Length = Bound;
  Status = EfiCompressInto(Source, SourceSize, static_cast<uint8_t *>(Buffer), &Length);
  if (EFI_ERROR(Status)) {
    HostFirmware::Current()->BootServices()->FreePool(Buffer);
    return Status;
  }
  *Destination = Buffer;
  *DestinationSize = Length;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CustomizedCompress(const VOID *Source, UINT32 SourceSize, VOID **Destination,
                                     UINT32 *DestinationSize) {
  if (Destination == nullptr || DestinationSize == nullptr || (Source == nullptr && SourceSize != 0))
    return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> Packed;
  const EFI_STATUS Status = LzmaCompress(Source, SourceSize, &Packed);
  if (EFI_ERROR(Status)) return Status;
  return ToPool(Packed, Destination, DestinationSize);
}

EFI_STATUS EFIAPI StandardGetInfo(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source, UINT32 SourceSize,
                                  UINT32 *DestinationSize, UINT32 *ScratchSize) {
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr) return EFI_INVALID_PARAMETER;
  return ToEfiStatus(fwcodec::EfiGetInfo(Source, SourceSize, DestinationSize, ScratchSize));
}

EFI_STATUS EFIAPI StandardDecompress(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source, UINT32 SourceSize,
                                     VOID *Destination, UINT32 DestinationSize, VOID *Scratch,
                                     UINT32 ScratchSize) {
  if (Source == nullptr) return EFI_INVALID_PARAMETER;
  return ToEfiStatus(
      fwcodec::EfiDecompress(Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize));
}

// liblzma keeps its state on the host heap, so no scratch is asked for.
EFI_STATUS EFIAPI CustomizedGetInfo(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source, UINT32 SourceSize,
                                    UINT32 *DestinationSize, UINT32 *ScratchSize) {
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr) return EFI_INVALID_PARAMETER;
  // LzmaGetInfo already returns an EFI_STATUS, so ToEfiStatus is not needed here.
  const EFI_STATUS Status = LzmaGetInfo(Source, SourceSize, DestinationSize);
  if (EFI_ERROR(Status)) return Status;
  *ScratchSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CustomizedDecompress(EFI_DECOMPRESS_PROTOCOL *This, const VOID *Source, UINT32 SourceSize,
                                       VOID *Destination, UINT32 DestinationSize, VOID *Scratch,
                                       UINT32 ScratchSize) {
  if (Source == nullptr) return EFI_INVALID_PARAMETER;
  // Scratch and ScratchSize are ignored, in line with the scratch size of 0 that CustomizedGetInfo
  // reports.
  return LzmaDecompress(Source, SourceSize, Destination, DestinationSize);
}

PLATFORM_COMPRESS_PROTOCOL gStandardCompress = {StandardCompress};
PLATFORM_COMPRESS_PROTOCOL gCustomizedCompress = {CustomizedCompress};
EFI_DECOMPRESS_PROTOCOL gStandardDecompress = {StandardGetInfo, StandardDecompress};
EFI_DECOMPRESS_PROTOCOL gCustomizedDecompress = {CustomizedGetInfo, CustomizedDecompress};

}  // namespace

// These accessors return the same static objects that InstallCompressionProtocols installs;
// callers must not free them.
PLATFORM_COMPRESS_PROTOCOL *StandardCompressProtocol() { return &gStandardCompress; }
PLATFORM_COMPRESS_PROTOCOL *CustomizedCompressProtocol() { return &gCustomizedCompress; }
EFI_DECOMPRESS_PROTOCOL *StandardDecompressProtocol() { return &gStandardDecompress; }
EFI_DECOMPRESS_PROTOCOL *CustomizedDecompressProtocol() { return &gCustomizedDecompress; }

EFI_STATUS ToEfiStatus(fwcodec::CodecStatus Status) {
  switch (Status) {
    case fwcodec::CodecStatus::Success:
      return EFI_SUCCESS;
    case fwcodec::CodecStatus::InvalidParameter:
      return EFI_INVALID_PARAMETER;
    case fwcodec::CodecStatus::Corrupted:
      return EFI_VOLUME_CORRUPTED;
    case fwcodec::CodecStatus::BufferTooSmall:
      return EFI_BUFFER_TOO_SMALL;
  }
  // Reached only by a value outside the four cases, which is thus reported as an error and never
  // as success.
  return EFI_VOLUME_CORRUPTED;
}

void SetPackingThreads(unsigned Threads) { gPackingThreads.store(Threads); }
void SetPacking(fwcodec::EfiPacking Packing) { gPacking.store(Packing); }
fwcodec::EfiPacking CurrentPacking() { return gPacking.load(); }

EFI_STATUS EfiCompressBytes(const void *Data, uint32_t Size, std::vector<uint8_t> *Out) {
  if (Out == nullptr || (Data == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  const uint32_t Bound = fwcodec::EfiCompressBound(Size);
  if (Bound == 0) return EFI_INVALID_PARAMETER;
  // The output needs no clearing either: the encoder writes every byte it
  // reports, and for a volume of some megabytes clearing would cost a tenth
  // of the compression.
  const std::unique_ptr<uint8_t[]> Packed = CodecArray<uint8_t>(Bound);
  if (!Packed) return EFI_OUT_OF_RESOURCES;
  uint32_t Length = Bound;
  EFI_STATUS Status = EfiCompressInto(Data, Size, Packed.get(), &Length);
  Out->clear();
  if (!EFI_ERROR(Status) && !CodecResize(Out, Length)) Status = EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(Status)) return Status;
  if (Length != 0) std::memcpy(Out->data(), Packed.get(), Length);
  return EFI_SUCCESS;
}

EFI_STATUS EfiDecompressBytes(const void *Source, uint32_t SourceSize, std::vector<uint8_t> *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t Size = 0, ScratchSize = 0;
  EFI_STATUS Status = ToEfiStatus(fwcodec::EfiGetInfo(Source, SourceSize, &Size, &ScratchSize));
  if (EFI_ERROR(Status)) return Status;
  const std::unique_ptr<uint8_t[]> Scratch = CodecArray<uint8_t>(ScratchSize);
  Out->clear();
  if (!Scratch || !CodecResize(Out, Size)) return EFI_OUT_OF_RESOURCES;
  Status = ToEfiStatus(
      fwcodec::EfiDecompress(Source, SourceSize, Out->data(), Size, Scratch.get(), ScratchSize));
  if (EFI_ERROR(Status)) Out->clear();
  return Status;
}

// Installs in table order, whatever the bit values: kStandardCompress | kCustomizedDecompress
// takes the first and last entries and skips the two between. With no matching bit it succeeds and
// sets *Handle to null.
EFI_STATUS InstallCompressionProtocols(HostFirmware &Fw, uint32_t Which, EFI_HANDLE *Handle) {
  struct Entry {
    uint32_t Bit;
    const EFI_GUID *Guid;
    VOID *Interface;
  };
  const Entry Entries[] = {
      {kStandardCompress, &gStandardCompressProtocolGuid, &gStandardCompress},
      {kCustomizedCompress, &gCustomizedCompressProtocolGuid, &gCustomizedCompress},
      {kStandardDecompress, &gStandardDecompressProtocolGuid, &gStandardDecompress},
      {kCustomizedDecompress, &gCustomizedDecompressProtocolGuid, &gCustomizedDecompress},
  };
  // Passed by address to every install, so that the protocols after the first go onto the same
  // handle.
  EFI_HANDLE Target = nullptr;
  for (const Entry &E : Entries) {
    if ((Which & E.Bit) == 0) continue;
    const EFI_STATUS Status = Fw.InstallProtocol(&Target, E.Guid, E.Interface);
    // Protocols installed before the failure stay installed, and *Handle is not written.
    if (EFI_ERROR(Status)) return Status;
  }
  if (Handle != nullptr) *Handle = Target;
  return EFI_SUCCESS;
}

}  // namespace host::codecs
