// Badge image probing on real images. Recognition stops at SOF0, ahead of
// the entropy-coded data; the colour marker search and the marker insertion
// walk the whole stream byte by byte, so their cost grows with the image.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "badge/ImageProbe.h"
#include "base/CommonHelpers.h"
#include "host/HostFirmware.h"

namespace {

std::vector<uint8_t> Image(const char *Name) {
  std::ifstream In(std::string(FW_VECTORS_DIR) + "/images/" + Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

const char *const kImages[] = {"jfif-baseline-320x240.jpg", "jfif-baseline-1280x1024.jpg",
                               "bmp3-24bit-320x240.bmp"};

void BM_ImageProbe(benchmark::State &State) {
  std::vector<uint8_t> Data = Image(kImages[State.range(0)]);
  State.SetLabel(kImages[State.range(0)]);
  for (auto _ : State) {
    UINT32 Type = 0;
    benchmark::DoNotOptimize(ImageProbe(Data.data(), Data.size(), &Type));
    benchmark::DoNotOptimize(Type);
  }
}
BENCHMARK(BM_ImageProbe)->DenseRange(0, 2);

// A search that fails after walking the whole stream (no colour marker).
void BM_JpegFindColorMarker(benchmark::State &State) {
  std::vector<uint8_t> Data = Image(kImages[State.range(0)]);
  State.SetLabel(kImages[State.range(0)]);
  for (auto _ : State) {
    const UINT8 *Marker = nullptr;
    benchmark::DoNotOptimize(JpegFindColorMarker(&Marker, Data.data(), Data.size()));
    benchmark::DoNotOptimize(Marker);
  }
  State.SetBytesProcessed(State.iterations() * (int64_t)Data.size());
}
BENCHMARK(BM_JpegFindColorMarker)->DenseRange(0, 1);

void BM_JpegAddColorMarker(benchmark::State &State) {
  host::HostFirmware Fw;
  std::vector<uint8_t> Data = Image(kImages[State.range(0)]);
  State.SetLabel(kImages[State.range(0)]);
  for (auto _ : State) {
    UINT8 *New = nullptr;
    UINTN Length = 0;
    benchmark::DoNotOptimize(JpegAddColorMarker(Data.data(), Data.size(), &New, &Length));
    PoolFree(New);
  }
  State.SetBytesProcessed(State.iterations() * (int64_t)Data.size());
}
BENCHMARK(BM_JpegAddColorMarker)->DenseRange(0, 1);

}  // namespace
