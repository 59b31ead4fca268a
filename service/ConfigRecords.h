// The CONFIG_FILE record stream: one walker and the record parsers that every
// reader and writer of the stream shares.
//
// The stream is the data of CONFIG_FILE's raw section: records back to back,
// no header, no padding, no alignment. Every record starts with
//
//   offset 0  UINT32 Type   (1 feature state, 2 variable patch, 3 defaults marker)
//   offset 4  UINT16 Size   (whole record, header included)
//
// all little-endian. Readers differ only in the rules they apply to the
// records the walker hands them:
//
//   UINT32 Offset = 0;
//   CONFIG_RECORD_VIEW Record;
//   EFI_STATUS Status;
//   while ((Status = ConfigRecordNext(Stream, Length, &Offset, &Record)) == EFI_SUCCESS) {
//     if (Record.Type == CONFIG_RECORD_TYPE_FEATURE_STATE) {
//       CONFIG_FEATURE_STATE State;
//       Status = ConfigRecordParseFeatureState(&Record, &State);   // Size must be 24
//       ...
//     } else if (Record.Type == CONFIG_RECORD_TYPE_VARIABLE_PATCH) {
//       CONFIG_VARIABLE_PATCH Patch;
//       Status = ConfigRecordParsePatch(&Record, &Patch);          // layout checks
//       ...
//     }
//   }
//   // Status == EFI_NOT_FOUND: the whole stream was walked.
//   // Status == EFI_VOLUME_CORRUPTED: the walk stopped at a record that
//   //   cannot be stepped over; records from Record.Offset on were not seen.
//
// Nothing here allocates or keeps state; all multi-byte fields are read
// through LittleEndian.h, so records may sit at any byte offset.
#pragma once

#include "EfiTypes.h"

constexpr UINT32 CONFIG_RECORD_TYPE_FEATURE_STATE = 1;
constexpr UINT32 CONFIG_RECORD_TYPE_VARIABLE_PATCH = 2;
constexpr UINT32 CONFIG_RECORD_TYPE_DEFAULTS_MARKER = 3;

constexpr UINT32 CONFIG_RECORD_HEADER_SIZE = 6;
constexpr UINT32 CONFIG_FEATURE_STATE_SIZE = 24;
constexpr UINT32 CONFIG_DEFAULTS_MARKER_SIZE = 6;
// Fixed part of a variable patch record: header, VendorGuid, MaxSize and
// Length (the name and the two patch arrays come on top).
constexpr UINT32 CONFIG_PATCH_FIXED_SIZE = 30;
// Offsets inside a variable patch record.
constexpr UINT32 CONFIG_PATCH_VENDOR_GUID_OFFSET = 6;
constexpr UINT32 CONFIG_PATCH_NAME_OFFSET = 22;
// The Size field is 16 bits wide.
constexpr UINT32 CONFIG_RECORD_MAX_SIZE = 0xFFFF;

// A type-1 record in its stored byte form; every member is a byte array, so
// the structure has alignment 1 and may overlay any position of a stream.
// Multi-byte members are read with ReadLe32/ReadLe16/ReadGuid.
struct CONFIG_RECORD {
  UINT8 Type[4];
  UINT8 Size[2];
  UINT8 FeatureGuid[16];
  UINT8 Customized;
  UINT8 Enabled;
};
static_assert(sizeof(CONFIG_RECORD) == CONFIG_FEATURE_STATE_SIZE, "a feature state record is 24 bytes");
static_assert(alignof(CONFIG_RECORD) == 1, "records are unaligned");

// One record as the walker found it.
struct CONFIG_RECORD_VIEW {
  UINT32 Type;
  UINT32 Size;          // >= CONFIG_RECORD_HEADER_SIZE, and Offset + Size <= stream length
  UINT32 Offset;        // where the record starts in the stream
  const UINT8 *Data;    // Stream + Offset: the record, header included
};

// Steps to the record at *Offset.
//   EFI_SUCCESS: *Record describes it and *Offset is moved past it.
//   EFI_NOT_FOUND: *Offset equals Length (or Stream is empty): the walk is
//     complete; *Record is untouched.
//   EFI_VOLUME_CORRUPTED: the record cannot be stepped over: its header does
//     not fit before the end of the stream, its Size is below the 6-byte
//     header, or its end lies beyond the end of the stream. *Offset stays on
//     it, and Record->Offset / Record->Data name it (Type and Size are those
//     read, 0 when the header did not fit).
// *Offset beyond Length counts as corrupt too. Stream may be NULL when Length
// is 0.
EFI_STATUS ConfigRecordNext(const UINT8 *Stream, UINT32 Length, UINT32 *Offset, CONFIG_RECORD_VIEW *Record);

// Removes the record that the walker just returned from a writable stream by
// moving the rest of the stream down over it. *Length shrinks by its size and
// *Offset goes back to where it started, so the walk continues with the record
// that followed.
VOID ConfigRecordRemove(UINT8 *Stream, UINT32 *Length, UINT32 *Offset, const CONFIG_RECORD_VIEW *Record);

// A parsed type-1 record.
struct CONFIG_FEATURE_STATE {
  EFI_GUID FeatureGuid;
  UINT8 Customized;
  UINT8 Enabled;
};

// Parses a type-1 record: EFI_VOLUME_CORRUPTED unless its Type is 1 and its
// Size is 24.
EFI_STATUS ConfigRecordParseFeatureState(const CONFIG_RECORD_VIEW *Record, CONFIG_FEATURE_STATE *State);

// Fills a type-1 record in its stored form.
VOID ConfigRecordBuildFeatureState(CONFIG_RECORD *Record, const EFI_GUID *FeatureGuid, UINT8 Customized,
                                   UINT8 Enabled);

// A parsed type-2 record. The pointers point into the record. VariableName is
// NOT a CHAR16 pointer: inside a stream the name may lie at an odd address,
// so it is handed out as NameBytes raw bytes (terminator included); copy it
// (ConfigPatchNameCopy) before using it as a string.
struct CONFIG_VARIABLE_PATCH {
  EFI_GUID VendorGuid;
  const UINT8 *VariableName;
  UINT32 NameBytes;     // N: 2 x characters + 2
  UINT32 MaxSize;
  UINT32 Length;
  const UINT8 *Mask;    // Length bytes
  const UINT8 *Value;   // Length bytes
};

// Parses and validates a type-2 record: Type 2, a name whose zero terminator
// (a 16-bit zero at an even offset from the name's start) lies inside the
// record, Size == 30 + N + 2 x Length and Length <= MaxSize. Any violation
// gives EFI_VOLUME_CORRUPTED; no byte beyond the record is read and no
// arithmetic can overflow.
EFI_STATUS ConfigRecordParsePatch(const CONFIG_RECORD_VIEW *Record, CONFIG_VARIABLE_PATCH *Patch);

// A pool copy (2-byte aligned) of a parsed patch's name, terminator included;
// NULL when the pool is exhausted. The caller releases it with PoolFree.
CHAR16 *ConfigPatchNameCopy(const CONFIG_VARIABLE_PATCH *Patch);

// Size of a type-2 record for a name of NameBytes bytes (terminator included)
// and Length patch bytes. EFI_INVALID_PARAMETER when it would not fit the
// 16-bit Size field (and therefore for any overflowing combination).
EFI_STATUS ConfigPatchRecordSize(UINTN NameBytes, UINT32 Length, UINT32 *RecordSize);

// Writes a type-2 record of RecordSize bytes (from ConfigPatchRecordSize) at
// Destination, which may be unaligned. VariableName is NameBytes bytes with
// its terminator; Mask and Value are Length bytes each (either may be NULL
// when Length is 0).
VOID ConfigPatchRecordBuild(UINT8 *Destination, UINT32 RecordSize, const EFI_GUID *VendorGuid,
                            const VOID *VariableName, UINT32 NameBytes, UINT32 MaxSize, UINT32 Length,
                            const UINT8 *Mask, const UINT8 *Value);
