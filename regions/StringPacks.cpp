#include "regions/StringPacks.h"

#include "FeatureProtocol.h"
#include "Guids.h"
#include "LittleEndian.h"
#include "base/CommonHelpers.h"
#include "base/PoolBuffer.h"
#include "base/ProtocolWalk.h"

namespace {

struct CODE_LIST_BUILD {
  CHAR16 *Codes;
  UINT32 Entries;
  EFI_STATUS Status;
};

// Adds the code of one feature when it is an enabled language.
BOOLEAN AddLanguageCode(EFI_HANDLE Handle, VOID *Interface, VOID *Context) {
  auto *Build = static_cast<CODE_LIST_BUILD *>(Context);
  auto *Feature = static_cast<FEATURE_PROTOCOL *>(Interface);
  UINT32 Kind = 0;
  Build->Status = Feature->GetKind(Feature, &Kind);
  if (EFI_ERROR(Build->Status)) return FALSE;
  if (Kind != FEATURE_KIND_LANGUAGE) return TRUE;
  BOOLEAN Enabled = FALSE;
  Build->Status = Feature->GetEnabled(Feature, &Enabled);
  if (EFI_ERROR(Build->Status)) return FALSE;
  if (!Enabled) return TRUE;
  PoolPtr<CHAR16> Description;
  Build->Status = Feature->GetDescription(Feature, Description.Out());
  if (EFI_ERROR(Build->Status)) return FALSE;

  // The list has room for 49 entries; a description too short to name a
  // language names none.
  if (Build->Entries >= LANGUAGE_CODES_MAX_ENTRIES) return TRUE;
  const CHAR16 *Text = Description.Get();
  for (UINT32 I = 0; I < LANGUAGE_CODE_CHARS; I++) {
    if (Text[I] == 0) return TRUE;
  }
  CHAR16 *Entry = Build->Codes + Build->Entries * (LANGUAGE_CODE_CHARS + 1);
  for (UINT32 I = 0; I < LANGUAGE_CODE_CHARS; I++) Entry[I] = Text[I];
  Entry[LANGUAGE_CODE_CHARS] = 0;
  Entry[LANGUAGE_CODE_CHARS + 1] = 0;  // closes the list
  Build->Entries++;
  return TRUE;
}

// The length of the pack at Offset when it lies wholly inside the data and
// names its language (three characters) inside itself; 0 ends the packs.
UINT32 TrustedPackLength(const UINT8 *Data, UINT32 Length, UINT32 Offset) {
  if (Offset > Length || Length - Offset < STRING_PACK_HEADER_SIZE) return 0;
  const UINT8 *Pack = Data + Offset;
  const UINT32 PackLength = ReadLe32(Pack + STRING_PACK_OFFSET_LENGTH);
  if (PackLength < STRING_PACK_HEADER_SIZE || PackLength > Length - Offset) return 0;
  const UINT32 NameOffset = ReadLe32(Pack + STRING_PACK_OFFSET_LANGUAGE_NAME);
  const UINT32 NameBytes = LANGUAGE_CODE_CHARS * sizeof(CHAR16);
  if (NameOffset > PackLength || PackLength - NameOffset < NameBytes) return 0;
  return PackLength;
}

BOOLEAN PackHasLanguage(const UINT8 *Pack, const CHAR16 *Code) {
  const UINT8 *Name = Pack + ReadLe32(Pack + STRING_PACK_OFFSET_LANGUAGE_NAME);
  for (UINT32 I = 0; I < LANGUAGE_CODE_CHARS; I++) {
    if (ReadLe16(Name + I * sizeof(CHAR16)) != Code[I]) return FALSE;
  }
  return TRUE;
}

}  // namespace

EFI_STATUS BuildLanguageCodes(CHAR16 *Codes) {
  BytesFill(Codes, LANGUAGE_CODES_LENGTH * sizeof(CHAR16), 0);
  CODE_LIST_BUILD Build = {Codes, 0, EFI_SUCCESS};
  EFI_STATUS Status = ForEachInterface(&gFeatureProtocolGuid, AddLanguageCode, &Build);
  if (EFI_ERROR(Status)) return Status;
  return Build.Status;
}

EFI_STATUS FilterStringPacks(const CHAR16 *Codes, UINT8 *Data, UINT32 Length) {
  PoolPtr<UINT8> Kept(PoolAllocZeroed(Length != 0 ? Length : 1));
  if (!Kept) return EFI_OUT_OF_RESOURCES;
  if (Codes[0] == 0) return EFI_NOT_FOUND;

  UINT32 KeptLength = 0;
  for (const CHAR16 *Code = Codes; Code[0] != 0; Code += LANGUAGE_CODE_CHARS + 1) {
    UINT32 Offset = 0;
    for (UINT32 PackLength; (PackLength = TrustedPackLength(Data, Length, Offset)) != 0; Offset += PackLength) {
      if (!PackHasLanguage(Data + Offset, Code)) continue;
      // A pack that two codes match is kept twice, as long as it fits.
      if (PackLength <= Length - KeptLength) {
        BytesCopy(Kept.Get() + KeptLength, Data + Offset, PackLength);
        KeptLength += PackLength;
      }
      break;
    }
  }
  if (KeptLength == 0) return EFI_NOT_FOUND;

  // The terminating pack; when the kept packs leave less than its 22 bytes,
  // as much of it as fits, Length word first.
  UINT8 Terminator[STRING_PACK_HEADER_SIZE] = {};
  WriteLe16(Terminator + STRING_PACK_OFFSET_TYPE, STRING_PACK_TYPE_STRING);
  const UINT32 Room = Length - KeptLength;
  BytesFill(Data, Length, 0);
  BytesCopy(Data, Kept.Get(), KeptLength);
  BytesCopy(Data + KeptLength, Terminator, Room < STRING_PACK_HEADER_SIZE ? Room : STRING_PACK_HEADER_SIZE);
  return EFI_SUCCESS;
}
