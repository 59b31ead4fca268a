/*
 * Implements UEFI boot and runtime services in ordinary host memory, so that code calling through
 * gST, gBS and gRT can run without real firmware. A call through a table slot lands in a static
 * function of Services, which forwards to the instance in gCurrent and on to its pool, variable
 * stores, handle database or events. Handles, events and registrations are heap objects whose
 * addresses serve as the opaque values callers hold. Installing a protocol ties these together: it
 * queues the interface on matching registrations, then runs their events' notification functions,
 * which may call back into the same instance.
 */
#include "host/HostFirmware.h"

#include <algorithm>
#include <cstring>

#include "Guids.h"
#include "base/Globals.h"

namespace host {

namespace {

// The table functions get no instance pointer from their callers, so they find their state through
// this. The constructor, the destructor and Activate write it.
HostFirmware *gCurrent = nullptr;

// EFI_GUID has no padding, so comparing its 16 bytes compares exactly its fields.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

}  // namespace

// The address of one of these is the EFI_HANDLE callers see. When the last protocol is removed,
// Alive turns false but the object stays in Handles_, so its address is not handed out again and a
// stale handle is refused instead of matching a newer one.
struct HostHandle {
  struct Entry {
    EFI_GUID Guid;
    VOID *Interface;
    // Taken from one counter for the whole database, starting at 1, so entries on different
    // handles can be put in installation order.
    uint64_t Sequence;
  };
  std::vector<Entry> Protocols;
  bool Alive = true;
};

// The address of one of these is the EFI_EVENT callers see. CreateEvent guarantees that Notify is
// set whenever Type has a notify bit.
struct HostEvent {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
};

// The address of one of these is the token that RegisterProtocolNotify returns and LocateProtocol
// takes. Event is not owned here; CloseEvent removes the registrations of an event before freeing
// it, so the pointer stays valid for as long as the registration exists.
struct HostRegistration {
  EFI_GUID Guid;
  HostEvent *Event;
  std::vector<VOID *> Pending;  // interfaces installed since registration, not yet located
};

// The service functions the tables point at: they forward to the current
// instance.
struct Services {
  // Needs a live instance. With two instances, a call through either one's tables reaches the
  // current one, not the one whose table was used, until Activate switches them.
  static HostFirmware &Fw() { return *gCurrent; }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    return Fw().Pool_.Allocate(Type, Size, Buffer);
  }
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) { return Fw().Pool_.Free(Buffer); }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                       EFI_EVENT *Event) {
    return Fw().CreateEvent(Type, Tpl, Notify, Context, Event);
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) { return Fw().SignalEvent(Event); }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) { return Fw().CloseEvent(Event); }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE Type, VOID *Interface) {
    if (Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return Fw().InstallProtocol(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      VOID *Interface) {
    return Fw().UninstallProtocol(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
    return Fw().HandleProtocol(Handle, Protocol, Interface);
  }
  // Opens are not tracked: Agent, Controller and Attributes have no effect, and the result is that
  // of HandleProtocol.
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                        EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
    return Fw().HandleProtocol(Handle, Protocol, Interface);
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
    return Fw().RegisterProtocolNotify(Protocol, Event, Registration);
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
    return Fw().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
    return Fw().LocateProtocol(Protocol, Registration, Interface);
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
    return Fw().InstallConfigurationTable(Guid, Table);
  }
  // Returns at once, so delays in the calling code cost no time on the host.
  static EFI_STATUS EFIAPI Stall(UINTN) { return EFI_SUCCESS; }
  static VOID EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
    // Overlapping ranges are copied correctly because this is memmove. The length test keeps the
    // pointers out of the library call when there is nothing to copy.
    if (Length) std::memmove(Destination, Source, Length);
  }
  static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
    if (Size) std::memset(Buffer, Value, Size);
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data) {
    return Fw().Variables_.Get(Name, Guid, Attributes, DataSize, Data);
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                       const VOID *Data) {
    return Fw().Variables_.Set(Name, Guid, Attributes, DataSize, Data);
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
    return Fw().Variables_.GetNextName(NameSize, Name, Guid);
  }
  // Same contract as GetVariable above but against the second store, so a variable set through one
  // table is not seen through the other.
  static EFI_STATUS EFIAPI HobGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                          UINTN *DataSize, VOID *Data) {
    return Fw().HobVariables_.Get(Name, Guid, Attributes, DataSize, Data);
  }
  static EFI_STATUS EFIAPI HobSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                          UINTN DataSize, const VOID *Data) {
    return Fw().HobVariables_.Set(Name, Guid, Attributes, DataSize, Data);
  }
  // Counts the request and returns, so code after a reset call keeps running on the host.
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) { Fw().ResetCount_++; }
};

HostFirmware *HostFirmware::Current() { return gCurrent; }

HostFirmware::HostFirmware() {
  BootServices_.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  BootServices_.Hdr.HeaderSize = sizeof BootServices_;
  BootServices_.AllocatePool = Services::AllocatePool;
  BootServices_.FreePool = Services::FreePool;
  BootServices_.CreateEvent = Services::CreateEvent;
  BootServices_.SignalEvent = Services::SignalEvent;
  BootServices_.CloseEvent = Services::CloseEvent;
  BootServices_.InstallProtocolInterface = Services::InstallProtocolInterface;
  BootServices_.UninstallProtocolInterface = Services::UninstallProtocolInterface;
  BootServices_.HandleProtocol = Services::HandleProtocol;
  BootServices_.OpenProtocol = Services::OpenProtocol;
  BootServices_.RegisterProtocolNotify = Services::RegisterProtocolNotify;
  BootServices_.LocateHandleBuffer = Services::LocateHandleBuffer;
  BootServices_.LocateProtocol = Services::LocateProtocol;
  BootServices_.InstallConfigurationTable = Services::InstallConfigurationTable;
  BootServices_.Stall = Services::Stall;
  BootServices_.CopyMem = Services::CopyMem;
  BootServices_.SetMem = Services::SetMem;

  RuntimeServices_.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  RuntimeServices_.Hdr.HeaderSize = sizeof RuntimeServices_;
  RuntimeServices_.GetVariable = Services::GetVariable;
  RuntimeServices_.SetVariable = Services::SetVariable;
  RuntimeServices_.GetNextVariableName = Services::GetNextVariableName;
  RuntimeServices_.ResetSystem = Services::ResetSystem;

  // Copies the signature and size set just above, so it has to come after them. Only two services
  // are filled in here; the other slots stay null from the member's initializer.
  HobVariableTable_.Hdr = RuntimeServices_.Hdr;
  HobVariableTable_.GetVariable = Services::HobGetVariable;
  HobVariableTable_.SetVariable = Services::HobSetVariable;

  SystemTable_.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  SystemTable_.Hdr.HeaderSize = sizeof SystemTable_;
  SystemTable_.BootServices = &BootServices_;
  SystemTable_.RuntimeServices = &RuntimeServices_;

  // Remembers the instance that was current so the destructor can bring it back. Instances
  // therefore nest: the inner one has to be destroyed first, while the outer one still exists.
  Previous_ = gCurrent;
  gCurrent = this;
  Activate();
}

HostFirmware::~HostFirmware() {
  // Restores the enclosing instance and its globals. Without one, the globals become null so that
  // they do not point into the tables of a destroyed object.
  gCurrent = Previous_;
  if (gCurrent != nullptr) {
    gCurrent->Activate();
  } else {
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }
}

// Sets gCurrent together with the three globals, since table functions act on gCurrent whichever
// table they were called through.
void HostFirmware::Activate() {
  gCurrent = this;
  gST = &SystemTable_;
  gBS = &BootServices_;
  gRT = &RuntimeServices_;
}

// ---- Handle database ---------------------------------------------------------

HostHandle *HostFirmware::FindHandle(EFI_HANDLE Handle) const {
  // Only compares addresses and does not read through the argument, so a null, stale or foreign
  // handle gives null instead of a bad access.
  for (auto &H : Handles_)
    if (H.get() == Handle && H->Alive) return H.get();
  return nullptr;
}

// A null *Handle asks for a new handle; otherwise the handle must be live and must not carry this
// GUID yet. All checks and the allocation test come before the first change, so a failed call
// leaves the database and *Handle as they were.
EFI_STATUS HostFirmware::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HostHandle *H = nullptr;
  if (*Handle != nullptr) {
    H = FindHandle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &E : H->Protocols)
      if (SameGuid(E.Guid, *Protocol)) return EFI_INVALID_PARAMETER;
  }
  // Firmware allocates the protocol entry (and a new handle) from pool.
  if (!Pool_.InternalAllocation()) return EFI_OUT_OF_RESOURCES;
  if (H == nullptr) {
    Handles_.push_back(std::make_unique<HostHandle>());
    H = Handles_.back().get();
    *Handle = H;
  }
  // The entry and *Handle are in place before notifications run, so a notification function can
  // already find the new interface.
  H->Protocols.push_back({*Protocol, Interface, ++InstallSequence_});
  NotifyInstalled(*Protocol, Interface);
  return EFI_SUCCESS;
}

// Both the GUID and the interface pointer must match. If the GUID is installed with interface A, a
// call naming B returns EFI_NOT_FOUND and removes nothing.
EFI_STATUS HostFirmware::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  HostHandle *H = FindHandle(Handle);
  if (H == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  for (auto It = H->Protocols.begin(); It != H->Protocols.end(); ++It) {
    if (SameGuid(It->Guid, *Protocol) && It->Interface == Interface) {
      // Erasing invalidates the iterator, so the loop must end here. One match is enough because
      // InstallProtocol allows a GUID once per handle.
      H->Protocols.erase(It);
      if (H->Protocols.empty()) H->Alive = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Leaves *Interface untouched on failure, unlike LocateProtocol, which sets it to null when
// nothing is found.
EFI_STATUS HostFirmware::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  HostHandle *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &E : H->Protocols) {
    if (SameGuid(E.Guid, *Protocol)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Orders by when the protocol was installed, not by when the handle was created. If handle A gets
// another protocol first (1), then B gets this one (2) and A gets it last (3), the result is B, A.
std::vector<EFI_HANDLE> HostFirmware::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Found;
  for (auto &H : Handles_) {
    if (!H->Alive) continue;
    for (auto &E : H->Protocols)
      if (SameGuid(E.Guid, Protocol)) Found.push_back({E.Sequence, H.get()});
  }
  std::sort(Found.begin(), Found.end(), [](auto &A, auto &B) { return A.first < B.first; });
  std::vector<EFI_HANDLE> Result;
  for (auto &F : Found) Result.push_back(F.second);
  return Result;
}

std::vector<VOID *> HostFirmware::InterfacesOf(const EFI_GUID &Protocol) const {
  std::vector<VOID *> Result;
  // FindHandle cannot return null here: HandlesWith yields only live handles, and nothing changes
  // the database in between.
  for (EFI_HANDLE Handle : HandlesWith(Protocol))
    for (auto &E : FindHandle(Handle)->Protocols)
      if (SameGuid(E.Guid, Protocol)) Result.push_back(E.Interface);
  return Result;
}

size_t HostFirmware::HandleCount() const {
  size_t N = 0;
  for (auto &H : Handles_) N += H->Alive ? 1 : 0;
  return N;
}

// With a Registration token, each call takes the oldest interface queued since that registration:
// after two installs, two calls succeed and the third returns EFI_NOT_FOUND. Interfaces installed
// before the registration are not queued. Without a token, the earliest installed interface still
// present is returned, and repeated calls give the same one.
EFI_STATUS HostFirmware::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  if (Registration != nullptr) {
    for (auto &R : Registrations_) {
      if (R.get() != Registration) continue;
      if (R->Pending.empty()) {
        *Interface = nullptr;
        return EFI_NOT_FOUND;
      }
      *Interface = R->Pending.front();
      R->Pending.erase(R->Pending.begin());
      return EFI_SUCCESS;
    }
    // The token matches no registration, for example because its event has been closed.
    return EFI_INVALID_PARAMETER;
  }
  std::vector<VOID *> All = InterfacesOf(*Protocol);
  if (All.empty()) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = All.front();
  return EFI_SUCCESS;
}

// Returns an array from this instance's pool that the caller must release with FreePool. Both
// outputs are written only on success. ByProtocol gives installation order, AllHandles the order
// in which handles were created.
EFI_STATUS HostFirmware::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                            VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  if (SearchType == ByProtocol) {
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    Found = HandlesWith(*Protocol);
  } else if (SearchType == AllHandles) {
    for (auto &H : Handles_)
      if (H->Alive) Found.push_back(H.get());
  } else {
    return EFI_UNSUPPORTED;
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  VOID *Memory = nullptr;
  EFI_STATUS Status = Pool_.Allocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Memory);
  *NoHandles = Found.size();
  return EFI_SUCCESS;
}

// ---- Events ------------------------------------------------------------------

HostEvent *HostFirmware::FindEvent(EFI_EVENT Event) const {
  // Compares addresses without reading the argument, so a closed event is simply not found.
  for (auto &E : Events_)
    if (E.get() == Event) return E.get();
  return nullptr;
}

EFI_STATUS HostFirmware::CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                     EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  // An event with a notify bit promises a callback, so it is refused without one.
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0 && Notify == nullptr) return EFI_INVALID_PARAMETER;
  if (!Pool_.InternalAllocation()) return EFI_OUT_OF_RESOURCES;
  Events_.push_back(std::make_unique<HostEvent>(HostEvent{Type, Tpl, Notify, Context}));
  *Event = Events_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS HostFirmware::RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  HostEvent *E = FindEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  if (!Pool_.InternalAllocation()) return EFI_OUT_OF_RESOURCES;
  Registrations_.push_back(std::make_unique<HostRegistration>(HostRegistration{*Protocol, E, {}}));
  *Registration = Registrations_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS HostFirmware::SignalEvent(EFI_EVENT Event) {
  // Signalling an event without EVT_NOTIFY_SIGNAL succeeds and runs nothing. The event is not used
  // after its function returns, so that function may close its own event.
  HostEvent *E = FindEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  // Callers run at TPL_APPLICATION, so a notification at a higher TPL runs
  // at once.
  if ((E->Type & EVT_NOTIFY_SIGNAL) && E->Notify != nullptr) E->Notify(E, E->Context);
  return EFI_SUCCESS;
}

EFI_STATUS HostFirmware::CloseEvent(EFI_EVENT Event) {
  for (auto It = Events_.begin(); It != Events_.end(); ++It) {
    if (It->get() != Event) continue;
    // Registrations go first because they hold a raw pointer to the event, and the comparison
    // needs the event still in Events_. Their tokens stop being valid with them.
    Registrations_.erase(std::remove_if(Registrations_.begin(), Registrations_.end(),
                                        [&](auto &R) { return R->Event == It->get(); }),
                         Registrations_.end());
    Events_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

void HostFirmware::NotifyInstalled(const EFI_GUID &Protocol, VOID *Interface) {
  // Works in two passes because a notification function may register or close events and so change
  // Registrations_ during the loop. The first pass queues the interface everywhere; the second
  // signals, and looks each event up again in case an earlier function closed it.
  std::vector<HostEvent *> ToSignal;
  for (auto &R : Registrations_) {
    if (!SameGuid(R->Guid, Protocol)) continue;
    R->Pending.push_back(Interface);
    ToSignal.push_back(R->Event);
  }
  for (HostEvent *E : ToSignal)
    if (FindEvent(E) != nullptr) SignalEvent(E);
}

// ---- Configuration table -------------------------------------------------------

EFI_STATUS HostFirmware::InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  // A null Table removes the entry, a known GUID gets its pointer replaced, and a new GUID is
  // appended. Removing an absent entry returns EFI_NOT_FOUND.
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto It = std::find_if(ConfigTable_.begin(), ConfigTable_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &E) { return SameGuid(E.VendorGuid, *Guid); });
  if (Table == nullptr) {
    if (It == ConfigTable_.end()) return EFI_NOT_FOUND;
    ConfigTable_.erase(It);
  } else if (It != ConfigTable_.end()) {
    It->VendorTable = Table;
  } else {
    ConfigTable_.push_back(EFI_CONFIGURATION_TABLE{*Guid, Table});
  }
  // Republished after each change, since growing the vector can move the array that the system
  // table points at.
  SystemTable_.NumberOfTableEntries = ConfigTable_.size();
  SystemTable_.ConfigurationTable = ConfigTable_.empty() ? nullptr : ConfigTable_.data();
  return EFI_SUCCESS;
}

void HostFirmware::InstallHobList(std::vector<uint8_t> Hobs) {
  // The bytes must be stored before their address is published. A second call replaces the first
  // list, so pointers into the earlier one become invalid.
  HobList_ = std::move(Hobs);
  InstallConfigurationTable(&gEfiHobListGuid, HobList_.data());
}

}  // namespace host
