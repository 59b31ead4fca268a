// GUID lists from a fuzzed "UML" variable and from the list files of a
// fuzzed volume image; membership, additions and saving back into the
// volume. Input: a 16-bit length and the variable's bytes, then the image.
#include "Guids.h"
#include "LittleEndian.h"
#include "base/PoolBuffer.h"
#include "features/GuidList.h"
#include "fuzz/FuzzTarget.h"
#include "fvimage/FvImage.h"

namespace {

void Exercise(GUID_LIST_PROTOCOL *List, const std::vector<uint8_t> &Bytes) {
  for (size_t At = 0; At + 16 <= Bytes.size() && At < 64 * 16; At += 16) {
    EFI_GUID G;
    ReadGuid(Bytes.data() + At, &G);
    List->Contains(List, &G);
    G.Data1 ^= 0x80000000u;
    List->Add(List, &G);
    if (!List->Contains(List, &G)) __builtin_trap();  // an added GUID is always found
  }
}

}  // namespace

FUZZ_TARGET(guid_list) {
  fwfuzz::Input In(Data, Size);
  const std::vector<uint8_t> Variable = In.Take();
  const std::vector<uint8_t> Image = In.Rest();
  fwfuzz::Firmware Fw;
  Fw.Fw().Variables().Put(u"UML", gGuidListGuid, Variable);

  GUID_LIST_PROTOCOL *List = nullptr;
  if (GuidListFromVariable(&List) == EFI_SUCCESS) {
    Exercise(List, Variable);
    List->Free(List);
  }

  // Only buffers that hold the complete volume they describe are images.
  PoolPtr<UINT8> Volume;
  UINT32 Length = 0;
  if (Image.size() >= FV_OFFSET_BLOCK_MAP + 8 && ReadLe16(Image.data() + FV_OFFSET_HEADER_LENGTH) <= Image.size() &&
      FvImageLength(Image.data(), &Length) == EFI_SUCCESS && Length <= Image.size())
    Volume.Reset(static_cast<UINT8 *>(PoolDuplicate(Length, Image.data())));
  if (GuidListFromVolume(Volume.Get(), &List) == EFI_SUCCESS) {
    Exercise(List, Variable);
    if (Volume) List->Save(List, Volume.Get());
    List->Free(List);
  }
  if (Volume && GuidListFromVolume(Volume.Get(), &List) == EFI_SUCCESS) List->Free(List);
  return 0;
}
