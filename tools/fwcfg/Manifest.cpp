/*
 * Parses the manifest file of a home volume into entries, front to back with one shared offset. A
 * missing file or a bad header gives an empty list.
 */
#include "tools/fwcfg/Manifest.h"

#include <cstring>

#include "Guids.h"
#include "host/FvReader.h"

namespace fwcfg {

std::vector<ManifestEntry> ReadManifest(const Bytes &HomeVolume) {
  std::vector<ManifestEntry> Entries;
  Bytes M;
  if (!host::ReadFileData(HomeVolume, gFeatureManifestFileGuid, &M)) return Entries;
  // The 12-byte header holds the signature, a zero word and the total size, which must match
  // exactly.
  if (M.size() < 12 || std::memcmp(M.data(), "CFML", 4) != 0 || Le32(M.data() + 4) != 0 || Le32(M.data() + 8) != M.size())
    return Entries;
  size_t At = 12;
  auto String = [&](std::string *Out) {
    std::u16string S;
    for (;;) {
      if (At + 2 > M.size()) return false;
      const char16_t C = (char16_t)Le16(M.data() + At);
      At += 2;
      if (C == 0) break;
      S.push_back(C);
    }
    *Out = Narrow(S);
    return true;
  };
  // An entry has 23 fixed bytes, two terminated UTF-16 strings, a count byte and 16 bytes per
  // required GUID. Nothing is aligned, hence the memcpy calls.
  while (At + 23 <= M.size()) {
    ManifestEntry E;
    std::memcpy(&E.Guid, M.data() + At, 16);
    E.Kind = Le32(M.data() + At + 16);
    E.Fixed = M[At + 20] == 1;
    E.Replaceable = M[At + 21] == 1;
    E.DefaultEnabled = M[At + 22] == 1;
    At += 23;
    if (!String(&E.Name) || !String(&E.Description) || At + 1 > M.size()) break;
    const size_t Count = M[At++];
    if (At + 16 * Count > M.size()) break;
    for (size_t I = 0; I < Count; I++, At += 16) {
      EFI_GUID G;
      std::memcpy(&G, M.data() + At, 16);
      E.Required.push_back(G);
    }
    Entries.push_back(std::move(E));
  }
  return Entries;
}

}  // namespace fwcfg
