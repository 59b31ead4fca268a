// Verbs over the flash regions: free-space, build, flash. They reach the
// regions through the driver's REGION_PROTOCOL and REGION_FLASH_PROTOCOL
// instances, and the flash through the platform flash model loaded from the
// board's flash image.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "Guids.h"
#include "regions/RegionRoles.h"
#include "tools/fwcfg/NamedFiles.h"
#include "tools/fwcfg/Status.h"
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {

std::string SizeText(int64_t N) {
  char Text[48];
  const int64_t A = N < 0 ? -N : N;
  if (A < 1024) return std::to_string(N) + " bytes";
  const double Unit = A < (1 << 20) ? 1024.0 : 1048576.0;
  const char *Name = A < (1 << 20) ? "KiB" : "MiB";
  const double Value = (double)N / Unit;
  if ((A % (int64_t)Unit) == 0) std::snprintf(Text, sizeof Text, "%" PRId64 " %s", N / (int64_t)Unit, Name);
  else std::snprintf(Text, sizeof Text, "%.1f %s", Value, Name);
  return Text;
}

std::string Range(uint64_t Base, uint64_t Size) { return Hex(Base, 8) + "-" + Hex(Base + Size - 1, 8); }

std::string NoFitText(const SessionRegion &R, const RegionBuild &B) {
  const int64_t Short = -B.Free;
  if (B.BlockedBy != nullptr) {
    const SessionRegion &In = *B.BlockedBy;
    return R.Name + " cannot keep the window of " + In.Name + " (" + Range(In.Base, In.Size) +
           ", inside it): that region's image is " + std::to_string(Short) + " bytes larger than its " +
           std::to_string(In.Size) + " bytes; it fits once that image is " + std::to_string(Short) + " bytes smaller";
  }
  std::string Text = R.Name + " overflows by " + std::to_string(Short) + " bytes; it fits once its image is " +
                     std::to_string(Short) + " bytes smaller (disable a feature whose files it carries, or set a "
                     "smaller badge)";
  return Text;
}

std::vector<std::string> OverflowWarnings(Session &S) {
  std::vector<std::string> Out;
  try {
    for (const SessionRegion &R : S.Regions()) {
      const RegionBuild B = S.Build(R);
      if (!B.Fits())
        Out.push_back("warning: saved, but " + NoFitText(R, B) + "; flash refuses the board until then");
    }
  } catch (const ToolError &) {
    return {};
  }
  return Out;
}

std::vector<RegionSpace> RegionSpaces(Session &S, bool Build, bool Strict) {
  std::vector<RegionSpace> List;
  for (const SessionRegion &R : S.Regions()) {
    RegionSpace Space;
    Space.Region = &R;
    for (const SessionRegion *In : S.Inside(R)) Space.Holds.push_back(In->Name);
    Space.Built = Build;
    if (Build) {
      try {
        const RegionBuild B = S.Build(R);
        if (B.BlockedBy != nullptr) {
          Space.BlockedBy = B.BlockedBy->Name;
          Space.Error = NoFitText(R, B);
        } else {
          Space.Used = B.Used;
          Space.Free = B.Free;
          Space.Overflow = B.Status == EFI_VOLUME_FULL;
          if (!B.Fits()) Space.Error = NoFitText(R, B);
        }
      } catch (const ToolError &E) {
        if (Strict) throw;
        Space.Error = E.what();
      }
    }
    List.push_back(std::move(Space));
  }
  return List;
}

Json RegionSpaceJson(const RegionSpace &Space) {
  const SessionRegion &R = *Space.Region;
  Json J;
  J["name"] = R.Name;
  J["guid"] = R.Row >= 0 ? Json(GuidText(R.Guid)) : Json();
  J["row"] = R.Row >= 0 ? Json(R.Row) : Json();
  J["base"] = R.Base;
  J["size"] = R.Size;
  J["holds"] = Space.Holds;
  if (Space.Built) {
    J["used_bytes"] = Space.Used ? Json(*Space.Used) : Json();
    J["free_bytes"] = Space.Free ? Json(*Space.Free) : Json();
    J["overflow"] = Space.Overflow;
    if (!Space.BlockedBy.empty()) J["blocked_by"] = Space.BlockedBy;
    if (Space.Error) J["error"] = *Space.Error;
  }
  return J;
}

Json RegionsJson(Session &S, bool Build, bool Strict) {
  Json List = Json::array();
  for (const RegionSpace &Space : RegionSpaces(S, Build, Strict)) List.push_back(RegionSpaceJson(Space));
  return List;
}

namespace {

constexpr int kBarWidth = 24;

// "[#########-----]": the used share of the region; an overflowing region
// is full and marked with '!'.
std::string Bar(int64_t Used, int64_t Size) {
  int Full = Size <= 0 ? kBarWidth : (int)((Used * kBarWidth + Size / 2) / Size);
  if (Used > 0 && Full == 0) Full = 1;
  if (Used < Size && Full == kBarWidth) Full = kBarWidth - 1;
  Full = std::clamp(Full, 0, kBarWidth);
  return "[" + std::string((size_t)Full, '#') + std::string((size_t)(kBarWidth - Full), '-') + "]" +
         (Used > Size ? "!" : " ");
}

void NeedRegions(Session &S) {
  if (S.Regions().empty()) Fail(kExitDriver, "the driver published no flash regions on this board");
}

// ---- flash ------------------------------------------------------------------

bool Overlap(uint64_t A, uint64_t ASize, uint64_t B, uint64_t BSize) { return A < B + BSize && B < A + ASize; }

struct Planned {
  const SessionRegion *Region;
  std::string Why;  // empty: asked for
};

// The write plan: the chosen regions and what their writes take along, in
// the order of the driver's region roles (regions/RegionRoles.h); regions
// the table does not know go last, in the order named.
std::vector<Planned> PlanWrites(Session &S, const std::vector<const SessionRegion *> &Chosen, bool Swapped) {
  BOOLEAN Rows[REGION_TABLE_MAX_ROWS] = {};
  std::vector<const SessionRegion *> ByRow(gRegionTableCount, nullptr), Foreign;
  for (const SessionRegion &R : S.Regions())
    if (R.Row >= 0) ByRow[(size_t)R.Row] = &R;
  for (const SessionRegion *R : Chosen) {
    if (R->Row >= 0) Rows[R->Row] = TRUE;
    else Foreign.push_back(R);
  }
  UINT64 BackupBase = 0;
  UINT32 BackupSize = 0;
  for (const SessionRegion &R : S.Regions())
    if ((R.Roles & REGION_ROLE_RESET_VECTOR) && R.Flash != nullptr &&
        EFI_ERROR(R.Flash->GetBackupRange(R.Flash, &BackupBase, &BackupSize)))
      BackupSize = 0;
  REGION_PLAN_ENTRY Plan[REGION_TABLE_MAX_ROWS];
  UINT32 Count = 0;
  RegionWritePlan(Rows, Swapped, BackupBase, BackupSize, Plan, &Count);

  std::vector<Planned> Out;
  for (UINT32 I = 0; I < Count; I++) {
    const SessionRegion *R = ByRow[Plan[I].Row];
    const SessionRegion *By = ByRow[Plan[I].Because];
    if (R == nullptr) {
      // A table row without a published region: nothing can write it.
      Fail(kExitDriver, "the driver published no region for row " + std::to_string(Plan[I].Row) + ", which " +
                            (By != nullptr ? By->Name : std::string("the update")) + " needs written too");
    }
    std::string Why;
    const std::string ByName = By != nullptr ? By->Name : "row " + std::to_string(Plan[I].Because);
    switch (Plan[I].Reason) {
      case RegionPlanChosen: break;
      case RegionPlanSharesFlash:
        Why = "writing " + ByName + " erases " + Range(Plan[I].EraseBase, Plan[I].EraseSize) + ", which holds part of it";
        break;
      case RegionPlanClearsSwap:
        Why = "its write turns the boot block swap off again, so that " + ByName + " ends in a bootable state";
        break;
      case RegionPlanTopBlockFirst:
        Why = "the boot block swap is on, so its top block may be half written; it is written again before " +
              ByName + " turns the swap off";
        break;
    }
    Out.push_back({R, Why});
  }
  for (const SessionRegion *R : Foreign) Out.push_back({R, ""});
  return Out;
}

std::string StepText(const host::FlashStep &Step) {
  std::string Out;
  switch (Step.Kind) {
    case host::FlashStepKind::Erase: Out = "erase " + Range(Step.Address, Step.Length); break;
    case host::FlashStepKind::Program: Out = "program " + Range(Step.Address, Step.Length); break;
    case host::FlashStepKind::SetSwapState: Out = std::string("swap ") + (Step.Length ? "on" : "off"); break;
  }
  if (Step.Status != EFI_SUCCESS) Out += " failed: " + StatusText(Step.Status);
  return Out;
}

Json StepJson(const host::FlashStep &Step) {
  Json J;
  switch (Step.Kind) {
    case host::FlashStepKind::Erase: J["kind"] = "erase"; break;
    case host::FlashStepKind::Program: J["kind"] = "program"; break;
    case host::FlashStepKind::SetSwapState: J["kind"] = "swap"; break;
  }
  if (Step.Kind == host::FlashStepKind::SetSwapState) {
    J["swapped"] = Step.Length != 0;
  } else {
    J["address"] = Step.Address;
    J["length"] = Step.Length;
  }
  J["status"] = StatusName(Step.Status);
  return J;
}

// Reads back through the platform's flash read protocol, as a tool in
// firmware would.
Bytes ReadBack(Session &S, uint64_t Base, uint32_t Size) {
  std::vector<VOID *> Readers = S.Firmware().InterfacesOf(gFlashReadProtocolGuid);
  if (Readers.empty()) Fail(kExitDriver, "the platform has no flash read protocol to verify with");
  auto *Reader = static_cast<FLASH_READ_PROTOCOL *>(Readers.front());
  Bytes Data(Size);
  const EFI_STATUS Status = Reader->Read(Reader, (UINT32)Base, Size, Data.data());
  if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "cannot read back " + Range(Base, Size), Status);
  return Data;
}

// A window of a region lying inside the one written that its image does not
// reach: the driver leaves it as it was. Offsets from the written region's base.
struct KeptWindow {
  size_t Offset;
  size_t Size;
};

std::vector<KeptWindow> KeptWindows(Session &S, const SessionRegion &R, size_t ImageSize) {
  std::vector<KeptWindow> Kept;
  for (const SessionRegion *In : S.Inside(R))
    if (In->Base - R.Base >= ImageSize) Kept.push_back({(size_t)(In->Base - R.Base), (size_t)In->Size});
  return Kept;
}

// The first address at which Data differs from what the region must hold:
// Image at its base and, when Rest is set, erased bytes behind it, apart
// from the kept windows, which must read as Before did. -1: none.
int64_t FirstMismatch(const Bytes &Data, const Bytes &Image, bool Rest, const std::vector<KeptWindow> &Kept = {},
                      const Bytes &Before = {}) {
  for (size_t I = 0; I < Image.size() && I < Data.size(); I++)
    if (Data[I] != Image[I]) return (int64_t)I;
  if (Rest)
    for (size_t I = Image.size(); I < Data.size(); I++) {
      const bool InKept = std::any_of(Kept.begin(), Kept.end(),
                                      [I](const KeptWindow &W) { return I >= W.Offset && I - W.Offset < W.Size; });
      if (InKept ? I >= Before.size() || Data[I] != Before[I] : Data[I] != 0xFF) return (int64_t)I;
    }
  return -1;
}

struct Written {
  const SessionRegion *Region;
  Bytes Image;
  bool Skipped = false;
  std::vector<host::FlashStep> Steps;
};

class FlashVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("regions", Names_, "region names or GUIDs (default: all)");
  }
  Outcome Run(const VerbInput &In) override;

 private:
  std::vector<std::string> Names_;
};

Outcome FlashVerb::Run(const VerbInput &In) {
  const std::vector<std::string> &Names = Names_;
  BoardRun &Run = In.Board();
  Session &S = Run.Driver();
  if (!Run.Files().HasFlash)
    Fail(kExitInput, "the board has no flash image (" + Run.Files().FlashPath + "); name one with --flash");
  NeedRegions(S);
  host::HostFlash &Flash = *S.Flash();
  const bool SwappedAtStart = Flash.Swapped();

  std::vector<const SessionRegion *> Chosen;
  if (Names.empty())
    for (const SessionRegion &R : S.Regions()) Chosen.push_back(&R);
  for (const std::string &N : Names) {
    const SessionRegion *R = &S.FindRegion(N);
    if (std::find(Chosen.begin(), Chosen.end(), R) == Chosen.end()) Chosen.push_back(R);
  }
  const std::vector<Planned> Plan = PlanWrites(S, Chosen, SwappedAtStart);
  for (const Planned &P : Plan) {
    if (P.Region->Flash == nullptr) Fail(kExitDriver, "the driver published no flash access for " + P.Region->Name);
    if (!P.Why.empty()) Note(P.Region->Name + " is written too: " + P.Why);
  }

  // Every image is prepared before the first erase, so that a region that
  // does not fit stops the run with the flash untouched. The driver's answer
  // decides: an image that fits its region keeps the windows of the regions
  // lying inside it. Each region's flash access keeps the image it prepared
  // and writes exactly that one, so every region is built once.
  std::vector<Written> Done;
  for (const Planned &P : Plan) {
    RegionBuild B = S.Prepare(*P.Region);
    if (!B.Fits()) Fail(kExitNoFit, NoFitText(*P.Region, B) + "; nothing was written");
    Done.push_back({P.Region, std::move(B.Image), false, {}});
  }

  for (Written &W : Done) {
    const SessionRegion &R = *W.Region;
    const Bytes Before = ReadBack(S, R.Base, R.Size);
    Flash.ClearLog();
    EFI_STATUS Status = R.Flash->WriteImage(R.Flash);
    W.Steps = Flash.Log();
    if (EFI_ERROR(Status))
      DriverFailure(kExitDriver, "writing " + R.Name + " failed; the board's flash image is unchanged", Status);
    const Bytes After = ReadBack(S, R.Base, R.Size);
    if (W.Steps.empty()) {
      // The driver leaves the backup recovery firmware alone while the swap is on.
      W.Skipped = true;
      if (After != Before) Fail(kExitDriver, "verify: " + R.Name + " changed although nothing was written to it");
      continue;
    }
    const int64_t Bad = FirstMismatch(After, W.Image, true, KeptWindows(S, R, W.Image.size()), Before);
    if (Bad >= 0)
      Fail(kExitDriver, "verify: " + R.Name + " differs from its image at " + Hex(R.Base + (uint64_t)Bad, 8) +
                            "; the board's flash image is unchanged");
  }
  // A later write must not have reached into an earlier region's image.
  for (const Written &W : Done) {
    if (W.Skipped) continue;
    const int64_t Bad = FirstMismatch(ReadBack(S, W.Region->Base, W.Region->Size), W.Image, false);
    if (Bad >= 0) {
      std::string By;
      for (const Written &L : Done)
        if (&L != &W && !L.Skipped && Overlap(L.Region->Base, L.Region->Size, W.Region->Base + (uint64_t)Bad, 1)) By = L.Region->Name;
      Fail(kExitNoFit, "verify: the image of " + W.Region->Name + " reaches " + Hex(W.Region->Base + (uint64_t)Bad, 8) +
                           (By.empty() ? "" : ", inside " + By + ", which was written after it") +
                           "; the board's flash image is unchanged");
    }
  }

  const bool Swapped = Flash.Swapped();
  const bool TopBoots = host::WhichTopBlockBoots(Flash.State(), Flash.BootBlockSize()) == host::BootSource::TopBlock;
  Json J;
  J["flash_image"] = Run.Files().FlashPath;
  Json List = Json::array();
  std::string Out;
  for (const Written &W : Done) {
    const SessionRegion &R = *W.Region;
    Json RJ{{"name", R.Name}, {"base", R.Base}, {"size", R.Size}, {"image_size", W.Image.size()},
            {"free_bytes", (int64_t)R.Size - (int64_t)W.Image.size()}, {"skipped", W.Skipped}, {"verified", !W.Skipped}};
    Json Steps = Json::array();
    for (const host::FlashStep &Step : W.Steps) Steps.push_back(StepJson(Step));
    RJ["steps"] = Steps;
    List.push_back(RJ);
    Out += R.Name + "  " + Range(R.Base, R.Size) + "  image " + SizeText((int64_t)W.Image.size()) + "\n";
    for (const host::FlashStep &Step : W.Steps) Out += "  " + StepText(Step) + "\n";
    Out += W.Skipped ? "  skipped: the boot block swap is on\n" : "  verified: image and erased rest read back\n";
  }
  J["regions"] = List;
  J["swap_state"] = Swapped ? "on" : "off";
  J["boots_from"] = TopBoots ? "top block" : "backup block";
  Out += std::string("swap state: ") + (Swapped ? "on" : "off") + " (the reset vector runs from the " +
         (TopBoots ? "top block" : "backup block") + ")\n";
  // The text is made with the JSON, from the same steps.
  Outcome O = Outcome::Shows(J, [Out](const Json &) { return Out; });
  O.Notes.push_back("flash image " + Run.Files().FlashPath + " written (" + std::to_string(Done.size()) +
                    (Done.size() == 1 ? " region)" : " regions)"));
  return O;
}

// free-space: the room in every region, from the typed answers (text and
// JSON are two views of them).
class FreeSpaceResult : public Result {
 public:
  FreeSpaceResult(std::vector<RegionSpace> Regions, INT32 Total) : Regions_(std::move(Regions)), Total_(Total) {}
  bool Fits() const {
    for (const RegionSpace &R : Regions_)
      if (R.Error) return false;
    return true;
  }
  // Every region that does not fit, as flash would name it.
  std::string Shortfalls() const {
    std::string Message;
    for (const RegionSpace &R : Regions_)
      if (R.Error) Message += (Message.empty() ? "" : "; ") + *R.Error;
    return Message;
  }
  Json ToJson() const override {
    Json List = Json::array();
    for (const RegionSpace &R : Regions_) List.push_back(RegionSpaceJson(R));
    return Json{{"regions", List}, {"free_space", Total_}, {"fits", Fits()}};
  }
  std::string ToText() const override {
    size_t Width = 0;
    for (const RegionSpace &R : Regions_) Width = std::max(Width, R.Region->Name.size());
    std::string Out;
    for (const RegionSpace &R : Regions_) {
      const std::string &Name = R.Region->Name;
      if (!R.Used) {
        Out += Name + std::string(Width - Name.size() + 2, ' ') + "cannot be built: " + R.Error.value_or("") + "\n";
        continue;
      }
      const int64_t Used = *R.Used, Size = R.Region->Size, F = *R.Free;
      std::string Holds;
      for (const std::string &In : R.Holds) Holds += (Holds.empty() ? " (holds the window of " : ", ") + In;
      if (!Holds.empty()) Holds += ")";
      Out += Name + std::string(Width - Name.size() + 2, ' ') + Bar(Used, Size) + " " + SizeText(Used) + " used of " +
             SizeText(Size) + ", " + (F < 0 ? "overflows by " + std::to_string(-F) + " bytes" : SizeText(F) + " free") +
             Holds + "\n";
    }
    Out += Total_ < 0 ? "largest shortfall: " + std::to_string(-(int64_t)Total_) + " bytes\n"
                      : "room left in main firmware: " + SizeText(Total_) + "\n";
    return Out;
  }

 private:
  std::vector<RegionSpace> Regions_;
  INT32 Total_;
};

class FreeSpaceVerb : public Verb {
 public:
  Outcome Run(const VerbInput &In) override {
    Session &S = In.Board().Driver();
    NeedRegions(S);
    std::vector<RegionSpace> Regions = RegionSpaces(S, true, true);
    // The total folds the driver's answers to these builds as its own
    // free-space query folds them (GetFreeSpace would build every region
    // again): the largest shortfall of a region that overflows, else the
    // room left in the main firmware region. A region that cannot keep the
    // window of one inside it leaves the shortfall to that region's answer.
    INT32 Total = 0;
    for (const RegionSpace &Space : Regions) {
      if (!Space.BlockedBy.empty() || !Space.Free) continue;
      const INT32 Free = (INT32)*Space.Free;
      if (Free < 0) {
        if (Free < Total) Total = Free;
      } else if ((Space.Region->Roles & REGION_ROLE_MAIN) != 0 && (Free < Total || Total == 0)) {
        Total = Free;
      }
    }
    auto R = std::make_shared<FreeSpaceResult>(std::move(Regions), Total);
    Outcome O = Outcome::Shows(R);
    // The same answers flash acts on: it refuses exactly when a region's
    // image does not fit.
    if (!R->Fits()) O.Failure = ToolError(kExitNoFit, R->Shortfalls());
    return O;
  }
};

class BuildVerb : public Verb {
 public:
  void Options(CLI::App &Command) override {
    Command.add_option("region", Name_, "region name (e.g. \"main firmware\" or main-firmware) or GUID")->required();
    Command.add_option("-o,--output", Out_, "image file to write")->required()->check(NonEmptyName());
  }
  Outcome Run(const VerbInput &In) override {
    CheckOutputPath(In.Ctx.Board, Out_);
    Session &S = In.Board().Driver();
    NeedRegions(S);
    const SessionRegion &R = S.FindRegion(Name_);
    const RegionBuild B = S.Build(R);
    if (!B.Fits()) Fail(kExitNoFit, NoFitText(R, B));
    WriteNamedOutput(In.Ctx.Board, Out_, B.Image);
    return Outcome::Shows(Json{{"region", R.Name}, {"output", Out_}, {"image_size", B.Image.size()}, {"free_bytes", B.Free}},
                          [](const Json &J) {
                            return J["region"].get<std::string>() + ": " + J["output"].get<std::string>() + " (" +
                                   std::to_string(J["image_size"].get<size_t>()) + " bytes, " +
                                   SizeText(J["free_bytes"].get<int64_t>()) + " free)\n";
                          });
  }

 private:
  std::string Name_, Out_;
};

}  // namespace

std::unique_ptr<Verb> MakeFreeSpaceVerb() { return std::make_unique<FreeSpaceVerb>(); }
std::unique_ptr<Verb> MakeBuildVerb() { return std::make_unique<BuildVerb>(); }
std::unique_ptr<Verb> MakeFlashVerb() { return std::make_unique<FlashVerb>(); }

}  // namespace fwcfg
