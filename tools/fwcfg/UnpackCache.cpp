#include "tools/fwcfg/UnpackCache.h"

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
EFI_STATUS CachedDecompress(EFI_DECOMPRESS_PROTOCOL *Host, Codec C, const VOID *Source, UINT32 SourceSize,
                            VOID *Destination, UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  if (Source == nullptr || Destination == nullptr)
    return Host->Decompress(Host, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize);
  const std::string Key = UnpackKey(C, Source, SourceSize);
  const Bytes *Kept = FindUnpacked(Key);
  if (Kept != nullptr && Kept->size() == DestinationSize) {
    if (!Kept->empty()) std::memcpy(Destination, Kept->data(), Kept->size());
    return EFI_SUCCESS;
  }
  const EFI_STATUS Status =
      Host->Decompress(Host, Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize);
  if (Status == EFI_SUCCESS) KeepUnpacked(Key, static_cast<const uint8_t *>(Destination), DestinationSize);
  return Status;
}

EFI_STATUS EFIAPI StandardGetInfo(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                  UINT32 *DestinationSize, UINT32 *ScratchSize) {
  EFI_DECOMPRESS_PROTOCOL *Host = host::codecs::StandardDecompressProtocol();
  return Host->GetInfo(Host, Source, SourceSize, DestinationSize, ScratchSize);
}
EFI_STATUS EFIAPI StandardDecompress(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                     VOID *Destination, UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  return CachedDecompress(host::codecs::StandardDecompressProtocol(), Codec::Efi, Source, SourceSize, Destination,
                          DestinationSize, Scratch, ScratchSize);
}
EFI_STATUS EFIAPI CustomizedGetInfo(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                    UINT32 *DestinationSize, UINT32 *ScratchSize) {
  EFI_DECOMPRESS_PROTOCOL *Host = host::codecs::CustomizedDecompressProtocol();
  return Host->GetInfo(Host, Source, SourceSize, DestinationSize, ScratchSize);
}
EFI_STATUS EFIAPI CustomizedDecompress(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                       VOID *Destination, UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  return CachedDecompress(host::codecs::CustomizedDecompressProtocol(), Codec::Lzma, Source, SourceSize, Destination,
                          DestinationSize, Scratch, ScratchSize);
}

EFI_DECOMPRESS_PROTOCOL gCachedStandard = {StandardGetInfo, StandardDecompress};
EFI_DECOMPRESS_PROTOCOL gCachedCustomized = {CustomizedGetInfo, CustomizedDecompress};

}  // namespace

std::string UnpackKey(Codec C, const void *Data, uint64_t Size) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (EVP_Digest(Data, (size_t)Size, Digest, &Length, EVP_sha256(), nullptr) != 1) return {};
  std::string Key(1, static_cast<char>(C));
  Key.append(reinterpret_cast<const char *>(Digest), Length);
  return Key;
}

const Bytes *FindUnpacked(const std::string &Key) {
  if (Key.empty()) return nullptr;
  const Cache &C = ProcessCache();
  const auto It = C.Entries.find(Key);
  return It == C.Entries.end() ? nullptr : &It->second;
}

void KeepUnpacked(const std::string &Key, const uint8_t *Data, size_t Size) {
  Cache &C = ProcessCache();
  if (Key.empty() || Size > kCacheLimit - C.Held) return;
  if (C.Entries.emplace(Key, Bytes(Data, Data + Size)).second) C.Held += Size;
}

EFI_STATUS InstallCachedCompressionProtocols(host::HostFirmware &Fw) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      host::codecs::InstallCompressionProtocols(Fw, host::codecs::kStandardCompress | host::codecs::kCustomizedCompress, &Handle);
  if (EFI_ERROR(Status)) return Status;
  Status = Fw.InstallProtocol(&Handle, &gStandardDecompressProtocolGuid, &gCachedStandard);
  if (EFI_ERROR(Status)) return Status;
  return Fw.InstallProtocol(&Handle, &gCustomizedDecompressProtocolGuid, &gCachedCustomized);
}

}  // namespace fwcfg
