#!/usr/bin/env python3
"""Checks what a shared object of the project exports.

    check_exports.py --nm NM --readelf READELF --map SCRIPT LIB [--no-constructors]

- every dynamic symbol that LIB defines is a plain C name listed in the version
  script SCRIPT, and every name that SCRIPT lists is defined (no C++ symbol, no
  leaked helper, nothing promised but missing); a pattern of SCRIPT (a name with
  '*') admits the names it matches and must match at least one;
- with --no-constructors, LIB runs no code of its own at load: its .init_array
  holds at most the compiler's frame_dummy entry and it has no .ctors.
"""
import argparse
import fnmatch
import re
import subprocess
import sys


def map_names(path):
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    m = re.search(r"global:(.*?)local:", text, re.S)
    return {n.strip() for n in m.group(1).split(";") if n.strip()}


def exported(nm, lib):
    out = subprocess.run([nm, "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] not in ("A",):
            names.add(parts[2].split("@")[0])
    return names


def init_entries(readelf, lib):
    out = subprocess.run([readelf, "-SW", lib], check=True, capture_output=True, text=True).stdout
    klass = subprocess.run([readelf, "-hW", lib], check=True, capture_output=True, text=True).stdout
    word = 8 if "ELF64" in klass else 4
    sizes = {}
    for line in out.splitlines():
        m = re.search(r"\]\s+(\.\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            sizes[m.group(1)] = int(m.group(2), 16)
    return sizes.get(".init_array", 0) // word, ".ctors" in sizes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--no-constructors", action="store_true")
    ap.add_argument("lib")
    o = ap.parse_args()
    ok = True
    names = exported(o.nm, o.lib)
    listed = map_names(o.map)
    patterns = {p for p in listed if "*" in p}
    wanted = listed - patterns
    for n in sorted(n for n in names if n.startswith("_Z")):
        print(f"{o.lib}: exports C++ symbol {n}")
        ok = False
    for n in sorted(names - wanted):
        if not n.startswith("_Z") and not any(fnmatch.fnmatchcase(n, p) for p in patterns):
            print(f"{o.lib}: exports {n}, which its version script does not list")
            ok = False
    for n in sorted(wanted - names):
        print(f"{o.lib}: does not define {n}, which its version script lists")
        ok = False
    for p in sorted(patterns):
        if not any(fnmatch.fnmatchcase(n, p) for n in names):
            print(f"{o.lib}: defines nothing that the pattern {p} of its version script matches")
            ok = False
    if o.no_constructors:
        entries, ctors = init_entries(o.readelf, o.lib)
        if entries > 1 or ctors:
            print(f"{o.lib}: runs code at load ({entries} .init_array entries{', .ctors' if ctors else ''})")
            ok = False
    print(f"{o.lib}: {len(names)} exported names checked: {'ok' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
