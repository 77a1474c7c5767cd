#!/usr/bin/env python3
"""The board subtype generator: the real catalogue passes, and data that breaks
a rule of the decision chain fails the build with the reason.

    gen_subtypes_test.py <gen-subtypes.py> <data directory>
"""

import os
import subprocess
import sys
import tempfile

GEN, DATA = sys.argv[1], sys.argv[2]


def read(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return f.read().splitlines()


FAMILIES = read("platform_families.tsv")
SUBTYPES = read("board_subtypes.tsv")


def run(families, subtypes):
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for name, lines in (("families.tsv", families), ("subtypes.tsv", subtypes)):
            p = os.path.join(d, name)
            with open(p, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            paths.append(p)
        out = os.path.join(d, "board_subtypes.h")
        r = subprocess.run([sys.executable, GEN, "--families", paths[0], "--subtypes", paths[1], "--out", out],
                           capture_output=True, text=True)
        header = open(out, encoding="utf-8").read() if r.returncode == 0 else ""
        return r.returncode, r.stderr, header


def rows():
    return [l for l in SUBTYPES if l and not l.startswith("#")]


def with_rows(change):
    """The subtype file with its rows changed by `change(list of field lists)`."""
    comments = [l for l in SUBTYPES if not l or l.startswith("#")]
    fields = [r.split("\t") for r in rows()]
    change(fields)
    return comments + ["\t".join(f) for f in fields]


def index_of(fields, step, n=0):
    return [i for i, f in enumerate(fields) if f[0] == step][n]


def set_field(step, column, value, n=0):
    def change(fields):
        fields[index_of(fields, step, n)][column] = value
    return change


def move_first(step, to_step):
    def change(fields):
        row = fields.pop(index_of(fields, step))
        row[0] = to_step
        row[1] = "0"
        fields.insert(index_of(fields, to_step), row)
    return change


def extend(change_a, change_b):
    def change(fields):
        change_a(fields)
        change_b(fields)
    return change


def prefix_name():
    return [f.split("\t") for f in rows() if f.split("\t")[2] == "prefix"][0][3]


failures = 0


def expect(what, families, subtypes, fragment):
    global failures
    code, err, _ = run(families, subtypes)
    if fragment is None:
        ok = code == 0
    else:
        ok = code != 0 and fragment in err
    if not ok:
        failures += 1
        print(f"FAIL {what}: exit {code}, stderr: {err.strip()!r}, wanted {fragment!r}")


code, err, header = run(FAMILIES, SUBTYPES)
if code != 0 or "kSubtypeNameCount = 157" not in header or "kSubtypeChain[158]" not in header:
    failures += 1
    print(f"FAIL the real catalogue: exit {code}, {err.strip()!r}")

def sigrtmin_on_step_3(fields):
    """One of the two sigrtmin tags moved to a name of family 1."""
    tagged = [f for f in fields if f[4:] == ["sigrtmin"]]
    del tagged[0][4:]
    fields[index_of(fields, "3")].append("sigrtmin")


swap_13 = set_field("13", 1, "25", 0)
cases = [
    ("a name too long", with_rows(set_field("7", 3, "X" * 15)), "at most 14"),
    ("a blank in a name", with_rows(set_field("7", 3, "TVL 1")), "blanks"),
    ("a name twice", with_rows(set_field("7", 3, rows()[0].split("\t")[3])), "already at"),
    ("a name missing", with_rows(lambda f: f.pop(index_of(f, "7"))), "156 names, expected 157"),
    ("a name moved to another step", with_rows(move_first("7", "9")), "step 7 has 19 names, expected 20"),
    ("families of a step out of order", with_rows(extend(swap_13, set_field("13", 1, "24", 1))),
     "step 13 decides"),
    ("a family never decided", with_rows(set_field("7", 1, "22")), "never decided"),
    ("the unknown family", with_rows(set_field("7", 1, "39")), "never decided"),
    ("a prefix outside its step", with_rows(set_field("7", 2, "prefix")), "match exact"),
    ("an exact name in the prefix step", with_rows(set_field("25", 2, "exact")), "match prefix"),
    ("a later name hidden by a prefix", with_rows(set_field("26", 3, prefix_name() + "X")),
     "begins with the prefix"),
    ("a role in a family step", with_rows(set_field("7", 1, "halden")), "step 7 decides"),
    ("an unknown role", with_rows(set_field("19", 1, "haldn")), "neither a family number nor a role"),
    ("a step outside the chain", with_rows(set_field("27", 0, "28")), "not a step of the chain"),
    ("the image-dependent subtype in one step only", with_rows(set_field("8,16", 0, "8")),
     "not a step of the chain"),
    ("rows out of chain order", with_rows(lambda f: f.append(f.pop(index_of(f, "3")))), "chain order"),
    ("a third sigrtmin name", with_rows(lambda f: f[index_of(f, "4")].append("sigrtmin")), "3 names tagged"),
    ("a sigrtmin name of another family", with_rows(sigrtmin_on_step_3), "names of family 4"),
    ("an unknown tag", with_rows(lambda f: f[index_of(f, "3")].append("loud")), "unknown tag"),
]
for what, subtypes, fragment in cases:
    expect(what, FAMILIES, subtypes, fragment)

family_rows = [l for l in FAMILIES if l and not l.startswith("#")]
expect("a family missing", [l for l in FAMILIES if l != family_rows[5]], SUBTYPES, "out of order")
expect("a family word twice", [l if l != family_rows[2] else "2\ttavel" for l in FAMILIES], SUBTYPES,
       "given twice")
expect("39 is not unknown", [l if l != family_rows[39] else "39\tother" for l in FAMILIES], SUBTYPES,
       "must be 'unknown'")
expect("a subtype of a family without a word", [l if l != family_rows[7] else "7\t-" for l in FAMILIES],
       SUBTYPES, "never decided")

sys.exit(1 if failures else 0)
