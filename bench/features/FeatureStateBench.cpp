// GetEnabled over every feature of a 200-feature manifest with a 50-deep
// dependency chain and a CONFIG_FILE of 200 records. Every query reads
// CONFIG_FILE, "UML" and the installed volume afresh (once per query), and
// the dependency walk climbs the chain handle by handle.
#include <benchmark/benchmark.h>

#include <vector>

#include "Guids.h"
#include "startup/DriverStartup.h"
#include "startup/EntryPoint.h"
#include "features/FeatureProtocol.h"
#include "boardlib/FvBuilder.h"
#include "host/HostHomeVolume.h"
#include "boardlib/ManifestBuilder.h"
#include "boardlib/RecordBuilder.h"

namespace {

using host::fv::Bytes;
using host::fv::FvBuilder;
using host::fv::NumberedGuid;
using host::fv::Section;

constexpr uint32_t kFeatures = 200;
constexpr uint32_t kChain = 50;

EFI_GUID FeatureGuid(uint32_t I) { return NumberedGuid(0x1000 + I); }

struct Board {
  host::HostFirmware Fw;
  std::unique_ptr<host::HostHomeVolume> Home;
  FW_CONFIG_PRIVATE *Private = nullptr;
  std::vector<FEATURE_PROTOCOL *> Features;

  Board() {
    // Features 0..49 form a chain (feature i requires feature i + 1); the
    // others are plain, every fifth one replaceable, every seventh fixed.
    host::manifest::ManifestBuilder M;
    for (uint32_t I = 0; I < kFeatures; I++) {
      M.Feature(FeatureGuid(I), u"Feature", u"engA feature of the board");
      if (I < kChain) M.Requires({FeatureGuid(I + 1)});
      if (I % 5 == 0) M.Replaceable();
      if (I % 7 == 0 && I >= kChain) M.Fixed();
      if (I % 3 == 0) M.DefaultEnabled();
    }
    // One record per feature: the head of the chain enabled, the rest of the
    // chain disabled (so each of them is found required only at the head),
    // the others alternating.
    Bytes Stream;
    for (uint32_t I = 0; I < kFeatures; I++) {
      uint8_t Enabled = I == 0 ? 1 : I <= kChain ? 0 : (uint8_t)(I % 2);
      Bytes R = host::records::Feature(FeatureGuid(I), 0, Enabled);
      Stream.insert(Stream.end(), R.begin(), R.end());
    }
    FvBuilder Files;
    Files.Blocks(64, 0x1000).File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Stream)});
    Home = std::make_unique<host::HostHomeVolume>(Fw, host::manifest::HomeVolumeWith(M.Build(), Files));
    if (EFI_ERROR(DriverEntry(Home->ImageHandle(), Fw.SystemTable()))) std::abort();
    Private = FW_CONFIG_PRIVATE_FROM_PROTOCOL(static_cast<FW_CONFIG_PROTOCOL *>(Fw.InterfacesOf(gFwConfigProtocolGuid).back()));
    for (VOID *I : Fw.InterfacesOf(gFeatureProtocolGuid)) Features.push_back(static_cast<FEATURE_PROTOCOL *>(I));

    // An installed volume with every tenth feature's file and a "UML" list.
    FvBuilder Installed;
    for (uint32_t I = 0; I < kFeatures; I += 10) Installed.File(FeatureGuid(I), EFI_FV_FILETYPE_FREEFORM, {Section::Raw({1})});
    Bytes Image = Installed.Build();
    Private->InstalledVolume = static_cast<UINT8 *>(PoolDuplicate(Image.size(), Image.data()));
    Bytes Uml;
    for (uint32_t I = 1; I < kFeatures; I += 40) {
      Bytes G = host::records::GuidBytes(FeatureGuid(I));
      Uml.insert(Uml.end(), G.begin(), G.end());
    }
    Fw.Variables().Put(u"UML", gGuidListGuid, Uml);
  }
  ~Board() { ConfigServiceStop(Private); }
};

void BM_GetEnabledEveryFeature(benchmark::State &State) {
  Board B;
  uint32_t EnabledCount = 0;
  for (auto _ : State) {
    EnabledCount = 0;
    for (FEATURE_PROTOCOL *F : B.Features) {
      BOOLEAN Enabled = FALSE;
      if (EFI_ERROR(F->GetEnabled(F, &Enabled))) State.SkipWithError("GetEnabled failed");
      EnabledCount += Enabled;
    }
    benchmark::DoNotOptimize(EnabledCount);
  }
  State.counters["features"] = kFeatures;
  State.counters["enabled"] = EnabledCount;
  State.counters["per_query_us"] =
      benchmark::Counter((double)kFeatures, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
}
BENCHMARK(BM_GetEnabledEveryFeature)->Unit(benchmark::kMillisecond);

// The deepest single query: the far end of the chain, found required only
// 50 levels up.
void BM_GetEnabledChainEnd(benchmark::State &State) {
  Board B;
  FEATURE_PROTOCOL *End = B.Features[kChain];
  for (auto _ : State) {
    BOOLEAN Enabled = FALSE;
    benchmark::DoNotOptimize(End->GetEnabled(End, &Enabled));
    if (!Enabled) State.SkipWithError("the chain end must be required");
  }
}
BENCHMARK(BM_GetEnabledChainEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
