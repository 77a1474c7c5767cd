#!/usr/bin/env python3
"""Compares what libzorvo exports with the ABI record kept under version control.

    abi_record.py --readelf READELF --record FILE LIB [--update]

The record lists one exported name a line: the name with its symbol version,
its kind (func or object) and, for data objects, their size in bytes. Function
sizes are left out: they change with the compiler and its options, the ABI
does not. Each word size has a record of its own (the tables hold pointers),
so the 64-bit build and the 32-bit target are both held to theirs.

Without --update, any difference (a name added or gone, a kind or a size
changed) is printed and the check fails. With --update the record is written
from LIB: do that on purpose, when an export or a table's size is meant to
change, and commit the record with the change.
"""
import argparse
import difflib
import re
import subprocess
import sys

KINDS = {"FUNC": "func", "IFUNC": "func", "OBJECT": "object", "TLS": "object"}


def exports(readelf, lib):
    out = subprocess.run([readelf, "--dyn-syms", "-W", lib], check=True, capture_output=True,
                         text=True).stdout
    rows = set()
    for line in out.splitlines():
        # Num: Value Size Type Bind Vis Ndx Name
        f = line.split()
        if len(f) < 8 or not re.match(r"\d+:$", f[0]) or f[6] in ("UND", "ABS") or f[4] == "LOCAL":
            continue
        kind = KINDS.get(f[3])
        if kind is None:
            continue  # the version definition itself, sections
        size = int(f[2], 0)
        rows.add(f"{f[7]}\t{kind}\t{size}" if kind == "object" else f"{f[7]}\t{kind}")
    return sorted(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("lib")
    o = ap.parse_args()
    now = exports(o.readelf, o.lib)
    if o.update:
        with open(o.record, "w") as f:
            f.write("# libzorvo's exports: name@version, kind, size of data objects.\n")
            f.write("# Written by tests/abi/abi_record.py --update (cmake --build --preset P --target abi-record).\n")
            f.writelines(r + "\n" for r in now)
        print(f"{o.record}: {len(now)} exports recorded")
        return 0
    try:
        kept = [l.rstrip("\n") for l in open(o.record) if l.strip() and not l.startswith("#")]
    except FileNotFoundError:
        print(f"{o.record}: no ABI record; write one with --update")
        return 1
    if kept == now:
        print(f"{o.lib}: {len(now)} exports match {o.record}")
        return 0
    print(f"{o.lib} does not match {o.record}:")
    sys.stdout.writelines(l + "\n" for l in difflib.unified_diff(kept, now, "record", "built", lineterm="", n=0))
    print("If the change is meant, update the record (cmake --build --preset P --target abi-record) and commit it.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
