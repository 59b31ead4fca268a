#include "features/FeatureProtocol.h"

#include "Guids.h"
#include "LittleEndian.h"
#include "features/ContentAdoption.h"
#include "service/ConfigFile.h"
#include "service/QueryCache.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "features/FeatureManifest.h"
#include "features/GuidList.h"
#include "fvimage/FvImage.h"

namespace {

inline constexpr CHAR16 kSwitchesName[] = u"FlexInvokerSwitches";
inline constexpr CHAR16 kBackgroundColorName[] = u"BadgeBackgroundColor";

// Every feature object the driver made, in the order it made them (which is
// the order their handles were installed in). Interfaces found
// in the handle database are recognised as ours by comparing addresses with
// these objects, never by reading memory in front of a foreign interface.
FEATURE_PRIVATE *gFeatures;
// Mark of the current dependency walk; features carry the mark of the last
// walk that visited them.
UINT32 gWalkGeneration;

UINT32 NextWalkMark() {
  gWalkGeneration += 1;
  if (gWalkGeneration == 0) {
    for (FEATURE_PRIVATE *F = gFeatures; F != nullptr; F = F->NextFeature) F->WalkMark = 0;
    gWalkGeneration = 1;
  }
  return gWalkGeneration;
}

FEATURE_PRIVATE *FeatureOf(FEATURE_PROTOCOL *This) { return FEATURE_PRIVATE_FROM_PROTOCOL(This); }

// A FEATURE_PROTOCOL handle as the dependency walk sees it: our feature
// object (NULL for a foreign interface), or the HandleProtocol failure.
struct FEATURE_SLOT {
  FEATURE_PRIVATE *Feature;
  EFI_STATUS Status;
};

// What one state query reads, read at most once per query. Nothing outside
// the query runs while it is answered, so nothing read here can go stale
// before the query ends; the next query reads everything afresh.
class FeatureQuery {
 public:
  explicit FeatureQuery(FW_CONFIG_PRIVATE *Owner) : Owner_(Owner) {}
  ~FeatureQuery() {
    if (Uml_ != nullptr) Uml_->Free(Uml_);
  }
  FeatureQuery(const FeatureQuery &) = delete;
  FeatureQuery &operator=(const FeatureQuery &) = delete;

  FW_CONFIG_PRIVATE *Owner() const { return Owner_; }

  // The feature state records and defaults markers of CONFIG_FILE, in
  // stream order (ConfigFeatureStatesRead), read once per query. During a
  // region build the build's cache answers every time: it parses again only
  // after a change, and what it hands out is good until then.
  EFI_STATUS Records(const CONFIG_STATE_ENTRY **Entries, UINT32 *Count) {
    if (QueryCacheOpen(Owner_)) return QueryFeatureStates(Owner_, Entries, Count, &OwnedEntries_);
    if (!RecordsRead_) {
      RecordsRead_ = TRUE;
      RecordsStatus_ = QueryFeatureStates(Owner_, &Entries_, &EntryCount_, &OwnedEntries_);
    }
    *Entries = Entries_;
    *Count = EntryCount_;
    return RecordsStatus_;
  }

  // The "UML" list; *List NULL when it cannot be built for a reason other
  // than a lack of pool.
  EFI_STATUS Uml(GUID_LIST_PROTOCOL **List) {
    if (!UmlRead_) {
      UmlRead_ = TRUE;
      EFI_STATUS Status = GuidListFromVariable(&Uml_);
      if (Status == EFI_OUT_OF_RESOURCES) UmlStatus_ = Status;
    }
    *List = Uml_;
    return UmlStatus_;
  }

  // The FEATURE_PROTOCOL handles in the order LocateHandleBuffer gives them.
  // During a region build the build's cache holds them: every state query
  // of the build walks the same handles, read once.
  EFI_STATUS Slots(const FEATURE_SLOT **Slots, UINTN *Count) {
    if (QueryCacheOpen(Owner_)) {
      const VOID *Cached = nullptr;
      EFI_STATUS Status = QueryFeatureHandles(Owner_, ReadFeatureSlots, &Cached, Count);
      *Slots = static_cast<const FEATURE_SLOT *>(Cached);
      return Status;
    }
    if (!SlotsRead_) {
      SlotsRead_ = TRUE;
      VOID *Read = nullptr;
      SlotsStatus_ = ReadFeatureSlots(&Read, &SlotCount_);
      Slots_.Reset(static_cast<FEATURE_SLOT *>(Read));
    }
    *Slots = Slots_.Get();
    *Count = SlotCount_;
    return SlotsStatus_;
  }

  UINT32 Mark = 0;

 private:
  // A pool array of Count FEATURE_SLOTs, one per handle.
  static EFI_STATUS ReadFeatureSlots(VOID **Buffer, UINTN *SlotCount) {
    *Buffer = nullptr;
    *SlotCount = 0;
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gFeatureProtocolGuid, nullptr, &Count, &Handles);
    if (EFI_ERROR(Status)) return Status;
    PoolPtr<EFI_HANDLE> HandleBuffer(Handles);
    if (Count > (UINTN)-1 / sizeof(FEATURE_SLOT)) return EFI_OUT_OF_RESOURCES;
    PoolPtr<FEATURE_SLOT> Slots(static_cast<FEATURE_SLOT *>(PoolAlloc(Count * sizeof(FEATURE_SLOT))));
    if (!Slots) return EFI_OUT_OF_RESOURCES;
    // Handles come in installation order, which is the order of the chain,
    // so the next own feature is usually the one after the last match; only
    // when it is not does the whole chain get searched.
    FEATURE_PRIVATE *Expected = gFeatures;
    for (UINTN I = 0; I < Count; I++) {
      VOID *Interface = nullptr;
      FEATURE_SLOT &Slot = Slots.Get()[I];
      Slot.Feature = nullptr;
      Slot.Status = gBS->HandleProtocol(Handles[I], &gFeatureProtocolGuid, &Interface);
      if (EFI_ERROR(Slot.Status)) continue;
      FEATURE_PRIVATE *Own = nullptr;
      if (Expected != nullptr && static_cast<VOID *>(&Expected->Protocol) == Interface) {
        Own = Expected;
      } else {
        for (FEATURE_PRIVATE *F = gFeatures; F != nullptr && Own == nullptr; F = F->NextFeature)
          if (static_cast<VOID *>(&F->Protocol) == Interface) Own = F;
      }
      if (Own != nullptr) {
        Slot.Feature = Own;
        Expected = Own->NextFeature;
      }
    }
    *Buffer = Slots.Release();
    *SlotCount = Count;
    return EFI_SUCCESS;
  }

  FW_CONFIG_PRIVATE *Owner_;
  BOOLEAN RecordsRead_ = FALSE;
  EFI_STATUS RecordsStatus_ = EFI_SUCCESS;
  const CONFIG_STATE_ENTRY *Entries_ = nullptr;
  UINT32 EntryCount_ = 0;
  PoolPtr<CONFIG_STATE_ENTRY> OwnedEntries_;
  BOOLEAN UmlRead_ = FALSE;
  EFI_STATUS UmlStatus_ = EFI_SUCCESS;
  GUID_LIST_PROTOCOL *Uml_ = nullptr;
  BOOLEAN SlotsRead_ = FALSE;
  EFI_STATUS SlotsStatus_ = EFI_SUCCESS;
  PoolPtr<FEATURE_SLOT> Slots_;
  UINTN SlotCount_ = 0;
};

EFI_STATUS DefaultIn(FeatureQuery &Query, FEATURE_PRIVATE *Feature, BOOLEAN *Enabled) {
  GUID_LIST_PROTOCOL *Uml = nullptr;
  EFI_STATUS Status = Query.Uml(&Uml);
  if (EFI_ERROR(Status)) return Status;
  if (Uml != nullptr && Uml->Contains(Uml, &Feature->Guid)) {
    *Enabled = TRUE;
    return EFI_SUCCESS;
  }
  FW_CONFIG_PRIVATE *Owner = Feature->Owner;
  if (Feature->Kind != FEATURE_KIND_LANGUAGE && !Feature->Fixed && Owner->InstalledVolume != nullptr) {
    EFI_FFS_FILE_HEADER *File = nullptr;
    Status = InstalledFindFile(Owner, &Feature->Guid, &File);
    if (OutOfPool(Status)) return Status;
    *Enabled = Status == EFI_SUCCESS;
    return EFI_SUCCESS;
  }
  *Enabled = Feature->DefaultEnabled ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS RecordIn(FeatureQuery &Query, FEATURE_PRIVATE *Feature, CONFIG_RECORD *Record) {
  if (Feature->Owner != Query.Owner()) {
    // A feature of another service object reads that object's file.
    FeatureQuery Own(Feature->Owner);
    return RecordIn(Own, Feature, Record);
  }
  const CONFIG_STATE_ENTRY *Entries = nullptr;
  UINT32 Count = 0;
  EFI_STATUS Status = Query.Records(&Entries, &Count);
  if (EFI_ERROR(Status)) return Status;

  // The last record of the feature wins; a defaults marker after it brings
  // the feature back to its manifest default.
  BOOLEAN Decided = FALSE;
  UINT8 Customized = 0;
  UINT8 Enabled = 0;
  for (UINT32 I = 0; I < Count; I++) {
    const CONFIG_STATE_ENTRY &E = Entries[I];
    if (E.Marker) {
      Decided = TRUE;
      Customized = 0;
      Enabled = Feature->DefaultEnabled ? 1 : 0;
      continue;
    }
    if (!GuidEqual(&E.Guid, &Feature->Guid)) continue;
    if (E.Customized != 0) {
      FW_CONFIG_PRIVATE *Owner = Feature->Owner;
      if (!Feature->Replaceable || EFI_ERROR(Owner->ReadFileData(Owner, &Feature->Guid, nullptr, nullptr)))
        return EFI_VOLUME_CORRUPTED;
    }
    Decided = TRUE;
    Customized = E.Customized;
    Enabled = E.Enabled;
  }

  if (!Decided) {
    BOOLEAN Default = FALSE;
    Status = DefaultIn(Query, Feature, &Default);
    if (EFI_ERROR(Status)) return Status;
    Enabled = Default;
  }
  ConfigRecordBuildFeatureState(Record, &Feature->Guid, Customized, Enabled);
  return EFI_SUCCESS;
}

EFI_STATUS RecordedIn(FeatureQuery &Query, FEATURE_PRIVATE *Feature, BOOLEAN *Enabled) {
  CONFIG_RECORD Record;
  EFI_STATUS Status = RecordIn(Query, Feature, &Record);
  if (EFI_ERROR(Status)) return Status;
  *Enabled = Record.Enabled != 0;
  return EFI_SUCCESS;
}

// One level of the dependency walk: is some unvisited feature that lists
// Feature in its Required recorded enabled, or itself required?
EFI_STATUS RequiredBy(FeatureQuery &Query, FEATURE_PRIVATE *Feature, BOOLEAN *Required) {
  const FEATURE_SLOT *Slots = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = Query.Slots(&Slots, &Count);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN I = 0; I < Count; I++) {
    if (EFI_ERROR(Slots[I].Status)) return Slots[I].Status;
    FEATURE_PRIVATE *X = Slots[I].Feature;
    if (X == nullptr || X->WalkMark == Query.Mark) continue;
    BOOLEAN Lists = FALSE;
    for (UINT32 R = 0; R < X->RequiredCount && !Lists; R++) Lists = GuidEqual(&X->Required[R], &Feature->Guid);
    if (!Lists) continue;
    // X is looked at once per walk: a cycle ends here, and a feature that
    // was already found not to force anything is not asked again.
    X->WalkMark = Query.Mark;
    BOOLEAN Answer = FALSE;
    Status = RecordedIn(Query, X, &Answer);
    if (EFI_ERROR(Status)) return Status;
    if (!Answer) {
      Status = RequiredBy(Query, X, &Answer);
      if (EFI_ERROR(Status)) return Status;
    }
    if (Answer) {
      *Required = TRUE;
      return EFI_SUCCESS;
    }
  }
  *Required = FALSE;
  return EFI_SUCCESS;
}

// A whole dependency walk. The feature asked about counts as visited from
// the start, so it is never required through itself.
EFI_STATUS RequiredIn(FeatureQuery &Query, FEATURE_PRIVATE *Feature, BOOLEAN *Required) {
  Query.Mark = NextWalkMark();
  Feature->WalkMark = Query.Mark;
  return RequiredBy(Query, Feature, Required);
}

EFI_STATUS EnabledIn(FeatureQuery &Query, FEATURE_PRIVATE *Feature, BOOLEAN *Enabled) {
  BOOLEAN Recorded = FALSE;
  EFI_STATUS Status = RecordedIn(Query, Feature, &Recorded);
  if (EFI_ERROR(Status)) return Status;
  if (Recorded) {
    *Enabled = TRUE;
    return EFI_SUCCESS;
  }
  BOOLEAN Required = FALSE;
  Status = RequiredIn(Query, Feature, &Required);
  if (EFI_ERROR(Status)) return Status;
  *Enabled = Required;
  return EFI_SUCCESS;
}

EFI_STATUS LockedIn(FeatureQuery &Query, FEATURE_PRIVATE *Feature, BOOLEAN *Locked) {
  *Locked = Feature->Fixed ? TRUE : FALSE;
  if (*Locked) return EFI_SUCCESS;
  BOOLEAN Required = FALSE;
  EFI_STATUS Status = RequiredIn(Query, Feature, &Required);
  if (EFI_ERROR(Status)) return Status;
  *Locked = Required;
  return EFI_SUCCESS;
}

EFI_STATUS StringCopy(const CHAR16 *Source, CHAR16 **Copy) {
  if (Copy == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Bytes = WideStrBytes(Source);
  CHAR16 *Buffer = static_cast<CHAR16 *>(PoolAllocZeroed(Bytes));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  WideStrCopy(Buffer, Source);
  *Copy = Buffer;
  return EFI_SUCCESS;
}

// "BadgeBackgroundColor" is written as 1 when it cannot be read, or when bit
// 32 of "FlexInvokerSwitches" asks for a reset. A switches variable too short
// to hold that bit asks for nothing.
VOID SettleBadgeBackgroundColor() {
  UINT8 Switches[8] = {};
  UINTN Size = sizeof(Switches);
  BOOLEAN Reset = FALSE;
  if (!EFI_ERROR(gRT->GetVariable(kSwitchesName, &gConfigFileGuid, nullptr, &Size, Switches)) && Size >= 5 &&
      (Switches[4] & 1) != 0)
    Reset = TRUE;

  UINT8 Color = 0;
  Size = sizeof(Color);
  if (EFI_ERROR(gRT->GetVariable(kBackgroundColorName, &gBadgeBackgroundColorGuid, nullptr, &Size, &Color)) || Reset) {
    const UINT8 One = 1;
    (VOID) gRT->SetVariable(kBackgroundColorName, &gBadgeBackgroundColorGuid, FW_VARIABLE_ATTRIBUTES, sizeof(One),
                            &One);
  }
}

}  // namespace

// ---- Objects --------------------------------------------------------------------

VOID FeatureInitialize(FEATURE_PRIVATE *Feature, FW_CONFIG_PRIVATE *Owner) {
  Feature->Signature = FEATURE_PRIVATE_SIGNATURE;
  Feature->Owner = Owner;
  Feature->Handle = nullptr;
  FEATURE_PROTOCOL &P = Feature->Protocol;
  P.GetGuid = FeatureGetGuid;
  P.GetKind = FeatureGetKind;
  P.GetLocked = FeatureGetLocked;
  P.GetDefaultEnabled = FeatureGetDefaultEnabled;
  P.Reserved1 = FeatureReserved;
  P.GetName = FeatureGetName;
  P.GetDescription = FeatureGetDescription;
  P.GetEnabled = FeatureGetEnabled;
  P.SetEnabled = FeatureSetEnabled;
  P.GetReplaceable = FeatureGetReplaceable;
  P.GetCustomized = FeatureGetCustomized;
  P.Reserved2 = FeatureReserved;
  P.SetContent = FeatureSetContent;
  P.RestoreContent = FeatureRestoreContent;
  Feature->SetCustomized = FeatureSetCustomized;
  Feature->WalkMark = 0;
  Feature->NextFeature = nullptr;
  FEATURE_PRIVATE **Link = &gFeatures;
  while (*Link != nullptr) Link = &(*Link)->NextFeature;
  *Link = Feature;
}

FEATURE_PRIVATE *FeatureFirst() { return gFeatures; }

VOID FeatureRelease(FEATURE_PRIVATE *Feature) {
  if (Feature == nullptr) return;
  for (FEATURE_PRIVATE **Link = &gFeatures; *Link != nullptr; Link = &(*Link)->NextFeature) {
    if (*Link == Feature) {
      *Link = Feature->NextFeature;
      break;
    }
  }
  PoolFree(Feature->Name);
  PoolFree(Feature->Description);
  PoolFree(Feature->Required);
  PoolFree(Feature);
}

EFI_STATUS FeatureStartup(FW_CONFIG_PRIVATE *Owner, FEATURE_FACET_CREATE CreateFacet) {
  SettleBadgeBackgroundColor();
  Owner->AdoptContent = AdoptInstalledContent;

  PoolPtr<UINT8> Manifest;
  EFI_STATUS Status = FeatureManifestRead(Owner->FvProtocol, Manifest.Out());
  if (EFI_ERROR(Status)) return Status;

  UINT32 Offset = 0;
  for (;;) {
    PoolPtr<FEATURE_PRIVATE> Feature(PoolAllocZeroed(sizeof(FEATURE_PRIVATE)));
    if (!Feature) return EFI_OUT_OF_RESOURCES;
    Feature->Owner = Owner;
    Feature->Signature = FEATURE_PRIVATE_SIGNATURE;
    Status = FeatureManifestNextEntry(Feature.Get(), Manifest.Get(), &Offset);
    // The end of the manifest, or an entry that does not parse, ends the
    // features with those made so far. Running out of pool is a failure of
    // the start-up, not the end of the manifest.
    if (Status == EFI_OUT_OF_RESOURCES) return Status;
    if (EFI_ERROR(Status)) return EFI_SUCCESS;

    FeatureInitialize(Feature.Get(), Owner);
    Status = gBS->InstallProtocolInterface(&Feature->Handle, &gFeatureProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &Feature->Protocol);
    if (EFI_ERROR(Status)) {
      FeatureRelease(Feature.Release());
      return Status;
    }
    // Installed: the object lives as long as the driver.
    FEATURE_PRIVATE *Installed = Feature.Release();
    if (Installed->Kind == FEATURE_KIND_BADGE && CreateFacet != nullptr) {
      Status = CreateFacet(Installed);
      if (EFI_ERROR(Status)) return Status;
    }
  }
}

// ---- State logic --------------------------------------------------------------

EFI_STATUS FeatureDefaultState(FEATURE_PRIVATE *Feature, BOOLEAN *Enabled) {
  FeatureQuery Query(Feature->Owner);
  return DefaultIn(Query, Feature, Enabled);
}

EFI_STATUS FeatureRecord(FEATURE_PRIVATE *Feature, CONFIG_RECORD *Record) {
  FeatureQuery Query(Feature->Owner);
  return RecordIn(Query, Feature, Record);
}

EFI_STATUS FeatureRecordedState(FEATURE_PRIVATE *Feature, BOOLEAN *Enabled) {
  FeatureQuery Query(Feature->Owner);
  return RecordedIn(Query, Feature, Enabled);
}

EFI_STATUS FeatureIsRequired(FEATURE_PRIVATE *Feature, BOOLEAN *Required) {
  FeatureQuery Query(Feature->Owner);
  return RequiredIn(Query, Feature, Required);
}

// ---- Protocol operations ----------------------------------------------------------

EFI_STATUS EFIAPI FeatureGetGuid(FEATURE_PROTOCOL *This, EFI_GUID *Guid) {
  *Guid = FeatureOf(This)->Guid;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FeatureGetKind(FEATURE_PROTOCOL *This, UINT32 *Kind) {
  *Kind = FeatureOf(This)->Kind;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FeatureGetLocked(FEATURE_PROTOCOL *This, BOOLEAN *Locked) {
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  FeatureQuery Query(Feature->Owner);
  return LockedIn(Query, Feature, Locked);
}

EFI_STATUS EFIAPI FeatureGetDefaultEnabled(FEATURE_PROTOCOL *This, BOOLEAN *Enabled) {
  *Enabled = FeatureOf(This)->DefaultEnabled ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FeatureReserved(FEATURE_PROTOCOL *This) { return EFI_OEM_ERROR; }

EFI_STATUS EFIAPI FeatureGetName(FEATURE_PROTOCOL *This, CHAR16 **Name) {
  return StringCopy(FeatureOf(This)->Name, Name);
}

EFI_STATUS EFIAPI FeatureGetDescription(FEATURE_PROTOCOL *This, CHAR16 **Description) {
  return StringCopy(FeatureOf(This)->Description, Description);
}

EFI_STATUS EFIAPI FeatureGetEnabled(FEATURE_PROTOCOL *This, BOOLEAN *Enabled) {
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  FeatureQuery Query(Feature->Owner);
  return EnabledIn(Query, Feature, Enabled);
}

EFI_STATUS EFIAPI FeatureSetEnabled(FEATURE_PROTOCOL *This, BOOLEAN Enable) {
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  FeatureQuery Query(Feature->Owner);
  BOOLEAN Current = FALSE;
  EFI_STATUS Status = EnabledIn(Query, Feature, &Current);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Locked = FALSE;
  Status = LockedIn(Query, Feature, &Locked);
  if (EFI_ERROR(Status)) return Status;
  if (Locked) return (Enable != 0) == (Current != 0) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;

  CONFIG_RECORD Record;
  Status = RecordIn(Query, Feature, &Record);
  if (EFI_ERROR(Status)) return Status;
  Record.Enabled = Enable != 0 ? 1 : 0;
  return ProtocolStatus(SetFeatureState(Feature->Owner, &Record));
}

EFI_STATUS EFIAPI FeatureGetReplaceable(FEATURE_PROTOCOL *This, BOOLEAN *Replaceable) {
  *Replaceable = FeatureOf(This)->Replaceable ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FeatureGetCustomized(FEATURE_PROTOCOL *This, BOOLEAN *Customized) {
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  if (!Feature->Replaceable) {
    *Customized = FALSE;
    return EFI_SUCCESS;
  }
  CONFIG_RECORD Record;
  EFI_STATUS Status = FeatureRecord(Feature, &Record);
  if (EFI_ERROR(Status)) return Status;
  *Customized = Record.Customized != 0;
  return EFI_SUCCESS;
}

EFI_STATUS FeatureSetCustomized(FEATURE_PROTOCOL *This, BOOLEAN Customized) {
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  CONFIG_RECORD Record;
  EFI_STATUS Status = FeatureRecord(Feature, &Record);
  if (EFI_ERROR(Status)) return Status;
  Record.Customized = Feature->Replaceable && Customized != 0 ? 1 : 0;
  return SetFeatureState(Feature->Owner, &Record);
}

EFI_STATUS EFIAPI FeatureSetContent(FEATURE_PROTOCOL *This, VOID *Data, UINTN Size) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI FeatureRestoreContent(FEATURE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  FEATURE_PRIVATE *Feature = FeatureOf(This);
  BOOLEAN Customized = FALSE;
  EFI_STATUS Status = FeatureGetCustomized(This, &Customized);
  if (EFI_ERROR(Status)) return Status;
  if (Customized) {
    Status = Feature->SetCustomized(This, FALSE);
    if (EFI_ERROR(Status)) return ProtocolStatus(Status);
  }
  // A missing file is no error; a deletion that could not be done is.
  Status = DeleteWorkingFile(Feature->Owner, &Feature->Guid);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return ProtocolStatus(Status);
  return EFI_SUCCESS;
}
