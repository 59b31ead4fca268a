// The HOB walk and the variable take-over over a fuzzed HOB list. A HOB
// list is built by the platform and ends with an end HOB; the harness keeps
// that promise (a HOB whose length would leave the buffer becomes the end)
// and points every variable-services HOB at a real table, since the address
// it carries is taken on trust.
#include <cstring>

#include "Guids.h"
#include "LittleEndian.h"
#include "fuzz/FuzzTarget.h"
#include "startup/EntryPoint.h"

FUZZ_TARGET(hob_walk) {
  std::vector<uint8_t> Hobs(Data, Data + Size);
  Hobs.resize((Hobs.size() + 7) / 8 * 8 + 8, 0);
  fwfuzz::Firmware Fw;
  const UINTN Table = reinterpret_cast<UINTN>(Fw.Fw().HobVariableServicesTable());
  size_t At = 0;
  for (;;) {
    uint8_t *Hob = Hobs.data() + At;
    const uint16_t Type = ReadLe16(Hob);
    const uint16_t Length = ReadLe16(Hob + 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < 8 || Length % 8 != 0) break;
    if (At + Length + 8 > Hobs.size()) {
      WriteLe16(Hob, EFI_HOB_TYPE_END_OF_HOB_LIST);
      break;
    }
    EFI_GUID Name;
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= 24 + sizeof(UINTN)) {
      ReadGuid(Hob + 8, &Name);
      if (GuidEqual(&Name, &gVariableServicesHobGuid)) std::memcpy(Hob + 24, &Table, sizeof Table);
    }
    At += Length;
  }
  // The last 8 bytes always hold an end HOB the walk can stop at.
  WriteLe16(Hobs.data() + Hobs.size() - 8, EFI_HOB_TYPE_END_OF_HOB_LIST);
  WriteLe16(Hobs.data() + Hobs.size() - 6, 8);

  Fw.Fw().InstallHobList(Hobs);
  TakeOverVariableServices(Fw.Fw().SystemTable());
  VOID *List = nullptr;
  if (FindConfigurationTable(&gEfiHobListGuid, &List) == EFI_SUCCESS && List != nullptr) {
    static const EFI_GUID *kNames[] = {&gVariableServicesHobGuid, &gEfiHobListGuid};
    for (const EFI_GUID *Name : kNames) {
      auto *Cursor = static_cast<EFI_HOB_GENERIC_HEADER *>(List);
      VOID *Found = nullptr;
      UINTN FoundSize = 0;
      for (int Steps = 0; Steps < 4096 && FindGuidHob(&Cursor, Name, &Found, &FoundSize) == EFI_SUCCESS; Steps++) {
        if (FoundSize > 0) {
          volatile UINT8 Last = static_cast<UINT8 *>(Found)[FoundSize - 1];
          (void)Last;
        }
      }
    }
  }
  return 0;
}
