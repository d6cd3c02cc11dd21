#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The PC model's files call downwards only: the processor (cpu.cpp) above
the BIOS (bios.cpp), above the bus and its chips (io_bus.cpp), above the
tick clock (clock.cpp).  From the model's library, by `nm`: every symbol a
file's object uses and another of the model's objects defines must come
from a file below it.  Fails on a use upwards (a call or a variable), on a
file missing from the library, or when no use downwards is found at all
(an `nm` that listed nothing would otherwise pass).

  model_layers.py NM LIBRARY
"""

import subprocess
import sys

# Top first.
LAYERS = ["cpu.cpp", "bios.cpp", "io_bus.cpp", "clock.cpp"]
STRONG = set("TDBRC")  # a definition only one object may hold (not inline or weak)


def member_file(member):
    # An object of the archive: "cpu.cpp.o" (or "cpu.cpp.obj").
    for name in LAYERS:
        if member.startswith(name + "."):
            return name
    return None


def symbols(nm, library):
    out = subprocess.run([nm, "-A", library], check=True, capture_output=True, text=True).stdout
    defined, used = {}, []
    for line in out.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        file = member_file(parts[1])
        fields = parts[2].split()
        if file is None or len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        if kind == "U":
            used.append((file, name))
        elif kind in STRONG:
            defined[name] = file
    return defined, used


def main():
    nm, library = sys.argv[1], sys.argv[2]
    defined, used = symbols(nm, library)
    missing = [f for f in LAYERS if f not in defined.values()]
    if missing:
        print("not in the library:", ", ".join(missing))
        return 1
    level = {f: i for i, f in enumerate(LAYERS)}
    upwards, downwards = [], 0
    for file, name in used:
        owner = defined.get(name)
        if owner is None or owner == file:
            continue
        if level[owner] < level[file]:
            upwards.append(f"{file} uses {name}, defined in {owner} above it")
        else:
            downwards += 1
    for problem in upwards:
        print(problem)
    if downwards == 0:
        print("no use of one model file by another was found: nm listed nothing useful")
        return 1
    if not upwards:
        print(f"the model's files use each other downwards only ({downwards} uses)")
    return 1 if upwards else 0


if __name__ == "__main__":
    sys.exit(main())
