// Flash access: REGION_FLASH_PROTOCOL on every handle that carries a
// REGION_PROTOCOL (this driver's regions and any other driver's), which
// builds a region image, keeps it, and writes it into flash under the boot
// block swap rules:
// - the region that reaches the reset vector is first written into the
//   backup block (the n bytes below the top block of the 4 GiB space), the
//   swap state is switched on, and only then is the region itself written;
// - the backup recovery region is left alone while the swap state is on
//   (the backup block may be in use);
// - a successful write of the recovery region switches the swap state off
//   again;
// - a region's write leaves the window of a region lying inside it alone
//   (neither erased nor programmed) when its image does not reach that
//   window; an image that reaches it writes it.
// Which region is which comes from the region roles (regions/RegionRoles.h).
#pragma once

#include "include/PlatformFlashProtocols.h"
#include "regions/RegionRoles.h"
#include "regions/RegionTable.h"

constexpr UINT32 REGION_FLASH_PRIVATE_SIGNATURE = SignatureOf("faps");

struct REGION_FLASH_PRIVATE {
  UINT32 Signature;                // "faps"
  REGION_FLASH_PROTOCOL Protocol;  // the installed interface
  REGION_PROTOCOL *Region;         // the region protocol on the same handle
  UINT64 Base;                     // the region's range, read when the object is made
  UINT32 Size;
  VOID *Image;                     // kept by the last successful PrepareImage; NULL when none
  UINT32 ImageSize;                // 0 when none

  // Bookkeeping of this driver, behind the published members: the handle the
  // protocol went on and the chain of every flash access object the driver
  // made (so that the tear-down of a failed start finds them all).
  EFI_HANDLE Handle;
  REGION_FLASH_PRIVATE *NextFlash;
};

#define REGION_FLASH_PRIVATE_FROM_PROTOCOL(This) FROM_INTERFACE(REGION_FLASH_PRIVATE, Protocol, This)

// Installs the flash access on every REGION_PROTOCOL handle. The failure of
// the handle lookup, or of the first handle whose object cannot be made, is
// returned; objects installed before it stay installed.
EFI_STATUS InstallRegionFlashProtocols();

// Withdraws and releases the flash access objects this driver installed
// (with any image they keep); FALSE when some may still be installed (they
// are then kept).
BOOLEAN RegionFlashStop();

// The first of the driver's flash access objects in the order they were
// made (follow NextFlash).
REGION_FLASH_PRIVATE *RegionFlashFirst();

// The image that the last successful PrepareImage of This kept (what its
// WriteImage will write), for a caller of this driver's own that writes and
// verifies it. This is recognised by address among the driver's own flash
// access objects: EFI_NOT_FOUND for any other interface, and when no image
// is kept. The image stays the object's.
EFI_STATUS RegionFlashKeptImage(const REGION_FLASH_PROTOCOL *This, const VOID **Image, UINT32 *ImageSize);

// The five slots.
EFI_STATUS EFIAPI RegionFlashGetName(REGION_FLASH_PROTOCOL *This, CHAR16 **Name);
EFI_STATUS EFIAPI RegionFlashGetRange(REGION_FLASH_PROTOCOL *This, UINT64 *Base, UINT32 *Size);
EFI_STATUS EFIAPI RegionFlashGetBackupRange(REGION_FLASH_PROTOCOL *This, UINT64 *Base, UINT32 *Size);
EFI_STATUS EFIAPI RegionFlashPrepareImage(REGION_FLASH_PROTOCOL *This, INT32 *FreeSpace);
EFI_STATUS EFIAPI RegionFlashWriteImage(REGION_FLASH_PROTOCOL *This);

// The first flash device whose range covers the whole region; EFI_NOT_FOUND
// when none does (a region that spans two devices finds none). Device may be
// NULL.
EFI_STATUS FindFlashDevice(REGION_FLASH_PRIVATE *Object, FLASH_DEVICE_PROTOCOL **Device);

// Whether the region reaches the reset vector.
EFI_STATUS CoversResetVector(REGION_FLASH_PRIVATE *Object, BOOLEAN *Covers);

// Releases the kept image, if any; always EFI_SUCCESS.
EFI_STATUS ReleaseImage(REGION_FLASH_PRIVATE *Object);

