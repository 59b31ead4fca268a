// Memory of the host's codec protocols. Platform firmware packs and unpacks
// in pool memory; here the buffers come from the C++ heap, and each
// allocation first asks the pool of the current host firmware, so that its
// fault injection fails a codec's allocation as it fails any boot service's
// (a failure walk reaches them). A heap that runs out fails it the same way.
// Nothing throws: a failed allocation is a null buffer or a false result,
// which the protocols answer as EFI_OUT_OF_RESOURCES. These run on the
// thread that called the codec (the pool's accounting is not shared between
// threads): helper threads get their memory from it.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace host::codecs {

// Whether an allocation may go ahead: false when the fault injection of the
// current host firmware's pool fails it (it counts there as an attempt).
// With no host firmware current (the board library packs without one) only
// the heap can refuse.
bool CodecAllocationAllowed();

// Count default-initialised elements (bytes are left uninitialised); null
// when the allocation fails.
template <typename T>
std::unique_ptr<T[]> CodecArray(size_t Count) {
  if (!CodecAllocationAllowed()) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[Count]);
}

// Out resized to Size bytes (new bytes zero). False, with Out as it was,
// when the allocation fails. A size within the capacity allocates nothing.
bool CodecResize(std::vector<uint8_t> *Out, size_t Size);

// liblzma's allocations through the same check (malloc and free behind it).
const lzma_allocator *CodecLzmaAllocator();

}  // namespace host::codecs
