// Gathering the files of a volume, nested volumes flattened, into a target
// volume (the default and installed volumes are made this way).
#pragma once

#include "EfiTypes.h"

// Nested volumes deeper than this are copied as files but not opened, so a
// crafted volume cannot exhaust the stack.
constexpr UINT32 MAX_VOLUME_NESTING = 16;

// Adds every file of Source, and every file of every volume nested in it, to
// *Target, which is created (Source's header, no files) on first use.
EFI_STATUS MergeVolumeFiles(const VOID *Source, VOID **Target);

// MergeVolumeFiles as a whole or not at all: the merge runs on a copy of
// *Volume (or on a new volume when it is NULL) that takes its place only once
// every file is in. On failure *Volume is unchanged, so the files other
// sources put there earlier are never lost.
EFI_STATUS MergeVolumeFilesWhole(const VOID *Source, UINT8 **Volume);
