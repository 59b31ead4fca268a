// The region objects' start-up: one REGION_PROTOCOL per row of the region
// table, the default volume gathered from the region templates, the
// installed volume gathered from the regions as read from flash (at start-up
// or when a flash read protocol arrives later).
#pragma once

#include "regions/RegionTable.h"

// Makes and publishes the region objects, then puts the flash access on every
// region handle; its status is that of the flash access installation.
EFI_STATUS RegionStartup(FW_CONFIG_PRIVATE *Owner);

// Withdraws and releases the region objects of Owner (their events closed,
// their content and lists released); FALSE when some may still be installed
// (they are then kept).
BOOLEAN RegionStop(FW_CONFIG_PRIVATE *Owner);

// Slots 0 and 1 of REGION_PROTOCOL.
EFI_STATUS EFIAPI RegionGetName(REGION_PROTOCOL *This, CHAR16 **Name);
EFI_STATUS EFIAPI RegionGetRange(REGION_PROTOCOL *This, UINT64 *Base, UINT32 *Size);

// The region template: the volume inside the firmware volume image section
// of the home volume's file named by the region GUID, read in place.
EFI_STATUS FindRegionTemplate(REGION_PRIVATE *Region, VOID **Volume);

// Reads the region from flash once, gathers its files into the installed
// volume and lets the configuration service adopt customised content.
EFI_STATUS LoadRegionContent(REGION_PRIVATE *Region);

// Notification of a newly installed flash read protocol; Context is the
// REGION_PRIVATE.
VOID EFIAPI RegionContentNotify(EFI_EVENT Event, VOID *Context);
