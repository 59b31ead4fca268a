#include "tools/fwcfg/SampleBoard.h"

#include "host/BoardBuilder.h"

namespace fwcfg {

SampleBoardFiles SampleBoard() {
  const host::board::Board B = host::board::DefaultBoard();
  return {B.HomeVolume, B.Flash.Image()};
}

}  // namespace fwcfg
