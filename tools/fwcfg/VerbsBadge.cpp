// Badge verbs: show, set from an image file, export, colour, value, flag.
#include "tools/fwcfg/Verbs.h"

namespace fwcfg {
void AddBadgeVerbs(CLI::App &App, Context &Ctx) {}
}  // namespace fwcfg
