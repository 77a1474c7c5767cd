#!/usr/bin/env python3
"""The I2C layout objects and the power and fan unit identifiers as the built
library exports them: names, sizes and kinds of section read from its dynamic
symbol table (nm -D -S), against the data files and the catalogue's counts.

    check_objects.py --nm NM --readelf READELF --gen gen-i2c.py --data DIR [--no-sizes] LIB

--no-sizes leaves out what depends on the objects' sizes, for a sanitized build
whose objects carry padding.
"""
import argparse
import importlib.util
import os
import subprocess
import sys

LAYOUTS, SIZES, PORTS, BUSES = 44, 42, 21, 25
ADDR_ENTRIES = {58: 40, 44: 3, 28: 1}
UNITS = 98
UNIT_KINDS = {"PEM": 74, "FM": 14, "FAN": 10}
FUNCTIONS = {"tavel_i2c_addr_init", "tavel_i2c_addr", "tavel_i2c_port", "tavel_i2c_bus"}
READ_ONLY = set("Rr")
WRITABLE = set("DdBb")


def load(path):
    spec = importlib.util.spec_from_file_location("gen_i2c", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def symbols(nm, lib):
    """name -> (type letter, size) of every defined dynamic symbol."""
    out = subprocess.run([nm, "-D", "-S", "--defined-only", lib], check=True, capture_output=True,
                         text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:  # address, size, type, name
            table[parts[3].split("@")[0]] = (parts[2], int(parts[1], 16))
        elif len(parts) == 3:  # no size
            table[parts[2].split("@")[0]] = (parts[1], None)
    return table


def pointer_size(readelf, lib):
    header = subprocess.run([readelf, "-hW", lib], check=True, capture_output=True, text=True).stdout
    return 8 if "ELF64" in header else 4


def main():
    ap = argparse.ArgumentParser()
    for name in ("nm", "readelf", "gen", "data"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--no-sizes", action="store_true")
    ap.add_argument("lib")
    o = ap.parse_args()
    gen = load(o.gen)
    layouts = gen.read_layouts(os.path.join(o.data, "i2c_layouts.txt"))
    units = gen.read_units(os.path.join(o.data, "power_fan_units.tsv"))
    table = symbols(o.nm, o.lib)
    word = pointer_size(o.readelf, o.lib)
    failures = []

    # name -> (size, kinds of section)
    expected = {}
    for lay in layouts.values():
        n = lay["name"]
        expected[f"tavel_i2c_{n}_addr"] = (lay["count"] * word, WRITABLE)
        if lay["sized"]:
            expected[f"tavel_i2c_{n}_addr_size"] = (4, READ_ONLY)
        for t in ("port", "bus"):
            if lay[t] is not None:
                expected[f"tavel_i2c_{n}_{t}"] = (len(lay[t]), READ_ONLY)
    for u in units:
        expected["TAVEL_PFU_" + u["model"]] = (len(u["data"]), WRITABLE)

    exported = {n for n in table if (n.startswith("tavel_i2c_") or n.startswith("TAVEL_PFU_")) and n not in FUNCTIONS}
    for n in sorted(exported - set(expected)):
        failures.append(f"exports {n}, which the data does not give")
    for n in sorted(set(expected) - exported):
        failures.append(f"does not export {n}")
    for n in sorted(exported & set(expected)):
        kind, size = table[n]
        want_size, kinds = expected[n]
        if size != want_size and not o.no_sizes:
            failures.append(f"{n} is {size} bytes, expected {want_size}")
        if kind not in kinds:
            failures.append(f"{n} is of kind {kind}, expected one of {''.join(sorted(kinds))}")
    for f in sorted(FUNCTIONS):
        if table.get(f, ("",))[0] not in ("T", "t"):
            failures.append(f"does not export the function {f}")

    # The catalogue's counts, from the symbol table alone.
    def named(suffix):
        return [n for n in exported if n.startswith("tavel_i2c_") and n.endswith(suffix)]

    addr = named("_addr")
    for what, got, want in (("address tables", len(addr), LAYOUTS), ("size objects", len(named("_addr_size")), SIZES),
                            ("port tables", len(named("_port")), PORTS), ("bus tables", len(named("_bus")), BUSES),
                            ("unit identifiers", sum(1 for n in exported if n.startswith("TAVEL_PFU_")), UNITS)):
        if got != want:
            failures.append(f"{got} {what}, expected {want}")
    entries = {}
    for n in addr:
        count = table[n][1] // word
        entries[count] = entries.get(count, 0) + 1
    if entries != ADDR_ENTRIES and not o.no_sizes:
        failures.append(f"address tables by entry count {entries}, expected {ADDR_ENTRIES}")
    kinds = {k: 0 for k in UNIT_KINDS}
    for n in exported:
        if n.startswith("TAVEL_PFU_"):
            kind = "PEM" if n.endswith("_PEM") or "_PEM_" in n else n.rsplit("_", 1)[1]
            kinds[kind] = kinds.get(kind, 0) + 1
    if kinds != UNIT_KINDS:
        failures.append(f"unit identifiers by kind {kinds}, expected {UNIT_KINDS}")

    for f in failures:
        print(f"{o.lib}: {f}")
    print(f"{o.lib}: {len(expected)} objects checked, {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
