// The verbs of fwcfg as one table. Each row names a verb, says what it reads
// (nothing but its arguments, or the board with the driver started on it),
// what it may change of the board (nothing, the board, the board with its
// flash image, the board's variables through the patches it records, a
// whole new board, or an interrupted save's files) and whether it writes an
// output file. The frame
// (VerbFrame.cpp) gives every row its command, loads the board for the verb
// that reads it, runs the verb, saves exactly when the verb declared a change
// and succeeded, and shows the verb's result as text or JSON.
//
// A new verb is one file (a class derived from Verb and its Make function)
// and one row of kVerbTable (VerbTable.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/fwcfg/Output.h"
#include "tools/fwcfg/Tool.h"

namespace fwcfg {

struct Context;
class BoardRun;

// What a verb reads.
enum class Reads {
  Arguments,  // its command line and the files it names
  Board,      // the board, loaded and checked, with the driver started on it
};

// What a verb may change of the board. The frame saves the first four
// when the verb succeeded; a verb of the last two saves itself, with the
// board folder locked. The frame lets no verb write a board file its row
// does not name (kExitInternal).
enum class Changes {
  Nothing,
  Board,           // home volume and variable store (BoardRun::Save)
  BoardAndFlash,   // and the flash image with its swap state (BoardRun::SaveWithFlash)
  PatchedVariables,  // the variable patches it recorded, applied (BoardRun::ApplyNewPatchesAndSave)
  NewBoard,        // every board file: a new home volume and flash image, no variable store or swap state (init)
  Recovery,        // the files an interrupted save's journal names, finished or given back (recover)
};

// Whether a verb writes an output file it is given (-o and the like).
enum class Writes {
  Nothing,
  OutputFile,
};

// A verb's result, shown on standard output as JSON (--json) or as text.
class Result {
 public:
  virtual ~Result() = default;
  virtual Json ToJson() const = 0;
  virtual std::string ToText() const = 0;
};

// A result whose text is a plain view of its JSON fields.
class JsonResult : public Result {
 public:
  JsonResult(Json Value, std::function<std::string(const Json &)> Text) : Value_(std::move(Value)), Text_(std::move(Text)) {}
  Json ToJson() const override { return Value_; }
  std::string ToText() const override { return Text_(Value_); }

 private:
  Json Value_;
  std::function<std::string(const Json &)> Text_;
};

// What a verb's run ends with. The frame, in this order: saves (when the
// row declares a change, Changed is set and there is no Failure), shows
// Shown, writes Notes (and TextNotes when the result is shown as text), and
// ends the run with Failure when there is one.
struct Outcome {
  std::shared_ptr<const Result> Shown;
  std::vector<std::string> Notes;
  std::vector<std::string> TextNotes;
  bool Changed = true;  // false: the verb found nothing to change
  std::optional<ToolError> Failure;

  static Outcome Shows(std::shared_ptr<const Result> R) {
    Outcome O;
    O.Shown = std::move(R);
    return O;
  }
  static Outcome Shows(Json Value, std::function<std::string(const Json &)> Text) {
    return Shows(std::make_shared<JsonResult>(std::move(Value), std::move(Text)));
  }
  static Outcome Says(std::string Note) {
    Outcome O;
    O.Notes.push_back(std::move(Note));
    return O;
  }
};

// What a verb's run gets: the global options and, for a verb that reads the
// board, the board run.
struct VerbInput {
  const Context &Ctx;
  BoardRun *Loaded = nullptr;
  bool Json() const;
  BoardRun &Board() const;
};

class Verb {
 public:
  virtual ~Verb() = default;
  // Its arguments and options, held by the verb object.
  virtual void Options(CLI::App &Command) {}
  // The checks of its arguments that need no board; they run before the
  // board is loaded, so that a bad argument is named first.
  virtual void Check() {}
  virtual Outcome Run(const VerbInput &In) = 0;
};

struct VerbRow {
  const char *Path;  // "info", or "badge set" for a verb under another
  const char *Help;
  Reads Input;
  Changes Saves;
  Writes Output;
  std::unique_ptr<Verb> (*Make)();
};

extern const VerbRow kVerbTable[];
extern const size_t kVerbTableCount;

// The verb the command line chose, and the objects that hold every verb's
// options while it is parsed.
struct VerbChoice {
  std::vector<std::unique_ptr<Verb>> Verbs;  // one per row, in table order
  const VerbRow *Row = nullptr;
  Verb *Chosen = nullptr;
};

// Gives every row of the table its command under App.
void AddVerbs(CLI::App &App, VerbChoice &Choice);
// Runs the chosen verb as its row declares.
void RunVerb(const VerbChoice &Choice, const Context &Ctx);
// The board files (BoardFileKind bits) a row lets its verb write.
unsigned BoardFilesOf(const VerbRow &Row);

}  // namespace fwcfg
