#!/usr/bin/env python3
"""Checks that the IA32 firmware images are what the firmware loader takes.

  check_pe32.py --image FILE SUBSYSTEM [--image FILE SUBSYSTEM]... [--objects OBJ...]

Each image must be a PE32 (not PE32+) for machine 0x14c of the given
subsystem (10 application, 11 boot-service driver), with base relocations
(a .reloc section and a non-empty relocation directory; the loader refuses
images it cannot move), an entry point inside an executable section and no
import table (nothing outside the image exists to import from). No object
may carry static constructors (.CRT$XC* sections): nothing runs them in
firmware.
"""

import argparse
import struct
import sys

IMAGE_FILE_MACHINE_I386 = 0x014C
PE32_MAGIC = 0x010B
SCN_MEM_EXECUTE = 0x20000000
DIR_IMPORT = 1
DIR_BASERELOC = 5


def sections_of(data, offset, count):
    out = []
    for i in range(count):
        raw = data[offset + 40 * i: offset + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("latin-1")
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", raw, 8)
        characteristics = struct.unpack_from("<I", raw, 36)[0]
        out.append((name, vaddr, max(vsize, rawsize), characteristics))
    return out


def check_image(path, subsystem):
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if data[:2] != b"MZ":
        return ["no MZ header"]
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["no PE signature"]
    machine, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    if machine != IMAGE_FILE_MACHINE_I386:
        problems.append("machine 0x%x, not 0x14c" % machine)
    if magic != PE32_MAGIC:
        return problems + ["optional header magic 0x%x, not PE32" % magic]
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    image_subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    ndirs = struct.unpack_from("<I", data, opt + 92)[0]
    dirs = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
    sections = sections_of(data, opt + optsize, nsections)

    if image_subsystem != subsystem:
        problems.append("subsystem %d, not %d" % (image_subsystem, subsystem))
    if ndirs <= DIR_BASERELOC or dirs[DIR_BASERELOC][1] == 0:
        problems.append("no base relocation directory")
    if not any(name == ".reloc" for name, _, _, _ in sections):
        problems.append("no .reloc section")
    if ndirs > DIR_IMPORT and dirs[DIR_IMPORT][1] != 0:
        problems.append("has an import table")
    if not any(c & SCN_MEM_EXECUTE and va <= entry < va + size for _, va, size, c in sections):
        problems.append("entry point 0x%x outside code" % entry)
    return problems


def constructor_sections(path):
    with open(path, "rb") as f:
        data = f.read()
    machine, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, 0)
    if machine != IMAGE_FILE_MACHINE_I386:
        return ["not an IA32 COFF object (machine 0x%x)" % machine]
    names = [name for name, _, _, _ in sections_of(data, 20 + optsize, nsections)]
    return ["static constructors (%s)" % n for n in names if n.startswith(".CRT$XC")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", nargs=2, action="append", default=[], metavar=("FILE", "SUBSYSTEM"))
    parser.add_argument("--objects", nargs="*", default=[])
    args = parser.parse_args()
    failed = False
    for path, subsystem in args.image:
        problems = check_image(path, int(subsystem))
        print("%s: %s" % (path, "; ".join(problems) if problems else "PE32 IA32, subsystem %s, relocatable" % subsystem))
        failed |= bool(problems)
    for path in args.objects:
        problems = constructor_sections(path)
        if problems:
            print("%s: %s" % (path, "; ".join(problems)))
            failed = True
    print("%d objects checked for static constructors" % len(args.objects))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
