// A name index of a firmware volume image: FvFindFile's answers without a
// walk per lookup.
//
// The index is made by one walk of the image with FvNextFile, so it knows the
// same files in the same order, and the status that ended that walk (EFI_NOT_FOUND
// at the normal end, or the failure that stopped it on a corrupt volume). A
// lookup answers exactly as FvFindFile on the image would: the first valid
// file of the name in walk order, else that status. The index refers into
// the image; it is good only while the image buffer holds the same bytes,
// and its owner drops it before the image changes or is released.
#pragma once

#include "FvLayout.h"

struct FV_NAME_INDEX;

// Indexes Image (which may be NULL or corrupt: the index then gives the
// walk's failure for every name). EFI_OUT_OF_RESOURCES is the only failure.
EFI_STATUS FvNameIndexBuild(const UINT8 *Image, FV_NAME_INDEX **Index);
// FvFindFile (the indexed image, Name, File).
EFI_STATUS FvNameIndexFind(const FV_NAME_INDEX *Index, const EFI_GUID *Name, EFI_FFS_FILE_HEADER **File);
// The image the index was made of.
const UINT8 *FvNameIndexImage(const FV_NAME_INDEX *Index);
VOID FvNameIndexFree(FV_NAME_INDEX *Index);
