#!/usr/bin/env python3
"""Checks the documentation pages against the source tree and an installed
tree. In each page, every block marked <!-- file: PATH --> is that file of the
source tree byte for byte; the blocks marked <!-- run --> run in one shell
session of the page's own (in a copy of examples/zhello, with PREFIX naming the
installed tree), and every block marked <!-- output --> is what the run block
before it printed on standard output (trace lines compared without their time,
process and thread). Every relative link leads to a file of the tree, and a
link's #anchor to a heading of the page it names. The README opens with the
two commands, tools/demo.sh and tools/test.sh.

    check_guide.py --page README.md --page docs/guide.md ... --source SRC --build BUILD --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

MARK = re.compile(r"^<!-- (file: (?P<path>\S+)|run|output) -->$")
FENCE = re.compile(r"^(\s*)```")
TRACE_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9} (?P<prog>\S+\[)?\d+(?P<close>\])?/\d+(?P<thread>:\S+)? ",
                        re.M)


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
    return TRACE_LINE.sub(lambda m: "TIME %sPID%s/TID%s " % (m["prog"] or "", m["close"] or "", m["thread"] or ""),
                          text)


def prose(text):
    """The page's lines outside fenced blocks, with inline code taken out."""
    out, fenced = [], False
    for n, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            out.append((n, re.sub(r"`[^`]*`", "", line)))
    return out


def anchors(text):
    """The anchors of a page's headings, as GitHub makes them."""
    seen, out = {}, set()
    for _, line in prose(text):
        m = re.match(r"^#{1,6} (.*)$", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
        k = seen.get(slug, 0)
        seen[slug] = k + 1
        out.add(slug if k == 0 else f"{slug}-{k}")
    return out


def check_links(page, text, source):
    for n, line in prose(text):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"^[a-z]+:", target):
                continue  # a URL
            path, _, anchor = target.partition("#")
            file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            full = os.path.join(source, file)
            if not os.path.exists(full):
                fail(f"{page}:{n}: the link {target} leads to no file")
            if anchor:
                with open(full, encoding="utf-8") as f:
                    if anchor not in anchors(f.read()):
                        fail(f"{page}:{n}: the link {target} leads to no heading of {file}")


def check_opening(page, text):
    """The README's first block: the demonstration and the tests, before anything else."""
    lines = [l for l in text.split("\n") if l.strip()]
    if len(lines) < 4 or not lines[0].startswith("# ") or not FENCE.match(lines[1]) \
            or not lines[2].startswith("tools/demo.sh") or not lines[3].startswith("tools/test.sh"):
        fail(f"{page}: does not open with the commands tools/demo.sh and tools/test.sh")


def run_session(page, marked, prefix, source, work):
    """Runs the page's run blocks in one shell and compares its output blocks."""
    runs = [b for b in marked if b[0] == "run"]
    if not runs:
        return
    here = os.path.join(work, "session-" + page.replace("/", "_"))
    shutil.copytree(os.path.join(source, "examples", "zhello"), here)

    # One session, as a reader's shell: exports carry over from block to block.
    script = ["set -e -o pipefail"]
    for n, (_, _, line, body) in enumerate(runs):
        script.append(f"printf '@@block {n}@@\\n'")
        script.append(body)
    script.append(f"printf '@@block {len(runs)}@@\\n'")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZORVO_", "ZTRACE_", "DYNAMIC_", "DB_HUGETLB", "TRACKED_"))
           and k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH", "SUPPORT_FEATURE", "PLATFORM_IVREL")}
    env["PREFIX"] = prefix
    env["ZTRACE_DIR"] = os.path.join(here, "ztrace")
    r = subprocess.run(["bash", "-c", "\n".join(script)], cwd=here, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    parts = re.split(r"^@@block (\d+)@@\n", r.stdout, flags=re.M)
    printed = {int(parts[i]): parts[i + 1] for i in range(1, len(parts), 2)}
    if r.returncode != 0 or len(runs) not in printed:
        last = max(printed) if printed else 0
        where = runs[last][2] if last < len(runs) else "?"
        fail(f"{page}: the run block at line {where} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")

    n = -1
    for kind, _, line, body in marked:
        if kind == "run":
            n += 1
        elif kind == "output":
            if n < 0:
                fail(f"{page}:{line}: an output block with no run block before it")
            got = printed[n]
            if normalise(got) != normalise(body):
                fail(f"{page}:{line}: the output differs\n--- the page\n{body}--- printed\n{got}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--page", action="append", required=True, help="a page, relative to the source tree")
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    pages = {}
    for page in args.page:
        with open(os.path.join(args.source, page), encoding="utf-8") as f:
            pages[page] = f.read()
    marked = {page: blocks(text) for page, text in pages.items()}
    if not any(k == "output" for m in marked.values() for k, *_ in m):
        fail("no page has a checked output")

    for page, text in pages.items():
        if os.path.basename(page) == "README.md":
            check_opening(page, text)
        check_links(page, text, args.source)
        for kind, path, line, body in marked[page]:
            if kind == "file":
                with open(os.path.join(args.source, path), encoding="utf-8") as f:
                    if f.read() != body:
                        fail(f"{page}:{line}: the block differs from {path}")

    shutil.rmtree(args.work, ignore_errors=True)
    prefix = os.path.join(args.work, "prefix")
    subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    for page in pages:
        run_session(page, marked[page], prefix, args.source, args.work)
    every = [b for m in marked.values() for b in m]
    print(f"check_guide: {len(pages)} pages, {sum(k == 'run' for k, *_ in every)} run blocks, "
          f"{sum(k == 'output' for k, *_ in every)} outputs, "
          f"{sum(k == 'file' for k, *_ in every)} files as the pages show them")


if __name__ == "__main__":
    main()
