#include "tools/fwcfg/Verbs.h"

#include <algorithm>

#include "DmiFields.h"
#include "Guids.h"
#include "boardlib/FvBuilder.h"
#include "host/FvReader.h"
#include "host/HostFlash.h"
#include "boardlib/ManifestBuilder.h"
#include "tools/fwcfg/Status.h"
#include "varpatch/VariablePatch.h"

namespace fwcfg {

Bytes ConfigData(const Bytes &Volume) {
  Bytes Data;
  if (!host::ReadFileData(Volume, gConfigFileGuid, &Data)) Data.clear();
  return Data;
}

BoardRun::BoardRun(const Context &Ctx) {
  LoadBoard(Ctx.Board, &Board_);
  if (Board_.HasFlash) {
    Session_ = std::make_unique<Session>(Board_.Home, Board_.VarsFile, FlashStateOf(Board_));
    // The start-up only reads the flash: its state is the board's image.
    const host::FlashState &Flash = Session_->Flash()->State();
    // A region that holds no volume has no installed content for the
    // driver to find: said now, not only seen later as features that no
    // longer count as installed.
    for (const SessionRegion &R : Session_->Regions()) {
      std::string Problem;
      if (host::HoldsValidVolume(Flash, R.Base, R.Size, &Problem)) continue;
      const bool Erased = host::FlashState::InWindow(R.Base, R.Size) && Flash.IsErased(R.Base, R.Size);
      Note("warning: the flash image holds no valid firmware volume in " + R.Name + " (" + Range(R.Base, R.Size) +
           "): " + (Erased ? std::string("it is erased") : Problem) +
           "; the driver finds no installed content there");
    }
  } else {
    Session_ = std::make_unique<Session>(Board_.Home, Board_.VarsFile);
  }
}

Bytes BoardRun::TakeVolume() {
  Bytes Volume = Session_->WorkingVolume();
  return SameFiles(Volume, Board_.Home) ? Board_.Home : Volume;
}

namespace {
void SaveChanged(Board &B, const Bytes &Volume, const Bytes &Vars, const host::FlashState *Flash = nullptr) {
  std::vector<FileChange> Changes;
  if (Flash != nullptr) {
    // The flash model holds the window; the part of a chip dump below it
    // stays as loaded, so the new image is the loaded file with its window
    // replaced, made without a copy of the whole file.
    const auto Window = B.FlashFile.begin() + (std::ptrdiff_t)B.FlashOffset;
    if (!std::equal(Flash->Bytes.begin(), Flash->Bytes.end(), Window, B.FlashFile.end())) {
      std::copy(Flash->Bytes.begin(), Flash->Bytes.end(), Window);
      Changes.push_back({B.FlashPath, std::move(B.FlashFile)});
    }
    if (Flash->Swapped != B.Swapped) Changes.push_back({B.SwapPath, SwapStateText(Flash->Swapped)});
  }
  if (Volume != B.Home) Changes.push_back({B.HomePath, Volume});
  if (!B.VarsPath.empty() && (!B.HasVars || Vars != B.VarsFile)) Changes.push_back({B.VarsPath, Vars});
  SaveFiles(B, Changes);
}
}  // namespace

void BoardRun::Save() {
  const std::vector<std::string> Warnings = OverflowWarnings(*Session_);
  const Bytes Volume = TakeVolume();
  const Bytes Vars = Session_->VariablesFile();
  Session_.reset();
  SaveChanged(Board_, Volume, Vars);
  for (const std::string &W : Warnings) Note(W);
}

void BoardRun::SaveWithFlash() {
  if (Session_->Flash() == nullptr) Fail(kExitInternal, "the session has no flash to save");
  const Bytes Volume = TakeVolume();
  const Bytes Vars = Session_->VariablesFile();
  const host::FlashState Flash = Session_->Flash()->State();
  Session_.reset();
  SaveChanged(Board_, Volume, Vars, &Flash);
}

namespace {

// The field whose record ended the patch walk, by its keyword ("the field"
// when the driver cannot say).
std::string RefusedField(VARIABLE_PATCH_PROTOCOL *Patch, const Bytes &Records) {
  UINT32 At = 0;
  if (VariablePatchStoppedAt(Patch, &At, nullptr) != EFI_SUCCESS || At >= Records.size()) return "the field";
  const Json Stopped = PatchesJson(Bytes(Records.begin() + At, Records.end()));
  if (Stopped.empty()) return "the field";
  std::string Name = Stopped[0]["name"].get<std::string>();
  const size_t Space = Name.find(' ');
  if (Space != std::string::npos) Name.resize(Space);
  const std::string Guid = Stopped[0]["guid"].get<std::string>();
  for (const DMI_FIELD &K : gDmiFields)
    if (Name == Narrow(K.Field) && Guid == GuidText(K.Uuid ? gUuidGuid : gDmiDataGuid)) return std::string(K.Keyword);
  return "the variable " + Name;
}

}  // namespace

void BoardRun::ApplyNewPatchesAndSave() {
  const std::vector<std::string> Warnings = OverflowWarnings(*Session_);
  const Bytes Volume = TakeVolume();
  const Bytes Vars = Session_->VariablesFile();
  Session_.reset();
  const Bytes Old = ConfigData(Board_.Home), New = ConfigData(Volume);
  if (New.size() < Old.size() || !std::equal(Old.begin(), Old.end(), New.begin()))
    Fail(kExitInternal, "the configuration data changed in an unexpected way");
  const Bytes Records(New.begin() + (long)Old.size(), New.end());

  // The earlier records were applied by the runs that recorded them; the
  // write-once fields they set would refuse a second application. So the
  // new records alone are applied, by the driver's own patch protocol, in a
  // session whose configuration holds only them.
  using namespace host::fv;
  const Bytes Scratch = FvBuilder()
                            .File(gFeatureManifestFileGuid, EFI_FV_FILETYPE_FREEFORM,
                                  {Section::Raw(host::manifest::ManifestBuilder().Build())})
                            .File(gConfigFileGuid, EFI_FV_FILETYPE_FREEFORM, {Section::Raw(Records)})
                            .Build();
  Bytes Applied;
  {
    Session Apply(Scratch, Vars);
    if (Apply.Patch() == nullptr) Fail(kExitDriver, "the driver published no variable patch protocol");
    const EFI_STATUS Status = Apply.Patch()->ApplyVariablePatches(Apply.Patch());
    if (Status == EFI_INVALID_PARAMETER)
      DriverFailure(kExitRefused, "the driver refused the change", Status,
                    RefusedField(Apply.Patch(), Records) + " already holds a value and is write-once; --unlock rewrites it");
    if (EFI_ERROR(Status)) DriverFailure(kExitDriver, "applying the variable patch failed", Status);
    Applied = Apply.VariablesFile();
  }
  SaveChanged(Board_, Volume, Applied);
  for (const std::string &W : Warnings) Note(W);
}

}  // namespace fwcfg
