#include "ShellFiles.h"

#include "Guids.h"
#include "base/Globals.h"

EFI_STATUS ShellArguments(EFI_HANDLE ImageHandle, CHAR16 ***Argv, UINTN *Argc) {
  *Argv = nullptr;
  *Argc = 0;
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  const EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid,
                                                reinterpret_cast<VOID **>(&Parameters));
  if (EFI_ERROR(Status)) return Status;
  if (Parameters == nullptr || Parameters->Argv == nullptr || Parameters->Argc == 0) return EFI_NOT_FOUND;
  *Argv = Parameters->Argv;
  *Argc = Parameters->Argc;
  return EFI_SUCCESS;
}

EFI_STATUS OpenImageVolume(EFI_HANDLE ImageHandle, FileHandle *Root) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                               reinterpret_cast<VOID **>(&FileSystem));
  if (EFI_ERROR(Status)) return Status;
  return FileSystem->OpenVolume(FileSystem, Root->Out());
}

EFI_STATUS VolumePath(const CHAR16 *Path, CHAR16 (&Out)[kPathLimit + 1]) {
  UINTN N = 0;
  for (const CHAR16 *P = Path; *P != 0; P++) {
    if (*P == u':' || N == kPathLimit) return EFI_INVALID_PARAMETER;
    Out[N++] = *P == u'/' ? u'\\' : *P;
  }
  Out[N] = 0;
  return N == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path, UINT32 Limit, PoolPtr<UINT8> *Data,
                         UINT32 *Size) {
  *Size = 0;
  Data->Reset();
  CHAR16 Name[kPathLimit + 1];
  EFI_STATUS Status = VolumePath(Path, Name);
  if (EFI_ERROR(Status)) return Status;
  FileHandle File;
  Status = Root->Open(Root, File.Out(), Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;
  UINT64 End = 0;
  Status = File.Get()->SetPosition(File.Get(), EFI_FILE_POSITION_END);
  if (!EFI_ERROR(Status)) Status = File.Get()->GetPosition(File.Get(), &End);
  if (!EFI_ERROR(Status)) Status = File.Get()->SetPosition(File.Get(), 0);
  if (EFI_ERROR(Status)) return Status;
  if (End > Limit) return EFI_BAD_BUFFER_SIZE;
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(PoolAlloc(End == 0 ? 1 : (UINTN)End)));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  UINTN Read = (UINTN)End;
  Status = File.Get()->Read(File.Get(), &Read, Buffer.Get());
  if (EFI_ERROR(Status)) return Status;
  if (Read != End) return EFI_DEVICE_ERROR;
  *Data = static_cast<PoolPtr<UINT8> &&>(Buffer);
  *Size = (UINT32)End;
  return EFI_SUCCESS;
}

namespace {

constexpr CHAR16 kNewSuffix[] = u".new";
constexpr UINTN kNewSuffixLength = sizeof(kNewSuffix) / sizeof(CHAR16) - 1;

// Gives the open file File the name Name (no path: it stays in its folder).
EFI_STATUS RenameOpenFile(EFI_FILE_PROTOCOL *File, const CHAR16 *Name) {
  UINTN Size = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  UINTN NameBytes = sizeof(CHAR16);
  for (const CHAR16 *P = Name; *P != 0; P++) NameBytes += sizeof(CHAR16);
  const UINTN Room = (Size > EFI_FILE_INFO_NAME_OFFSET ? Size : EFI_FILE_INFO_NAME_OFFSET) + NameBytes;
  PoolPtr<UINT8> Info(static_cast<UINT8 *>(PoolAllocZeroed(Room)));
  if (!Info) return EFI_OUT_OF_RESOURCES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, Info.Get());
  if (EFI_ERROR(Status)) return Status;
  BytesCopy(Info.Get() + EFI_FILE_INFO_NAME_OFFSET, Name, NameBytes);
  const UINT64 InfoSize = EFI_FILE_INFO_NAME_OFFSET + NameBytes;
  BytesCopy(Info.Get(), &InfoSize, sizeof(InfoSize));
  return File->SetInfo(File, &gEfiFileInfoGuid, (UINTN)InfoSize, Info.Get());
}

}  // namespace

EFI_STATUS WriteWholeFile(EFI_FILE_PROTOCOL *Root, const CHAR16 *Path, const VOID *Data, UINT32 Size) {
  CHAR16 Name[kPathLimit + 1];
  EFI_STATUS Status = VolumePath(Path, Name);
  if (EFI_ERROR(Status)) return Status;
  UINTN Length = 0, Base = 0;
  for (; Name[Length] != 0; Length++)
    if (Name[Length] == u'\\') Base = Length + 1;
  if (Base == Length || Length + kNewSuffixLength > kPathLimit) return EFI_INVALID_PARAMETER;
  CHAR16 NewName[kPathLimit + 1];
  BytesCopy(NewName, Name, Length * sizeof(CHAR16));
  BytesCopy(NewName + Length, kNewSuffix, sizeof(kNewSuffix));

  // A file left by an earlier run goes first: the file protocol cannot
  // shorten one.
  FileHandle Stale;
  if (!EFI_ERROR(Root->Open(Root, Stale.Out(), NewName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    Status = Stale.Get()->Delete(Stale.Release());
    if (Status != EFI_SUCCESS) return EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED;
  }
  FileHandle File;
  Status = Root->Open(Root, File.Out(), NewName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) return Status;
  UINTN Written = Size;
  Status = File.Get()->Write(File.Get(), &Written, Data);
  if (!EFI_ERROR(Status) && Written != Size) Status = EFI_VOLUME_FULL;
  if (!EFI_ERROR(Status)) Status = File.Get()->Flush(File.Get());
  if (EFI_ERROR(Status)) {
    File.Get()->Delete(File.Release());
    return Status;
  }
  FileHandle Old;
  if (!EFI_ERROR(Root->Open(Root, Old.Out(), Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    Status = Old.Get()->Delete(Old.Release());
    if (Status != EFI_SUCCESS) {
      File.Get()->Delete(File.Release());
      return EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED;
    }
  }
  Status = RenameOpenFile(File.Get(), Name + Base);
  if (EFI_ERROR(Status)) return Status;
  return File.Get()->Flush(File.Get());
}
