// FwCfg.efi: the configuration tool in the firmware's shell. It drives the
// configuration driver running on this board through its published
// protocols, with the host tool's verbs and output (README.md, "fwcfg").
//
// A verb returns the shell status of the run: EFI_SUCCESS, or the status
// that says what went wrong (table in README.md): EFI_INVALID_PARAMETER for
// usage, EFI_NOT_FOUND for a missing file, EFI_UNSUPPORTED for a file that
// is not what the verb takes, EFI_BAD_BUFFER_SIZE / EFI_VOLUME_FULL for what
// does not fit, EFI_ACCESS_DENIED for what the driver's rules refuse, and
// otherwise the driver's own failure status.
#pragma once

#include "BadgeProtocol.h"
#include "FeatureProtocol.h"
#include "FwConfigProtocol.h"
#include "RegionProtocol.h"
#include "ShellFiles.h"

constexpr UINTN kMaxArguments = 32;
constexpr UINTN kMaxFeatures = 64;
constexpr UINTN kMaxRegions = 16;
constexpr UINTN kNameSize = 96;

struct TOOL_FEATURE {
  FEATURE_PROTOCOL *Protocol;
  BADGE_PROTOCOL *Badge;  // NULL for a feature without badge
  EFI_GUID Guid;
  UINT32 Kind;
  CHAR8 Name[kNameSize];
};

struct TOOL_REGION {
  REGION_PROTOCOL *Protocol;
  REGION_FLASH_PROTOCOL *Flash;  // NULL when the driver gives no flash access
  CHAR8 Name[kNameSize];
  UINT64 Base;
  UINT32 Size;
  INT32 Row;  // the region's row in the region roles (RegionRoles.h), -1 unknown
};

// One run of the tool: the verb's arguments (ASCII, and the original
// CHAR16 form for file paths), its options, and the driver's objects.
struct TOOL {
  EFI_HANDLE ImageHandle;
  // Arguments behind the verb, options taken out.
  UINTN Count;
  const CHAR8 *Args[kMaxArguments];
  const CHAR16 *WideArgs[kMaxArguments];
  bool Help;
  bool Unlock;
  bool All;

  FW_CONFIG_PROTOCOL *Config;
  UINTN FeatureCount;
  TOOL_FEATURE Features[kMaxFeatures];
  UINTN RegionCount;
  TOOL_REGION Regions[kMaxRegions];
};

// ---- Messages ---------------------------------------------------------------
// "fwcfg: <text>" on the console; returns Status, so that a verb can end
// with `return Refuse(EFI_..., "...")`.
EFI_STATUS Refuse(EFI_STATUS Status, const CHAR8 *Format, ...);
VOID Note(const CHAR8 *Format, ...);
// "fwcfg: <what>: EFI_X (<meaning>)" for a status the driver returned;
// Meaning NULL takes the status's general meaning.
EFI_STATUS DriverFailure(EFI_STATUS Status, const CHAR8 *What, const CHAR8 *Meaning);
// The same message for a status the driver returned for a rule it keeps;
// the run ends with EFI_ACCESS_DENIED.
EFI_STATUS DriverRefusal(EFI_STATUS Status, const CHAR8 *What, const CHAR8 *Meaning);
const CHAR8 *StatusName(EFI_STATUS Status);
const CHAR8 *StatusMeaning(EFI_STATUS Status);

// ---- Text --------------------------------------------------------------------
constexpr UINTN kGuidTextSize = 37;
VOID GuidText(const EFI_GUID *Guid, CHAR8 (&Out)[kGuidTextSize]);
bool ParseGuid(const CHAR8 *Text, EFI_GUID *Guid);
// "12 bytes", "4 KiB", "1.9 MiB", as the host tool writes sizes.
constexpr UINTN kSizeTextSize = 32;
VOID SizeText(INT64 Bytes, CHAR8 (&Out)[kSizeTextSize]);
// "0x" and eight upper-case hex digits.
constexpr UINTN kHexTextSize = 19;
VOID HexText(UINT64 Value, CHAR8 (&Out)[kHexTextSize]);
bool SameText(const CHAR8 *A, const CHAR8 *B);
// Case-insensitive; for region names '-' and '_' also match a space.
bool SameName(const CHAR8 *A, const CHAR8 *B, bool Region);
UINTN TextLength(const CHAR8 *Text);
VOID NarrowInto(const CHAR16 *Wide, CHAR8 *Out, UINTN Size);
bool ParseNumber(const CHAR8 *Text, UINT32 Max, UINT32 *Value);

// ---- The driver's objects ----------------------------------------------------
// Finds FW_CONFIG_PROTOCOL and lists the features and regions.
EFI_STATUS ToolConnect(TOOL *Tool);
// The feature of that name or GUID; prints the refusal and returns NULL.
TOOL_FEATURE *FindFeature(TOOL *Tool, const CHAR8 *NameOrGuid);
TOOL_REGION *FindRegion(TOOL *Tool, const CHAR8 *NameOrGuid);
EFI_STATUS OpenVolume(TOOL *Tool, FileHandle *Root);
// Reads a whole input file, with messages for a missing, unreadable or too
// large file.
EFI_STATUS ReadInput(TOOL *Tool, UINTN Arg, const CHAR8 *What, UINT32 Limit, PoolPtr<UINT8> *Data, UINT32 *Size);
EFI_STATUS WriteOutput(TOOL *Tool, UINTN Arg, const VOID *Data, UINT32 Size);
bool GetFlag(FEATURE_PROTOCOL *F, FEATURE_GET_BOOLEAN Op);

// ---- Verbs -------------------------------------------------------------------
typedef EFI_STATUS (*VERB_FUNCTION)(TOOL *Tool);

struct VERB {
  const CHAR8 *Name;
  const CHAR8 *Usage;    // arguments and options
  const CHAR8 *Summary;  // one line
  const CHAR8 *Help;     // further lines, or NULL
  VERB_FUNCTION Run;
};

EFI_STATUS VerbInfo(TOOL *Tool);
EFI_STATUS VerbFeatures(TOOL *Tool);
EFI_STATUS VerbEnable(TOOL *Tool);
EFI_STATUS VerbDisable(TOOL *Tool);
EFI_STATUS VerbReset(TOOL *Tool);
EFI_STATUS VerbBadge(TOOL *Tool);
EFI_STATUS VerbDmi(TOOL *Tool);
EFI_STATUS VerbFreeSpace(TOOL *Tool);
EFI_STATUS VerbBuild(TOOL *Tool);
EFI_STATUS VerbFlash(TOOL *Tool);
EFI_STATUS VerbCapsule(TOOL *Tool);

// Shared by info and the verbs of their subject.
EFI_STATUS PrintDmi(TOOL *Tool);
EFI_STATUS PrintRegionsSummary(TOOL *Tool);
// After reset --all: the configuration holds no patch records any more.
VOID ForgetAppliedPatches();
