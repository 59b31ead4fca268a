// How the region rebuild and the driver's start-up grow with the size of a
// board: BuildImage of the main firmware region, GetFreeSpace and the
// start-up (DriverEntry with the flash installed) over main templates of 50,
// 200, 800, 1,600 and 3,200 files in three layouts (flat; a feature file
// every 8th file; every file inside one EFI-compressed volume), and over
// volumes nested 1 to 15 deep (each level packed or not). Only the call
// itself is timed (manual timing: building the board, starting and stopping
// the driver around it stay out); each board is built once per run.
//
// The boards are laid out as real boards are: files of 256, 384 and 512
// bytes in turn, so that from 800 files on the main image carries the
// backup recovery window with files behind it. Where the files alone would
// not reach the window (the compressed volume, the nested volumes) a filler
// file of incompressible data in front of them takes up the room before it,
// so that the volume file lies behind the window too. Every build fits the
// main region.
//
// After the run a table gives each series' median times and growth
// exponents: the slope of log(time) over log(size) between successive sizes
// (1 for linear growth, 2 for quadratic). The same exponent is the counter
// "growth" of each row after a series' first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "Guids.h"
#include "RegionProtocol.h"
#include "base/Globals.h"
#include "boardlib/BoardBuilder.h"
#include "host/HostFirmware.h"
#include "host/HostFlash.h"
#include "host/HostHomeVolume.h"
#include "boardlib/ManifestBuilder.h"
#include "host/codecs/CompressionProtocols.h"
#include "startup/DriverStartup.h"
#include "startup/EntryPoint.h"

namespace {

namespace board = host::board;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum class Layout { Flat, Features, Compressed, Nested, NestedPacked };

const char *LayoutName(Layout L) {
  switch (L) {
    case Layout::Flat: return "flat";
    case Layout::Features: return "feature every 8th file";
    case Layout::Compressed: return "in one compressed volume";
    case Layout::Nested: return "nested depth";
    case Layout::NestedPacked: return "nested depth, each level compressed";
  }
  return "";
}

EFI_GUID FileName(uint32_t I) { return host::fv::NumberedGuid(0x220000 + I); }
EFI_GUID VolumeName(uint32_t Level) { return host::fv::NumberedGuid(0x22F000 + Level); }

// A raw file of 256, 384 or 512 bytes whose data differs per file (so that
// compression sees a realistic mix, not one repeated block).
Bytes DataOf(uint32_t I) {
  Bytes Data(256 + 128 * (I % 3));
  for (size_t K = 0; K < Data.size(); K++) Data[K] = (uint8_t)(I * 31 + K * 7 + (I >> 8));
  return Data;
}
board::VolumeFile Numbered(uint32_t I) { return board::VolumeFile::Raw(FileName(I), DataOf(I)); }

// Incompressible data that fills the main volume up to the backup recovery
// window, so that the volume file behind it lies behind the window.
board::VolumeFile Filler() {
  const uint32_t Window = (uint32_t)(board::Region(board::kBackupRecovery).Base - board::Region(board::kMain).Base);
  Bytes Data(Window - 0x100);
  uint32_t X = 0x2545F491u;
  for (uint8_t &B : Data) {
    X ^= X << 13, X ^= X >> 17, X ^= X << 5;
    B = (uint8_t)X;
  }
  return board::VolumeFile::Raw(FileName(0xFFFE), Data);
}

// The default board's other regions, the main template replaced.
board::Board MakeBoard(Layout L, uint32_t Size) {
  board::BoardBuilder B;
  switch (L) {
    case Layout::Flat: {
      std::vector<board::VolumeFile> Files;
      for (uint32_t I = 0; I < Size; I++) Files.push_back(Numbered(I));
      B.TemplateFiles(board::kMain, Files);
      break;
    }
    case Layout::Features: {
      // Every 8th file is a feature's file (in the home volume and the
      // template), every other feature enabled by default. The flash holds
      // the template, so the start-up finds every feature file installed and
      // the build keeps them all: what it adds over the flat board is the
      // feature lookup and state query per file.
      host::manifest::ManifestBuilder M;
      B.TemplateFiles(board::kMain, {});
      for (uint32_t I = 0; I < Size; I++) {
        if (I % 8 != 0) {
          B.TemplateFile(board::kMain, Numbered(I));
          continue;
        }
        M.Feature(FileName(I), u"Feature", u"engA feature of the board");
        if (I % 16 == 0) M.DefaultEnabled();
        B.FeatureFile(FileName(I), DataOf(I), board::kMain);
      }
      B.Manifest(M);
      break;
    }
    case Layout::Compressed: {
      std::vector<board::VolumeFile> Files;
      for (uint32_t I = 0; I < Size; I++) Files.push_back(Numbered(I));
      B.TemplateFiles(board::kMain, {Filler(), board::VolumeFile::Volume(VolumeName(0), Files, board::Packing::Efi)});
      break;
    }
    case Layout::Nested:
    case Layout::NestedPacked: {
      // Size levels: the innermost holds 8 files, each level around it 4
      // files and the volume file of the level inside.
      const board::Packing Pack = L == Layout::NestedPacked ? board::Packing::Efi : board::Packing::None;
      std::vector<board::VolumeFile> Files;
      uint32_t Next = 0;
      for (int K = 0; K < 8; K++) Files.push_back(Numbered(Next++));
      for (uint32_t Level = Size; Level-- > 1;) {
        board::VolumeFile Inner = board::VolumeFile::Volume(VolumeName(Level), Files, Pack);
        Files.clear();
        for (int K = 0; K < 4; K++) Files.push_back(Numbered(Next++));
        Files.push_back(Inner);
      }
      B.TemplateFiles(board::kMain, {Filler(), board::VolumeFile::Volume(VolumeName(0), Files, Pack)});
      break;
    }
  }
  return B.Build();
}

// Boards are made once per layout and size (the benchmark library calls a
// benchmark more than once while it settles the iteration count).
const board::Board &BoardOf(Layout L, uint32_t Size) {
  static std::map<std::pair<Layout, uint32_t>, std::unique_ptr<board::Board>> Boards;
  auto &Slot = Boards[{L, Size}];
  if (!Slot) Slot = std::make_unique<board::Board>(MakeBoard(L, Size));
  return *Slot;
}

// The host firmware with the board's flash and home volume; Start() runs
// the driver's entry point.
struct Environment {
  host::HostFirmware Fw;
  std::unique_ptr<host::HostFlash> Flash;
  std::unique_ptr<host::HostHomeVolume> Home;
  FW_CONFIG_PRIVATE *Private = nullptr;

  explicit Environment(const board::Board &B) {
    host::codecs::InstallCompressionProtocols(Fw);
    Flash = std::make_unique<host::HostFlash>(Fw, B.Flash);
    Home = std::make_unique<host::HostHomeVolume>(Fw, B.HomeVolume);
  }
  bool Start() {
    if (EFI_ERROR(DriverEntry(Home->ImageHandle(), Fw.SystemTable()))) return false;
    std::vector<VOID *> Found = Fw.InterfacesOf(gFwConfigProtocolGuid);
    if (Found.empty()) return false;
    Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(static_cast<FW_CONFIG_PROTOCOL *>(Found.back()));
    return true;
  }
  REGION_PROTOCOL *MainRegion() {
    for (VOID *I : Fw.InterfacesOf(gRegionProtocolGuid)) {
      auto *R = static_cast<REGION_PROTOCOL *>(I);
      UINT64 Base = 0;
      UINT32 Size = 0;
      if (R->GetRange(R, &Base, &Size) == EFI_SUCCESS && Base == board::Region(board::kMain).Base) return R;
    }
    return nullptr;
  }
  ~Environment() {
    if (Private != nullptr) ConfigServiceStop(Private);
  }
};

// ---- Growth exponents ------------------------------------------------------------

struct SeriesKey {
  std::string What;
  Layout L;
  bool operator<(const SeriesKey &O) const { return What != O.What ? What < O.What : L < O.L; }
};
std::map<SeriesKey, std::map<uint32_t, double>> &Medians() {
  static std::map<SeriesKey, std::map<uint32_t, double>> M;
  return M;
}

// A hash (the standard library's hash of the bytes) and the length of each board's main image, printed after the run:
// a change that is to leave the images' bytes as they were can be checked
// against the figures of a run before it.
std::map<SeriesKey, std::map<uint32_t, std::pair<size_t, uint32_t>>> &Digests() {
  static std::map<SeriesKey, std::map<uint32_t, std::pair<size_t, uint32_t>>> M;
  return M;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V.empty() ? 0 : V.size() % 2 ? V[V.size() / 2] : (V[V.size() / 2 - 1] + V[V.size() / 2]) / 2;
}

// Records this size's median and sets the counter "growth" against the
// next smaller size of the same series, when it ran.
void Record(benchmark::State &State, const char *What, Layout L, uint32_t Size, const std::vector<double> &Times) {
  auto &Series = Medians()[{What, L}];
  const double T = Median(Times);
  Series[Size] = T;
  auto It = Series.find(Size);
  if (It != Series.begin() && T > 0) {
    auto Prev = std::prev(It);
    if (Prev->second > 0) State.counters["growth"] = std::log(T / Prev->second) / std::log((double)Size / Prev->first);
  }
  State.counters["median_ms"] = T * 1e3;
  State.counters[L == Layout::Nested || L == Layout::NestedPacked ? "depth" : "files"] = Size;
}

void PrintGrowth() {
  if (Medians().empty()) return;
  // The exponent over the span the growth bound is about: 800 to 3,200
  // files, 8 to 15 levels.
  auto Span = [](const std::map<uint32_t, double> &Series, uint32_t From, uint32_t To) {
    auto A = Series.find(From), B = Series.find(To);
    if (A == Series.end() || B == Series.end() || A->second <= 0 || B->second <= 0) return std::nan("");
    return std::log(B->second / A->second) / std::log((double)To / From);
  };
  std::printf("\nGrowth: median time at each size (files, or nesting depth), and in brackets the exponent\n"
              "from the size before (log-log slope: 1 linear, 2 quadratic)\n");
  for (const auto &[Key, Series] : Medians()) {
    std::printf("  %-12s %-36s", Key.What.c_str(), LayoutName(Key.L));
    uint32_t PrevSize = 0;
    double PrevTime = 0;
    for (const auto &[Size, Time] : Series) {
      std::printf("  %4u: %8.3f ms", Size, Time * 1e3);
      if (PrevTime > 0 && Time > 0)
        std::printf(" [%5.2f]", std::log(Time / PrevTime) / std::log((double)Size / PrevSize));
      else
        std::printf("        ");
      PrevSize = Size;
      PrevTime = Time;
    }
    std::printf("\n");
  }
  std::printf("\nMain images built: hash of the bytes and length per size\n");
  for (const auto &[Key, Series] : Digests()) {
    std::printf("  %-36s", LayoutName(Key.L));
    for (const auto &[Size, Digest] : Series) std::printf("  %4u: %016zx/%u", Size, Digest.first, Digest.second);
    std::printf("\n");
  }
  std::printf("\nExponent from 800 to 3,200 files, and from 8 to 15 levels\n");
  for (const auto &[Key, Series] : Medians()) {
    const bool Nested = Key.L == Layout::Nested || Key.L == Layout::NestedPacked;
    std::printf("  %-12s %-36s %5.2f\n", Key.What.c_str(), LayoutName(Key.L),
                Nested ? Span(Series, 8, 15) : Span(Series, 800, 3200));
  }
}

// ---- The benchmarks --------------------------------------------------------------------

void BM_BuildImage(benchmark::State &State, Layout L) {
  const uint32_t Size = (uint32_t)State.range(0);
  Environment E(BoardOf(L, Size));
  REGION_PROTOCOL *Main = nullptr;
  if (!E.Start() || (Main = E.MainRegion()) == nullptr) return State.SkipWithError("the driver did not start");
  std::vector<double> Times;
  UINT32 ImageSize = 0;
  INT32 Free = 0;
  for (auto _ : State) {
    E.Private->ChangeCount++;  // a change: nothing built before may be reused
    VOID *Image = nullptr;
    const auto T0 = Clock::now();
    const EFI_STATUS Status = Main->BuildImage(Main, &Image, &ImageSize, &Free);
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    if (Status != EFI_SUCCESS) return State.SkipWithError("BuildImage failed");
    Digests()[{"BuildImage", L}][Size] = {std::hash<std::string_view>{}({static_cast<const char *>(Image), ImageSize}), ImageSize};
    PoolFree(Image);
    State.SetIterationTime(Seconds);
    Times.push_back(Seconds);
  }
  State.counters["image_bytes"] = ImageSize;
  Record(State, "BuildImage", L, Size, Times);
}

void BM_GetFreeSpace(benchmark::State &State, Layout L) {
  const uint32_t Size = (uint32_t)State.range(0);
  Environment E(BoardOf(L, Size));
  if (!E.Start()) return State.SkipWithError("the driver did not start");
  std::vector<double> Times;
  INT32 Free = 0;
  for (auto _ : State) {
    E.Private->ChangeCount++;  // a change: the query builds every region again
    const auto T0 = Clock::now();
    const EFI_STATUS Status = E.Private->Protocol.GetFreeSpace(&E.Private->Protocol, &Free);
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    if (Status != EFI_SUCCESS) return State.SkipWithError("GetFreeSpace failed");
    State.SetIterationTime(Seconds);
    Times.push_back(Seconds);
  }
  Record(State, "GetFreeSpace", L, Size, Times);
}

void BM_StartUp(benchmark::State &State, Layout L) {
  const uint32_t Size = (uint32_t)State.range(0);
  const board::Board &B = BoardOf(L, Size);
  std::vector<double> Times;
  for (auto _ : State) {
    Environment E(B);
    const auto T0 = Clock::now();
    const bool Started = E.Start();
    const double Seconds = std::chrono::duration<double>(Clock::now() - T0).count();
    if (!Started) return State.SkipWithError("the driver did not start");
    State.SetIterationTime(Seconds);
    Times.push_back(Seconds);
  }
  Record(State, "StartUp", L, Size, Times);
}

void FileSizes(benchmark::internal::Benchmark *B) {
  for (int64_t N : {50, 200, 800, 1600, 3200}) B->Arg(N);
  B->UseManualTime()->Unit(benchmark::kMillisecond);
}

void Depths(benchmark::internal::Benchmark *B) {
  for (int64_t D : {1, 2, 4, 8, 15}) B->Arg(D);
  B->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_BuildImage, flat, Layout::Flat)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_BuildImage, features, Layout::Features)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_BuildImage, compressed, Layout::Compressed)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_BuildImage, nested, Layout::Nested)->Apply(Depths);
BENCHMARK_CAPTURE(BM_BuildImage, nested_packed, Layout::NestedPacked)->Apply(Depths);
BENCHMARK_CAPTURE(BM_GetFreeSpace, flat, Layout::Flat)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_GetFreeSpace, features, Layout::Features)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_GetFreeSpace, compressed, Layout::Compressed)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_GetFreeSpace, nested, Layout::Nested)->Apply(Depths);
BENCHMARK_CAPTURE(BM_GetFreeSpace, nested_packed, Layout::NestedPacked)->Apply(Depths);
BENCHMARK_CAPTURE(BM_StartUp, flat, Layout::Flat)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_StartUp, features, Layout::Features)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_StartUp, compressed, Layout::Compressed)->Apply(FileSizes);
BENCHMARK_CAPTURE(BM_StartUp, nested, Layout::Nested)->Apply(Depths);
BENCHMARK_CAPTURE(BM_StartUp, nested_packed, Layout::NestedPacked)->Apply(Depths);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintGrowth();
  return 0;
}
