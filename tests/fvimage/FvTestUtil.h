// Helpers shared by the firmware volume image tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/PoolBuffer.h"
#include "fvimage/FfsSection.h"
#include "fvimage/FvImage.h"
#include "boardlib/FvBuilder.h"
#include "tests/support/FirmwareTest.h"

namespace fvtest {

using host::fv::Bytes;

struct WalkedFile {
  uint32_t Offset;
  EFI_GUID Name;
  uint8_t Type;
  uint32_t Size;
};

// Every file FvNextFile returns, in order; *End receives the status that
// ended the walk.
inline std::vector<WalkedFile> WalkFiles(const UINT8 *Image, EFI_STATUS *End = nullptr) {
  std::vector<WalkedFile> Files;
  UINT32 Key = 0;
  EFI_FFS_FILE_HEADER *File = nullptr;
  EFI_STATUS Status;
  while (!EFI_ERROR(Status = FvNextFile(Image, &Key, &File))) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(File);
    WalkedFile W;
    W.Offset = (uint32_t)(Bytes - Image);
    ReadGuid(Bytes, &W.Name);
    W.Type = Bytes[FFS_OFFSET_TYPE];
    W.Size = ReadLe24(Bytes + FFS_OFFSET_SIZE);
    Files.push_back(W);
    if (Files.size() > 100000) break;
  }
  if (End != nullptr) *End = Status;
  return Files;
}

inline std::vector<uint32_t> FileOffsets(const UINT8 *Image) {
  std::vector<uint32_t> Offsets;
  for (const WalkedFile &F : WalkFiles(Image)) Offsets.push_back(F.Offset);
  return Offsets;
}

inline std::vector<std::string> FileNames(const UINT8 *Image) {
  std::vector<std::string> Names;
  for (const WalkedFile &F : WalkFiles(Image)) Names.push_back(host::fv::GuidText(F.Name));
  return Names;
}

// A pool copy of an image, for operations that may release or replace it.
inline PoolPtr<UINT8> InPool(const Bytes &Image) {
  return PoolPtr<UINT8>(PoolDuplicate(Image.size(), Image.data()));
}

inline Bytes Snapshot(const UINT8 *Data, size_t Length) { return Bytes(Data, Data + Length); }

inline const UINT8 *AsBytes(const VOID *P) { return static_cast<const UINT8 *>(P); }
inline const EFI_FFS_FILE_HEADER *AsFile(const Bytes &File) {
  return reinterpret_cast<const EFI_FFS_FILE_HEADER *>(File.data());
}

inline uint32_t ImageLength(const UINT8 *Image) {
  UINT32 Length = 0;
  EXPECT_EQ(FvImageLength(Image, &Length), EFI_SUCCESS);
  return Length;
}

// The 16-bit words of the header add up to 0.
inline bool HeaderChecksumHolds(const UINT8 *Image) {
  return Checksum16(Image, ReadLe16(Image + FV_OFFSET_HEADER_LENGTH) / 2) == 0;
}

inline std::string StatusText(EFI_STATUS Status) {
  char Text[32];
  snprintf(Text, sizeof Text, "0x%llx", (unsigned long long)Status);
  return Text;
}

}  // namespace fvtest
