#include "startup/EntryPoint.h"

#include "Guids.h"
#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "startup/DriverStartup.h"
#include "base/Globals.h"

namespace {

// Byte offsets of the two entry points in a table laid out as the runtime
// services table.
constexpr UINTN kGetVariableOffset = offsetof(EFI_RUNTIME_SERVICES, GetVariable);
constexpr UINTN kSetVariableOffset = offsetof(EFI_RUNTIME_SERVICES, SetVariable);

UINT16 HobType(const EFI_HOB_GENERIC_HEADER *Hob) { return ReadLe16(&Hob->HobType); }
UINT16 HobLength(const EFI_HOB_GENERIC_HEADER *Hob) { return ReadLe16(&Hob->HobLength); }

// A HOB shorter than its own header cannot be stepped over (length 0 would
// stall the walk), and one whose length is not a multiple of 8 would put the
// next header at a misaligned address; the list is taken to end there.
bool EndsList(const EFI_HOB_GENERIC_HEADER *Hob) {
  const UINT16 Length = HobLength(Hob);
  return HobType(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length % 8 != 0;
}

EFI_HOB_GENERIC_HEADER *NextHob(EFI_HOB_GENERIC_HEADER *Hob) {
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<UINT8 *>(Hob) + HobLength(Hob));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Best effort: without the HOB the system table's own variable services
  // stay in place.
  (VOID) TakeOverVariableServices(SystemTable);
  return ConfigServiceStart(ImageHandle);
}

EFI_STATUS TakeOverVariableServices(EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  VOID *HobList = nullptr;
  EFI_STATUS Status = FindConfigurationTable(&gEfiHobListGuid, &HobList);
  if (EFI_ERROR(Status)) return Status;
  if (HobList == nullptr) return EFI_NOT_FOUND;

  EFI_HOB_GENERIC_HEADER *Cursor = static_cast<EFI_HOB_GENERIC_HEADER *>(HobList);
  VOID *Data = nullptr;
  UINTN DataSize = 0;
  Status = FindGuidHob(&Cursor, &gVariableServicesHobGuid, &Data, &DataSize);
  if (EFI_ERROR(Status)) return Status;

  // The data must hold the table address, and the table both entry points;
  // anything less would plant an unusable pointer in the runtime table.
  if (DataSize < sizeof(UINTN)) return EFI_NOT_FOUND;
  UINTN TableAddress = 0;
  BytesCopy(&TableAddress, Data, sizeof(TableAddress));
  if (TableAddress == 0) return EFI_NOT_FOUND;
  const UINT8 *Table = reinterpret_cast<const UINT8 *>(TableAddress);
  EFI_GET_VARIABLE GetVariable = nullptr;
  EFI_SET_VARIABLE SetVariable = nullptr;
  BytesCopy(&GetVariable, Table + kGetVariableOffset, sizeof(GetVariable));
  BytesCopy(&SetVariable, Table + kSetVariableOffset, sizeof(SetVariable));
  if (GetVariable == nullptr || SetVariable == nullptr) return EFI_NOT_FOUND;

  gRT->GetVariable = GetVariable;
  gRT->SetVariable = SetVariable;
  return EFI_SUCCESS;
}

EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  if (gST->NumberOfTableEntries == 0 || gST->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &gST->ConfigurationTable[Index];
    if (GuidEqual(&Entry->VendorGuid, Guid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_HOB_GENERIC_HEADER *FindNextHobOfType(UINT16 Type, EFI_HOB_GENERIC_HEADER *Hob) {
  if (Hob == nullptr) return nullptr;
  EFI_HOB_GENERIC_HEADER *Current = Hob;
  while (!EndsList(Current)) {
    if (HobType(Current) == Type) return Current;
    Current = NextHob(Current);
  }
  // End of the list (or a HOB that cannot be stepped over): the starting HOB.
  return Hob;
}

EFI_STATUS FindGuidHob(EFI_HOB_GENERIC_HEADER **HobCursor, const EFI_GUID *Guid, VOID **Data, UINTN *DataSize) {
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    EFI_HOB_GENERIC_HEADER *Hob = *HobCursor;
    if (EndsList(Hob)) return EFI_NOT_FOUND;
    EFI_HOB_GENERIC_HEADER *Found = FindNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, Hob);
    // A GUID HOB too short for its name carries no name to compare.
    bool Match = HobType(Found) == EFI_HOB_TYPE_GUID_EXTENSION && HobLength(Found) >= sizeof(EFI_HOB_GUID_TYPE);
    if (Match) {
      EFI_GUID Name;
      ReadGuid(reinterpret_cast<UINT8 *>(Found) + sizeof(EFI_HOB_GENERIC_HEADER), &Name);
      Match = GuidEqual(&Name, Guid);
    }
    *HobCursor = NextHob(Found);
    if (Match) {
      *Data = reinterpret_cast<UINT8 *>(Found) + sizeof(EFI_HOB_GUID_TYPE);
      if (DataSize != nullptr) *DataSize = HobLength(Found) - sizeof(EFI_HOB_GUID_TYPE);
      return EFI_SUCCESS;
    }
  }
}
