#!/usr/bin/env python3
"""Build stamps: the records of the .zorvo.buildinfo section, and stamping.

    zorvo-stamp.py records [OPTIONS] --out FILE
        writes the records, for stamping a linked file by hand:
        objcopy --add-section .zorvo.buildinfo=FILE prog
    zorvo-stamp.py link --objcopy OBJCOPY [OPTIONS] -- LINK COMMAND...
        runs the link command and stamps the file it writes (its -o argument)

    OPTIONS: --proctag ZPROC_NAME   the file's process tag name (record type 3)
             --comment TEXT         the build text's comment line
             --source-dir DIR       where the source revision is read (git)

Records are (u32 data length, u32 type, data padded with zero bytes to a
multiple of 4), little-endian. Record type 1 is the build text:

    zorvo
    pkg_uid: <source revision, 40 characters>
    built by: <user>
    on host: <host>
    pid: <pid of this step>
    at: <date and time, UTC>
    comment: <comment>

With SOURCE_DATE_EPOCH set the text is reproducible: the time is that epoch,
and user, host and pid are fixed ("reproducible", "reproducible", 0).
"""

import argparse
import getpass
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

SECTION = ".zorvo.buildinfo"
RECORD_TEXT = 1
RECORD_PROCTAG = 3
PROCTAG_RE = re.compile(r"^ZPROC_[A-Z][A-Z0-9_]*$")
PROCTAG_MAX = 63  # readers take the name into 64 bytes
REVISION_RE = re.compile(r"^[0-9a-f]{40}$")


def fail(msg):
    sys.exit(f"zorvo-stamp: {msg}")


def revision(source_dir):
    """The source revision: the git commit of the source tree, else 40 zeros."""
    if source_dir:
        try:
            out = subprocess.run(["git", "-C", source_dir, "rev-parse", "HEAD"], capture_output=True,
                                 text=True, timeout=30).stdout.strip()
            if REVISION_RE.match(out):
                return out
        except (OSError, subprocess.SubprocessError):
            pass
    return "0" * 40


def one_line(text, what):
    if "\n" in text or "\0" in text:
        fail(f"the {what} must be one line without NUL bytes: {text!r}")
    return text


def build_text(source_dir, comment):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is not None:
        if not re.match(r"^[0-9]+$", epoch):
            fail(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch!r}")
        when, user, host, pid = int(epoch), "reproducible", "reproducible", 0
    else:
        when, pid = int(time.time()), os.getpid()
        try:
            user = getpass.getuser()
        except Exception:  # no user name for this uid
            user = str(os.getuid())
        host = socket.gethostname()
    at = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(when))
    lines = ["zorvo", f"pkg_uid: {revision(source_dir)}", f"built by: {one_line(user, 'user')}",
             f"on host: {one_line(host, 'host')}", f"pid: {pid}", f"at: {at}",
             f"comment: {one_line(comment, 'comment')}"]
    return "".join(line + "\n" for line in lines)


def record(rtype, text):
    data = text.encode() + b"\0"
    pad = b"\0" * (-len(data) % 4)
    return struct.pack("<II", len(data), rtype) + data + pad


def records(o):
    out = record(RECORD_TEXT, build_text(o.source_dir, o.comment))
    if o.proctag is not None:
        if not PROCTAG_RE.match(o.proctag) or len(o.proctag) > PROCTAG_MAX:
            fail(f"{o.proctag!r} is not a process tag name (ZPROC_ and an upper-case identifier, "
                 f"at most {PROCTAG_MAX} characters)")
        out += record(RECORD_PROCTAG, o.proctag)
    return out


def run(argv):
    """The status of a command; a command that cannot be started is an error."""
    try:
        return subprocess.run(argv).returncode
    except OSError as e:
        fail(f"cannot run {argv[0]}: {e.strerror}")


def stamp(objcopy, path, data):
    with tempfile.NamedTemporaryFile(prefix=os.path.basename(path) + ".", suffix=".buildinfo",
                                     dir=os.path.dirname(path) or ".") as f:
        f.write(data)
        f.flush()
        rc = run([objcopy, "--remove-section", SECTION, "--add-section", f"{SECTION}={f.name}",
                  "--set-section-flags", f"{SECTION}=contents,readonly", path])
    if rc != 0:
        fail(f"{objcopy} could not stamp {path}")


def output_of(command):
    outs = [command[i + 1] for i, arg in enumerate(command[:-1]) if arg == "-o"]
    if not outs:
        fail(f"no -o in the link command: {' '.join(command)}")
    return outs[-1]


def main():
    ap = argparse.ArgumentParser(description="Build stamps of the .zorvo.buildinfo section.")
    sub = ap.add_subparsers(dest="mode", required=True)
    for name in ("records", "link"):
        p = sub.add_parser(name)
        p.add_argument("--proctag")
        p.add_argument("--comment", default="")
        p.add_argument("--source-dir")
    sub.choices["records"].add_argument("--out", required=True)
    sub.choices["link"].add_argument("--objcopy", required=True)
    sub.choices["link"].add_argument("command", nargs=argparse.REMAINDER)
    o = ap.parse_args()

    data = records(o)
    if o.mode == "records":
        with open(o.out, "wb") as f:
            f.write(data)
        return 0
    command = o.command[1:] if o.command[:1] == ["--"] else o.command
    if not command:
        fail("no link command")
    rc = run(command)
    if rc != 0:
        return rc
    stamp(o.objcopy, output_of(command), data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
