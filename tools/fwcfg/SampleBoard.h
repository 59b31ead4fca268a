// The sample board that 'init' writes: the project's realistic board (home
// volume with driver, feature manifest, feature files and the four region
// templates, and the flash image that goes with it).
#pragma once

#include "tools/fwcfg/Tool.h"

namespace fwcfg {

struct SampleBoardFiles {
  Bytes Home;   // home.fv
  Bytes Flash;  // flash.bin: 0xFFDA0000 up to 4 GiB
};
SampleBoardFiles SampleBoard();

}  // namespace fwcfg
