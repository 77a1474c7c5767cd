#!/usr/bin/env python3
"""The stamping tool: its records, a reproducible build text, and refusals.

    stamp_tool_test.py TOOL
"""
import os
import struct
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
failures = []


def run(args, env_extra=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, TOOL] + args, capture_output=True, env=env)


def records_of(args, env_extra=None):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "r")
        r = run(["records", "--out", out] + args, env_extra)
        if r.returncode != 0:
            return None, r.stderr.decode()
        return open(out, "rb").read(), ""


def expect(cond, what):
    if not cond:
        failures.append(what)


# Reproducible: the same bytes twice, the time of the epoch, fixed user, host and pid.
epoch = {"SOURCE_DATE_EPOCH": "86400"}
a, _ = records_of(["--proctag", "ZPROC_DEMO_MGR", "--comment", "nightly"], epoch)
b, _ = records_of(["--proctag", "ZPROC_DEMO_MGR", "--comment", "nightly"], epoch)
text = ("zorvo\npkg_uid: " + "0" * 40 + "\nbuilt by: reproducible\non host: reproducible\npid: 0\n"
        "at: 1970-01-02 00:00:00 UTC\ncomment: nightly\n").encode() + b"\0"
tag = b"ZPROC_DEMO_MGR\0"
want = (struct.pack("<II", len(text), 1) + text + b"\0" * (-len(text) % 4) +
        struct.pack("<II", len(tag), 3) + tag + b"\0" * (-len(tag) % 4))
expect(a == b, "two reproducible runs differ")
expect(a == want, f"records differ:\n{a!r}\n{want!r}")

# The revision of a git checkout is its 40-character commit.
src = os.path.dirname(os.path.abspath(TOOL))
head = subprocess.run(["git", "-C", src, "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()
c, _ = records_of(["--source-dir", src], epoch)
if len(head) == 40:
    expect(f"pkg_uid: {head}\n".encode() in c, "the revision is not the commit of the source tree")
expect(c is not None and b"\x03\x00\x00\x00" not in c[4:8], "a tag record without --proctag")

# Without the epoch, the time and the pid are the run's own.
d, _ = records_of([])
expect(d is not None and f"pid: ".encode() in d and b"pid: 0\n" not in d, "pid of the run missing")

for bad in (["--proctag", "zproc_lower"], ["--proctag", "ZPROC_"], ["--proctag", "FOO_BAR"],
            ["--proctag", "ZPROC_" + "A" * 58], ["--comment", "two\nlines"]):
    r, err = records_of(bad)
    expect(r is None and "zorvo-stamp:" in err, f"not refused: {bad}")
r, err = records_of([], {"SOURCE_DATE_EPOCH": "yesterday"})
expect(r is None, "a SOURCE_DATE_EPOCH that is no number was taken")

# link: a failing link command's status is passed on, and nothing is stamped.
r = run(["link", "--objcopy", "false", "--", "sh", "-c", "exit 3", "-o", "x"])
expect(r.returncode == 3, f"link status {r.returncode}, expected 3")

# A linker or an objcopy that cannot be run is a plain error, not a traceback.
with tempfile.TemporaryDirectory() as d:
    out = os.path.join(d, "prog")
    for cmd in (["link", "--objcopy", "false", "--", os.path.join(d, "no-such-linker"), "-o", out],
                ["link", "--objcopy", os.path.join(d, "no-such-objcopy"), "--", "sh", "-c", ': > "$2"', "sh", "-o", out]):
        r = run(cmd)
        err = r.stderr.decode()
        expect(r.returncode != 0 and err.startswith("zorvo-stamp: cannot run ") and "Traceback" not in err,
               f"{cmd}: status {r.returncode}, {err!r}")

for f in failures:
    print("FAIL:", f)
print("ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
