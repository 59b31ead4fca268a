// The volume tree of an inspected image as the tree verb shows it (text and
// JSON), and the lookup the extract verb makes in it.
#pragma once

#include <string>
#include <vector>

#include "tools/fwcfg/ImageInspect.h"
#include "tools/fwcfg/Output.h"

namespace fwcfg {

Json VolumeJson(const VolumeInfo &V);
// Appends the volume's lines, indented by Depth levels. Levels: how many
// levels of volumes to show; the files of the last level are listed without
// their sections.
constexpr int kAllLevels = 1000;
void VolumeText(const VolumeInfo &V, int Depth, std::string &Out);
void VolumeText(const VolumeInfo &V, int Depth, int Levels, std::string &Out);
// Finds a valid file (or, with a section type of 0..255, its first such
// section) by GUID anywhere in the tree; its bytes go to Out.
bool FindIn(const std::vector<VolumeInfo> &Volumes, const EFI_GUID &Name, int SectionType, Bytes *Out);

}  // namespace fwcfg
