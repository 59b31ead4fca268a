// What the shell applications share beyond the console: their arguments
// (the shell's parameters protocol) and whole-file reads and writes on the
// volume the application was loaded from.
#pragma once

#include "ShellProtocols.h"
#include "base/PoolBuffer.h"

// The shell's arguments of this image: Argv[0] is the application's name.
EFI_STATUS ShellArguments(EFI_HANDLE ImageHandle, CHAR16 ***Argv, UINTN *Argc);

// A file protocol handle that is closed when the owner goes.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { Reset(); }
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;

  EFI_FILE_PROTOCOL *Get() const { return File_; }
  EFI_FILE_PROTOCOL **Out() {
    Reset();
    return &File_;
  }
  // Gives up the handle without closing it (Delete closes it).
  EFI_FILE_PROTOCOL *Release() {
    EFI_FILE_PROTOCOL *File = File_;
    File_ = nullptr;
    return File;
  }
  VOID Reset() {
    if (File_ != nullptr) File_->Close(File_);
    File_ = nullptr;
  }

 private:
  EFI_FILE_PROTOCOL *File_ = nullptr;
};

// Opens the root directory of the file system on the device the image was
// loaded from (its loaded image's DeviceHandle).
EFI_STATUS OpenImageVolume(EFI_HANDLE ImageHandle, FileHandle *Root);

// Paths are taken on that volume from its root: "/" and "\" both separate,
// a volume name ("fs1:") is refused (EFI_INVALID_PARAMETER), so that a file
// is never read from or written to another device than the one named here.
constexpr UINTN kPathLimit = 255;
EFI_STATUS VolumePath(const CHAR16 *Path, CHAR16 (&Out)[kPathLimit + 1]);

// Reads a whole file of at most Limit bytes into a new pool buffer.
// EFI_NOT_FOUND when it does not exist, EFI_BAD_BUFFER_SIZE when it is
// larger than Limit (nothing is read then).
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path, UINT32 Limit, PoolPtr<UINT8> *Data,
                         UINT32 *Size);

// Writes Data as the whole content of the file Path, replacing a file of
// that name: first into "<Path>.new" beside it (written whole and flushed),
// then the old file goes and the new one takes its name. A write that fails
// part-way deletes what it made and leaves the old file; only a failure of
// the rename itself leaves the complete new content as "<Path>.new".
EFI_STATUS WriteWholeFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path, const VOID *Data, UINT32 Size);
