#include "Console.h"

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gConOut;

// Lines stay within the 80 columns of the firmware's terminal, so that no
// wrap splits them in the serial log.
constexpr UINTN kLineLimit = 79;

struct WRITER {
  CHAR8 *Buffer;
  UINTN Size;
  UINTN Length;
  VOID Put(CHAR8 C) {
    if (Length + 1 < Size) Buffer[Length++] = C;
  }
};

VOID PutUnsigned(WRITER *W, UINT64 Value, UINT32 Base, UINTN MinDigits) {
  CHAR8 Digits[24];
  UINTN Count = 0;
  do {
    UINT32 Digit = (UINT32)(Value % Base);
    Digits[Count++] = (CHAR8)(Digit < 10 ? '0' + Digit : 'A' + Digit - 10);
    Value /= Base;
  } while (Value != 0);
  while (Count < MinDigits) Digits[Count++] = '0';
  while (Count != 0) W->Put(Digits[--Count]);
}

}  // namespace

VOID ConsoleInit(EFI_SYSTEM_TABLE *SystemTable) { gConOut = SystemTable->ConOut; }

UINTN FormatV(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, __builtin_va_list Args) {
  WRITER W = {Buffer, Size, 0};
  for (const CHAR8 *F = Format; *F != 0; F++) {
    if (*F != '%') {
      W.Put(*F);
      continue;
    }
    bool Long = F[1] == 'l';
    F += Long ? 2 : 1;
    if (*F == 0) break;
    switch (*F) {
      case 'a': {
        const CHAR8 *S = __builtin_va_arg(Args, const CHAR8 *);
        while (S != nullptr && *S != 0) W.Put(*S++);
        break;
      }
      case 's': {
        const CHAR16 *S = __builtin_va_arg(Args, const CHAR16 *);
        while (S != nullptr && *S != 0) W.Put(*S < 0x80 ? (CHAR8)*S++ : (S++, '?'));
        break;
      }
      case 'u':
        PutUnsigned(&W, Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, UINT32), 10, 1);
        break;
      case 'd': {
        const INT64 V = Long ? __builtin_va_arg(Args, INT64) : __builtin_va_arg(Args, INT32);
        if (V < 0) W.Put('-');
        PutUnsigned(&W, V < 0 ? (UINT64)0 - (UINT64)V : (UINT64)V, 10, 1);
        break;
      }
      case 'x':
        PutUnsigned(&W, Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, UINT32), 16, 1);
        break;
      case 'p':
      case 'r':
        W.Put('0');
        W.Put('x');
        PutUnsigned(&W, __builtin_va_arg(Args, UINTN), 16, *F == 'p' ? sizeof(UINTN) * 2 : 1);
        break;
      case '%':
        W.Put('%');
        break;
      default:
        W.Put('%');
        W.Put(*F);
        break;
    }
  }
  if (Size != 0) Buffer[W.Length] = 0;
  return W.Length;
}

UINTN Format(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN Length = FormatV(Buffer, Size, Format, Args);
  __builtin_va_end(Args);
  return Length;
}

VOID PrintLine(const CHAR8 *Format, ...) {
  CHAR8 Line[kLineLimit + 1];
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  UINTN Length = FormatV(Line, sizeof(Line), Format, Args);
  __builtin_va_end(Args);

  CHAR16 Wide[kLineLimit + 3];
  for (UINTN I = 0; I < Length; I++) Wide[I] = (CHAR16)(UINT8)Line[I];
  Wide[Length] = u'\r';
  Wide[Length + 1] = u'\n';
  Wide[Length + 2] = 0;
  if (gConOut != nullptr) gConOut->OutputString(gConOut, Wide);
}

VOID Print(const CHAR8 *Format, ...) {
  static CHAR8 Text[kPrintLimit + 1];
  static CHAR16 Wide[2 * kPrintLimit + 1];
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  const UINTN Length = FormatV(Text, sizeof(Text), Format, Args);
  __builtin_va_end(Args);
  UINTN Out = 0;
  for (UINTN I = 0; I < Length; I++) {
    if (Text[I] == '\n') Wide[Out++] = u'\r';
    Wide[Out++] = (CHAR16)(UINT8)Text[I];
  }
  Wide[Out] = 0;
  if (gConOut != nullptr && Out != 0) gConOut->OutputString(gConOut, Wide);
}
