// The composition of the driver: the order in which the configuration
// service and the subsystems above it start, and the tear-down of a start
// that failed. Nothing below this folder starts or stops another subsystem.
#pragma once

#include "service/ConfigService.h"

// EFI_ALREADY_STARTED, with nothing installed, when FW_CONFIG_PROTOCOL of
// another instance of the driver is installed already. Otherwise creates the
// configuration service over the home volume of ImageHandle,
// then starts the features (with their badges), the variable patch protocol
// and the regions, in this order. The first failing step ends the start-up;
// everything this driver instance installed is withdrawn again, because the
// platform unloads a driver whose entry point fails.
EFI_STATUS ConfigServiceStart(EFI_HANDLE ImageHandle);

// Withdraws every protocol this instance of the driver installed and releases
// what it holds, the private structure last. When an interface cannot be
// withdrawn (the handle database cannot be searched), the objects it reaches
// are kept rather than left dangling, and the result is FALSE.
BOOLEAN ConfigServiceStop(FW_CONFIG_PRIVATE *Private);
