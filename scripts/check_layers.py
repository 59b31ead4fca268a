#!/usr/bin/env python3
"""Checks that the driver folders depend one way.

Every quoted #include in a driver folder names a header of include/, of the
same folder, or of a folder in a lower layer. The layers, lowest first:

    base            the ground: helpers, pool owner, globals, protocol walk
    fvimage codec   the volume library and the codec
    service         the configuration service hub and the configuration file
    features varpatch
    badge           the badge facet of the features
    regions
    startup         the composition of all subsystems

Product code beside the driver (host/, boardlib/, tools/) includes nothing of
tests/.
A folder of FW_DRIVER_DIRS (CMakeLists.txt) missing from the table fails the
check, so that a new subsystem has to be given its place. Also reports any cycle among
folders (directly or through others), whatever the table says.
Usage: check_layers.py [REPO]   (exit 1 on a violation)
"""
import os
import re
import sys

LAYERS = [["base"], ["fvimage", "codec"], ["service"], ["features", "varpatch"], ["badge"], ["regions"],
          ["startup"]]
RANK = {folder: rank for rank, group in enumerate(LAYERS) for folder in group}
# Folders of product code beside the driver.
PRODUCT = ["host", "boardlib", "tools"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    edges = {}
    problems = []
    for folder in sorted(RANK):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, name), errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match or "/" not in match.group(1):
                        continue
                    target = match.group(1).split("/")[0]
                    if target in (folder, "include"):
                        continue
                    where = f"{folder}/{name}:{number}"
                    if target not in RANK:
                        if os.path.isdir(os.path.join(root, target)):
                            problems.append(f"{where}: includes {match.group(1)} from {target}/, which is not a driver layer")
                        continue
                    edges.setdefault(folder, set()).add(target)
                    if RANK[target] >= RANK[folder]:
                        problems.append(f"{where}: {folder}/ includes {match.group(1)}, which is not in a lower layer")

    # Cycles, directly or through others.
    def reaches(start, goal, seen):
        for nxt in edges.get(start, ()):
            if nxt == goal or (nxt not in seen and reaches(nxt, goal, seen | {nxt})):
                return True
        return False

    cycles = sorted({tuple(sorted((a, b))) for a in edges for b in edges[a] if reaches(b, a, {b})})
    problems += [f"{a}/ and {b}/ include each other (directly or through others)" for a, b in cycles]

    # Every folder the driver is built from has its layer.
    with open(os.path.join(root, "CMakeLists.txt")) as cmake:
        listed = re.search(r"set\(FW_DRIVER_DIRS ([^)]*)\)", cmake.read())
    for folder in (listed.group(1).split() if listed else []):
        if folder not in RANK:
            problems.append(f"{folder}/ is a driver folder without a layer in scripts/check_layers.py")

    # Product code (what the tools ship with) never includes test support.
    for folder in PRODUCT:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match and match.group(1).startswith("tests/"):
                            where = os.path.relpath(path, root)
                            problems.append(f"{where}:{number}: product code includes {match.group(1)}, which is test support")

    for problem in problems:
        print(f"check_layers: {problem}", file=sys.stderr)
    if not problems:
        print("check_layers: driver folders depend one way")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
