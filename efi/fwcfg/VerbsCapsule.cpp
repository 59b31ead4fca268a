// capsule: the working volume behind a capsule header, as a firmware update
// would carry it.
#include "Console.h"
#include "FwCfg.h"
#include "LittleEndian.h"

namespace {
// Framework EFI_CAPSULE_HEADER: 80 bytes; the driver fills in the image
// size (byte 24) and the offset of the body (byte 52).
constexpr UINT32 kCapsuleHeaderSize = 80;
constexpr EFI_GUID kFrameworkCapsuleGuid = {0x3B6686BD, 0x0D76, 0x4030, {0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0}};
}  // namespace

EFI_STATUS VerbCapsule(TOOL *Tool) {
  if (Tool->Count != 1) return Refuse(EFI_INVALID_PARAMETER, "usage: FwCfg.efi capsule FILE");
  UINT8 Header[kCapsuleHeaderSize] = {};
  WriteGuid(Header, &kFrameworkCapsuleGuid);
  WriteLe32(Header + 16, kCapsuleHeaderSize);
  FW_CONFIG_PROTOCOL *C = Tool->Config;
  EFI_STATUS Status = C->SetCapsuleHeader(C, Header, kCapsuleHeaderSize);
  if (EFI_ERROR(Status)) return DriverFailure(Status, "the driver refused the capsule header", nullptr);
  VOID *Capsule = nullptr;
  UINT32 Size = 0;
  Status = C->BuildCapsule(C, &Capsule, &Size);
  PoolPtr<UINT8> Owner(static_cast<UINT8 *>(Capsule));
  if (EFI_ERROR(Status)) return DriverFailure(Status, "cannot build the capsule", nullptr);
  Status = WriteOutput(Tool, 0, Owner.Get(), Size);
  if (EFI_ERROR(Status)) return Status;
  Print("capsule: %a (%u bytes, header %u)\n", Tool->Args[0], Size, kCapsuleHeaderSize);
  return EFI_SUCCESS;
}
