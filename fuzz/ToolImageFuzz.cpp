// The integrator tool's input checks on arbitrary bytes: the image reader of
// tree, check and extract (every volume found in the bytes, nested and
// packed ones included), the tree's text and JSON forms, the lookup of
// extract (the layout-only reading of tree and check must show exactly what
// the whole reading shows), and the board checks that LoadBoard makes of a
// home volume, a flash image and a variable store before the driver sees
// them. A check may
// refuse its input only through the tool's error (ToolError); anything else
// escaping, or a crash, is a fault.
// Input: a selector byte, then the bytes (for the board checks: a 32-bit
// length and the home volume, a 32-bit length and the variable store, the
// rest as flash image).
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzTarget.h"
#include "host/codecs/CompressionProtocols.h"
#include "tools/fwcfg/Board.h"
#include "tools/fwcfg/ImageTree.h"

namespace {

// The text and JSON forms of Info (what tree and check print); returns the
// JSON text.
std::string Render(const fwcfg::ImageInfo &Info) {
  std::string Text;
  fwcfg::Json Volumes = fwcfg::Json::array();
  for (const fwcfg::VolumeInfo &V : Info.Volumes) {
    fwcfg::VolumeText(V, 0, Text);
    Volumes.push_back(fwcfg::VolumeJson(V));
  }
  fwcfg::Json J;
  J["volumes"] = Volumes;
  J["faults"] = Info.Faults;
  // The verbs print with the default error handler: text that JSON cannot
  // carry must not get this far.
  std::string Shown = J.dump(2);
  fwcfg::Bytes Found;
  for (const fwcfg::VolumeInfo &V : Info.Volumes)
    for (const fwcfg::FileInfo &F : V.Files) {
      fwcfg::FindIn(Info.Volumes, F.Name, -1, &Found);
      fwcfg::FindIn(Info.Volumes, F.Name, EFI_SECTION_RAW, &Found);
    }
  return Shown + Text;
}

// The layout-only reading shows exactly what the whole reading shows.
void SameLayout(const fwcfg::ImageInfo &Whole, const fwcfg::ImageInfo &Layout) {
  if (Render(Whole) != Render(Layout)) {
    std::fprintf(stderr, "the layout-only reading differs from the whole reading\n");
    std::abort();
  }
}

}  // namespace

FUZZ_TARGET(tool_image) {
  fwfuzz::Input In(Data, Size);
  const uint8_t Selector = In.Byte();
  // The tool runs on the host environment with both codecs, as fwcfg does.
  fwfuzz::Firmware Fw;
  host::codecs::InstallCompressionProtocols(Fw.Fw());
  try {
    switch (Selector % 3) {
      case 0: {
        const fwcfg::Bytes Image = In.Rest();
        SameLayout(fwcfg::InspectImage(Image), fwcfg::InspectImageLayout(Image));
        break;
      }
      case 1: {
        const fwcfg::Bytes Image = In.Rest();
        Render(fwcfg::InspectSingleVolumeLayout(Image));
        Render(fwcfg::InspectVolumeFiles(Image));
        break;
      }
      case 2: {
        const fwcfg::Bytes Home = In.TakeLarge();
        const fwcfg::Bytes Vars = In.TakeLarge();
        const fwcfg::Bytes Flash = In.Rest();
        try {
          fwcfg::CheckHomeVolume("home.fv", Home);
        } catch (const fwcfg::ToolError &) {
        }
        try {
          fwcfg::CheckVariableStore("variables.bin", Vars);
        } catch (const fwcfg::ToolError &) {
        }
        fwcfg::CheckFlashImage("flash.bin", Flash);
        break;
      }
    }
  } catch (const fwcfg::ToolError &) {
  } catch (const std::exception &E) {
    std::fprintf(stderr, "tool_image: exception escaped a check: %s\n", E.what());
    std::abort();
  }
  return 0;
}
