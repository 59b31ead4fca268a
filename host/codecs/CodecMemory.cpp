#include "host/codecs/CodecMemory.h"

#include <cstdlib>
#include <stdexcept>

#include "host/HostFirmware.h"

namespace host::codecs {
namespace {

void *LzmaAlloc(void *, size_t Count, size_t Size) {
  if (!CodecAllocationAllowed()) return nullptr;
  // liblzma asks for Count 1; a product that wraps is refused.
  if (Size != 0 && Count > SIZE_MAX / Size) return nullptr;
  return std::malloc(Count * Size != 0 ? Count * Size : 1);
}

void LzmaFree(void *, void *Block) { std::free(Block); }

const lzma_allocator kLzmaAllocator = {LzmaAlloc, LzmaFree, nullptr};

}  // namespace

bool CodecAllocationAllowed() {
  HostFirmware *Fw = HostFirmware::Current();
  return Fw == nullptr || Fw->Pool().InternalAllocation();
}

bool CodecResize(std::vector<uint8_t> *Out, size_t Size) {
  if (Size <= Out->capacity()) {
    Out->resize(Size);
    return true;
  }
  if (!CodecAllocationAllowed()) return false;
  try {
    Out->resize(Size);
  } catch (const std::bad_alloc &) {
    return false;
  } catch (const std::length_error &) {
    return false;
  }
  return true;
}

const lzma_allocator *CodecLzmaAllocator() { return &kLzmaAllocator; }

}  // namespace host::codecs
