#!/usr/bin/env python3
"""Checks the user guide against an installed tree: every block marked
<!-- file: PATH --> is that file of the source tree byte for byte, every block
marked <!-- run --> runs in one shell session (in a copy of examples/zhello,
with PREFIX naming the installed tree), and every block marked <!-- output -->
is what the run block before it printed on standard output. Trace lines are
compared without their time, process and thread.

    check_guide.py --guide docs/guide.md --source SRC --build BUILD --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

MARK = re.compile(r"^<!-- (file: (?P<path>\S+)|run|output) -->$")
FENCE = re.compile(r"^(\s*)```")
TRACE_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9} \d+/\d+ ", re.M)


def fail(message):
    print(f"check_guide: {message}", file=sys.stderr)
    sys.exit(1)


def blocks(text):
    """(kind, argument, line number, body) for each marked fenced block."""
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        if not m:
            i += 1
            continue
        kind = "file" if m.group("path") else m.group(1)
        if i + 1 >= len(lines) or not FENCE.match(lines[i + 1]):
            fail(f"line {i + 1}: a marker must stand right before a fenced block")
        body = []
        j = i + 2
        while j < len(lines) and not FENCE.match(lines[j]):
            body.append(lines[j])
            j += 1
        if j == len(lines):
            fail(f"line {i + 2}: the block is not closed")
        out.append((kind, m.group("path"), i + 2, "\n".join(body) + "\n"))
        i = j + 1
    return out


def normalise(text):
    return TRACE_LINE.sub("TIME PID/TID ", text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--guide", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    with open(args.guide, encoding="utf-8") as f:
        marked = blocks(f.read())
    if not any(k == "output" for k, *_ in marked):
        fail("the guide has no checked output")

    for kind, path, line, body in marked:
        if kind == "file":
            with open(os.path.join(args.source, path), encoding="utf-8") as f:
                if f.read() != body:
                    fail(f"line {line}: the block differs from {path}")

    shutil.rmtree(args.work, ignore_errors=True)
    prefix = os.path.join(args.work, "prefix")
    subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    here = os.path.join(args.work, "zhello")
    shutil.copytree(os.path.join(args.source, "examples", "zhello"), here)

    # One session, as a reader's shell: exports carry over from block to block.
    script = ["set -e -o pipefail"]
    runs = [b for b in marked if b[0] == "run"]
    for n, (_, _, line, body) in enumerate(runs):
        script.append(f"printf '@@block {n}@@\\n'")
        script.append(body)
    script.append(f"printf '@@block {len(runs)}@@\\n'")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZORVO_", "ZTRACE_", "DYNAMIC_", "DB_HUGETLB", "TRACKED_"))
           and k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH", "SUPPORT_FEATURE", "PLATFORM_IVREL")}
    env["PREFIX"] = prefix
    env["ZTRACE_DIR"] = os.path.join(args.work, "ztrace")
    r = subprocess.run(["bash", "-c", "\n".join(script)], cwd=here, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    parts = re.split(r"^@@block (\d+)@@\n", r.stdout, flags=re.M)
    printed = {int(parts[i]): parts[i + 1] for i in range(1, len(parts), 2)}
    if r.returncode != 0 or len(runs) not in printed:
        last = max(printed) if printed else 0
        where = runs[last][2] if last < len(runs) else "?"
        fail(f"the run block at line {where} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")

    n = -1
    for kind, _, line, body in marked:
        if kind == "run":
            n += 1
        elif kind == "output":
            if n < 0:
                fail(f"line {line}: an output block with no run block before it")
            got = printed[n]
            if normalise(got) != normalise(body):
                fail(f"line {line}: the output differs\n--- the guide\n{body}--- printed\n{got}")
    print(f"check_guide: {len(runs)} run blocks, "
          f"{sum(k == 'output' for k, *_ in marked)} outputs, "
          f"{sum(k == 'file' for k, *_ in marked)} files as the guide shows them")


if __name__ == "__main__":
    main()
