// GUID_LIST: a small set of feature GUIDs in insertion order, without
// duplicates, behind a four-slot interface; and its two stored forms, both
// named gGuidListGuid: the GUID list file inside a volume image and the
// variable "UML". Both hold a bare array of 16-byte GUIDs.
#pragma once

#include "base/CommonHelpers.h"
#include "FvLayout.h"

struct GUID_LIST_PROTOCOL;

typedef EFI_STATUS (*GUID_LIST_FREE)(GUID_LIST_PROTOCOL *This);
typedef EFI_STATUS (*GUID_LIST_ADD)(GUID_LIST_PROTOCOL *This, const EFI_GUID *Guid);
typedef BOOLEAN (*GUID_LIST_CONTAINS)(GUID_LIST_PROTOCOL *This, const EFI_GUID *Guid);
typedef EFI_STATUS (*GUID_LIST_SAVE)(GUID_LIST_PROTOCOL *This, VOID *Volume);

struct GUID_LIST_PROTOCOL {
  GUID_LIST_FREE Free;          // slot 0: releases the list; the interface is invalid afterwards
  GUID_LIST_ADD Add;            // slot 1: EFI_SUCCESS also when already present; EFI_OUT_OF_RESOURCES; FW_NO_ROOM when full
  GUID_LIST_CONTAINS Contains;  // slot 2: a BOOLEAN, not a status
  GUID_LIST_SAVE Save;          // slot 3: writes the list as the volume's GUID list file
};

constexpr UINT32 GUID_LIST_SIGNATURE = SignatureOf("fuml");

// Besides the entries in insertion order the list keeps an index that finds
// a GUID in O(log^2 n): Sorted holds the entry numbers 0..Count-1 as runs
// sorted by GUID, one run of 2^k entries for each bit k set in Count, the
// largest first (a binary counter: adding an entry merges equal runs, so
// building a list of n GUIDs takes O(n log n)). Scratch is the merge buffer.
// Entries, Sorted and Scratch all have room for Capacity entries.
struct GUID_LIST {
  UINT32 Signature;             // "fuml"
  GUID_LIST_PROTOCOL Protocol;
  EFI_GUID *Entries;            // Count GUIDs in insertion order; NULL while empty
  UINT32 Count;
  UINT32 Capacity;
  UINT32 *Sorted;
  UINT32 *Scratch;
};

#define GUID_LIST_FROM_PROTOCOL(This) FROM_INTERFACE(GUID_LIST, Protocol, This)

// An empty list.
EFI_STATUS GuidListCreate(GUID_LIST_PROTOCOL **List);
// The GUIDs of the variable "UML". A missing or empty variable, or one whose
// size is not a multiple of 16, gives an empty list. On failure *List is NULL.
EFI_STATUS GuidListFromVariable(GUID_LIST_PROTOCOL **List);
// The GUIDs of every GUID list file of a volume image, merged in volume
// order. Files whose data is not a whole number of GUIDs are skipped; a
// volume that cannot be walked (NULL included) gives an empty list. Running
// out of pool (EFI_OUT_OF_RESOURCES) or a full list (FW_NO_ROOM) is reported,
// *List NULL, rather than answered with a list that silently lacks GUIDs.
EFI_STATUS GuidListFromVolume(const UINT8 *Volume, GUID_LIST_PROTOCOL **List);
// Adds the GUIDs of one GUID list file. EFI_INVALID_PARAMETER, nothing added,
// when its data is not a multiple of 16 bytes; on an Add failure the GUIDs
// before it stay.
EFI_STATUS GuidListAddFileData(const EFI_FFS_FILE_HEADER *File, GUID_LIST_PROTOCOL *List);

// The name of the variable.
inline constexpr CHAR16 kGuidListVariableName[] = u"UML";
