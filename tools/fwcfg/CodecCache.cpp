#include "tools/fwcfg/CodecCache.h"

#include <cstring>
#include <memory>
#include <vector>

#include "Guids.h"
#include "host/codecs/CompressionProtocols.h"

namespace fwcfg {

namespace {

constexpr size_t kCacheLimit = 64u << 20;

// A kept step: its input, stored, and its output. The entries stay where
// they are for the run, so a kept output may be read while more are kept.
struct Entry {
  CodecStep Step;
  Bytes Input;
  Bytes Output;
};

struct Cache {
  std::vector<std::unique_ptr<Entry>> Entries;
  size_t Held = 0;  // inputs and outputs together
};

Cache &ProcessCache() {
  static Cache C;
  return C;
}

// Answers Decompress from the kept sections, else through Host (whose
// answer is kept).
EFI_STATUS CachedDecompress(EFI_DECOMPRESS_PROTOCOL *Host, CodecStep C, const VOID *Source, UINT32 SourceSize,
                            VOID *Destination, UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  if (Source == nullptr || Destination == nullptr)
    return Host->Decompress(Host, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize);
  const CodecInput Key = CodecKey(C, Source, SourceSize);
  const Bytes *Kept = FindKept(Key);
  if (Kept != nullptr && Kept->size() == DestinationSize) {
    if (!Kept->empty()) std::memcpy(Destination, Kept->data(), Kept->size());
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status =
      Host->Decompress(Host, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize);
  if (Status == EFI_SUCCESS) KeepResult(Key, static_cast<const uint8_t *>(Destination), DestinationSize);
  return Status;
}

EFI_STATUS EFIAPI StandardGetInfo(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                  UINT32 *DestinationSize, UINT32 *ScratchSize) {
  EFI_DECOMPRESS_PROTOCOL *Host = host::codecs::StandardDecompressProtocol();
  return Host->GetInfo(Host, Source, SourceSize, DestinationSize, ScratchSize);
}
EFI_STATUS EFIAPI StandardDecompress(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                     VOID *Destination, UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  return CachedDecompress(host::codecs::StandardDecompressProtocol(), CodecStep::EfiUnpack, Source, SourceSize, Destination,
                          DestinationSize, Scratch, ScratchSize);
}
EFI_STATUS EFIAPI CustomizedGetInfo(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                    UINT32 *DestinationSize, UINT32 *ScratchSize) {
  EFI_DECOMPRESS_PROTOCOL *Host = host::codecs::CustomizedDecompressProtocol();
  return Host->GetInfo(Host, Source, SourceSize, DestinationSize, ScratchSize);
}
EFI_STATUS EFIAPI CustomizedDecompress(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                       VOID *Destination, UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  return CachedDecompress(host::codecs::CustomizedDecompressProtocol(), CodecStep::LzmaUnpack, Source, SourceSize, Destination,
                          DestinationSize, Scratch, ScratchSize);
}

// Answers Compress from the kept results, else through Host (whose answer is
// kept); the output is a new pool buffer either way.
EFI_STATUS CachedCompress(PLATFORM_COMPRESS_PROTOCOL *Host, CodecStep C, const VOID *Source, UINT32 SourceSize,
                          VOID **Destination, UINT32 *DestinationSize) {
  if (Source == nullptr || Destination == nullptr || DestinationSize == nullptr)
    return Host->Compress(Source, SourceSize, Destination, DestinationSize);
  const CodecInput Key = CodecKey(C, Source, SourceSize);
  if (const Bytes *Kept = FindKept(Key)) {
    VOID *Buffer = nullptr;
    const EFI_STATUS Status =
        host::HostFirmware::Current()->BootServices()->AllocatePool(EfiBootServicesData, Kept->size(), &Buffer);
    if (EFI_ERROR(Status)) return Status;
    if (!Kept->empty()) std::memcpy(Buffer, Kept->data(), Kept->size());
    *Destination = Buffer;
    *DestinationSize = (UINT32)Kept->size();
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status = Host->Compress(Source, SourceSize, Destination, DestinationSize);
  if (Status == EFI_SUCCESS) KeepResult(Key, static_cast<const uint8_t *>(*Destination), *DestinationSize);
  return Status;
}

EFI_STATUS EFIAPI StandardCompress(const VOID *Source, UINT32 SourceSize, VOID **Destination, UINT32 *DestinationSize) {
  const CodecStep Step = host::codecs::CurrentPacking() == fwcodec::EfiPacking::Thorough ? CodecStep::EfiPackThorough
                                                                                         : CodecStep::EfiPack;
  return CachedCompress(host::codecs::StandardCompressProtocol(), Step, Source, SourceSize, Destination,
                        DestinationSize);
}
EFI_STATUS EFIAPI CustomizedCompress(const VOID *Source, UINT32 SourceSize, VOID **Destination,
                                     UINT32 *DestinationSize) {
  return CachedCompress(host::codecs::CustomizedCompressProtocol(), CodecStep::LzmaPack, Source, SourceSize,
                        Destination, DestinationSize);
}

PLATFORM_COMPRESS_PROTOCOL gCachedStandardCompress = {StandardCompress};
PLATFORM_COMPRESS_PROTOCOL gCachedCustomizedCompress = {CustomizedCompress};
EFI_DECOMPRESS_PROTOCOL gCachedStandard = {StandardGetInfo, StandardDecompress};
EFI_DECOMPRESS_PROTOCOL gCachedCustomized = {CustomizedGetInfo, CustomizedDecompress};

}  // namespace

CodecInput CodecKey(CodecStep C, const void *Data, uint64_t Size) {
  return {C, static_cast<const uint8_t *>(Data), Size};
}

const Bytes *FindKept(const CodecInput &Key) {
  if (Key.Data == nullptr && Key.Size != 0) return nullptr;
  for (const std::unique_ptr<Entry> &E : ProcessCache().Entries) {
    if (E->Step != Key.Step || E->Input.size() != Key.Size) continue;
    if (Key.Size == 0 || std::memcmp(E->Input.data(), Key.Data, (size_t)Key.Size) == 0) return &E->Output;
  }
  return nullptr;
}

namespace {

// Keeps Output under Key when the total allows and the step is not kept
// yet, moving it into the entry; where the output is kept, or NULL (Output
// is then left as it was).
const Bytes *Keep(const CodecInput &Key, Bytes &Output) {
  Cache &C = ProcessCache();
  if ((Key.Data == nullptr && Key.Size != 0) || Key.Size > kCacheLimit || Output.size() > kCacheLimit) return nullptr;
  const size_t Size = (size_t)Key.Size + Output.size();
  if (Size > kCacheLimit - C.Held || FindKept(Key) != nullptr) return nullptr;
  auto E = std::make_unique<Entry>();
  E->Step = Key.Step;
  E->Input.assign(Key.Data, Key.Data + Key.Size);
  E->Output = std::move(Output);
  C.Held += Size;
  C.Entries.push_back(std::move(E));
  return &C.Entries.back()->Output;
}

}  // namespace

void KeepResult(const CodecInput &Key, const uint8_t *Data, size_t Size) {
  if (Size > kCacheLimit - ProcessCache().Held) return;
  Bytes Copy(Data, Data + Size);
  (void)Keep(Key, Copy);
}

const Bytes *KeepResult(const CodecInput &Key, Bytes &&Data) { return Keep(Key, Data); }

EFI_STATUS InstallCachedCompressionProtocols(host::HostFirmware &Fw) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Fw.InstallProtocol(&Handle, &gStandardCompressProtocolGuid, &gCachedStandardCompress);
  if (EFI_ERROR(Status)) return Status;
  Status = Fw.InstallProtocol(&Handle, &gCustomizedCompressProtocolGuid, &gCachedCustomizedCompress);
  if (EFI_ERROR(Status)) return Status;
  Status = Fw.InstallProtocol(&Handle, &gStandardDecompressProtocolGuid, &gCachedStandard);
  if (EFI_ERROR(Status)) return Status;
  return Fw.InstallProtocol(&Handle, &gCustomizedDecompressProtocolGuid, &gCachedCustomized);
}

}  // namespace fwcfg
