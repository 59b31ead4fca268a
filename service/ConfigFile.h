// CONFIG_FILE: the record stream in the working volume that carries feature
// states, variable patches and defaults markers (record format and walker in
// service/ConfigRecords.h).
//
// The writing operations read the stream, edit a copy, and rewrite the whole
// file through the service's WriteFileData. The working volume is edited in a
// copy that replaces it only on success, so a failing operation leaves
// CONFIG_FILE byte for byte as it was.
#pragma once

#include "service/ConfigRecords.h"
#include "service/ConfigService.h"

// Removes every feature state record and appends a defaults marker.
EFI_STATUS ResetFeatureStates(FW_CONFIG_PRIVATE *Private);
// Replaces the feature's state records by Record (a complete 24-byte type-1
// record), appended at the end of the stream.
EFI_STATUS SetFeatureState(FW_CONFIG_PRIVATE *Private, const CONFIG_RECORD *Record);
// Appends a variable patch record. The record stores Mask before Value.
// EFI_INVALID_PARAMETER, nothing recorded, for a NULL VendorGuid or
// VariableName, a NULL Value or Mask with a non-zero Length, Length above
// MaxSize, or a record too large for its 16-bit Size. A stream that would
// outgrow 32 bits, or a file too large for the volume, answers FW_NO_ROOM.
EFI_STATUS AddVariablePatch(FW_CONFIG_PRIVATE *Private, const EFI_GUID *VendorGuid, const CHAR16 *VariableName,
                            UINT32 MaxSize, UINT32 Length, const UINT8 *Value, const UINT8 *Mask);
// Deletes CONFIG_FILE from the working volume; a missing file is no error.
EFI_STATUS DeleteConfigFile(FW_CONFIG_PRIVATE *Private);
// TRUE when a defaults marker comes before the end of the stream or before
// the first record that cannot be stepped over.
BOOLEAN HasDefaultsMarker(FW_CONFIG_PRIVATE *Private);
// The same question for callers that must not take running out of pool for
// "no marker": EFI_OUT_OF_RESOURCES when the stream cannot be copied; any
// other failure to read it counts as an empty stream.
EFI_STATUS FindDefaultsMarker(FW_CONFIG_PRIVATE *Private, BOOLEAN *Found);

// A feature state record (Marker FALSE) or a defaults marker (Marker TRUE) of
// CONFIG_FILE, as the state logic reads them.
struct CONFIG_STATE_ENTRY {
  EFI_GUID Guid;
  BOOLEAN Marker;
  UINT8 Customized;
  UINT8 Enabled;
};
// The feature state records and defaults markers of CONFIG_FILE in stream
// order, in a pool buffer for the caller (*Entries NULL when there are
// none). A file that cannot be read holds no records, unless the read
// failed for lack of pool (EFI_OUT_OF_RESOURCES); a stream that cannot be
// walked, or holds a type-1 record of a size other than 24, gives
// EFI_VOLUME_CORRUPTED.
EFI_STATUS ConfigFeatureStatesRead(FW_CONFIG_PRIVATE *Private, CONFIG_STATE_ENTRY **Entries, UINT32 *Count);

// The stream: a pool copy of CONFIG_FILE's data. A missing file gives an empty
// stream (*Stream NULL, *Length 0) and EFI_SUCCESS; other failures of
// ReadFileData are returned.
EFI_STATUS ConfigStreamRead(FW_CONFIG_PRIVATE *Private, UINT8 **Stream, UINT32 *Length);
