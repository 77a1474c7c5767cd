#!/usr/bin/env python3
"""Checks the build stamps of the files that the build made.

    check_stamps.py LIST

LIST holds one line per stamped file: its path, a tab, the process tag name
it must carry ("-" for none). Each file must hold the section
.zorvo.buildinfo with well-formed records: the build text (type 1) in its
seven lines, then the tag name (type 3) when one is expected.
"""
import os
import re
import struct
import sys

TEXT_RE = re.compile(r"zorvo\npkg_uid: [0-9a-f]{40}\nbuilt by: [^\n]*\non host: [^\n]*\npid: [0-9]+\n"
                     r"at: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\ncomment: [^\n]*\n\Z")


def stamp_section(data):
    if data[:4] != b"\x7fELF" or data[5] != 1:
        raise ValueError("not a little-endian ELF file")
    if data[4] == 2:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3a)
        fmt = "<IIQQQQ"
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)
        fmt = "<IIIIII"
    headers = []
    for i in range(shnum):
        # name, type, flags, address, offset, size
        h = struct.unpack_from(fmt, data, shoff + i * shentsize)
        headers.append((h[0], h[1], h[4], h[5]))
    _, _, str_off, str_size = headers[shstrndx]
    names = data[str_off:str_off + str_size]
    for name, _, off, size in headers:
        if names[name:names.index(b"\0", name)] == b".zorvo.buildinfo":
            return data[off:off + size]
    raise ValueError("no section .zorvo.buildinfo")


def records(section):
    out, at = [], 0
    while at < len(section):
        length, rtype = struct.unpack_from("<II", section, at)
        padded = (length + 3) & ~3
        if at + 8 + padded > len(section):
            raise ValueError("a record overruns the section")
        out.append((rtype, section[at + 8:at + 8 + length]))
        at += 8 + padded
    return out


def check(path, tag):
    recs = records(stamp_section(open(path, "rb").read()))
    texts = [d for t, d in recs if t == 1]
    tags = [d for t, d in recs if t == 3]
    if len(texts) != 1 or not texts[0].endswith(b"\0") or not TEXT_RE.match(texts[0][:-1].decode()):
        raise ValueError(f"build text is not well formed: {texts}")
    want = [] if tag == "-" else [tag.encode() + b"\0"]
    if tags != want:
        raise ValueError(f"tag records {tags}, expected {want}")


def main():
    ok, n = True, 0
    for line in open(sys.argv[1]):
        path, tag = line.rstrip("\n").split("\t")
        if not os.path.exists(path):
            continue  # not built (excluded from the default build)
        n += 1
        try:
            check(path, tag)
        except (ValueError, struct.error) as e:
            print(f"{path}: {e}")
            ok = False
    print(f"{n} stamped files checked: {'ok' if ok else 'FAILED'}")
    return 0 if ok and n > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
