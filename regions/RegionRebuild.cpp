// The region image rebuild. The template is read in place; for every file
// of it, at every depth of nesting, the new image carries the same file,
// nothing, the customised file of the working volume or the file installed
// in flash, as the features decide. Nested volumes are rebuilt by the same
// rules and packed again as they were packed. Only what changes is copied:
// a file carried over unchanged is inserted straight from where it lies.
//
// Every file of a volume is decided first; then the list is laid out in its
// order, each file first fit behind the one before it (the volume top file
// at the end of the image as it stands when its turn comes).
//
// A region whose range holds another region (the backup recovery firmware
// lies inside the main firmware) keeps that region's window in its image
// once a file has to go behind it: writing either region must leave the
// other intact. The window's room is reserved in the volume library's
// placement, so that no file is ever placed there. Files go before the
// window until one does not fit; that one and every later file go behind it.
// The inner region's own image then stands at the window's offset, inside a
// firmware volume image file whose volume section begins exactly at the
// window (a raw section in front of it takes up the room between the files
// before the window and the window); the rest of the window is erased flash,
// as the inner region's own write leaves it. An image whose files all end
// before the window does not carry it.
#include "regions/RegionRebuild.h"

#include "FeatureProtocol.h"
#include "Guids.h"
#include "badge/BadgeResolution.h"
#include "base/Globals.h"
#include "base/PoolBuffer.h"
#include "base/ProtocolWalk.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "fvimage/NestedVolume.h"
#include "regions/RegionProtocol.h"
#include "regions/RegionRoles.h"
#include "regions/StringPacks.h"
#include "regions/VolumeMerge.h"
#include "service/ConfigFile.h"
#include "service/QueryCache.h"
#include "varpatch/VariablePatch.h"

namespace {

// What one file of a source volume becomes in the new image: nothing (File
// NULL), a file read where it lies (in the template or the installed
// volume), or a pool copy held by Owned.
struct NEW_FILE {
  const EFI_FFS_FILE_HEADER *File = nullptr;
  PoolPtr<EFI_FFS_FILE_HEADER> Owned;

  VOID Keep(const EFI_FFS_FILE_HEADER *Source) {
    Owned.Reset();
    File = Source;
  }
  VOID Drop() { Keep(nullptr); }
  VOID Take(EFI_FFS_FILE_HEADER *Copy) {
    Owned.Reset(Copy);
    File = Copy;
  }
};

// The features by GUID, gathered at the first lookup of a build and
// dropped with it: a lookup per file costs no walk of every feature handle.
// A slot without a feature is free; of features that share a GUID the one
// first in handle order holds it, as a walk of the handles would find.
struct FEATURE_SLOT {
  EFI_GUID Guid;
  FEATURE_PROTOCOL *Feature;
};
struct FEATURE_TABLE {
  BOOLEAN Gathered;
  PoolPtr<FEATURE_SLOT> Slots;
  UINT32 Mask;  // slot count - 1, a power of two at least twice the features
  // The answer for a GUID the table lacks: EFI_NOT_FOUND, or the failure
  // that ended the walk of the handles (a walk stopped there would have
  // answered every GUID not met before it so).
  EFI_STATUS Missing;
};

// One build of one region.
struct REBUILD {
  REGION_PRIVATE *Region;
  // The list of the features whose file came from the working or the
  // installed volume: the region's new BuiltList, or a scratch list when
  // the region is built as the window of another.
  GUID_LIST_PROTOCOL *List;
  // Whether the configuration went back to the defaults, read when a file
  // first asks and again only after the configuration changed (MarkerCount
  // is the ChangeCount it was read at).
  BOOLEAN MarkerRead;
  BOOLEAN Marker;
  UINT64 MarkerCount = 0;
  FEATURE_TABLE Features = {};
};

constexpr UINT32 AlignUp8(UINT32 Value) { return (Value + 7) & ~(UINT32)7; }

const UINT8 *Bytes(const EFI_FFS_FILE_HEADER *File) { return reinterpret_cast<const UINT8 *>(File); }
UINT8 TypeOf(const EFI_FFS_FILE_HEADER *File) { return Bytes(File)[FFS_OFFSET_TYPE]; }
VOID NameOf(const EFI_FFS_FILE_HEADER *File, EFI_GUID *Name) { ReadGuid(Bytes(File) + FFS_OFFSET_NAME, Name); }

// A pool copy of a whole file, header and tail included.
EFI_STATUS CopyFile(const EFI_FFS_FILE_HEADER *File, EFI_FFS_FILE_HEADER **Copy) {
  VOID *Buffer = PoolDuplicate(FfsFileSize(Bytes(File) + FFS_OFFSET_SIZE), File);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  *Copy = static_cast<EFI_FFS_FILE_HEADER *>(Buffer);
  return EFI_SUCCESS;
}

// Makes the produced file a copy of its own, so that it can be edited.
EFI_STATUS MakeWritable(NEW_FILE *New) {
  if (New->Owned) return EFI_SUCCESS;
  EFI_FFS_FILE_HEADER *Copy = nullptr;
  EFI_STATUS Status = CopyFile(New->File, &Copy);
  if (EFI_ERROR(Status)) return Status;
  New->Take(Copy);
  return EFI_SUCCESS;
}

// Names a feature whose file came from the working or the installed volume.
// A list that lost a name for want of memory would make the next boot forget
// the content's origin, so that fails the build.
EFI_STATUS AddBuilt(REBUILD *Build, const EFI_GUID *Name) {
  GUID_LIST_PROTOCOL *List = Build->List;
  EFI_STATUS Status = List->Add(List, Name);
  return OutOfPool(Status) ? Status : EFI_SUCCESS;
}

// ---- Feature lookup --------------------------------------------------------

BOOLEAN CountFeature(EFI_HANDLE Handle, VOID *Interface, VOID *Context) {
  (*static_cast<UINT32 *>(Context))++;
  return TRUE;
}

UINT32 SlotOf(const FEATURE_TABLE *Table, const EFI_GUID *Guid) {
  UINT32 Slot = GuidHash(Guid) & Table->Mask;
  // The table is never more than half full: a free slot ends every probe.
  while (Table->Slots.Get()[Slot].Feature != nullptr && !GuidEqual(&Table->Slots.Get()[Slot].Guid, Guid))
    Slot = (Slot + 1) & Table->Mask;
  return Slot;
}

BOOLEAN AddFeature(EFI_HANDLE Handle, VOID *Interface, VOID *Context) {
  auto *Table = static_cast<FEATURE_TABLE *>(Context);
  auto *Feature = static_cast<FEATURE_PROTOCOL *>(Interface);
  EFI_GUID Guid;
  EFI_STATUS Status = Feature->GetGuid(Feature, &Guid);
  if (EFI_ERROR(Status)) {
    Table->Missing = Status;
    return FALSE;
  }
  FEATURE_SLOT *Slot = &Table->Slots.Get()[SlotOf(Table, &Guid)];
  if (Slot->Feature == nullptr) {
    Slot->Guid = Guid;
    Slot->Feature = Feature;
  }
  return TRUE;
}

// Gathers the table of the features installed now.
EFI_STATUS GatherFeatures(FEATURE_TABLE *Table) {
  UINT32 Count = 0;
  EFI_STATUS Status = ForEachInterface(&gFeatureProtocolGuid, CountFeature, &Count);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Slots = 8;
  while (Slots < 2 * Count) Slots *= 2;  // handle counts stay far below 2^31
  Table->Slots.Reset(static_cast<FEATURE_SLOT *>(PoolAllocZeroed(Slots * sizeof(FEATURE_SLOT))));
  if (!Table->Slots) return EFI_OUT_OF_RESOURCES;
  Table->Mask = Slots - 1;
  Table->Missing = EFI_NOT_FOUND;
  Status = ForEachInterface(&gFeatureProtocolGuid, AddFeature, Table);
  if (EFI_ERROR(Status)) Table->Missing = Status;
  Table->Gathered = TRUE;
  return EFI_SUCCESS;
}

// The feature whose GUID equals a file name; EFI_NOT_FOUND when none has it.
EFI_STATUS FindFeatureOfFile(REBUILD *Build, const EFI_GUID *Name, FEATURE_PROTOCOL **Feature) {
  FEATURE_TABLE *Table = &Build->Features;
  if (!Table->Gathered) {
    EFI_STATUS Status = GatherFeatures(Table);
    if (EFI_ERROR(Status)) return Status;
  }
  const FEATURE_SLOT *Slot = &Table->Slots.Get()[SlotOf(Table, Name)];
  if (Slot->Feature == nullptr) return Table->Missing;
  *Feature = Slot->Feature;
  return EFI_SUCCESS;
}

// Applies the variable patch records of CONFIG_FILE straight through the
// runtime services (not the DMI redirections). Nobody learns the outcome: a
// missing file has no records, and a corrupt or failing record only ends
// the patching; only running out of pool is reported.
EFI_STATUS ApplyConfigPatches(FW_CONFIG_PRIVATE *Owner) {
  PoolPtr<UINT8> Stream;
  UINT32 Length = 0;
  EFI_STATUS Status =
      Owner->ReadFileData(Owner, &gConfigFileGuid, reinterpret_cast<VOID **>(Stream.Out()), &Length);
  if (EFI_ERROR(Status)) return OutOfPool(Status) ? Status : EFI_SUCCESS;
  Status = ApplyPatchStream(Stream.Get(), Length, gRT->GetVariable, gRT->SetVariable);
  return OutOfPool(Status) ? Status : EFI_SUCCESS;
}

// ---- Per-file decisions ------------------------------------------------------

// What the new image carries in place of a file that is no nested volume.
enum CARRY : UINT8 {
  CarrySame,        // the file as the template holds it
  CarryNothing,     // no file
  CarryCustomized,  // the feature's customised file from the working volume
  CarryInstalled,   // the feature's file as installed in flash
};

// A feature's answer to a yes-or-no question; Unknown when the query failed
// for another reason than running out of pool.
enum ANSWER : UINT8 { AnswerUnknown, AnswerNo, AnswerYes };

// What the decision reads about one file.
struct FILE_FACTS {
  BOOLEAN HasFeature = FALSE;  // a feature has the file's name and told its kind
  UINT32 Kind = 0;
  // A resolution-checked feature: whether the badge resolution check passes
  // the file (a check that failed does not).
  BOOLEAN ResolutionValid = FALSE;
  // Any other kind: the feature's answers.
  ANSWER Enabled = AnswerUnknown;
  ANSWER Replaceable = AnswerUnknown;
  ANSWER Customized = AnswerUnknown;
  // The feature's file in the installed volume, where earlier customised
  // content stays as installed: the region was read from flash, its
  // installed list names the feature and the configuration has not gone
  // back to the defaults since. NULL otherwise.
  const EFI_FFS_FILE_HEADER *InstalledFile = nullptr;
};

// The rules of the rebuild for one file, first match.
CARRY DecideFile(const FILE_FACTS &F) {
  if (!F.HasFeature) return CarrySame;
  if (F.Kind == FEATURE_KIND_RESOLUTION_CHECKED) return F.ResolutionValid ? CarrySame : CarryNothing;
  if (F.Enabled == AnswerUnknown) return CarrySame;
  if (F.Enabled == AnswerNo) return CarryNothing;
  if (F.Replaceable != AnswerYes) return CarrySame;
  if (F.Customized == AnswerUnknown) return CarrySame;
  if (F.Customized == AnswerYes) return CarryCustomized;
  if (F.InstalledFile != nullptr) return CarryInstalled;
  return CarrySame;
}

// One question to a feature, its answer kept as a fact; only running out of
// pool is returned.
EFI_STATUS Ask(FEATURE_PROTOCOL *Feature, FEATURE_GET_BOOLEAN Question, ANSWER *Answer) {
  BOOLEAN Value = FALSE;
  EFI_STATUS Status = Question(Feature, &Value);
  if (OutOfPool(Status)) return Status;
  *Answer = EFI_ERROR(Status) ? AnswerUnknown : Value ? AnswerYes : AnswerNo;
  return EFI_SUCCESS;
}

// The installed file of a feature the region's installed list names.
EFI_STATUS FindInstalledFile(REBUILD *Build, const EFI_GUID *Name, const EFI_FFS_FILE_HEADER **File) {
  REGION_PRIVATE *Region = Build->Region;
  FW_CONFIG_PRIVATE *Owner = Region->Owner;
  GUID_LIST_PROTOCOL *Installed = Region->InstalledList;
  if (!Region->Loaded || Installed == nullptr || Owner->InstalledVolume == nullptr ||
      !Installed->Contains(Installed, Name))
    return EFI_SUCCESS;
  if (!Build->MarkerRead || Build->MarkerCount != Owner->ChangeCount) {
    Build->MarkerRead = FALSE;
    EFI_STATUS Status = FindDefaultsMarker(Owner, &Build->Marker);
    if (EFI_ERROR(Status)) return Status;
    Build->MarkerRead = TRUE;
    Build->MarkerCount = Owner->ChangeCount;
  }
  if (Build->Marker) return EFI_SUCCESS;
  EFI_FFS_FILE_HEADER *Found = nullptr;
  EFI_STATUS Status = InstalledFindFile(Owner, Name, &Found);
  if (OutOfPool(Status)) return Status;
  if (!EFI_ERROR(Status)) *File = Found;
  return EFI_SUCCESS;
}

// Gathers the facts of a file. Failures of the feature queries leave a fact
// unknown; running out of pool, a failed defaults-marker read and a failure
// to apply the patches before the resolution check are returned.
EFI_STATUS GatherFacts(REBUILD *Build, const EFI_GUID *Name, const EFI_FFS_FILE_HEADER *File, FILE_FACTS *Facts) {
  FEATURE_PROTOCOL *Feature = nullptr;
  EFI_STATUS Status = FindFeatureOfFile(Build, Name, &Feature);
  if (EFI_ERROR(Status)) return OutOfPool(Status) ? Status : EFI_SUCCESS;
  Status = Feature->GetKind(Feature, &Facts->Kind);
  if (EFI_ERROR(Status)) return OutOfPool(Status) ? Status : EFI_SUCCESS;
  Facts->HasFeature = TRUE;

  if (Facts->Kind == FEATURE_KIND_RESOLUTION_CHECKED) {
    // The patches may change what the check reads, so they come first,
    // whatever the check then answers.
    Status = ApplyConfigPatches(Build->Region->Owner);
    if (EFI_ERROR(Status)) return Status;
    BOOLEAN Valid = FALSE;
    Status = CheckBadgeResolution(File, &Valid);
    if (OutOfPool(Status)) return Status;
    Facts->ResolutionValid = !EFI_ERROR(Status) && Valid;
    return EFI_SUCCESS;
  }

  Status = Ask(Feature, Feature->GetEnabled, &Facts->Enabled);
  if (EFI_ERROR(Status)) return Status;
  Status = Ask(Feature, Feature->GetReplaceable, &Facts->Replaceable);
  if (EFI_ERROR(Status)) return Status;
  Status = Ask(Feature, Feature->GetCustomized, &Facts->Customized);
  if (EFI_ERROR(Status)) return Status;
  return FindInstalledFile(Build, Name, &Facts->InstalledFile);
}

// The per-feature decision for a file that is no nested volume: the facts,
// the rules, then what they say the image carries. A customised feature
// whose file is missing from the working volume fails the build.
EFI_STATUS DecideFeatureFile(REBUILD *Build, const EFI_FFS_FILE_HEADER *File, NEW_FILE *New) {
  EFI_GUID Name;
  NameOf(File, &Name);
  FILE_FACTS Facts;
  EFI_STATUS Status = GatherFacts(Build, &Name, File, &Facts);
  if (EFI_ERROR(Status)) return Status;

  switch (DecideFile(Facts)) {
    case CarrySame:
      New->Keep(File);
      return EFI_SUCCESS;
    case CarryNothing:
      New->Drop();
      return EFI_SUCCESS;
    case CarryCustomized: {
      FW_CONFIG_PRIVATE *Owner = Build->Region->Owner;
      VOID *Copy = nullptr;
      New->Drop();
      Status = Owner->FindFileCopy(Owner, &Name, &Copy);
      if (EFI_ERROR(Status)) return Status;
      New->Take(static_cast<EFI_FFS_FILE_HEADER *>(Copy));
      return AddBuilt(Build, &Name);
    }
    case CarryInstalled:
      New->Keep(Facts.InstalledFile);
      return AddBuilt(Build, &Name);
  }
  return EFI_SUCCESS;
}

// A plain file: the feature decision, then for a driver the string packs cut
// down to the enabled languages.
EFI_STATUS ProcessPlainFile(REBUILD *Build, const EFI_FFS_FILE_HEADER *File, NEW_FILE *New) {
  EFI_STATUS Status = DecideFeatureFile(Build, File, New);
  if (EFI_ERROR(Status) || New->File == nullptr || TypeOf(File) != EFI_FV_FILETYPE_DRIVER) return Status;
  EFI_COMMON_SECTION_HEADER *Strings = nullptr;
  if (EFI_ERROR(FfsFindSection(New->File, EFI_SECTION_STRING, &Strings))) return Status;

  CHAR16 Codes[LANGUAGE_CODES_LENGTH];
  Status = BuildLanguageCodes(Codes);
  if (EFI_ERROR(Status)) return Status;

  const UINTN SectionOffset = (UINTN)(reinterpret_cast<const UINT8 *>(Strings) - Bytes(New->File));
  Status = MakeWritable(New);
  if (EFI_ERROR(Status)) return Status;
  UINT8 *Section = reinterpret_cast<UINT8 *>(New->Owned.Get()) + SectionOffset;
  Status = FilterStringPacks(Codes, Section + SECTION_HEADER_SIZE, FfsFileSize(Section) - SECTION_HEADER_SIZE);
  if (EFI_ERROR(Status)) return Status;
  // The body changed: a file that carries a checksum of it needs a new one.
  FfsUpdateFileChecksum(New->Owned.Get());
  return EFI_SUCCESS;
}

EFI_STATUS RebuildVolume(REBUILD *Build, const UINT8 *Source, BOOLEAN Top, UINT32 Depth, PoolPtr<UINT8> *Volume);

// A nested volume whose file holds exactly one section: a firmware volume
// image section, or a compression section whose unpacked data starts with
// one (the section in the file is looked for first). Anything else, a volume
// that does not fit its section or cannot be unpacked (for want of pool
// aside), and a volume deeper than the merge opens, are carried over
// unchanged.
EFI_STATUS RebuildNestedVolume(REBUILD *Build, const EFI_FFS_FILE_HEADER *File, UINT32 Depth, NEW_FILE *New) {
  New->Keep(File);
  UINT32 Count = 0;
  if (Depth >= MAX_VOLUME_NESTING || EFI_ERROR(FfsSectionCount(File, &Count)) || Count != 1) return EFI_SUCCESS;

  NESTED_VOLUME Nested;
  EFI_STATUS Status = FvOpenNestedVolume(File, FfsSectionInFile, &Nested);
  if (Status == EFI_NOT_FOUND) Status = FvOpenNestedVolume(File, FfsSectionPacked, &Nested);
  if (EFI_ERROR(Status)) return OutOfPool(Status) ? Status : EFI_SUCCESS;

  PoolPtr<UINT8> Rebuilt;
  Status = RebuildVolume(Build, Nested.Image, FALSE, Depth + 1, &Rebuilt);
  Nested.Section.Release();
  if (EFI_ERROR(Status)) return Status;
  EFI_FFS_FILE_HEADER *Wrapped = nullptr;
  Status = FvWrapNestedVolume(File, &Nested, Rebuilt.Get(), &Wrapped);
  if (EFI_ERROR(Status)) return Status;
  New->Take(Wrapped);
  return EFI_SUCCESS;
}

// ---- The decided files ---------------------------------------------------------

// One file the new volume carries, in the order it is laid out: where it
// lies (in a source volume, or in the pool copy the plan holds) and whether
// it is the volume top file.
struct PLANNED_FILE {
  const EFI_FFS_FILE_HEADER *File;
  EFI_FFS_FILE_HEADER *Owned;
  BOOLEAN Top;
};

// Every file of a volume, decided before any is laid out.
struct FILE_PLAN {
  PoolPtr<PLANNED_FILE> Entries;
  UINT32 Count = 0;
  UINT32 Capacity = 0;

  FILE_PLAN() = default;
  FILE_PLAN(const FILE_PLAN &) = delete;
  FILE_PLAN &operator=(const FILE_PLAN &) = delete;
  ~FILE_PLAN() {
    for (UINT32 I = 0; I < Count; I++)
      if (Entries.Get()[I].Owned != nullptr) PoolFree(Entries.Get()[I].Owned);
  }

  // Appends a produced file; the plan takes over a copy New owns.
  EFI_STATUS Add(NEW_FILE *New, BOOLEAN Top) {
    if (Count == Capacity) {
      const UINT32 More = Capacity == 0 ? 16 : 2 * Capacity;  // a volume's files stay far below 2^26
      PoolPtr<PLANNED_FILE> Larger(static_cast<PLANNED_FILE *>(PoolAlloc(More * sizeof(PLANNED_FILE))));
      if (!Larger) return EFI_OUT_OF_RESOURCES;
      if (Count != 0) BytesCopy(Larger.Get(), Entries.Get(), Count * sizeof(PLANNED_FILE));
      Entries = Move(Larger);
      Capacity = More;
    }
    Entries.Get()[Count++] = {New->File, New->Owned.Release(), Top};
    New->File = nullptr;
    return EFI_SUCCESS;
  }
};

// Adds BuiltList's GUID list file as the last file of the top-level plan.
// Only running out of pool fails the build; a list too long for a file is
// passed over.
EFI_STATUS PlanBuiltList(REBUILD *Build, FILE_PLAN *Plan) {
  const GUID_LIST *List = GUID_LIST_FROM_PROTOCOL(Build->List);
  if (List->Count == 0) return EFI_SUCCESS;
  EFI_FFS_FILE_HEADER *File = nullptr;
  // In memory the entries already have the stored little-endian layout.
  EFI_STATUS Status = FfsBuildRawFile(&gGuidListGuid, List->Entries, List->Count * (UINT32)sizeof(EFI_GUID), &File);
  if (EFI_ERROR(Status)) return OutOfPool(Status) ? Status : EFI_SUCCESS;
  NEW_FILE New;
  New.Take(File);
  return Plan->Add(&New, FALSE);
}

// ---- Windows of inner regions -------------------------------------------------

EFI_STATUS BuildRegionVolume(REGION_PRIVATE *Region, GUID_LIST_PROTOCOL *List, PoolPtr<UINT8> *Volume, UINT32 *Length);

// Flash reads erased as 0xFF: the part of a window behind the inner image
// holds what the inner region's own write leaves there.
constexpr UINT8 kFlashErased = 0xFF;

// An inner region's window in the image of the region being built. Its room
// is reserved from the start: the window itself and, in front of it, the
// lead of the file that would carry it. The window is kept once a file has
// to go behind it; its room then reaches back to the end of the files before
// it, which the window file's raw section fills.
struct WINDOW {
  const REGION_TABLE_ROW *Row;  // the inner region
  UINT32 Offset;                // the window: its offset in the image and its size
  UINT32 Size;
  UINT32 Limit;      // where the window file starts at the latest: files before the window end there
  UINT32 EndBefore;  // the 8-byte aligned end of the files before the window
  BOOLEAN Usable;    // the window file fits in front of the window
  BOOLEAN Kept;      // a file lies behind the window
  UINT32 End() const { return Offset + Size + FFS_TAIL_SIZE; }
};

struct WINDOWS {
  WINDOW Entries[REGION_TABLE_MAX_ROWS];
  UINT32 Count = 0;

  // The room every window reserves now.
  UINT32 Ranges(FV_RESERVED_RANGE *Ranges) const {
    for (UINT32 I = 0; I < Count; I++) {
      const WINDOW &W = Entries[I];
      const UINT32 From = W.Kept ? W.EndBefore : W.Limit;
      Ranges[I] = {From, W.End() - From};
    }
    return Count;
  }

  // Notes a file placed at At: one that ends before a window moves the end
  // of the files before it, one behind it keeps the window.
  VOID Placed(UINT32 At, UINT32 Size) {
    for (UINT32 I = 0; I < Count; I++) {
      WINDOW &W = Entries[I];
      if (W.Kept) continue;
      if (At >= W.Limit) W.Kept = TRUE;
      else if (AlignUp8(At + Size) > W.EndBefore) W.EndBefore = AlignUp8(At + Size);
    }
  }
};

// The region object of a table row.
REGION_PRIVATE *RegionOfRow(const REGION_TABLE_ROW *Row) {
  for (REGION_PRIVATE *R = RegionFirst(); R != nullptr; R = R->NextRegion)
    if (R->Row == Row) return R;
  return nullptr;
}

// The windows of the regions lying inside Region, in address order. A
// window that leaves no room for its file in front of it (or does not start
// at a multiple of 8) reserves the whole file area: the first file placed
// keeps it, which fails the build.
VOID FindWindows(REGION_PRIVATE *Region, const UINT8 *Image, WINDOWS *Windows) {
  const UINT32 Outer = (UINT32)(Region->Row - gRegionTable);
  if (Region->Row < gRegionTable || Outer >= gRegionTableCount) return;
  const UINT32 FileArea = AlignUp8(ReadLe16(Image + FV_OFFSET_HEADER_LENGTH));
  UINT32 Rows[REGION_TABLE_MAX_ROWS];
  const UINT32 Count = RegionWindowRows(Outer, Rows);
  UINT32 Floor = FileArea;
  for (UINT32 I = 0; I < Count; I++) {
    const REGION_TABLE_ROW *Row = &gRegionTable[Rows[I]];
    WINDOW &W = Windows->Entries[Windows->Count++];
    W.Row = Row;
    W.Offset = (UINT32)(Row->Base - Region->Row->Base);
    W.Size = Row->Size;
    W.Usable = (W.Offset & 7) == 0 && W.Offset >= FV_WINDOW_FILE_LEAD && W.Offset - FV_WINDOW_FILE_LEAD >= Floor;
    W.Limit = W.Usable ? W.Offset - FV_WINDOW_FILE_LEAD : Floor;
    W.EndBefore = FileArea;
    W.Kept = FALSE;
    Floor = AlignUp8(W.End());
  }
}

// The image of the region lying inside, for a window that is kept. One that
// does not fit its window fails with EFI_BAD_BUFFER_SIZE; a region without a
// region object (its image unknown, nothing may overwrite it) with
// EFI_NOT_FOUND.
EFI_STATUS BuildInnerImage(const WINDOW *Window, PoolPtr<UINT8> *Image, UINT32 *Length) {
  REGION_PRIVATE *Inner = RegionOfRow(Window->Row);
  if (Inner == nullptr) return EFI_NOT_FOUND;
  GUID_LIST_PROTOCOL *Scratch = nullptr;
  EFI_STATUS Status = GuidListCreate(&Scratch);
  if (EFI_ERROR(Status)) return Status;
  Status = BuildRegionVolume(Inner, Scratch, Image, Length);
  Scratch->Free(Scratch);
  if (Status == EFI_VOLUME_FULL || (!EFI_ERROR(Status) && *Length > Window->Size)) return EFI_BAD_BUFFER_SIZE;
  return Status;
}

// Once every file is placed, each kept window gets its file in its room:
// from the end of the files before it (so that no free space lies in front
// of it) to just behind the window.
EFI_STATUS SettleWindows(const WINDOWS *Windows, UINT8 *Image) {
  for (UINT32 I = 0; I < Windows->Count; I++) {
    const WINDOW *Window = &Windows->Entries[I];
    if (!Window->Kept) continue;
    if (!Window->Usable) return EFI_BAD_BUFFER_SIZE;
    PoolPtr<UINT8> Inner;
    UINT32 Length = 0;
    EFI_STATUS Status = BuildInnerImage(Window, &Inner, &Length);
    if (EFI_ERROR(Status)) return Status;
    PoolPtr<EFI_FFS_FILE_HEADER> File;
    Status = FvBuildWindowFile(&Window->Row->Guid, Window->EndBefore, Window->Offset, Inner.Get(), Length,
                               Window->Size, kFlashErased, File.Out());
    if (EFI_ERROR(Status)) return Status;
    BytesCopy(Image + Window->EndBefore, File.Get(), Window->End() - Window->EndBefore);
  }
  return EFI_SUCCESS;
}

// Lays the decided files out in Image (grown as they need) in their order,
// each first fit behind the one before it: the volume top file at the end of
// the image as it stands when its turn comes, every other one in the
// windows' reserved room nowhere. Files go before a window until one does
// not fit there; that one and every later file go behind it. Then the kept
// windows get their files.
EFI_STATUS LayOut(REBUILD *Build, const FILE_PLAN *Plan, BOOLEAN Top, PoolPtr<UINT8> *Volume) {
  WINDOWS Windows;
  if (Top) FindWindows(Build->Region, Volume->Get(), &Windows);
  // The top file's place depends on the image's length when its turn
  // comes, which growth by exactly what each file needs keeps as described.
  // Behind the last top file the image grows by doubling instead, so that a
  // long run of files growing it costs a copy of it only now and then.
  UINT32 LastTop = 0;
  for (UINT32 I = 0; I < Plan->Count; I++)
    if (Plan->Entries.Get()[I].Top) LastTop = I + 1;
  UINT8 *Image = Volume->Release();
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Next = 0;  // where the search for the next file begins
  for (UINT32 I = 0; I < Plan->Count && !EFI_ERROR(Status); I++) {
    const PLANNED_FILE &F = Plan->Entries.Get()[I];
    const UINT32 Size = FfsFileSize(Bytes(F.File) + FFS_OFFSET_SIZE);
    FV_RESERVED_RANGE Reserved[REGION_TABLE_MAX_ROWS];
    const UINT32 Count = Windows.Ranges(Reserved);
    UINT32 At = Next;
    if (I >= LastTop) {
      UINT32 Length = 0;
      Status = FvImageLength(Image, &Length);
      // An image of 512 MiB or more is not doubled (FvGrow refuses 1 GiB).
      if (!EFI_ERROR(Status) && (UINT64)Next + Size > Length && Length < FV_MAX_IMAGE_LENGTH / 2)
        Status = FvGrow(&Image, Length);
      if (EFI_ERROR(Status)) break;
    }
    if (F.Top) {
      Status = FvInsertTopFileGrowingAround(&Image, F.File, Reserved, Count);
      UINT32 Length = 0;
      if (!EFI_ERROR(Status)) Status = FvImageLength(Image, &Length);
      At = Length - Size;
    } else {
      Status = FvInsertFileGrowingAround(&Image, F.File, Reserved, Count, &At);
      Next = At + Size;
    }
    if (!EFI_ERROR(Status)) Windows.Placed(At, Size);
  }
  Volume->Reset(Image);
  if (EFI_ERROR(Status)) return Status;
  return SettleWindows(&Windows, Volume->Get());
}

// The new form of one volume: Source's header, then the produced file of
// each of its files in volume order (pad files never), the GUID list file
// last at the top level, trimmed behind its last file. Depth counts the
// volumes Source is nested in. Every file is decided first, then the list
// is laid out.
EFI_STATUS RebuildVolume(REBUILD *Build, const UINT8 *Source, BOOLEAN Top, UINT32 Depth, PoolPtr<UINT8> *Volume) {
  PoolPtr<UINT8> Image;
  if (Build->Region->KeepTemplate) {
    EFI_STATUS Status = FvDuplicate(Source, Image.Out());
    if (EFI_ERROR(Status)) return Status;
    *Volume = Move(Image);
    return EFI_SUCCESS;
  }

  // Source's header with every file erased; the files come in order.
  EFI_STATUS Status = FvDuplicateEmpty(Source, Image.Out());
  if (EFI_ERROR(Status)) return Status;
  FILE_PLAN Plan;
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  for (;;) {
    Status = FvNextFile(Source, &Key, &File);
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) return Status;
    const UINT8 Type = TypeOf(File);
    if (Type == EFI_FV_FILETYPE_FFS_PAD) continue;
    EFI_GUID Name;
    NameOf(File, &Name);
    // The GUID list file of the top level is written anew from BuiltList.
    if (Top && GuidEqual(&Name, &gGuidListGuid)) continue;

    NEW_FILE New;
    // The rebuild opens the volumes of DXE core files (0x05) and firmware
    // volume image files (0x0B); the merge at start-up opens 0x0B only.
    if (Type == EFI_FV_FILETYPE_DXE_CORE || Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
      Status = RebuildNestedVolume(Build, File, Depth, &New);
    } else {
      Status = ProcessPlainFile(Build, File, &New);
    }
    if (EFI_ERROR(Status)) return Status;
    if (New.File == nullptr || TypeOf(New.File) == EFI_FV_FILETYPE_FFS_PAD) continue;
    Status = Plan.Add(&New, GuidEqual(&Name, &gEfiFfsVolumeTopFileGuid));
    if (EFI_ERROR(Status)) return Status;
  }
  if (Top) {
    Status = PlanBuiltList(Build, &Plan);
    if (EFI_ERROR(Status)) return Status;
  }

  Status = LayOut(Build, &Plan, Top, &Image);
  if (EFI_ERROR(Status)) return Status;
  Status = FvTrim(Image.Get());
  if (EFI_ERROR(Status)) return Status;
  *Volume = Move(Image);
  return EFI_SUCCESS;
}

// The new image of a region into *Volume and its length, with List
// receiving the features whose file came from the working or the installed
// volume; EFI_VOLUME_FULL (image released, length kept) when it is longer
// than the region.
EFI_STATUS BuildRegionVolume(REGION_PRIVATE *Region, GUID_LIST_PROTOCOL *List, PoolPtr<UINT8> *Volume, UINT32 *Length) {
  VOID *Template = nullptr;
  EFI_STATUS Status = FindRegionTemplate(Region, &Template);
  if (EFI_ERROR(Status)) return Status;
  // The state queries and installed-file lookups of the build share one
  // cache, dropped when the build ends.
  QueryCacheScope Cache(Region->Owner);
  Status = Cache.Open();
  if (EFI_ERROR(Status)) return Status;
  REBUILD Build = {Region, List, FALSE, FALSE};
  Status = RebuildVolume(&Build, static_cast<const UINT8 *>(Template), TRUE, 0, Volume);
  if (EFI_ERROR(Status)) return Status;
  Status = FvImageLength(Volume->Get(), Length);
  if (EFI_ERROR(Status)) return Status;
  if (*Length > Region->Size) {
    Volume->Reset();
    return EFI_VOLUME_FULL;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI RegionBuildImage(REGION_PROTOCOL *This, VOID **Image, UINT32 *ImageSize, INT32 *FreeSpace) {
  REGION_PRIVATE *Region = RegionFromOwnProtocol(This);
  if (Region == nullptr || Image == nullptr || ImageSize == nullptr) return EFI_INVALID_PARAMETER;

  // The build gathers a new BuiltList; it replaces the region's list only
  // when an image comes out, so that the list always names the features of
  // the image last built.
  GUID_LIST_PROTOCOL *Previous = Region->BuiltList;
  EFI_STATUS Status = GuidListCreate(&Region->BuiltList);
  if (EFI_ERROR(Status)) {
    Region->BuiltList = Previous;
    return Status;
  }
  UINT32 Length = 0;
  PoolPtr<UINT8> Volume;
  Status = BuildRegionVolume(Region, Region->BuiltList, &Volume, &Length);
  if (!EFI_ERROR(Status) || Status == EFI_VOLUME_FULL) {
    // EFI_VOLUME_FULL is an answer too: the image was built, it only does
    // not fit.
    const INT32 Free = (INT32)((INT64)Region->Size - (INT64)Length);
    if (FreeSpace != nullptr) *FreeSpace = Free;
  }
  if (EFI_ERROR(Status)) {
    Region->BuiltList->Free(Region->BuiltList);
    Region->BuiltList = Previous;
    return ProtocolStatus(Status);
  }
  if (Previous != nullptr) Previous->Free(Previous);
  *Image = Volume.Release();
  *ImageSize = Length;
  return EFI_SUCCESS;
}
