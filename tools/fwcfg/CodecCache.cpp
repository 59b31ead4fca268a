#include "tools/fwcfg/CodecCache.h"

#include <cstring>
#include <map>

#include <openssl/evp.h>

#include "Guids.h"
#include "host/codecs/CompressionProtocols.h"

namespace fwcfg {

namespace {

constexpr size_t kCacheLimit = 64u << 20;

struct Cache {
  std::map<std::string, Bytes> Entries;
  size_t Held = 0;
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
  const std::string Key = CodecKey(C, Source, SourceSize);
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
  const std::string Key = CodecKey(C, Source, SourceSize);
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
  return CachedCompress(host::codecs::StandardCompressProtocol(), CodecStep::EfiPack, Source, SourceSize, Destination,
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

std::string CodecKey(CodecStep C, const void *Data, uint64_t Size) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (EVP_Digest(Data, (size_t)Size, Digest, &Length, EVP_sha256(), nullptr) != 1) return {};
  std::string Key(1, static_cast<char>(C));
  Key.append(reinterpret_cast<const char *>(Digest), Length);
  return Key;
}

const Bytes *FindKept(const std::string &Key) {
  if (Key.empty()) return nullptr;
  const Cache &C = ProcessCache();
  const auto It = C.Entries.find(Key);
  return It == C.Entries.end() ? nullptr : &It->second;
}

void KeepResult(const std::string &Key, const uint8_t *Data, size_t Size) {
  Cache &C = ProcessCache();
  if (Key.empty() || Size > kCacheLimit - C.Held) return;
  if (C.Entries.emplace(Key, Bytes(Data, Data + Size)).second) C.Held += Size;
}

const Bytes *KeepResult(const std::string &Key, Bytes &&Data) {
  Cache &C = ProcessCache();
  if (Key.empty() || Data.size() > kCacheLimit - C.Held || C.Entries.count(Key) != 0) return nullptr;
  const size_t Size = Data.size();
  const auto Kept = C.Entries.emplace(Key, std::move(Data)).first;
  C.Held += Size;
  return &Kept->second;
}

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
