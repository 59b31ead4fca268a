// The check of a resolution-checked feature's image against the display
// resolution class of the installed badges and the badge background colour.
#pragma once

#include "FvLayout.h"

// Valid is TRUE when at least one badge has its flag set, File holds a BMP
// whose first reserved word is the class width and whose second is the class
// height plus the "BadgeBackgroundColor" value (0 or 1).
EFI_STATUS CheckBadgeResolution(const EFI_FFS_FILE_HEADER *File, BOOLEAN *Valid);
