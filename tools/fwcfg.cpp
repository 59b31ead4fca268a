// fwcfg: starts the driver in the host firmware environment on a home volume
// and prints what its configuration service reports.
//
//   fwcfg [--volume FILE] [--variables FILE] [--capsule-header-size N] [--capsule-out FILE]
//
// Without --volume the driver starts on a built-in sample volume. With
// --variables the variable store is loaded from FILE (when it exists) and
// saved back to it afterwards. Output is one "key: value" line per fact, so
// that scripts can read it; failures go to standard error with a non-zero
// exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FeatureProtocol.h"
#include "FwConfigProtocol.h"
#include "Guids.h"
#include "startup/EntryPoint.h"
#include "host/FvBuilder.h"
#include "host/ManifestBuilder.h"
#include "host/HostFirmware.h"
#include "host/HostHomeVolume.h"

namespace {

const char *kUsage =
    "usage: fwcfg [--volume FILE] [--variables FILE] [--capsule-header-size N] [--capsule-out FILE]\n";

int Fail(const std::string &Message) {
  std::fprintf(stderr, "fwcfg: %s\n", Message.c_str());
  return 1;
}

std::string StatusText(EFI_STATUS Status) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%llX", (unsigned long long)Status);
  return Text;
}

std::vector<uint8_t> SampleVolume() {
  using namespace host::fv;
  using namespace host::manifest;
  const EFI_GUID Network = ParseGuid("6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");
  const EFI_GUID Shell = ParseGuid("7A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9");
  std::vector<uint8_t> Manifest = ManifestBuilder()
                                      .Feature(Network, u"Network", u"Network stack")
                                      .DefaultEnabled()
                                      .Feature(Shell, u"Shell", u"Built-in shell")
                                      .Requires({Network})
                                      .Build();
  return FvBuilder()
      .Blocks(16, 0x1000)
      .File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Manifest)})
      .File(ParseGuid("3C1DE39F-D207-408A-AACC-731CFB7F1DD7"), EFI_FV_FILETYPE_DRIVER,
            {Section::Ui(u"FwConfigDxe"), Section::Of(EFI_SECTION_PE32, std::vector<uint8_t>(512, 0xCC))})
      .File(ParseGuid("8B8D6A35-3E1C-4DC2-9E6A-1F0D6F2A7B10"), EFI_FV_FILETYPE_FREEFORM,
            {Section::Raw(std::vector<uint8_t>(256, 0x42))})
      .Build();
}

std::string Narrow(const CHAR16 *Wide) {
  std::string S;
  for (; *Wide; Wide++) S.push_back(*Wide < 0x80 ? (char)*Wide : '?');
  return S;
}

}  // namespace

int main(int argc, char **argv) {
  std::string VolumePath, VariablesPath, CapsuleOut;
  unsigned long HeaderSize = 80;
  for (int I = 1; I < argc; I++) {
    std::string Arg = argv[I];
    auto Value = [&](std::string &Out) {
      if (I + 1 >= argc) return false;
      Out = argv[++I];
      return true;
    };
    std::string Number;
    if (Arg == "--volume" && Value(VolumePath)) continue;
    if (Arg == "--variables" && Value(VariablesPath)) continue;
    if (Arg == "--capsule-out" && Value(CapsuleOut)) continue;
    if (Arg == "--capsule-header-size" && Value(Number)) {
      char *End = nullptr;
      errno = 0;
      HeaderSize = std::strtoul(Number.c_str(), &End, 0);
      if (errno != 0 || End == Number.c_str() || *End != 0 || HeaderSize > (1u << 20))
        return Fail("bad capsule header size: " + Number);
      continue;
    }
    if (Arg == "-h" || Arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::vector<uint8_t> Volume;
  if (VolumePath.empty()) {
    Volume = SampleVolume();
  } else {
    std::ifstream In(VolumePath, std::ios::binary);
    if (!In) return Fail("cannot read " + VolumePath + ": " + std::strerror(errno));
    Volume.assign(std::istreambuf_iterator<char>(In), {});
  }

  host::HostFirmware Fw;
  if (!VariablesPath.empty()) {
    std::ifstream Probe(VariablesPath);
    if (Probe && !Fw.Variables().LoadFromFile(VariablesPath))
      return Fail("cannot load variables from " + VariablesPath);
  }
  host::HostHomeVolume Home(Fw, Volume);
  EFI_STATUS Status = DriverEntry(Home.ImageHandle(), Fw.SystemTable());
  if (EFI_ERROR(Status)) return Fail("driver start failed with status " + StatusText(Status));

  VOID *Interface = nullptr;
  if (EFI_ERROR(Fw.LocateProtocol(&gFwConfigProtocolGuid, nullptr, &Interface)))
    return Fail("the driver published no configuration service");
  auto *Config = static_cast<FW_CONFIG_PROTOCOL *>(Interface);

  CHAR16 *BuildId = nullptr;
  Status = Config->GetBuildId(Config, &BuildId);
  if (EFI_ERROR(Status)) return Fail("GetBuildId failed with status " + StatusText(Status));
  std::printf("build-id: %s\n", Narrow(BuildId).c_str());
  Fw.BootServices()->FreePool(BuildId);

  UINT64 Count = 0;
  Config->GetChangeCount(Config, &Count);
  std::printf("change-count: %llu\n", (unsigned long long)Count);
  std::printf("working-volume-size: %zu\n", Volume.size());

  // One line per feature: name, then its state.
  for (VOID *FeatureInterface : Fw.InterfacesOf(gFeatureProtocolGuid)) {
    auto *Feature = static_cast<FEATURE_PROTOCOL *>(FeatureInterface);
    CHAR16 *Name = nullptr;
    BOOLEAN Enabled = FALSE, Locked = FALSE;
    if (EFI_ERROR(Feature->GetName(Feature, &Name))) continue;
    Feature->GetEnabled(Feature, &Enabled);
    Feature->GetLocked(Feature, &Locked);
    std::printf("feature: %s %s%s\n", Narrow(Name).c_str(), Enabled ? "enabled" : "disabled",
                Locked ? " locked" : "");
    Fw.BootServices()->FreePool(Name);
  }

  std::vector<uint8_t> Header(HeaderSize, 0);
  Status = Config->SetCapsuleHeader(Config, Header.data(), (UINT32)Header.size());
  if (EFI_ERROR(Status)) return Fail("SetCapsuleHeader failed with status " + StatusText(Status));
  VOID *Capsule = nullptr;
  UINT32 CapsuleSize = 0;
  Status = Config->BuildCapsule(Config, &Capsule, &CapsuleSize);
  if (EFI_ERROR(Status)) return Fail("BuildCapsule failed with status " + StatusText(Status));
  std::printf("capsule-header-size: %lu\n", HeaderSize);
  std::printf("capsule-size: %u\n", CapsuleSize);
  Config->GetChangeCount(Config, &Count);
  std::printf("change-count-after-header: %llu\n", (unsigned long long)Count);
  if (!CapsuleOut.empty()) {
    std::ofstream Out(CapsuleOut, std::ios::binary | std::ios::trunc);
    Out.write(static_cast<const char *>(Capsule), CapsuleSize);
    if (!Out) return Fail("cannot write " + CapsuleOut);
  }
  Fw.BootServices()->FreePool(Capsule);

  if (!VariablesPath.empty() && !Fw.Variables().SaveToFile(VariablesPath))
    return Fail("cannot save variables to " + VariablesPath);
  return 0;
}
