// Console output of the IA32 applications: ASCII formatting into CHAR16
// text on the firmware's console (which OVMF sends to the serial port).
#pragma once

#include "EfiSystemTable.h"

VOID ConsoleInit(EFI_SYSTEM_TABLE *SystemTable);

// Formats into Buffer (always terminated). Conversions: %a ASCII string,
// %s CHAR16 string, %u and %x UINT32, %d INT32, %lu and %lx UINT64, %ld INT64, %p pointer, %r
// EFI_STATUS. Returns the length written.
UINTN FormatV(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, __builtin_va_list Args);
UINTN Format(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...);

// Writes one formatted line and its CR LF, cut to the 79 columns of the
// firmware's terminal (the test application's report lines).
VOID PrintLine(const CHAR8 *Format, ...);

// Writes formatted text of up to kPrintLimit characters; every "\n" goes out
// as CR LF.
constexpr UINTN kPrintLimit = 1023;
VOID Print(const CHAR8 *Format, ...);
