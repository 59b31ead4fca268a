// What the verbs share: the parsed global options, the board run (board
// loaded, driver started, changes saved at the end) and the helpers several
// verbs use. The verbs themselves are rows of the verb table (VerbTable.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/fwcfg/Board.h"
#include "tools/fwcfg/Output.h"
#include "tools/fwcfg/Session.h"
#include "tools/fwcfg/VerbTable.h"

namespace fwcfg {

struct Context {
  BoardOptions Board;
  bool Json = false;
  bool Thorough = false;  // the thorough EFI packing from the start
};

// A verb on the board: the board loaded and checked, a driver session on
// it. Save() writes what the session changed, as one set.
class BoardRun {
 public:
  explicit BoardRun(const Context &Ctx);
  Board &Files() { return Board_; }
  Session &Driver() { return *Session_; }
  // Takes the working volume and variables from the session and replaces
  // the board files that differ. Ends the session.
  void Save();
  // Save() and, in the same set, the flash image and swap state as the
  // session's flash model holds them.
  void SaveWithFlash();
  // Applies the variable patches that this run recorded (the records behind
  // the configuration data the board started with) to the variable store,
  // through the driver's patch protocol, then saves. Fail()s when the
  // driver refuses.
  void ApplyNewPatchesAndSave();

 private:
  Bytes TakeVolume();
  Board Board_;
  std::unique_ptr<Session> Session_;
};

// A command-line check that a file or folder name is not empty.
inline CLI::Validator NonEmptyName() {
  return CLI::Validator([](std::string &Text) { return Text.empty() ? std::string("the name is empty") : std::string(); }, "");
}

// The configuration data (CONFIG_FILE raw section) of a volume; empty when absent.
Bytes ConfigData(const Bytes &Volume);


// Every region with its range and, when Build is set, its image size and
// free space (shared by info, free-space and report). Overflowing regions
// have "overflow" set and a negative "free_bytes". A build that fails
// Fail()s when Strict is set; otherwise the region gets null sizes and an
// "error" text.
Json RegionsJson(Session &S, bool Build, bool Strict);
// The same answers, typed: per region its range, the regions lying inside it
// and, when built, its image size and free space (Used and Free empty when no
// image could be made), or what keeps it from fitting (Error).
struct RegionSpace {
  const SessionRegion *Region = nullptr;
  std::vector<std::string> Holds;
  bool Built = false;
  std::optional<int64_t> Used, Free;
  bool Overflow = false;
  std::string BlockedBy;  // the region inside it whose image overflows its window
  std::optional<std::string> Error;
};
std::vector<RegionSpace> RegionSpaces(Session &S, bool Build, bool Strict);
Json RegionSpaceJson(const RegionSpace &Space);
// What a region that does not fit lacks, and what would make it fit (a
// build whose answer is not success).
std::string NoFitText(const SessionRegion &R, const RegionBuild &B);
// One warning for every region whose image no longer fits (what flash would
// refuse), naming the region, its shortfall and what makes it fit. Empty
// when every region fits or a build cannot be made.
std::vector<std::string> OverflowWarnings(Session &S);
// "0xFFE20000-0xFFE5FFFF".
std::string Range(uint64_t Base, uint64_t Size);
// The features as 'features' lists them (shared by report).
Json FeaturesJson(BoardRun &Run);
// A badge as 'badge' shows it, and the image the firmware would show: the
// customised one in the working volume, else the feature's file in the
// default volume (or, failing that, in the home volume). BadgeImage answers
// "customised" or "default", or NULL when there is no image.
Json BadgeJson(Session &S, const SessionFeature &F, const Bytes &Home);
const char *BadgeImage(Session &S, const SessionFeature &F, const Bytes &Home, Bytes *Data);
// The changes the board's configuration data carries: its feature state
// records and variable patch records (shared by info and report).
size_t ChangesSaved(const Bytes &Config);
// "1.2 MiB", "640 KiB", "4096 bytes".
std::string SizeText(int64_t Bytes);

// Text and JSON of the DMI fields and recorded patches (shared by info and dmi).
Json DmiJson(Session &S);
std::string DmiText(const Json &Fields);
Json PatchesJson(const Bytes &Config);
std::string PatchesText(const Json &Patches);

}  // namespace fwcfg
