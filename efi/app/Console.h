// Console output of the test application: ASCII formatting into CHAR16 lines
// on the firmware's console (which OVMF sends to the serial port).
#pragma once

#include "EfiSystemTable.h"

VOID ConsoleInit(EFI_SYSTEM_TABLE *SystemTable);

// Formats into Buffer (always terminated). Conversions: %a ASCII string,
// %s CHAR16 string, %u and %x UINT32, %lu and %lx UINT64, %p pointer, %r
// EFI_STATUS. Returns the length written.
UINTN FormatV(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, __builtin_va_list Args);
UINTN Format(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...);

// Writes one formatted line and its CR LF.
VOID PrintLine(const CHAR8 *Format, ...);
