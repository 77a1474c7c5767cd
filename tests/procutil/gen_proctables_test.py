#!/usr/bin/env python3
"""The process table generator: the real catalogue passes, and copies broken
in one place each fail the build with the reason.

    gen_proctables_test.py <gen-proctables.py> <data directory>
"""

import os
import shutil
import subprocess
import sys
import tempfile

GEN, DATA = sys.argv[1], sys.argv[2]
failures = []


def run(change):
    """Copies the data, lets `change(dir)` break it, runs the generator."""
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "data")
        shutil.copytree(DATA, data)
        change(data)
        r = subprocess.run([sys.executable, GEN, "--processes", os.path.join(data, "processes.tsv"),
                            "--tables", os.path.join(data, "proctables"), "--out-dir", os.path.join(d, "out")],
                           capture_output=True, text=True)
        made = sorted(os.listdir(os.path.join(d, "out"))) if r.returncode == 0 else []
        return r.returncode, r.stderr, made


def edit(path, fn):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    lines = fn(lines)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def rows(fn):
    """Changes processes.tsv: fn(rows as lists of fields) -> rows."""
    def change(d):
        def apply(lines):
            head = [l for l in lines if l.startswith("#")]
            body = [l.split("\t") for l in lines if not l.startswith("#")]
            return head + ["\t".join(r) for r in fn(body)]
        edit(os.path.join(d, "processes.tsv"), apply)
    return change


def table(name, fn):
    def change(d):
        edit(os.path.join(d, "proctables", name + ".tsv"), fn)
    return change


def set_field(tag_name, index, value):
    def fn(body):
        for r in body:
            if r[1] == tag_name:
                r[index] = value
        return body
    return rows(fn)


def expect_refused(what, change, reason):
    rc, err, _ = run(change)
    if rc == 0 or reason not in err:
        failures.append(f"{what}: rc {rc}, expected a refusal with {reason!r}; stderr:\n{err}")


rc, err, made = run(lambda d: None)
if rc != 0 or len(made) != 41 or "include" not in made:
    failures.append(f"the real catalogue: rc {rc}, {len(made)} outputs\n{err}")

ivrel_plus = lambda lines: lines + ["ZPROC_CHASSIS_MGR"]
cases = [
    ("a table one process short", table("tavel", lambda l: l[:-1]), "the tavel table holds 118"),
    ("a table one process long", table("ivrel", ivrel_plus), "the ivrel table holds 12"),
    ("a process twice in a table", table("ivrel", lambda l: l[:-1] + ["ZPROC_PROC_MGR"]), "already in the table"),
    ("an unknown process in a table", table("ivrel", lambda l: l[:-1] + ["ZPROC_NOT_THERE"]),
     "not a process of the catalogue"),
    ("a family changing a tag name", table("ivrel", lambda l: l[:-1] + [l[-1] + "\ttag_name=ZPROC_X"]),
     "not field=value of a field a family may change"),
    ("a family's text too long", table("ivrel", lambda l: l[:-1] + [l[-1] + "\tname_long=" + "d" * 128]),
     "longer than 127 bytes"),
    ("a missing table", lambda d: os.remove(os.path.join(d, "proctables", "ulvo.tsv")), "every one of the 40"),
    ("a table of no family", lambda d: open(os.path.join(d, "proctables", "zzz.tsv"), "w").close(),
     "no table of that name"),
    ("a reserved tag", set_field("ZPROC_BGP", 0, "43"), "tag 43 is reserved"),
    ("tag 40", set_field("ZPROC_BGP", 0, "40"), "tag 40 is reserved"),
    ("a tag past the table", set_field("ZPROC_BGP", 0, "293"), "not a number below 293"),
    ("one tag for two processes", set_field("ZPROC_BGP", 0, "8"), "tag 8 is already ZPROC_BGP"),
    ("one name for two tags", set_field("ZPROC_BGP", 1, "ZPROC_OSPF"), "ZPROC_OSPF already has tag 7"),
    ("a lower-case tag name", set_field("ZPROC_BGP", 1, "ZPROC_bgp"), "is not ZPROC_ and an upper-case identifier"),
    ("a tag name without ZPROC_", set_field("ZPROC_BGP", 1, "BGP"), "is not ZPROC_ and an upper-case identifier"),
    ("a tag name too long to stamp", set_field("ZPROC_BGP", 1, "ZPROC_" + "B" * 58), "longer than 63 characters"),
    ("a short name with a slash", set_field("ZPROC_BGP", 2, "../bgp"), "is not a lower-case identifier"),
    ("a description of 128 bytes", set_field("ZPROC_BGP", 3, "d" * 128), "longer than 127 bytes"),
    ("an executable path", set_field("ZPROC_BGP", 4, "/usr/bin/bgpd"), "not a plain file name"),
    ("a trace log size of words", set_field("ZPROC_BGP", 5, "big"), "neither empty, a number nor"),
    ("an instance number", set_field("ZPROC_BGP", 7, "4"), "neither empty nor a command substitution"),
    ("a service flag of 2", set_field("ZPROC_BGP", 8, "2"), "is not 0 or 1"),
    ("the multi-thread test elsewhere", set_field("ZPROC_MULTI_THREAD_TEST", 0, "121"), "must be tag 120"),
    ("a row of eight fields", rows(lambda b: b[:-1] + [b[-1][:8]]), "8 fields, expected 9"),
    ("a process in no table", rows(lambda b: b + [["292", "ZPROC_IDLE", "idle", "Idle", "idled", "", "", "", "1"]]),
     "in no table: ZPROC_IDLE"),
]
for what, change, reason in cases:
    expect_refused(what, change, reason)

for f in failures:
    print("FAIL:", f)
print("ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
