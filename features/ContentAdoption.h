// Adoption of the content installed in flash: replaceable features that are
// not customised take over the file that the flash copy lists as customised.
#pragma once

#include "service/ConfigService.h"

// Gives replaceable, not customised features the content installed in flash.
EFI_STATUS AdoptInstalledContent(FW_CONFIG_PRIVATE *Private);
