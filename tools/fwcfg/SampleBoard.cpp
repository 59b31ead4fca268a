#include "tools/fwcfg/SampleBoard.h"

#include "boardlib/SampleBoard.h"

namespace fwcfg {

SampleBoardFiles SampleBoard() {
  std::string Missing;
  if (!host::sample::SampleSourcesAvailable(&Missing))
    Fail(kExitInput, "the sample board is made from " + Missing +
                         ", which is missing (scripts/setup.sh installs ovmf-ia32; the badge images come with the "
                         "repository in tests/vectors/images)");
  const host::board::Board &B = host::SampleBoard();
  return {B.HomeVolume, B.Flash.Image()};
}

}  // namespace fwcfg
