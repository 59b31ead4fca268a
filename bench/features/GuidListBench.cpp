// Building GUID lists of 1 MiB (65536 GUIDs): from the variable "UML" and
// from a GUID list file in a volume image, with every GUID distinct and with
// every GUID given twice; and a membership query over the built list.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Guids.h"
#include "features/GuidList.h"
#include "boardlib/FvBuilder.h"
#include "host/HostFirmware.h"

namespace {

using host::fv::Bytes;
using host::fv::FvBuilder;
using host::fv::NumberedGuid;
using host::fv::Section;

constexpr uint32_t kListBytes = 1u << 20;
constexpr uint32_t kGuids = kListBytes / sizeof(EFI_GUID);

// kGuids GUIDs; with Repeats, kGuids / 2 distinct ones each given twice
// (the second time in the other half of the list).
Bytes ListData(bool Repeats) {
  Bytes Data;
  Data.reserve(kListBytes);
  for (uint32_t I = 0; I < kGuids; I++) {
    // Scrambled order, so that neither the stored nor the sorted order helps.
    uint32_t Number = (I * 2654435761u) % kGuids;
    if (Repeats) Number %= kGuids / 2;
    const EFI_GUID G = NumberedGuid(Number);
    const UINT8 *B = reinterpret_cast<const UINT8 *>(&G);
    Data.insert(Data.end(), B, B + sizeof G);
  }
  return Data;
}

void BM_GuidListFromVariable1MiB(benchmark::State &State) {
  host::HostFirmware Fw;
  Fw.Variables().Put(u"UML", gGuidListGuid, ListData(State.range(0) != 0));
  for (auto _ : State) {
    GUID_LIST_PROTOCOL *List = nullptr;
    if (EFI_ERROR(GuidListFromVariable(&List))) std::abort();
    benchmark::DoNotOptimize(List);
    List->Free(List);
  }
  State.SetBytesProcessed((int64_t)State.iterations() * kListBytes);
}
BENCHMARK(BM_GuidListFromVariable1MiB)->ArgName("repeats")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GuidListFromVolume1MiB(benchmark::State &State) {
  host::HostFirmware Fw;
  Bytes Image = FvBuilder()
                    .Blocks((kListBytes + 0x2000) / 0x1000, 0x1000)
                    .File(gGuidListGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(ListData(State.range(0) != 0))})
                    .Build();
  for (auto _ : State) {
    GUID_LIST_PROTOCOL *List = nullptr;
    if (EFI_ERROR(GuidListFromVolume(Image.data(), &List))) std::abort();
    benchmark::DoNotOptimize(List);
    List->Free(List);
  }
  State.SetBytesProcessed((int64_t)State.iterations() * kListBytes);
}
BENCHMARK(BM_GuidListFromVolume1MiB)->ArgName("repeats")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GuidListContains(benchmark::State &State) {
  host::HostFirmware Fw;
  Fw.Variables().Put(u"UML", gGuidListGuid, ListData(false));
  GUID_LIST_PROTOCOL *List = nullptr;
  if (EFI_ERROR(GuidListFromVariable(&List))) std::abort();
  uint32_t I = 0;
  for (auto _ : State) {
    const EFI_GUID G = NumberedGuid(I++ % (2 * kGuids));  // half of them absent
    benchmark::DoNotOptimize(List->Contains(List, &G));
  }
  List->Free(List);
}
BENCHMARK(BM_GuidListContains);

}  // namespace
