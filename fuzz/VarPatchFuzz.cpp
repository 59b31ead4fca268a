// DMI name lookup and the redirected variable reads and writes, over fuzzed
// names, vendor GUIDs and data, with the driver started so that its
// redirection is in place. Input: a 16-bit length and the name (UTF-16),
// 16 bytes of vendor GUID, then the data.
#include <cstring>

#include "Guids.h"
#include "LittleEndian.h"
#include "fuzz/DriverBoard.h"
#include "varpatch/DmiFields.h"

FUZZ_TARGET(var_patch) {
  fwfuzz::Input In(Data, Size);
  std::vector<uint8_t> NameBytes = In.Take();
  NameBytes.resize(NameBytes.size() / 2 * 2);
  std::vector<CHAR16> Name(NameBytes.size() / 2 + 1, 0);
  if (!NameBytes.empty()) std::memcpy(Name.data(), NameBytes.data(), NameBytes.size());
  const std::vector<uint8_t> GuidBytes = In.Take();
  EFI_GUID Vendor = gGuidListGuid;
  if (GuidBytes.size() >= 16) ReadGuid(GuidBytes.data(), &Vendor);
  const uint8_t Mode = In.Byte();
  std::vector<uint8_t> Value = In.Rest();

  fwfuzz::Firmware Fw;
  fwfuzz::Driver D(Fw, fwfuzz::HomeVolume(fwfuzz::SampleManifest(), {}));
  BOOLEAN Unlocked = FALSE;
  DmiFieldLookup(&Vendor, Name.data(), &Unlocked);
  DmiFieldLookup(&gGuidListGuid, Name.data(), nullptr);

  // Writes first (the store then holds something to read back), then reads
  // with a buffer too small, exact, and none.
  SetVariableRedirected(Name.data(), &Vendor, 7u & Mode, Value.size(), Value.data());
  UINTN Want = 0;
  UINT32 Attributes = 0;
  GetVariableRedirected(Name.data(), &Vendor, &Attributes, &Want, nullptr);
  std::vector<uint8_t> Out(Want > (1u << 20) ? 0 : Want);
  UINTN Have = Out.size();
  GetVariableRedirected(Name.data(), &Vendor, &Attributes, &Have, Out.data());
  if (Mode & 0x80) SetVariableRedirected(Name.data(), &Vendor, 7, 0, nullptr);
  return 0;
}
