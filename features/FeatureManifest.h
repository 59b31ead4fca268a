// FEATURE_MANIFEST: the build-time list of optional features, the data of the
// raw section of file gFeatureManifestFileGuid in the home volume. It is read
// through the home volume's firmware volume protocol, never from the working
// volume, so edits there never change the set of features.
//
// Byte-packed little-endian, nothing aligned:
//   header  0 "CFML"  4 Reserved (0)  8 TotalSize (whole manifest)
//   entry   0 FeatureGuid  16 Kind  20 Fixed  21 Replaceable  22 DefaultEnabled
//           23 Name (UCS-2, 0-terminated)  Description (UCS-2, 0-terminated)
//           RequiredCount (1 byte)  Required (16 x RequiredCount)
// Flag bytes are true only when they hold exactly 1.
#pragma once

#include "FirmwareVolumeProtocols.h"
#include "features/FeatureProtocol.h"

constexpr UINT32 FEATURE_MANIFEST_SIGNATURE = SignatureOf("CFML");
constexpr UINT32 FEATURE_MANIFEST_HEADER_SIZE = 12;

// Reads the manifest and tests its header. *Manifest is NULL unless the call
// succeeds; the caller then owns the pool buffer. EFI_INVALID_PARAMETER for a
// bad header; a ReadSection failure is returned unchanged.
EFI_STATUS FeatureManifestRead(EFI_FIRMWARE_VOLUME_PROTOCOL *FvProtocol, UINT8 **Manifest);

// Parses the entry at *Offset (0: the first) into the zeroed Feature (Guid,
// Kind, flags, owned copies of Name, Description and Required) and moves
// *Offset to the next entry. EFI_NOT_FOUND at the end; EFI_INVALID_PARAMETER
// for an entry that does not fit the manifest (nothing allocated);
// EFI_OUT_OF_RESOURCES with nothing kept.
EFI_STATUS FeatureManifestNextEntry(FEATURE_PRIVATE *Feature, const UINT8 *Manifest, UINT32 *Offset);
