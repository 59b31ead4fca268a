// FW_CONFIG_PROTOCOL driven like a configuration tool: build identifier,
// change count, reserved slots, capsule header and capsule.
#include "AppChecks.h"
#include "BuildSettings.h"
#include "FfsWalk.h"
#include "Guids.h"
#include "LittleEndian.h"

namespace {

// This length is both what SetCapsuleHeader receives and where the checks split a capsule into
// header and volume, so resizing the context's array moves both together.
constexpr UINT32 kCapsuleHeaderSize = sizeof(APP_CONTEXT::CapsuleHeader);
constexpr UINT32 kTrimBlock = 128;

// The cast keeps the low 8 bits: index 36 gives 255 and index 37 gives 262 - 256 = 6. As 7 is odd,
// 256 consecutive indexes give 256 different values, so a header copied with a small shift does
// not match.
UINT8 HeaderPattern(UINT32 Index) { return (UINT8)(Index * 7 + 3); }

// Fails both when the call fails and when the count differs; Seen carries the count out for the
// caller's message.
bool ChangeCountIs(APP_CONTEXT *Context, UINT64 Expected, UINT64 *Seen) {
  *Seen = 0;
  return !EFI_ERROR(Context->Config->GetChangeCount(Context->Config, Seen)) && *Seen == Expected;
}

// A fresh capsule; the caller releases it.
EFI_STATUS TakeCapsule(APP_CONTEXT *Context, UINT8 **Capsule, UINT32 *Size) {
  *Capsule = nullptr;
  *Size = 0;
  return Context->Config->BuildCapsule(Context->Config, reinterpret_cast<VOID **>(Capsule), Size);
}

}  // namespace

// A result of 0 also stands for a missing protocol or a failed call, so the callers that subtract
// two results get a meaningful difference only when both calls succeeded.
UINT64 ChangeCountNow(APP_CONTEXT *Context) {
  UINT64 Count = 0;
  if (Context->Config == nullptr || EFI_ERROR(Context->Config->GetChangeCount(Context->Config, &Count))) return 0;
  return Count;
}

// Volume points into the Capsule allocation: the caller reads it while Capsule is alive and then
// frees Capsule, never Volume. A capsule header must have been set before, because BuildCapsule is
// expected to fail without one.
EFI_STATUS TakeWorkingVolume(APP_CONTEXT *Context, UINT8 **Capsule, const UINT8 **Volume, UINT32 *Length) {
  *Volume = nullptr;
  *Length = 0;
  if (Context->Config == nullptr) return EFI_NOT_READY;
  UINT32 Size = 0;
  EFI_STATUS Status = TakeCapsule(Context, Capsule, &Size);
  if (EFI_ERROR(Status)) return Status;
  // A capsule that is all header has no volume, and a shorter one would make the unsigned
  // subtraction below wrap. The caller sees an error and frees nothing, so the buffer is released
  // here.
  if (Size <= kCapsuleHeaderSize) {
    Context->BootServices->FreePool(*Capsule);
    *Capsule = nullptr;
    return EFI_BAD_BUFFER_SIZE;
  }
  *Volume = *Capsule + kCapsuleHeaderSize;
  *Length = Size - kCapsuleHeaderSize;
  return EFI_SUCCESS;
}

// Copies counts every valid file with the name, even one whose content is not a usable raw
// section, while the result is the data of the last usable one. A null result with Copies above 0
// therefore means the file exists in another form. The returned pointer lies inside Volume and
// lives only as long as it does.
const UINT8 *VolumeFileData(const UINT8 *Volume, UINT32 Length, const EFI_GUID *Name, UINT32 *DataLength,
                            UINT32 *Copies) {
  const UINT8 *Found = nullptr;
  *DataLength = 0;
  *Copies = 0;
  UINT32 Offset = 0, Size = 0;
  for (const UINT8 *File = FfsNextValidFile(Volume, Length, &Offset, &Size); File != nullptr;
       File = FfsNextValidFile(Volume, Length, &Offset, &Size)) {
    EFI_GUID FileName;
    ReadGuid(File + FFS_OFFSET_NAME, &FileName);
    if (!SameGuid(&FileName, Name)) continue;
    (*Copies)++;
    const UINT8 *Section = File + FFS_HEADER_SIZE;
    const UINT32 SectionSize = ReadLe24(Section);
    // The minimum for Size is tested before Size - FFS_HEADER_SIZE is evaluated, so that
    // subtraction cannot wrap. SectionSize counts the section's own header: with a 24-byte file
    // header and a 4-byte section header, a 40-byte file allows a section of at most 16 bytes,
    // which is 12 bytes of data.
    if (File[FFS_OFFSET_TYPE] != EFI_FV_FILETYPE_FREEFORM || Size < FFS_HEADER_SIZE + SECTION_HEADER_SIZE ||
        Section[3] != EFI_SECTION_RAW || SectionSize < SECTION_HEADER_SIZE || SectionSize > Size - FFS_HEADER_SIZE)
      continue;
    Found = Section + SECTION_HEADER_SIZE;
    *DataLength = SectionSize - SECTION_HEADER_SIZE;
  }
  return Found;
}

// Stores the interface in the context, from which the later checks take it; until this has passed
// they report "no protocol". Exactly one handle must carry the protocol, so a second installed
// instance fails here.
VOID CheckConfigProtocol(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  EFI_BOOT_SERVICES *BS = Context->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = BS->LocateHandleBuffer(ByProtocol, &gFwConfigProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Fail(Result, "LocateHandleBuffer %r", Status);
  // The handle is copied out because the buffer that holds it is freed before the handle is used.
  EFI_HANDLE Handle = Handles[0];
  BS->FreePool(Handles);
  if (Count != 1) return Fail(Result, "%u handles", (UINT32)Count);
  FW_CONFIG_PROTOCOL *Config = nullptr;
  Status = BS->HandleProtocol(Handle, &gFwConfigProtocolGuid, reinterpret_cast<VOID **>(&Config));
  if (EFI_ERROR(Status)) return Fail(Result, "HandleProtocol %r", Status);
  Context->Config = Config;
  Pass(Result, "one handle, interface %p", Config);
}

// A fresh pool buffer per call, holding the 32 characters and a terminator.
VOID CheckBuildId(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr) return Fail(Result, "no protocol");
  static const CHAR16 Expected[] = FW_BUILD_ID_WIDE;
  // The 33rd character is the terminator. The comparisons below cover sizeof(Expected), so an
  // identifier that merely starts with the expected text fails too.
  static_assert(sizeof(Expected) == 33 * sizeof(CHAR16), "32 characters");
  CHAR16 *First = nullptr, *Second = nullptr;
  EFI_STATUS Status = Context->Config->GetBuildId(Context->Config, &First);
  if (EFI_ERROR(Status)) return Fail(Result, "GetBuildId %r", Status);
  Status = Context->Config->GetBuildId(Context->Config, &Second);
  if (EFI_ERROR(Status)) return Fail(Result, "second GetBuildId %r", Status);
  bool Same = SameBytes(First, Expected, sizeof(Expected)) && SameBytes(Second, Expected, sizeof(Expected));
  // Both buffers are still allocated at this point. Had the first been freed before the second
  // call, the pool could have handed out the same address again and equal pointers would prove
  // nothing.
  bool Fresh = First != Second;
  EFI_STATUS Free1 = Context->BootServices->FreePool(First);
  EFI_STATUS Free2 = Context->BootServices->FreePool(Second);
  if (!Same) return Fail(Result, "got \"%s\"", First);
  if (!Fresh) return Fail(Result, "same buffer twice");
  if (EFI_ERROR(Free1) || EFI_ERROR(Free2)) return Fail(Result, "FreePool %r %r", Free1, Free2);
  Pass(Result, "%s", Expected);
}

// Has to run before a header is accepted, since CheckSetCapsuleHeader expects that step to move
// the count from 1 to 2.
VOID CheckInitialChangeCount(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr) return Fail(Result, "no protocol");
  UINT64 Count = 0;
  if (!ChangeCountIs(Context, 1, &Count)) return Fail(Result, "change count %lu", Count);
  Pass(Result, "1 after start");
}

VOID CheckReservedOperations(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  FW_CONFIG_PROTOCOL *Config = Context->Config;
  if (Config == nullptr) return Fail(Result, "no protocol");
  EFI_STATUS R1 = Config->Reserved1(Config), R2 = Config->Reserved2(Config), R3 = Config->Reserved3(Config);
  if (R1 != EFI_OEM_ERROR || R2 != EFI_OEM_ERROR || R3 != EFI_OEM_ERROR)
    return Fail(Result, "%r %r %r", R1, R2, R3);
  Pass(Result, "all three %r", R1);
}

// Without a capsule header there is nothing to build a capsule behind.
VOID CheckCapsuleNeedsHeader(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr) return Fail(Result, "no protocol");
  UINT8 *Capsule = nullptr;
  UINT32 Size = 0;
  EFI_STATUS Status = TakeCapsule(Context, &Capsule, &Size);
  // Success is the wrong outcome here, but it hands over a buffer, which is released before the
  // failure is reported. This check only makes sense before CheckSetCapsuleHeader, after which a
  // header is in place.
  if (!EFI_ERROR(Status)) Context->BootServices->FreePool(Capsule);
  if (Status != EFI_OEM_ERROR) return Fail(Result, "BuildCapsule %r", Status);
  UINT64 Count = 0;
  if (!ChangeCountIs(Context, 1, &Count)) return Fail(Result, "change count %lu", Count);
  Pass(Result, "BuildCapsule %r", Status);
}

// A missing header, or one too short for the two size fields, is refused and
// changes nothing.
VOID CheckShortCapsuleHeader(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  FW_CONFIG_PROTOCOL *Config = Context->Config;
  if (Config == nullptr) return Fail(Result, "no protocol");
  // One byte below the minimum tests the boundary itself, so a length comparison that is off by
  // one would show.
  UINT8 Short[CAPSULE_MIN_HEADER_SIZE - 1] = {};
  EFI_STATUS NoHeader = Config->SetCapsuleHeader(Config, nullptr, 0);
  EFI_STATUS TooShort = Config->SetCapsuleHeader(Config, Short, sizeof(Short));
  if (NoHeader != EFI_INVALID_PARAMETER || TooShort != EFI_INVALID_PARAMETER)
    return Fail(Result, "NULL %r, %u bytes %r", NoHeader, (UINT32)sizeof(Short), TooShort);
  UINT64 Count = 0;
  if (!ChangeCountIs(Context, 1, &Count)) return Fail(Result, "change count %lu", Count);
  UINT8 *Capsule = nullptr;
  UINT32 Size = 0;
  // Building again shows that the refused calls stored nothing: a header kept in spite of the
  // error status would let this build succeed.
  EFI_STATUS Status = TakeCapsule(Context, &Capsule, &Size);
  if (!EFI_ERROR(Status)) Context->BootServices->FreePool(Capsule);
  if (Status != EFI_OEM_ERROR) return Fail(Result, "BuildCapsule then %r", Status);
  Pass(Result, "NULL and %u bytes refused", (UINT32)sizeof(Short));
}

// The driver keeps its own copy of the header: the caller's buffer is
// scribbled over afterwards and the capsules still carry the pattern.
VOID CheckSetCapsuleHeader(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  FW_CONFIG_PROTOCOL *Config = Context->Config;
  if (Config == nullptr) return Fail(Result, "no protocol");
  for (UINT32 I = 0; I < kCapsuleHeaderSize; I++) Context->CapsuleHeader[I] = HeaderPattern(I);
  EFI_STATUS Status = Config->SetCapsuleHeader(Config, Context->CapsuleHeader, kCapsuleHeaderSize);
  // The overwrite comes before the status test, so it happens on either outcome. The pattern
  // yields 0xEE only at index 253 of each 256, so a driver that kept the pointer instead of a copy
  // would show wrong bytes in CheckBuildCapsule, which recomputes the pattern rather than reading
  // this array.
  for (UINT32 I = 0; I < kCapsuleHeaderSize; I++) Context->CapsuleHeader[I] = 0xEE;
  if (EFI_ERROR(Status)) return Fail(Result, "SetCapsuleHeader %r", Status);
  UINT64 Count = 0;
  if (!ChangeCountIs(Context, 2, &Count)) return Fail(Result, "change count %lu", Count);
  Pass(Result, "%u bytes, change count 2", kCapsuleHeaderSize);
}

// Header size + trimmed volume; the image size at byte 24, the body offset
// at byte 52, every other header byte the caller's.
VOID CheckBuildCapsule(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr || Context->Shim == nullptr) return Fail(Result, "no protocol");
  UINT8 *Capsule = nullptr;
  UINT32 Size = 0;
  EFI_STATUS Status = TakeCapsule(Context, &Capsule, &Size);
  if (EFI_ERROR(Status)) return Fail(Result, "BuildCapsule %r", Status);
  UINT32 ImageSize = ReadLe32(Capsule + CAPSULE_OFFSET_IMAGE_SIZE);
  UINT32 BodyOffset = ReadLe32(Capsule + CAPSULE_OFFSET_BODY);
  bool Header = true;
  for (UINT32 I = 0; I < kCapsuleHeaderSize; I++) {
    // Bytes 24 to 27 and 52 to 55 belong to the two size fields and are exempt from the pattern;
    // they are compared by value below.
    bool Field = (I >= CAPSULE_OFFSET_IMAGE_SIZE && I < CAPSULE_OFFSET_IMAGE_SIZE + 4) ||
                 (I >= CAPSULE_OFFSET_BODY && I < CAPSULE_OFFSET_BODY + 4);
    if (!Field && Capsule[I] != HeaderPattern(I)) Header = false;
  }
  // Everything needed from the capsule has been read by now, so one release serves all the returns
  // that follow. Its status is kept and reported last, behind the more telling failures.
  EFI_STATUS Freed = Context->BootServices->FreePool(Capsule);
  if (ImageSize != Size || BodyOffset != kCapsuleHeaderSize)
    return Fail(Result, "size %u, fields %u and %u", Size, ImageSize, BodyOffset);
  if (!Header) return Fail(Result, "header bytes changed");
  // The first comparison guards the subtraction in the second against wrapping. A volume as large
  // as the home volume is accepted, as trimming may find nothing to cut.
  if (Size <= kCapsuleHeaderSize || Size - kCapsuleHeaderSize > Context->Shim->HomeVolumeSize)
    return Fail(Result, "size %u for a %u-byte volume", Size, Context->Shim->HomeVolumeSize);
  if (EFI_ERROR(Freed)) return Fail(Result, "FreePool %r", Freed);
  Pass(Result, "%u bytes, volume %u", Size, Size - kCapsuleHeaderSize);
}

// The volume behind the header is the home volume's copy, trimmed: a valid
// header over one run of 128-byte blocks that ends in the block holding the
// end of the last file, and the home volume's files byte for byte, in order.
VOID CheckCapsuleVolume(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr || Context->Shim == nullptr) return Fail(Result, "no protocol");
  UINT8 *Capsule = nullptr;
  UINT32 Size = 0;
  EFI_STATUS Status = TakeCapsule(Context, &Capsule, &Size);
  if (EFI_ERROR(Status)) return Fail(Result, "BuildCapsule %r", Status);
  const UINT8 *Volume = Capsule + kCapsuleHeaderSize;
  const UINT32 Length = Size - kCapsuleHeaderSize;
  const UINT8 *Home = Context->Shim->HomeVolume;
  const UINT32 HomeLength = Context->Shim->HomeVolumeSize;

  const CHAR8 *Problem = nullptr;
  const UINT32 HeaderLength = ReadLe16(Volume + FV_OFFSET_HEADER_LENGTH);
  EFI_GUID FileSystem;
  ReadGuid(Volume + FV_OFFSET_FILE_SYSTEM_GUID, &FileSystem);
  UINT16 Sum = 0;
  // The 16-bit words of a volume header, its checksum field included, add up to 0 modulo 65536: if
  // the other words sum to 0x1234, the field holds 0xEDCC.
  for (UINT32 I = 0; I + 1 < HeaderLength && HeaderLength <= Length; I += 2) Sum = (UINT16)(Sum + ReadLe16(Volume + I));
  if (Length < FV_OFFSET_BLOCK_MAP + 16 || ReadLe32(Volume + FV_OFFSET_SIGNATURE) != FV_SIGNATURE) {
    Problem = "no volume header";
  } else if (!SameGuid(&FileSystem, &gFrameworkFfsFileSystemGuid) || Volume[FV_OFFSET_REVISION] != 1) {
    Problem = "file system or revision changed";
  } else if (Sum != 0) {
    Problem = "header checksum";
  } else if (ReadLe64(Volume + FV_OFFSET_FV_LENGTH) != Length ||
             ReadLe32(Volume + FV_OFFSET_BLOCK_MAP) != Length / kTrimBlock ||
             ReadLe32(Volume + FV_OFFSET_BLOCK_MAP + 4) != kTrimBlock || Length % kTrimBlock != 0 ||
             ReadLe32(Volume + FV_OFFSET_BLOCK_MAP + 8) != 0 || ReadLe32(Volume + FV_OFFSET_BLOCK_MAP + 12) != 0) {
    // The block map must be one entry of count and block size, followed by a zero pair that ends
    // it. A 4096-byte volume needs a count of 32; the remainder test is there because 4100 / 128
    // also gives 32.
    Problem = "not one run of 128-byte blocks";
  }

  UINT32 Files = 0, HomeOffset = 0, CopyOffset = 0, HomeSize = 0, CopySize = 0, LastEnd = HeaderLength;
  // Both volumes are walked in step, each with its own offset, so a missing, extra or reordered
  // file shows at the first position where they disagree. The loop is skipped if the header
  // already failed.
  while (Problem == nullptr) {
    const UINT8 *HomeFile = FfsNextValidFile(Home, HomeLength, &HomeOffset, &HomeSize);
    const UINT8 *CopyFile = FfsNextValidFile(Volume, Length, &CopyOffset, &CopySize);
    if (HomeFile == nullptr && CopyFile == nullptr) break;
    if (HomeFile == nullptr || CopyFile == nullptr) {
      Problem = HomeFile == nullptr ? "extra file in capsule" : "file missing from capsule";
    } else if (HomeSize != CopySize || !SameBytes(HomeFile, CopyFile, HomeSize)) {
      Problem = "file differs from home volume";
    }
    // The offset left by the walk is taken as the end of the file just returned. The count below
    // also rises for a file that differs, so the failure message numbers files from 1, and file 0
    // means the header.
    LastEnd = CopyOffset;
    Files++;
  }
  // Rounds the end of the last file up to a whole block: 1000 becomes 1127 / 128 * 128 = 1024, and
  // an end of exactly 1024 stays 1024, so no spare block is allowed.
  if (Problem == nullptr && (LastEnd + kTrimBlock - 1) / kTrimBlock * kTrimBlock != Length) Problem = "not cut behind last file";
  Context->BootServices->FreePool(Capsule);
  if (Problem != nullptr) return Fail(Result, "%a (file %u)", Problem, Files);
  // Two empty volumes would agree trivially, and a single file could not show that the order is
  // kept.
  if (Files < 2) return Fail(Result, "only %u files", Files);
  Pass(Result, "%u files as in home volume, %u bytes", Files, Length);
}

// Building a capsule leaves the working volume and the change count alone:
// two capsules in a row are equal, in separate buffers.
VOID CheckCapsuleRepeatable(APP_CONTEXT *Context, CHECK_RESULT *Result) {
  if (Context->Config == nullptr) return Fail(Result, "no protocol");
  UINT8 *First = nullptr, *Second = nullptr;
  UINT32 FirstSize = 0, SecondSize = 0;
  EFI_STATUS Status = TakeCapsule(Context, &First, &FirstSize);
  if (EFI_ERROR(Status)) return Fail(Result, "BuildCapsule %r", Status);
  Status = TakeCapsule(Context, &Second, &SecondSize);
  if (EFI_ERROR(Status)) {
    Context->BootServices->FreePool(First);
    return Fail(Result, "second BuildCapsule %r", Status);
  }
  // The sizes are compared first, so FirstSize is a valid length for both buffers when the bytes
  // are compared. First is still held while the second capsule is built, which makes different
  // addresses proof of separate allocations.
  bool Same = FirstSize == SecondSize && First != Second && SameBytes(First, Second, FirstSize);
  Context->BootServices->FreePool(First);
  Context->BootServices->FreePool(Second);
  if (!Same) return Fail(Result, "capsules differ");
  UINT64 Count = 0;
  // The 2 dates from CheckSetCapsuleHeader, so this check belongs before those that change
  // features, whose writes move the count.
  if (!ChangeCountIs(Context, 2, &Count)) return Fail(Result, "change count %lu", Count);
  Pass(Result, "equal, change count still 2");
}
