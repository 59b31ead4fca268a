// The badge of a kind-0 feature: BADGE_PRIVATE with its BADGE_PROTOCOL, and
// ReplaceImage, which stands in the feature's SetContent slot.
//
// A badge keeps no state of its own: its image, colour word and attribute
// word live in the feature's file, in the working volume once the feature is
// customised and in the default volume before. Every operation reads the
// file anew and every change writes the whole file back.
#pragma once

#include "include/BadgeProtocol.h"
#include "base/CommonHelpers.h"
#include "features/FeatureProtocol.h"

constexpr UINT32 BADGE_PRIVATE_SIGNATURE = SignatureOf("flps");

struct BADGE_PRIVATE {
  UINT32 Signature;
  BADGE_PROTOCOL Protocol;
  FEATURE_PRIVATE *Feature;
};

#define BADGE_PRIVATE_FROM_PROTOCOL(This) FROM_INTERFACE(BADGE_PRIVATE, Protocol, This)

// Creates the feature's badge: installs BADGE_PROTOCOL on the feature's
// handle under both badge GUIDs and puts ReplaceImage into its SetContent
// slot. Returns the status of the second installation.
EFI_STATUS BadgeCreate(FEATURE_PRIVATE *Feature);

// Withdraws the feature's badge under both GUIDs and releases it; TRUE when it
// is gone (or was never there), FALSE when it may still be installed (it is
// then kept).
BOOLEAN BadgeWithdraw(FEATURE_PRIVATE *Feature);

// SetContent of a badge feature: stores a new BMP or JFIF JPEG image (a JPEG
// gains a colour marker when it has none) as the feature's file and marks the
// feature customised. A feature that is not replaceable gets
// EFI_UNSUPPORTED. On failure the feature's file and customised state are as
// they were.
EFI_STATUS EFIAPI ReplaceImage(FEATURE_PROTOCOL *This, VOID *Image, UINTN Size);
