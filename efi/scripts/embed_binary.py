#!/usr/bin/env python3
"""Writes a binary file as a constant-initialised C++ byte array.

  embed_binary.py INPUT SYMBOL OUTPUT.cpp

defines `extern const UINT8 SYMBOL[]` (16-byte aligned) and
`extern const UINT32 SYMBOLSize`, as EmbeddedImages.h declares them.
"""

import sys


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, symbol, out = sys.argv[1:]
    with open(source, "rb") as f:
        data = f.read()
    lines = []
    for start in range(0, len(data), 24):
        lines.append("  " + ",".join("0x%02x" % b for b in data[start:start + 24]) + ",")
    with open(out, "w") as f:
        f.write("// Generated at build time from %s. Do not edit.\n" % source.rsplit("/", 1)[-1])
        f.write('#include "EmbeddedImages.h"\n\n')
        f.write("alignas(16) extern const UINT8 %s[] = {\n%s\n};\n" % (symbol, "\n".join(lines)))
        f.write("extern const UINT32 %sSize = %d;\n" % (symbol, len(data)))


if __name__ == "__main__":
    main()
