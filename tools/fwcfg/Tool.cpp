/*
 * Converts between the tool's text forms and binary GUIDs, UCS-2 strings, hex bytes and
 * little-endian numbers. The parsers return false on malformed text and leave the message to the
 * caller; they check the digits before calling the standard number functions, which would
 * otherwise throw.
 */
#include "tools/fwcfg/Tool.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "LittleEndian.h"

namespace fwcfg {

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)G.Data1, G.Data2,
                G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                G.Data4[7]);
  return Text;
}

bool ParseGuidText(const std::string &Text, EFI_GUID *Guid) {
  if (Text.size() != 36) return false;
  std::string Digits;
  for (size_t I = 0; I < Text.size(); I++) {
    const bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    if (Dash) {
      if (Text[I] != '-') return false;
      continue;
    }
    if (!std::isxdigit((unsigned char)Text[I])) return false;
    Digits.push_back(Text[I]);
  }
  // Digits now holds exactly 32 hex digits without dashes, so offsets count digits, not text
  // positions: Data4[1] comes from digits 18 and 19. Guid is written only after the whole text has
  // passed.
  auto Field = [&](size_t At, size_t Count) { return std::stoull(Digits.substr(At, Count), nullptr, 16); };
  Guid->Data1 = (UINT32)Field(0, 8);
  Guid->Data2 = (UINT16)Field(8, 4);
  Guid->Data3 = (UINT16)Field(12, 4);
  for (int I = 0; I < 8; I++) Guid->Data4[I] = (UINT8)Field(16 + 2 * I, 2);
  return true;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

std::string Narrow(const CHAR16 *Wide) {
  std::string S;
  if (Wide == nullptr) return S;
  // Control and non-ASCII units become '?', one for each CHAR16, so a surrogate pair gives two.
  for (; *Wide; Wide++) S.push_back(*Wide >= 0x20 && *Wide < 0x7F ? (char)*Wide : '?');
  return S;
}

std::string Narrow(const std::u16string &Wide) { return Narrow(Wide.c_str()); }

std::u16string Widen(const std::string &Text) {
  std::u16string W;
  // The unsigned type keeps bytes from 0x80 up from being sign-extended. Each byte becomes one
  // unit; UTF-8 is not decoded.
  for (unsigned char C : Text) W.push_back(C);
  return W;
}

std::string HexBytes(const uint8_t *Data, size_t Size) {
  std::string S;
  char Two[3];
  for (size_t I = 0; I < Size; I++) {
    std::snprintf(Two, sizeof Two, "%02X", Data[I]);
    S += Two;
  }
  return S;
}

bool ParseHexBytes(const std::string &Text, Bytes *Out) {
  std::string Digits;
  for (char C : Text) {
    // Separators may stand anywhere, even inside a byte: "1 2:34" gives 12 34.
    if (C == ' ' || C == ':' || C == '-') continue;
    if (!std::isxdigit((unsigned char)C)) return false;
    Digits.push_back(C);
  }
  if (Digits.size() >= 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) Digits.erase(0, 2);
  // An odd count is refused before Out is touched. Empty text succeeds with no bytes.
  if (Digits.size() % 2 != 0) return false;
  Out->clear();
  for (size_t I = 0; I < Digits.size(); I += 2) Out->push_back((uint8_t)std::stoul(Digits.substr(I, 2), nullptr, 16));
  return true;
}

// Digits is a minimum width: 0x1F with 4 gives "0x001F", and a longer value is not cut.
std::string Hex(uint64_t Value, int Digits) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, (unsigned long long)Value);
  return Text;
}

uint16_t Le16(const uint8_t *P) { return ReadLe16(P); }
uint32_t Le24(const uint8_t *P) { return ReadLe24(P); }
uint32_t Le32(const uint8_t *P) { return ReadLe32(P); }
uint64_t Le64(const uint8_t *P) { return ReadLe64(P); }

}  // namespace fwcfg
