#!/usr/bin/env python3
"""Runs FwCfg.efi in the UEFI shell of IA32 OVMF under QEMU, session by session.

  run_qemu_shell_test.py --efi-dir DIR --session FILE [--session FILE]... --work-dir DIR
                         [--unlock-header FILE] [--timeout S] [--keep]

OVMF boots once per session file, all boots on one copy of the variable
store. The FAT disk of a boot holds no \\EFI\\BOOT\\BOOTIA32.EFI, so OVMF falls
to its built-in shell, which runs the disk's startup.nsh: the session's
commands, each between two markers that carry its number and the shell's
%lasterror% after it, then "reset -s". The disk carries PlatformShim.efi,
ShellTest.efi and FwCfg.efi from --efi-dir, the files of the session's
folder named by its "files:" line, and generated inputs: badge.bmp (8x6),
huge.bmp (2000x10 pixels) and notimage.bin.

A session file holds commands and what each must print:

    $ FwCfg.efi dmi set system-serial-number X
    fwcfg: system-serial-number set
    = 0x0

A "$ " line is the command, the lines up to the "= " line its output (blank
lines ignored; "*" in a line matches any text) and the "= " line the status
the shell reports. A boot passes when every command printed exactly its
lines and returned its status, and QEMU powered off by itself within the
time limit. With --unlock-header (the build's generated UnlockSuffixes.h),
no console log may contain any of the DMI unlock codes.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import run_qemu_test as qemu

SETUP = "@echo -off\r\nfs0:\r\n"
MARK_CMD = "@@CMD"
MARK_RC = "@@RC"


def parse_session(path):
    commands, files = [], []
    current = None
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n").rstrip()
            if line.startswith("#") and current is None or (current is None and not line):
                continue
            if line.startswith("files:"):
                files += line[len("files:"):].split()
            elif line.startswith("$ "):
                if current is not None:
                    raise SystemExit("%s:%d: command without '= STATUS' line before it" % (path, number))
                current = {"command": line[2:], "output": [], "line": number}
            elif line.startswith("= "):
                if current is None:
                    raise SystemExit("%s:%d: status without command" % (path, number))
                current["status"] = line[2:].strip()
                commands.append(current)
                current = None
            elif current is not None:
                if line:
                    current["output"].append(line)
            elif line:
                raise SystemExit("%s:%d: text outside a command" % (path, number))
    if current is not None:
        raise SystemExit("%s: last command has no '= STATUS' line" % path)
    return commands, files


def script_of(commands):
    text = SETUP
    for i, c in enumerate(commands):
        text += "echo %s %d\r\n%s\r\necho %s %d %%lasterror%%\r\n" % (MARK_CMD, i, c["command"], MARK_RC, i)
    return text + "reset -s\r\n"


def matches(pattern, text):
    parts = pattern.split("*")
    if len(parts) == 1:
        return pattern == text
    if not text.startswith(parts[0]) or not text.endswith(parts[-1]):
        return False
    at = len(parts[0])
    end = len(text) - len(parts[-1])
    for part in parts[1:-1]:
        found = text.find(part, at, end)
        if found < 0:
            return False
        at = found + len(part)
    return at <= end


def results_of(lines):
    """Output lines and status of every command, by number."""
    out, current = {}, None
    for line in lines:
        stripped = line.strip()
        if stripped.startswith(MARK_CMD + " "):
            current = int(stripped.split()[1])
            out[current] = {"output": [], "status": None}
        elif stripped.startswith(MARK_RC + " ") and current is not None:
            fields = stripped.split()
            if len(fields) == 3 and int(fields[1]) == current:
                out[current]["status"] = fields[2]
            current = None
        elif current is not None and stripped:
            out[current]["output"].append(line.rstrip())
    return out


def compare(commands, results):
    problems = []
    for i, c in enumerate(commands):
        got = results.get(i)
        if got is None:
            problems.append("$ %s: not run (no output marker)" % c["command"])
            continue
        if got["status"] is None:
            problems.append("$ %s: no status (the command did not return?)" % c["command"])
        elif got["status"].lower() != c["status"].lower():
            problems.append("$ %s: status %s, expected %s" % (c["command"], got["status"], c["status"]))
        want, have = c["output"], got["output"]
        if len(want) != len(have) or not all(matches(w, h) for w, h in zip(want, have)):
            diff = ["$ %s: output differs (session line %d)" % (c["command"], c["line"])]
            for k in range(max(len(want), len(have))):
                w = want[k] if k < len(want) else "(nothing)"
                h = have[k] if k < len(have) else "(nothing)"
                mark = " " if k < len(want) and k < len(have) and matches(w, h) else "!"
                diff.append("   %s expected: %s" % (mark, w))
                if mark == "!":
                    diff.append("     printed:  %s" % h)
            problems.append("\n".join(diff))
    return problems


def bmp(width, height):
    stride = (width * 3 + 3) & ~3
    pixels = bytes((x * 7 + y * 13) & 0xFF for y in range(height) for x in range(stride))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def make_disk(path, efi_dir, session_dir, files, script):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    staging = tempfile.mkdtemp(dir=os.path.dirname(path))
    try:
        for name in ("PlatformShim.efi", "ShellTest.efi", "FwCfg.efi"):
            shutil.copyfile(os.path.join(efi_dir, name), os.path.join(staging, name))
        for name in files:
            shutil.copyfile(os.path.join(session_dir, name), os.path.join(staging, name))
        generated = {"badge.bmp": bmp(8, 6), "huge.bmp": bmp(2000, 10), "notimage.bin": b"not an image\n" * 8,
                     "startup.nsh": script.encode("ascii")}
        for name, data in generated.items():
            with open(os.path.join(staging, name), "wb") as f:
                f.write(data)
        with open(path, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mformat", "-i", path, "-v", "FWSHELL", "::"], check=True, env=env, stdin=subprocess.DEVNULL)
        names = [os.path.join(staging, n) for n in sorted(os.listdir(staging))]
        subprocess.run(["mcopy", "-i", path] + names + ["::/"], check=True, env=env, stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(staging)


def unlock_codes(path):
    """The DMI unlock codes of the build, from its generated header."""
    codes = []
    for line in open(path, encoding="latin-1"):
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] == "#define" and fields[1].endswith("_UNITS"):
            units = [int(u.strip(), 0) for u in fields[2].split(",") if u.strip()]
            codes.append("".join(chr(u) for u in units))
    if not codes:
        raise SystemExit("no unlock codes in " + path)
    return codes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--efi-dir", required=True)
    parser.add_argument("--session", action="append", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--unlock-header")
    parser.add_argument("--timeout", type=float, default=150, help="seconds per boot")
    parser.add_argument("--qemu", default="qemu-system-i386")
    parser.add_argument("--ovmf-dir", default=qemu.OVMF_DIR)
    parser.add_argument("--keep", action="store_true", help="keep the run directory")
    args = parser.parse_args()

    import signal
    signal.signal(signal.SIGTERM, qemu.on_signal)
    signal.signal(signal.SIGINT, qemu.on_signal)
    code = os.path.join(args.ovmf_dir, qemu.CODE)
    vars_template = os.path.join(args.ovmf_dir, qemu.VARS)
    needed = [os.path.join(args.efi_dir, n) for n in ("PlatformShim.efi", "ShellTest.efi", "FwCfg.efi")]
    missing = [p for p in needed + [code, vars_template] if not os.path.isfile(p)]
    missing += [t for t in (args.qemu, "mformat", "mcopy") if shutil.which(t) is None]
    if missing:
        print("FAIL: missing " + ", ".join(missing) + " (packages qemu-system-x86, ovmf-ia32, mtools)")
        return 1
    sessions = [(path, *parse_session(path)) for path in args.session]
    codes = unlock_codes(args.unlock_header) if args.unlock_header else []

    os.makedirs(args.work_dir, exist_ok=True)
    run_dir = tempfile.mkdtemp(prefix="shell-", dir=args.work_dir)
    store = os.path.join(run_dir, qemu.VARS)
    shutil.copyfile(vars_template, store)
    failed = False
    try:
        for number, (path, commands, files) in enumerate(sessions, 1):
            disk = os.path.join(run_dir, "fat-%d.img" % number)
            make_disk(disk, args.efi_dir, os.path.dirname(os.path.abspath(path)), files, script_of(commands))
            log = os.path.join(run_dir, "console-%d.log" % number)
            status, qemu_output = qemu.boot(args.qemu, code, store, disk, log, args.timeout)
            raw = open(log, "rb").read() if os.path.exists(log) else b""
            lines = qemu.clean_log(raw)
            problems = compare(commands, results_of(lines))
            if status is None:
                problems.insert(0, "QEMU still running after %g s, killed" % args.timeout)
            elif status != 0:
                problems.insert(0, "QEMU exited with status %d" % status)
            text = raw.decode("latin-1")
            if any(c in text for c in codes):
                problems.append("the console shows a DMI unlock code")
            name = os.path.basename(path)
            if problems:
                failed = True
                print("boot %d (%s): FAIL" % (number, name))
                for p in problems:
                    print("  " + p.replace("\n", "\n  "))
                print("---- console log of boot %d ----" % number)
                print("\n".join(lines))
                if qemu_output.strip():
                    print("---- QEMU messages ----")
                    print(qemu_output.rstrip())
                break  # later boots count on this one
            print("boot %d (%s): all %d commands as expected" % (number, name, len(commands)))
    finally:
        qemu.kill_running()
    if failed:
        print("run directory kept: " + run_dir)
        return 1
    if args.keep:
        print("run directory: " + run_dir)
    else:
        shutil.rmtree(run_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
