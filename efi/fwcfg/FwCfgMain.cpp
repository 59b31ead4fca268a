// The entry point of FwCfg.efi: the shell's arguments, the verb table, -h,
// and the status handed back to the shell.
#include "BuildSettings.h"
#include "Console.h"
#include "FwCfg.h"
#include "base/Globals.h"

namespace {

const VERB kVerbs[] = {
    {"info", "", "build identifier, change count, regions, feature summary and DMI values", nullptr, VerbInfo},
    {"features", "", "every feature with GUID, kind, state and flags", nullptr, VerbFeatures},
    {"enable", "FEATURE", "enable a feature (by name or GUID)",
     "  Features it requires are enabled with it; each is named.", VerbEnable},
    {"disable", "FEATURE", "disable a feature (by name or GUID)",
     "  A fixed feature, or one an enabled feature requires, is refused.", VerbDisable},
    {"reset", "[--all]", "return every feature to its default state",
     "  --all drops the whole configuration (feature states, customised\n"
     "  content, variable patches).",
     VerbReset},
    {"badge", "[FEATURE] | set [FEATURE] FILE", "show the badges; 'badge set' gives one a new image",
     "  FILE is a BMP or baseline JPEG within the badge's limits, stored\n"
     "  as it is. FEATURE may be left out when there is one badge.",
     VerbBadge},
    {"dmi", "| set FIELD VALUE [FIELD VALUE...] [--unlock]", "show or set the DMI fields and the system UUID",
     "  Fields by the keywords of dmidecode -s (system-serial-number,\n"
     "  system-uuid, ...); text holds at most 32 characters, chassis-type\n"
     "  a number, system-uuid a GUID. Fields are write-once: --unlock\n"
     "  rewrites one with the build's unlock code, which is never shown.",
     VerbDmi},
    {"free-space", "", "room in every flash region after a rebuild", nullptr, VerbFreeSpace},
    {"build", "REGION FILE", "build one region's image into a file",
     "  REGION by name (\"main firmware\" or main-firmware) or GUID.", VerbBuild},
    {"flash", "[REGION...]", "write every region (or the named ones) to flash and verify",
     "  Regions are written in the order that keeps the board bootable;\n"
     "  a named region pulls in the regions its write would damage. Every\n"
     "  image is built before anything is erased, and each region is read\n"
     "  back and compared after its write.",
     VerbFlash},
    {"capsule", "FILE", "write a capsule: a capsule header and the working volume", nullptr, VerbCapsule},
};
constexpr UINTN kVerbCount = sizeof(kVerbs) / sizeof(kVerbs[0]);

VOID PrintVerbHelp(const VERB &Verb) {
  Print("usage: FwCfg.efi %a%a%a\n  %a\n", Verb.Name, Verb.Usage[0] != 0 ? " " : "", Verb.Usage, Verb.Summary);
  if (Verb.Help != nullptr) Print("%a\n", Verb.Help);
}

VOID PrintToolHelp() {
  Print("FwCfg.efi %a: configure this board's firmware through its configuration driver\n", FW_BUILD_ID);
  Print("usage: FwCfg.efi VERB [ARGUMENTS] (FwCfg.efi VERB -h for one verb)\n");
  for (UINTN I = 0; I < kVerbCount; I++) {
    CHAR8 Pad[16] = "            ";
    const UINTN Length = TextLength(kVerbs[I].Name);
    Pad[Length < 12 ? 12 - Length : 0] = 0;
    Print("  %a%a%a\n", kVerbs[I].Name, Pad, kVerbs[I].Summary);
  }
  Print("Files are read from and written to the volume FwCfg.efi was loaded from.\n");
}

// The arguments as ASCII, in one pool buffer that lives as long as the run.
EFI_STATUS TakeArguments(TOOL *Tool, CHAR16 **Argv, UINTN Argc, PoolPtr<CHAR8> *Text, const VERB **Verb) {
  *Verb = nullptr;
  UINTN Total = 0;
  for (UINTN I = 1; I < Argc; I++) {
    UINTN N = 0;
    while (Argv[I][N] != 0) N++;
    Total += N + 1;
  }
  Text->Reset(static_cast<CHAR8 *>(PoolAlloc(Total + 1)));
  if (!*Text) return Refuse(EFI_OUT_OF_RESOURCES, "no memory for the arguments");
  CHAR8 *At = Text->Get();
  bool Positional = false;
  for (UINTN I = 1; I < Argc; I++) {
    UINTN N = 0;
    while (Argv[I][N] != 0) N++;
    NarrowInto(Argv[I], At, N + 1);
    const CHAR8 *Arg = At;
    At += N + 1;
    if (!Positional && Arg[0] == '-' && Arg[1] != 0) {
      if (SameText(Arg, "-h") || SameText(Arg, "--help")) {
        Tool->Help = true;
      } else if (SameText(Arg, "--unlock")) {
        Tool->Unlock = true;
      } else if (SameText(Arg, "--all")) {
        Tool->All = true;
      } else if (SameText(Arg, "--")) {
        Positional = true;
      } else {
        return Refuse(EFI_INVALID_PARAMETER, "unknown option \"%a\" (FwCfg.efi -h lists the verbs)", Arg);
      }
      continue;
    }
    if (*Verb == nullptr && Tool->Count == 0 && !Positional) {
      for (UINTN V = 0; V < kVerbCount; V++)
        if (SameText(Arg, kVerbs[V].Name)) *Verb = &kVerbs[V];
      if (*Verb == nullptr) return Refuse(EFI_INVALID_PARAMETER, "unknown verb \"%a\" (FwCfg.efi -h lists them)", Arg);
      continue;
    }
    if (Tool->Count == kMaxArguments) return Refuse(EFI_INVALID_PARAMETER, "too many arguments");
    Tool->Args[Tool->Count] = Arg;
    Tool->WideArgs[Tool->Count] = Argv[I];
    Tool->Count++;
  }
  return EFI_SUCCESS;
}

// Options that the verb does not take are refused rather than ignored.
EFI_STATUS CheckOptions(const TOOL *Tool, const VERB *Verb) {
  if (Tool->Unlock && Verb->Run != VerbDmi) return Refuse(EFI_INVALID_PARAMETER, "%a takes no --unlock", Verb->Name);
  if (Tool->All && Verb->Run != VerbReset) return Refuse(EFI_INVALID_PARAMETER, "%a takes no --all", Verb->Name);
  return EFI_SUCCESS;
}

EFI_STATUS Run(EFI_HANDLE ImageHandle) {
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  EFI_STATUS Status = ShellArguments(ImageHandle, &Argv, &Argc);
  if (EFI_ERROR(Status))
    return Refuse(Status, "no shell arguments (%a): run FwCfg.efi from the UEFI shell", StatusName(Status));
  PoolPtr<TOOL> Tool(static_cast<TOOL *>(PoolAllocZeroed(sizeof(TOOL))));
  if (!Tool) return Refuse(EFI_OUT_OF_RESOURCES, "no memory");
  Tool->ImageHandle = ImageHandle;
  PoolPtr<CHAR8> Text;
  const VERB *Verb = nullptr;
  Status = TakeArguments(Tool.Get(), Argv, Argc, &Text, &Verb);
  if (EFI_ERROR(Status)) return Status;
  if (Verb == nullptr) {
    PrintToolHelp();
    return Tool->Help ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  if (Tool->Help) {
    PrintVerbHelp(*Verb);
    return EFI_SUCCESS;
  }
  Status = CheckOptions(Tool.Get(), Verb);
  if (EFI_ERROR(Status)) return Status;
  Status = ToolConnect(Tool.Get());
  if (EFI_ERROR(Status)) return Status;
  return Verb->Run(Tool.Get());
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FwCfgEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  ConsoleInit(SystemTable);
  return Run(ImageHandle);
}
