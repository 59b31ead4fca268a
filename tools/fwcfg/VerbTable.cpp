// The table of fwcfg's verbs, in the order --help lists them.
#include "tools/fwcfg/VerbTable.h"

namespace fwcfg {

// Each verb's file gives its Make function.
std::unique_ptr<Verb> MakeInfoVerb();
std::unique_ptr<Verb> MakeFeaturesVerb();
std::unique_ptr<Verb> MakeEnableVerb();
std::unique_ptr<Verb> MakeDisableVerb();
std::unique_ptr<Verb> MakeResetVerb();
std::unique_ptr<Verb> MakeDmiVerb();
std::unique_ptr<Verb> MakeDmiSetVerb();
std::unique_ptr<Verb> MakePatchVerb();
std::unique_ptr<Verb> MakeBadgeVerb();
std::unique_ptr<Verb> MakeBadgeSetVerb();
std::unique_ptr<Verb> MakeBadgeExportVerb();
std::unique_ptr<Verb> MakeBadgeColorVerb();
std::unique_ptr<Verb> MakeBadgeValueVerb();
std::unique_ptr<Verb> MakeBadgeFlagVerb();
std::unique_ptr<Verb> MakeTreeVerb();
std::unique_ptr<Verb> MakeCheckVerb();
std::unique_ptr<Verb> MakeExtractVerb();
std::unique_ptr<Verb> MakeCapsuleVerb();
std::unique_ptr<Verb> MakeInitVerb();
std::unique_ptr<Verb> MakeFreeSpaceVerb();
std::unique_ptr<Verb> MakeBuildVerb();
std::unique_ptr<Verb> MakeFlashVerb();
std::unique_ptr<Verb> MakeReportVerb();
std::unique_ptr<Verb> MakeRecoverVerb();
std::unique_ptr<Verb> MakeDiffVerb();

const VerbRow kVerbTable[] = {
    {"info", "build identifier, changes saved, volumes, features, DMI values and recorded patches", Reads::Board,
     Changes::Nothing, Writes::Nothing, MakeInfoVerb},
    {"features", "every feature with GUID, kind, flags, state and dependencies", Reads::Board, Changes::Nothing, Writes::Nothing,
     MakeFeaturesVerb},
    {"enable", "enable a feature (by name or GUID)", Reads::Board, Changes::Board, Writes::Nothing, MakeEnableVerb},
    {"disable", "disable a feature (by name or GUID)", Reads::Board, Changes::Board, Writes::Nothing, MakeDisableVerb},
    {"reset", "return every feature to its default state; --all drops the whole configuration", Reads::Board,
     Changes::Board, Writes::Nothing, MakeResetVerb},
    {"dmi", "show the DMI fields and the system UUID; 'dmi set' changes one", Reads::Board, Changes::Nothing, Writes::Nothing,
     MakeDmiVerb},
    {"dmi set", "record and apply a DMI field or the system UUID (keywords of dmidecode -s)", Reads::Board,
     Changes::PatchedVariables, Writes::Nothing, MakeDmiSetVerb},
    {"patch", "record and apply a patch of any variable: masked bytes at its start", Reads::Board,
     Changes::PatchedVariables, Writes::Nothing, MakePatchVerb},
    {"badge", "show the badges (format, size, colour, value, flag); set, export, color, value, flag change them",
     Reads::Board, Changes::Nothing, Writes::Nothing, MakeBadgeVerb},
    {"badge set", "give a badge a new image from a PNG, JPEG or BMP file", Reads::Board, Changes::Board, Writes::Nothing,
     MakeBadgeSetVerb},
    {"badge export", "write a badge's image as PNG", Reads::Board, Changes::Nothing, Writes::OutputFile, MakeBadgeExportVerb},
    {"badge color", "set the badge color word", Reads::Board, Changes::Board, Writes::Nothing, MakeBadgeColorVerb},
    {"badge value", "set the badge value word", Reads::Board, Changes::Board, Writes::Nothing, MakeBadgeValueVerb},
    {"badge flag", "set the badge flag (on or off)", Reads::Board, Changes::Board, Writes::Nothing, MakeBadgeFlagVerb},
    {"tree", "the volume tree of any firmware image: volumes, files, sections, free space", Reads::Arguments,
     Changes::Nothing, Writes::Nothing, MakeTreeVerb},
    {"check", "validate an image: signatures, header and file checksums, block map, tails, free space",
     Reads::Arguments, Changes::Nothing, Writes::Nothing, MakeCheckVerb},
    {"extract", "write one file, or one section of it, found by GUID anywhere in an image", Reads::Arguments,
     Changes::Nothing, Writes::OutputFile, MakeExtractVerb},
    {"capsule", "write a capsule: a capsule header and the working volume (size fields filled in)", Reads::Board,
     Changes::Nothing, Writes::OutputFile, MakeCapsuleVerb},
    {"init", "write the sample board (home.fv, flash.bin) into a folder", Reads::Arguments, Changes::NewBoard, Writes::Nothing,
     MakeInitVerb},
    {"free-space", "room in every flash region after a rebuild; fails when a region overflows", Reads::Board,
     Changes::Nothing, Writes::Nothing, MakeFreeSpaceVerb},
    {"build", "build one region's image (by name or GUID) into a file", Reads::Board, Changes::Nothing, Writes::OutputFile,
     MakeBuildVerb},
    {"flash", "write every region (or the named ones) into the board's flash image, in a bootable order, and verify",
     Reads::Board, Changes::BoardAndFlash, Writes::Nothing, MakeFlashVerb},
    {"report", "write a self-contained HTML page about the board", Reads::Board, Changes::Nothing, Writes::OutputFile, MakeReportVerb},
    {"recover", "finish or discard a save that stopped after its commit point", Reads::Arguments, Changes::Recovery, Writes::Nothing,
     MakeRecoverVerb},
    {"diff", "what differs between two boards (folders) or two firmware images of one kind; exit code 1 when they differ",
     Reads::Arguments, Changes::Nothing, Writes::Nothing, MakeDiffVerb},
};
const size_t kVerbTableCount = sizeof kVerbTable / sizeof kVerbTable[0];

}  // namespace fwcfg
