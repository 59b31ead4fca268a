// Feature objects: one FEATURE_PRIVATE with its FEATURE_PROTOCOL per manifest
// entry, and the state logic behind the protocol.
//
// A feature's state is never cached between queries: it is derived afresh
// from its type-1 record in CONFIG_FILE, the "UML" variable, the installed
// volume and the manifest flags, and dependencies force a feature on while an
// enabled feature requires it.
#pragma once

#include "include/FeatureProtocol.h"
#include "service/ConfigRecords.h"
#include "service/ConfigService.h"

// Sets or clears the Customized byte of the feature's record.
typedef EFI_STATUS (*FEATURE_SET_CUSTOMIZED)(FEATURE_PROTOCOL *This, BOOLEAN Customized);

constexpr UINT32 FEATURE_PRIVATE_SIGNATURE = SignatureOf("fmps");

struct FEATURE_PRIVATE {
  UINT32 Signature;               // "fmps"
  FEATURE_PROTOCOL Protocol;      // the installed interface
  EFI_HANDLE Handle;              // NULL until installation creates a handle
  FW_CONFIG_PRIVATE *Owner;       // the configuration service that made the feature
  EFI_GUID Guid;                  // manifest FeatureGuid
  CHAR16 *Name;                   // owned pool copy of the manifest Name
  CHAR16 *Description;            // owned pool copy of the manifest Description
  UINT32 Kind;                    // FEATURE_KIND_*, other values plain
  BOOLEAN Fixed;
  BOOLEAN Replaceable;
  BOOLEAN DefaultEnabled;
  UINT32 RequiredCount;
  EFI_GUID *Required;             // owned pool copy of RequiredCount GUIDs
  FEATURE_SET_CUSTOMIZED SetCustomized;

  // Bookkeeping of this driver, behind the published members: the chain of
  // every feature object the driver made (so that an interface found in the
  // handle database is recognised as one of ours by its address alone), and
  // the mark of the last dependency walk that visited the feature.
  FEATURE_PRIVATE *NextFeature;
  UINT32 WalkMark;
};

#define FEATURE_PRIVATE_FROM_PROTOCOL(This) FROM_INTERFACE(FEATURE_PRIVATE, Protocol, This)

// A facet that a subsystem above the features puts on the handle of every
// kind-0 feature (the badge), and its withdrawal: TRUE when it is gone (or
// was never there), FALSE when it may still be installed.
typedef EFI_STATUS (*FEATURE_FACET_CREATE)(FEATURE_PRIVATE *Feature);
typedef BOOLEAN (*FEATURE_FACET_WITHDRAW)(FEATURE_PRIVATE *Feature);

// Reads the manifest through the owner's home volume protocol and installs one
// FEATURE_PROTOCOL per entry on a new handle; right after its installation
// each kind-0 feature gets its facet from CreateFacet (when given), whose
// failure ends the start-up. First settles the variable
// "BadgeBackgroundColor". Also gives the owner its content adoption.
EFI_STATUS FeatureStartup(FW_CONFIG_PRIVATE *Owner, FEATURE_FACET_CREATE CreateFacet);

// Gives a zeroed feature object its signature, owner and fourteen slots plus
// SetCustomized, and enters it in the driver's chain of features. The manifest
// fields are filled by the caller (FeatureManifestNextEntry).
VOID FeatureInitialize(FEATURE_PRIVATE *Feature, FW_CONFIG_PRIVATE *Owner);

// The first of the driver's features, in the order they were made (follow
// NextFeature); for the tear-down.
FEATURE_PRIVATE *FeatureFirst();
// Takes a feature out of the chain and releases it with its owned copies. It
// does not touch the handle database.
VOID FeatureRelease(FEATURE_PRIVATE *Feature);

// State logic. Each call derives the answer afresh; within one call the
// configuration file, the "UML" variable and the feature handles are read
// once. Running out of pool is reported as EFI_OUT_OF_RESOURCES and never
// taken for an absent file or variable.
//
// The state a feature has when no record says otherwise: listed in "UML";
// else, unless it is a language feature or fixed, whether the installed
// volume holds its file; else its manifest DefaultEnabled.
EFI_STATUS FeatureDefaultState(FEATURE_PRIVATE *Feature, BOOLEAN *Enabled);
// Builds the feature's current 24-byte type-1 record.
EFI_STATUS FeatureRecord(FEATURE_PRIVATE *Feature, CONFIG_RECORD *Record);
// The Enabled byte of the feature's current record.
EFI_STATUS FeatureRecordedState(FEATURE_PRIVATE *Feature, BOOLEAN *Enabled);
// TRUE when some feature that is recorded enabled, or itself required, lists
// this feature in its Required GUIDs. Each feature is visited at most once per
// query, so cycles end; a feature is never required through itself.
EFI_STATUS FeatureIsRequired(FEATURE_PRIVATE *Feature, BOOLEAN *Required);

// The protocol operations (slots and SetCustomized), usable directly.
EFI_STATUS EFIAPI FeatureGetGuid(FEATURE_PROTOCOL *This, EFI_GUID *Guid);
EFI_STATUS EFIAPI FeatureGetKind(FEATURE_PROTOCOL *This, UINT32 *Kind);
EFI_STATUS EFIAPI FeatureGetLocked(FEATURE_PROTOCOL *This, BOOLEAN *Locked);
EFI_STATUS EFIAPI FeatureGetDefaultEnabled(FEATURE_PROTOCOL *This, BOOLEAN *Enabled);
EFI_STATUS EFIAPI FeatureReserved(FEATURE_PROTOCOL *This);
EFI_STATUS EFIAPI FeatureGetName(FEATURE_PROTOCOL *This, CHAR16 **Name);
EFI_STATUS EFIAPI FeatureGetDescription(FEATURE_PROTOCOL *This, CHAR16 **Description);
EFI_STATUS EFIAPI FeatureGetEnabled(FEATURE_PROTOCOL *This, BOOLEAN *Enabled);
EFI_STATUS EFIAPI FeatureSetEnabled(FEATURE_PROTOCOL *This, BOOLEAN Enable);
EFI_STATUS EFIAPI FeatureGetReplaceable(FEATURE_PROTOCOL *This, BOOLEAN *Replaceable);
EFI_STATUS EFIAPI FeatureGetCustomized(FEATURE_PROTOCOL *This, BOOLEAN *Customized);
EFI_STATUS EFIAPI FeatureSetContent(FEATURE_PROTOCOL *This, VOID *Data, UINTN Size);
EFI_STATUS EFIAPI FeatureRestoreContent(FEATURE_PROTOCOL *This);
EFI_STATUS FeatureSetCustomized(FEATURE_PROTOCOL *This, BOOLEAN Customized);
