// The sample board that 'init' writes: a home volume with the driver file,
// a feature manifest and the feature files.
#pragma once

#include "tools/fwcfg/Tool.h"

namespace fwcfg {
Bytes SampleHomeVolume();
}
