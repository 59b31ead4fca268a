#!/usr/bin/env python3
"""Boots the test application in IA32 OVMF under QEMU and checks its report.

  run_qemu_test.py --app BOOTIA32.EFI --work-dir DIR [--boots N] [--timeout S] [--keep]

Each run gets a fresh directory under DIR with its own FAT image (made with
mtools, the application as \\EFI\\BOOT\\BOOTIA32.EFI) and its own copy of the
variable store. QEMU boots N times (default 2) with that one store copy and
the disk under snapshot=on, so runs never share anything. Every boot runs
under a time limit; QEMU is killed by its PID when it overstays and always
reaped.

A boot passes when its serial log holds the application's whole report:
the BEGIN and END markers, BOOT <k> for the k-th boot of the store (so the
second boot saw the non-volatile variable the first one wrote), PLAN <n>
followed by exactly n distinct CHECK lines that all PASS, a SUMMARY that
agrees, and QEMU ending by itself with status 0.

Which checks a boot runs follows from their names: one beginning with
"first-boot." runs only in the first boot of the store, one beginning with
"later-boot." only in the boots after it, every other one in every boot. So
every boot must report the same checks without such a prefix as boot 1, no
check of the other kind of boot, and the checks that REQUIRED_CHECKS names
for its kind. On any failure the cleaned console log is printed.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

OVMF_DIR = "/usr/share/OVMF"
CODE = "OVMF32_CODE_4M.secboot.fd"
VARS = "OVMF32_VARS_4M.fd"
# Checks whose absence would mean the run proves nothing about the driver in
# firmware, whatever else the report says, by kind of boot.
REQUIRED_CHECKS = {
    "every": ("driver.start", "var.takeover", "var.non-volatile", "feature.list", "badge.replace-jpeg",
              "flash.write-all"),
    "first": ("first-boot.patch.write",),
    "later": ("later-boot.patch.locked", "later-boot.patch.unlocked"),
}
FIRST_BOOT_PREFIX = "first-boot."
LATER_BOOT_PREFIX = "later-boot."

ANSI = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Za-z0-9]|[=>])")

running = []


def kill_running(*_):
    for proc in running:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    running.clear()


def on_signal(signum, frame):
    kill_running()
    sys.exit(128 + signum)


def clean_log(raw):
    text = ANSI.sub("", raw.decode("latin-1"))
    return [line.rstrip() for line in text.splitlines()]


def make_disk(path, app):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    with open(path, "wb") as f:
        f.truncate(8 << 20)
    for cmd in (["mformat", "-i", path, "-v", "FWTEST", "::"],
                ["mmd", "-i", path, "::/EFI", "::/EFI/BOOT"],
                ["mcopy", "-i", path, app, "::/EFI/BOOT/BOOTIA32.EFI"]):
        subprocess.run(cmd, check=True, env=env, stdin=subprocess.DEVNULL)


def boot(qemu, code, store, disk, log, timeout):
    """Runs one boot; returns (exit status or None on time-out, QEMU's own messages)."""
    cmd = [qemu, "-machine", "q35,smm=on,accel=tcg", "-cpu", "qemu32", "-m", "256",
           "-global", "driver=cfi.pflash01,property=secure,value=on",
           "-global", "ICH9-LPC.disable_s3=1",
           "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
           "-drive", "if=pflash,format=raw,unit=1,file=" + store,
           "-drive", "if=virtio,format=raw,snapshot=on,file=" + disk,
           "-nodefaults", "-display", "none", "-serial", "file:" + log, "-net", "none", "-no-reboot"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    running.append(proc)
    try:
        out, _ = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        status = None
    running.remove(proc)
    return status, out.decode("latin-1", "replace")


def judge(lines, number):
    """The problems found in one boot's log, and the names of its checks."""
    try:
        begin = max(i for i, line in enumerate(lines) if line.strip() == "FWCONFIG-EFI-TEST BEGIN")
    except ValueError:
        return ["no report from the application"], []
    report = [line.strip() for line in lines[begin + 1:]]
    problems = []

    def field(prefix):
        values = [line[len(prefix):].strip() for line in report if line.startswith(prefix)]
        return values[0] if len(values) == 1 else None

    boot_number = field("BOOT ")
    if boot_number != str(number):
        problems.append("expected BOOT %d, got %s" % (number, boot_number))
    plan = field("PLAN ")
    checks = [line.split(None, 3) for line in report if line.startswith("CHECK ")]
    names = [c[1] for c in checks if len(c) >= 3]
    if plan is None or not plan.isdigit():
        problems.append("no PLAN line")
    elif int(plan) != len(checks):
        problems.append("PLAN %s but %d CHECK lines" % (plan, len(checks)))
    if len(set(names)) != len(names) or len(names) != len(checks):
        problems.append("malformed or repeated CHECK lines")
    failed = [" ".join(c[1:]) for c in checks if len(c) < 3 or c[2] != "PASS"]
    problems += ["failed: " + f for f in failed]
    kind = "first" if number == 1 else "later"
    other_prefix = LATER_BOOT_PREFIX if number == 1 else FIRST_BOOT_PREFIX
    for name in REQUIRED_CHECKS["every"] + REQUIRED_CHECKS[kind]:
        if name not in names:
            problems.append("check %s missing" % name)
    problems += ["check %s does not belong in boot %d" % (n, number) for n in names if n.startswith(other_prefix)]
    summary = field("SUMMARY ")
    if summary != "pass=%d fail=%d" % (len(checks) - len(failed), len(failed)):
        problems.append("SUMMARY %s does not match the CHECK lines" % summary)
    if "FWCONFIG-EFI-TEST END" not in report:
        problems.append("no END marker")
    return problems, names


def every_boot_checks(names):
    """The checks of a report that run in every boot, in report order."""
    return [n for n in names if not n.startswith((FIRST_BOOT_PREFIX, LATER_BOOT_PREFIX))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--boots", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=120, help="seconds per boot")
    parser.add_argument("--qemu", default="qemu-system-i386")
    parser.add_argument("--ovmf-dir", default=OVMF_DIR)
    parser.add_argument("--keep", action="store_true", help="keep the run directory")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    code = os.path.join(args.ovmf_dir, CODE)
    vars_template = os.path.join(args.ovmf_dir, VARS)
    missing = [p for p in (args.app, code, vars_template) if not os.path.isfile(p)]
    missing += [t for t in (args.qemu, "mformat", "mmd", "mcopy") if shutil.which(t) is None]
    if missing:
        print("FAIL: missing " + ", ".join(missing) + " (packages qemu-system-x86, ovmf-ia32, mtools)")
        return 1

    os.makedirs(args.work_dir, exist_ok=True)
    run_dir = tempfile.mkdtemp(prefix="run-", dir=args.work_dir)
    store = os.path.join(run_dir, VARS)
    shutil.copyfile(vars_template, store)
    disk = os.path.join(run_dir, "fat.img")
    make_disk(disk, args.app)

    failed = False
    first_names = None
    logs = []
    try:
        for number in range(1, args.boots + 1):
            log = os.path.join(run_dir, "console-%d.log" % number)
            status, qemu_output = boot(args.qemu, code, store, disk, log, args.timeout)
            raw = open(log, "rb").read() if os.path.exists(log) else b""
            lines = clean_log(raw)
            logs.append((number, lines, qemu_output))
            problems, names = judge(lines, number)
            if status is None:
                problems.insert(0, "QEMU still running after %g s, killed" % args.timeout)
            elif status != 0:
                problems.insert(0, "QEMU exited with status %d" % status)
            if first_names is None:
                first_names = every_boot_checks(names)
            elif every_boot_checks(names) != first_names:
                problems.append("the checks of every boot differ from boot 1's")
            if problems:
                failed = True
                print("boot %d: FAIL" % number)
                for p in problems:
                    print("  " + p)
                break  # the later boots count on this one
            else:
                print("boot %d: all %d checks pass" % (number, len(names)))
    finally:
        kill_running()

    if failed:
        for number, lines, qemu_output in logs:
            print("---- console log of boot %d ----" % number)
            print("\n".join(lines))
            if qemu_output.strip():
                print("---- QEMU messages of boot %d ----" % number)
                print(qemu_output.rstrip())
        print("run directory kept: " + run_dir)
        return 1
    if not args.keep:
        shutil.rmtree(run_dir)
    else:
        print("run directory: " + run_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
