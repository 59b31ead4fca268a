// Writes the sample board into a folder: the home volume (home.fv), the
// flash image of the platform's flash window (flash.bin), each region's
// template (template-<row>.fv) and a JSON description (sample-board.json).
//
//   make_sample_board OUTPUT_FOLDER
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "boardlib/SampleBoard.h"

namespace {

bool Write(const std::filesystem::path &Path, const void *Data, size_t Size) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(static_cast<const char *>(Data), (std::streamsize)Size);
  if (!Out) {
    fprintf(stderr, "make_sample_board: cannot write %s\n", Path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    fprintf(stderr, "usage: make_sample_board OUTPUT_FOLDER\n");
    return 2;
  }
  std::string Missing;
  if (!host::sample::SampleSourcesAvailable(&Missing)) {
    fprintf(stderr, "make_sample_board: %s is missing (scripts/setup.sh installs ovmf-ia32)\n", Missing.c_str());
    return 1;
  }
  const std::filesystem::path Dir = Argv[1];
  std::filesystem::create_directories(Dir);

  const auto Start = std::chrono::steady_clock::now();
  const host::board::Board &Board = host::SampleBoard();
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

  bool Ok = Write(Dir / "home.fv", Board.HomeVolume.data(), Board.HomeVolume.size());
  const std::vector<uint8_t> Flash = Board.Flash.Image();
  Ok = Ok && Write(Dir / "flash.bin", Flash.data(), Flash.size());
  for (size_t Row = 0; Ok && Row < host::board::kRegionCount; Row++) {
    const auto &T = Board.Templates[Row];
    Ok = Write(Dir / ("template-" + std::to_string(Row) + ".fv"), T.data(), T.size());
  }
  const std::string Json = host::sample::SampleDescription(Board, host::SampleBoardContents());
  Ok = Ok && Write(Dir / "sample-board.json", Json.data(), Json.size());
  if (!Ok) return 1;
  printf("sample board: home volume %zu bytes, flash %zu bytes, %zu features, built in %.2f s\n",
         Board.HomeVolume.size(), Flash.size(), Board.Features.size(), Seconds);
  return 0;
}
