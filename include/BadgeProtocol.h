// BADGE_PROTOCOL: the badge image of a feature, its colour word, its 15-bit
// value and its flag, its dimensions and the badge limits. Installed under
// gBadgeProtocolGuid and, with the same interface, under gBadgeProtocol2Guid
// (Guids.h). Nine operations in slot order.
#pragma once

#include "EfiTypes.h"

struct BADGE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *BADGE_GET_COLOR)(BADGE_PROTOCOL *This, UINT32 *Color);
typedef EFI_STATUS(EFIAPI *BADGE_SET_COLOR)(BADGE_PROTOCOL *This, UINT16 Color);
typedef EFI_STATUS(EFIAPI *BADGE_GET_VALUE)(BADGE_PROTOCOL *This, UINT32 *Value);
typedef EFI_STATUS(EFIAPI *BADGE_SET_VALUE)(BADGE_PROTOCOL *This, UINT16 Value);
typedef EFI_STATUS(EFIAPI *BADGE_GET_FLAG)(BADGE_PROTOCOL *This, BOOLEAN *Flag);
typedef EFI_STATUS(EFIAPI *BADGE_SET_FLAG)(BADGE_PROTOCOL *This, BOOLEAN Flag);
typedef EFI_STATUS(EFIAPI *BADGE_GET_DIMENSIONS)(BADGE_PROTOCOL *This, UINT32 *Width, UINT32 *Height);
typedef EFI_STATUS(EFIAPI *BADGE_GET_MAX_WIDTH)(BADGE_PROTOCOL *This, UINT32 *Width);
typedef EFI_STATUS(EFIAPI *BADGE_GET_MAX_HEIGHT)(BADGE_PROTOCOL *This, UINT32 *Height);

struct BADGE_PROTOCOL {
  BADGE_GET_COLOR GetColor;             // slot 0
  BADGE_SET_COLOR SetColor;             // slot 1
  BADGE_GET_VALUE GetValue;             // slot 2
  BADGE_SET_VALUE SetValue;             // slot 3
  BADGE_GET_FLAG GetFlag;               // slot 4
  BADGE_SET_FLAG SetFlag;               // slot 5
  BADGE_GET_DIMENSIONS GetDimensions;   // slot 6
  BADGE_GET_MAX_WIDTH GetMaxWidth;      // slot 7
  BADGE_GET_MAX_HEIGHT GetMaxHeight;    // slot 8
};
static_assert(sizeof(BADGE_PROTOCOL) == 9 * sizeof(VOID *), "nine slots");
