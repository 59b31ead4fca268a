// The free-space query over a board with a large nested compressed volume
// (the sample board when its sources are installed, else the board
// builder's default board): the whole query, the cached answer, and the
// packing and unpacking of the nested DXE volume alone, which bound what the
// query can cost, and the two side by side with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Guids.h"
#include "base/Globals.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "fvimage/UnpackCache.h"
#include "boardlib/BoardBuilder.h"
#include "tests/support/DefaultBoard.h"
#include "host/FvReader.h"
#include "host/HostFirmware.h"
#include "host/HostFlash.h"
#include "host/HostHomeVolume.h"
#include "boardlib/SampleBoard.h"
#include "host/codecs/CompressionProtocols.h"
#include "regions/RegionRebuild.h"
#include "regions/RegionTable.h"
#include "startup/DriverStartup.h"
#include "startup/EntryPoint.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The board, the nested volume's name and the label are all chosen through this test, so they
// agree with one another.
bool UseSample() { return host::sample::SampleSourcesAvailable(); }
const host::board::Board &TheBoard() {
  static const host::board::Board Default = host::board::DefaultBoard();
  return UseSample() ? host::SampleBoard() : Default;
}
EFI_GUID NestedVolumeName() { return UseSample() ? host::sample::kDxeVolumeFile : host::board::kDefaultEfiVolume; }

// The driver started on the board with its flash installed.
struct Started {
  // Declared first and so destroyed last: Flash and Home are built on Fw and must go before it.
  // The destructor body stops the service ahead of all three.
  host::HostFirmware Fw;
  std::unique_ptr<host::HostFlash> Flash;
  std::unique_ptr<host::HostHomeVolume> Home;
  FW_CONFIG_PRIVATE *Private = nullptr;

  Started() {
    // The codecs, flash and home volume are put in place before DriverEntry runs, so that the
    // driver starts on a complete board.
    host::codecs::InstallCompressionProtocols(Fw);
    const host::board::Board &B = TheBoard();
    Flash = std::make_unique<host::HostFlash>(Fw, B.Flash);
    Home = std::make_unique<host::HostHomeVolume>(Fw, B.HomeVolume);
    DriverEntry(Home->ImageHandle(), Fw.SystemTable());
    // Success is judged by the protocol being installed: with no interface Private stays null, and
    // the free-space benchmarks skip with an error.
    std::vector<VOID *> Found = Fw.InterfacesOf(gFwConfigProtocolGuid);
    if (!Found.empty()) Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(static_cast<FW_CONFIG_PROTOCOL *>(Found.back()));
  }
  ~Started() {
    if (Private != nullptr) ConfigServiceStop(Private);
  }
};

void BM_GetFreeSpace(benchmark::State &State) {
  Started S;
  if (S.Private == nullptr) return State.SkipWithError("the driver did not start");
  INT32 Free = 0;
  for (auto _ : State) {
    S.Private->ChangeCount++;  // a change: the query builds every region again
    if (S.Private->Protocol.GetFreeSpace(&S.Private->Protocol, &Free) != EFI_SUCCESS)
      return State.SkipWithError("GetFreeSpace failed");
    benchmark::DoNotOptimize(Free);
  }
  State.counters["free_bytes"] = Free;
  State.SetLabel(UseSample() ? "sample board" : "default board");
}
BENCHMARK(BM_GetFreeSpace)->Unit(benchmark::kMillisecond);

void BM_GetFreeSpaceCached(benchmark::State &State) {
  Started S;
  if (S.Private == nullptr) return State.SkipWithError("the driver did not start");
  INT32 Free = 0;
  // This untimed call fills the cache. ChangeCount is not touched afterwards, so each timed call
  // can answer from the stored result.
  S.Private->Protocol.GetFreeSpace(&S.Private->Protocol, &Free);
  for (auto _ : State) {
    S.Private->Protocol.GetFreeSpace(&S.Private->Protocol, &Free);
    benchmark::DoNotOptimize(Free);
  }
}
BENCHMARK(BM_GetFreeSpaceCached)->Unit(benchmark::kNanosecond);

// The nested volume's compression section in the main template.
const UINT8 *NestedCompression(const Bytes &Main) {
  // The result points into Main rather than to a copy, so Main must outlive it. It is null when
  // the volume lacks the named file or the file has no compression section.
  const EFI_GUID Name = NestedVolumeName();
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_COMMON_SECTION_HEADER *Section = nullptr;
  if (EFI_ERROR(FvFindFile(Main.data(), &Name, &File)) ||
      EFI_ERROR(FfsFindSection(File, EFI_SECTION_COMPRESSION, &Section)))
    return nullptr;
  return reinterpret_cast<const UINT8 *>(Section);
}

// The main template's nested compressed volume, unpacked for the benchmarks
// that compress it again; the unpacked buffer is released with the holder.
struct NestedUnpacked {
  VOID *Data = nullptr;
  UINT32 Length = 0;
  UINT8 Type = 0;
  bool Open() {
    const UINT8 *Section = NestedCompression(TheBoard().Templates[host::board::kMain]);
    if (Section == nullptr ||
        EFI_ERROR(SectionDecompress(reinterpret_cast<const EFI_COMPRESSION_SECTION *>(Section), &Data)))
      return false;
    Length = ReadLe32(Section + COMPRESSION_OFFSET_UNCOMPRESSED_LENGTH);
    Type = Section[COMPRESSION_OFFSET_TYPE];
    return true;
  }
  ~NestedUnpacked() { PoolFree(Data); }
};

void BM_CompressNestedVolumeAlone(benchmark::State &State) {
  Started S;
  NestedUnpacked N;
  if (!N.Open()) return State.SkipWithError("no nested compressed volume that unpacks");
  VOID *Unpacked = N.Data;
  const UINT32 Length = N.Length;
  const UINT8 Type = N.Type;
  for (auto _ : State) {
    EFI_COMPRESSION_SECTION *Packed = nullptr;
    SectionCompress(Unpacked, Length, Type, &Packed);
    PoolFree(Packed);
  }
  State.SetBytesProcessed(State.iterations() * Length);
  State.counters["unpacked_bytes"] = Length;
}
BENCHMARK(BM_CompressNestedVolumeAlone)->Unit(benchmark::kMillisecond);

// The decoding itself: the driver's kept unpackings are set aside for the
// row (with them, a repeated unpacking is a lookup and a copy).
void BM_DecompressNestedVolumeAlone(benchmark::State &State) {
  Started S;
  const UINT8 *Section = NestedCompression(TheBoard().Templates[host::board::kMain]);
  if (Section == nullptr) return State.SkipWithError("no nested compressed volume");
  UNPACK_CACHE *Kept = UnpackCacheInstalled();
  UnpackCacheInstall(nullptr);
  struct Restore {
    UNPACK_CACHE *Cache;
    ~Restore() { UnpackCacheInstall(Cache); }
  } Back{Kept};
  for (auto _ : State) {
    VOID *Unpacked = nullptr;
    SectionDecompress(reinterpret_cast<const EFI_COMPRESSION_SECTION *>(Section), &Unpacked);
    PoolFree(Unpacked);
  }
}
BENCHMARK(BM_DecompressNestedVolumeAlone)->Unit(benchmark::kMillisecond);

// GetFreeSpace and the compression of the nested volume alone, interleaved
// in every iteration (so that both see the same machine load); the counters
// give each one's mean and the ratio of the query to the compression it
// cannot avoid. The reported time is the two together. The argument is the
// number of threads the platform's packing may use (0: every hardware
// thread, as the tool runs it; 1: the calling thread alone).
void BM_GetFreeSpaceOverCompression(benchmark::State &State) {
  using Clock = std::chrono::steady_clock;
  host::codecs::SetPackingThreads((unsigned)State.range(0));
  struct ThreadsBack {
    ~ThreadsBack() { host::codecs::SetPackingThreads(0); }
  } Back;
  Started S;
  if (S.Private == nullptr) return State.SkipWithError("the driver did not start");
  NestedUnpacked N;
  if (!N.Open()) return State.SkipWithError("no nested compressed volume that unpacks");
  VOID *Unpacked = N.Data;
  const UINT32 Length = N.Length;
  const UINT8 Type = N.Type;
  double Query = 0, Compression = 0;
  INT32 Free = 0;
  for (auto _ : State) {
    S.Private->ChangeCount++;
    const auto T0 = Clock::now();
    const EFI_STATUS Status = S.Private->Protocol.GetFreeSpace(&S.Private->Protocol, &Free);
    const auto T1 = Clock::now();
    EFI_COMPRESSION_SECTION *Packed = nullptr;
    SectionCompress(Unpacked, Length, Type, &Packed);
    const auto T2 = Clock::now();
    PoolFree(Packed);
    if (Status != EFI_SUCCESS) return State.SkipWithError("GetFreeSpace failed");
    Query += std::chrono::duration<double>(T1 - T0).count();
    Compression += std::chrono::duration<double>(T2 - T1).count();
    State.SetIterationTime(std::chrono::duration<double>(T2 - T0).count());
  }
  State.counters["free_space_ms"] = benchmark::Counter(Query * 1e3, benchmark::Counter::kAvgIterations);
  State.counters["compression_ms"] = benchmark::Counter(Compression * 1e3, benchmark::Counter::kAvgIterations);
  State.counters["ratio"] = Compression > 0 ? Query / Compression : 0;
  State.SetLabel(std::string(UseSample() ? "sample board" : "default board") +
                 (State.range(0) == 0 ? ", packing on every thread" : ", packing on one thread"));
}
BENCHMARK(BM_GetFreeSpaceOverCompression)->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

}  // namespace
