// Adoption of the content installed in flash: replaceable features that are
// not customised take over the file that the flash copy lists as customised.
#pragma once

#include "service/ConfigService.h"

// Gives replaceable, not customised features the content installed in flash
// that the installed GUID list names, through each feature's SetContent.
// A feature that refuses the content as such (EFI_UNSUPPORTED,
// EFI_INVALID_PARAMETER) keeps its own; the first other failure of a
// feature ends the walk and is returned, the features before it adopted.
// ResetConfiguration (service/) puts the working volume back whole when
// that happens.
EFI_STATUS AdoptInstalledContent(FW_CONFIG_PRIVATE *Private);
