// The host firmware environment: a system table whose boot and runtime
// services are host implementations, for tests, tools and benchmarks.
//
// Construct one HostFirmware at a time; it points the driver's gST, gBS and
// gRT at its tables and holds the pool, the handle database, the events, the
// configuration table and two variable stores: the one behind the system
// table's runtime services, and the one behind the variable services table
// that a VARIABLE_SERVICES_HOB can hand over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EfiSystemTable.h"
#include "host/HostPool.h"
#include "host/HostVariables.h"

namespace host {

struct HostHandle;
struct HostEvent;
struct HostRegistration;

class HostFirmware {
 public:
  HostFirmware();
  ~HostFirmware();
  HostFirmware(const HostFirmware &) = delete;
  HostFirmware &operator=(const HostFirmware &) = delete;

  // The instance whose tables are current (the last one constructed).
  static HostFirmware *Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &BootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &RuntimeServices_; }
  HostPool &Pool() { return Pool_; }
  // The store behind the system table's runtime services.
  HostVariables &Variables() { return Variables_; }
  // The store behind the table a VARIABLE_SERVICES_HOB points at.
  HostVariables &HobVariables() { return HobVariables_; }
  // A table laid out as EFI_RUNTIME_SERVICES whose GetVariable and
  // SetVariable reach HobVariables().
  EFI_RUNTIME_SERVICES *HobVariableServicesTable() { return &HobVariableTable_; }

  // Points the driver's globals at this instance's tables again.
  void Activate();

  // ---- Handle database ----------------------------------------------------
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                UINTN *NoHandles, EFI_HANDLE **Buffer);
  // Handles carrying Protocol, in installation order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  // Interfaces installed under Protocol, in installation order.
  std::vector<VOID *> InterfacesOf(const EFI_GUID &Protocol) const;
  size_t HandleCount() const;

  // ---- Events ---------------------------------------------------------------
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context, EFI_EVENT *Event);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  size_t EventCount() const { return Events_.size(); }

  // ---- Configuration table and HOB list -----------------------------------
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
  // Installs a HOB list (bytes as a HobListBuilder makes them) under
  // EFI_HOB_LIST_GUID. The bytes are kept here.
  void InstallHobList(std::vector<uint8_t> Hobs);

  // ---- Image loading (none on the host) -----------------------------------
  // How many times ResetSystem was called, and with which type last.
  int ResetCount() const { return ResetCount_; }

 private:
  friend struct Services;
  void NotifyInstalled(const EFI_GUID &Protocol, VOID *Interface);
  HostHandle *FindHandle(EFI_HANDLE Handle) const;
  HostEvent *FindEvent(EFI_EVENT Event) const;

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  EFI_RUNTIME_SERVICES HobVariableTable_{};
  HostPool Pool_;
  HostVariables Variables_;
  HostVariables HobVariables_;
  std::vector<std::unique_ptr<HostHandle>> Handles_;
  std::vector<std::unique_ptr<HostEvent>> Events_;
  std::vector<std::unique_ptr<HostRegistration>> Registrations_;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable_;
  std::vector<uint8_t> HobList_;
  uint64_t InstallSequence_ = 0;
  int ResetCount_ = 0;
  HostFirmware *Previous_ = nullptr;
};

}  // namespace host
