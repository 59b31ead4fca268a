/*
 * Composes a small, fixed firmware board for tests to vary. DefaultBoardBuilder declares the
 * features in a manifest, prepares one byte buffer for each feature file, and hands the same
 * buffers to both the home volume and the main flash template, so that the two copies agree.
 * DefaultBoard builds that set-up unchanged; a caller that needs a variation takes the builder,
 * alters it and calls Build itself.
 */
#include "tests/support/DefaultBoard.h"

#include <cstring>

namespace host::board {

using fv::Section;

BoardBuilder DefaultBoardBuilder() {
  using manifest::ManifestBuilder;
  ManifestBuilder M;
  M.Feature(kDefaultBadge, u"Badge", u"Boot badge").Kind(manifest::kKindBadge).Replaceable().DefaultEnabled();
  M.Feature(kDefaultEnglish, u"English", u"engEnglish").Kind(manifest::kKindLanguage).DefaultEnabled();
  M.Feature(kDefaultFrench, u"Fran\u00e7ais", u"fraFrench").Kind(manifest::kKindLanguage);
  M.Feature(kDefaultPanel, u"Panel", u"Front panel picture").Kind(manifest::kKindResolutionChecked);
  // The stack required here is not itself marked as enabled by default, so the defaults hold an
  // enabled feature that depends on one without that mark.
  M.Feature(kDefaultNetwork, u"Network boot", u"Boot from the network").DefaultEnabled().Requires({kDefaultStack});
  M.Feature(kDefaultStack, u"Network stack");
  M.Feature(kDefaultSplash, u"Splash", u"Start-up picture").Replaceable();

  // strlen leaves out the terminating NUL, so "english strings" becomes 15 bytes.
  auto Text = [](const char *S) { return Bytes(S, S + strlen(S)); };
  const Bytes BadgeData = SmallBmp();
  const Bytes EnglishData = Text("english strings");
  const Bytes FrenchData = Text("french strings");
  // The height argument carries the colour too: 480 + 1 = 481 names class 640 x 480 with colour 1.
  const Bytes PanelData = SmallBmp(640, 480 + 1, 0x20);
  const Bytes NetworkData = Text("network boot");
  const Bytes StackData = Text("network stack");
  const Bytes SplashData = SmallBmp(0, 0, 0x77);

  BoardBuilder B;
  B.Manifest(M);
  B.FeatureFile(kDefaultBadge, BadgeData)
      .FeatureFile(kDefaultEnglish, EnglishData)
      .FeatureFile(kDefaultFrench, FrenchData)
      .FeatureFile(kDefaultPanel, PanelData)
      .FeatureFile(kDefaultNetwork, NetworkData)
      .FeatureFile(kDefaultStack, StackData)
      .FeatureFile(kDefaultSplash, SplashData);
  // Code that reads this template has to unpack both compression formats to reach the language,
  // network and stack files.
  B.TemplateFiles(kMain, {
                             VolumeFile::Raw(RowFileGuid(kMain), Bytes(64, 0x13)),
                             VolumeFile::Raw(kDefaultBadge, BadgeData),
                             VolumeFile::Raw(kDefaultPanel, PanelData),
                             VolumeFile::Raw(kDefaultSplash, SplashData),
                             {kDefaultDriver,
                              EFI_FV_FILETYPE_DRIVER,
                              {Section::Ui(u"Sample driver"), Section::Raw(Text("driver image"))}},
                             VolumeFile::Volume(kDefaultEfiVolume,
                                                {VolumeFile::Raw(kDefaultEnglish, EnglishData),
                                                 VolumeFile::Raw(kDefaultFrench, FrenchData)},
                                                Packing::Efi),
                             VolumeFile::Volume(kDefaultLzmaVolume,
                                                {VolumeFile::Raw(kDefaultNetwork, NetworkData),
                                                 VolumeFile::Raw(kDefaultStack, StackData)},
                                                Packing::Lzma),
                         });
  B.TemplateFileType(kMemoryInit, EFI_FV_FILETYPE_FREEFORM);
  return B;
}

Board DefaultBoard() { return DefaultBoardBuilder().Build(); }

}  // namespace host::board
