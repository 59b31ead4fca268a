// Walking, finding, inserting and deleting in a 4 MiB volume of 500 files.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/CommonHelpers.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "boardlib/FvBuilder.h"
#include "host/HostFirmware.h"

namespace {

using namespace host::fv;

constexpr uint32_t kFiles = 500;
constexpr uint32_t kBlock = 0x1000;
constexpr uint32_t kBlocks = 0x400;  // 4 MiB

// 500 files of 4 to 10 KiB (about 3.4 MiB), the rest free.
Bytes Volume() {
  FvBuilder Builder;
  Builder.Blocks(kBlocks, kBlock);
  for (uint32_t I = 0; I < kFiles; I++) Builder.FileOfSize(NumberedGuid(I), 0x1000 + (I * 0x2B7) % 0x1800, (uint8_t)I);
  return Builder.Build();
}

void BM_WalkAllFiles(benchmark::State &State) {
  host::HostFirmware Fw;
  Bytes Image = Volume();
  for (auto _ : State) {
    UINT32 Key = 0, Count = 0;
    EFI_FFS_FILE_HEADER *File = nullptr;
    while (!EFI_ERROR(FvNextFile(Image.data(), &Key, &File))) Count++;
    benchmark::DoNotOptimize(Count);
  }
  State.SetItemsProcessed(State.iterations() * kFiles);
}
BENCHMARK(BM_WalkAllFiles);

void BM_FindLastFile(benchmark::State &State) {
  host::HostFirmware Fw;
  Bytes Image = Volume();
  const EFI_GUID Name = NumberedGuid(kFiles - 1);
  for (auto _ : State) {
    EFI_FFS_FILE_HEADER *File = nullptr;
    benchmark::DoNotOptimize(FvFindFile(Image.data(), &Name, &File));
  }
}
BENCHMARK(BM_FindLastFile);

void BM_FindMissingFile(benchmark::State &State) {
  host::HostFirmware Fw;
  Bytes Image = Volume();
  const EFI_GUID Name = NumberedGuid(0xFFFF);
  for (auto _ : State) benchmark::DoNotOptimize(FvFindFile(Image.data(), &Name, nullptr));
}
BENCHMARK(BM_FindMissingFile);

// First fit behind all 500 files; the placed file is erased again after
// each insertion (a few KiB, small beside the search).
void BM_InsertBehindAllFiles(benchmark::State &State) {
  host::HostFirmware Fw;
  Bytes Image = Volume();
  const uint32_t Size = (uint32_t)State.range(0);
  Bytes File = RawFileOfSize(NumberedGuid(0x10000), Size);
  const UINT8 Erase = FvEraseByte(Image.data());
  UINT8 *Placed = nullptr;
  for (auto _ : State) {
    if (FvInsertFile(Image.data(), reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data())) != EFI_SUCCESS) {
      State.SkipWithError("insertion failed");
      break;
    }
    if (Placed == nullptr) {
      EFI_FFS_FILE_HEADER *Found = nullptr;
      const EFI_GUID Name = NumberedGuid(0x10000);
      FvFindFile(Image.data(), &Name, &Found);
      Placed = reinterpret_cast<UINT8 *>(Found);
    }
    BytesFill(Placed, Size, Erase);
  }
}
BENCHMARK(BM_InsertBehindAllFiles)->Arg(0x40)->Arg(0x4000);

// Rebuilds the volume without one file: a copy of the image, 499 first-fit
// placements, and the copy back. The image is restored outside the timing.
void BM_DeleteFile(benchmark::State &State) {
  host::HostFirmware Fw;
  const Bytes Original = Volume();
  Bytes Image = Original;
  const EFI_GUID Name = NumberedGuid((uint32_t)State.range(0));
  for (auto _ : State) {
    if (FvDeleteFile(Image.data(), &Name) != EFI_SUCCESS) {
      State.SkipWithError("deletion failed");
      break;
    }
    State.PauseTiming();
    Image = Original;
    State.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteFile)->Arg(0)->Arg(kFiles - 1)->Unit(benchmark::kMillisecond);

}  // namespace
