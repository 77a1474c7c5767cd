#!/usr/bin/env python3
"""The catalogue generator: what it accepts, what it refuses, and the bytes it lays out."""
import bz2
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "ztrace-gen.py")
loader = importlib.util.spec_from_file_location("ztrace_gen", GEN)
gen = importlib.util.module_from_spec(loader)
loader.loader.exec_module(gen)


def read(path):
    with open(path) as f:
        return f.read()


def run_gen(text, long_bits=32, extra=()):
    d = tempfile.mkdtemp()
    path = os.path.join(d, "c.ztc")
    with open(path, "w") as f:
        f.write(text)
    paths = [path]
    for i, t in enumerate(extra):
        p = os.path.join(d, f"e{i}.ztc")
        with open(p, "w") as f:
            f.write(t)
        paths.append(p)
    r = subprocess.run([sys.executable, GEN, "--long-bits", str(long_bits), "--header-dir", d,
                        "--sections", os.path.join(d, "s.c")] + paths, capture_output=True, text=True)
    return r, d


def section_bytes(sections_c, name):
    """The bytes the generated assembly puts in section `name`."""
    text = read(sections_c)
    start = text.index(f'.pushsection {name}')
    end = text.index(".popsection", start)
    data = []
    for m in re.finditer(r"\.byte ([0-9,]+)", text[start:end]):
        data += [int(b) for b in m.group(1).split(",")]
    return bytes(data)


HEAD = "catalogue 1 t\nmodule 0\n"


class Refusals(unittest.TestCase):
    def test_bad_catalogues_fail_with_their_line(self):
        cases = [
            ("0 3 A \"x\"\n0 3 B \"y\"\n", "index 0 already used"),
            ("0 3 A \"x\"\n1 3 A \"y\"\n", "name A already used"),
            ("0 8 A \"x\"\n", "level 8"),
            ("0 3/256 A \"x\"\n", "flags 256"),
            ("0 3 A \"%f\"\n", "unsupported conversion"),
            ("0 3 A \"%n\"\n", "unsupported conversion"),
            ("0 3 A \"%ls\"\n", "wide texts"),
            ("0 3 A \"50%\"\n", "unsupported conversion"),
            ("0 3 A x\n", "expected"),
            ("70000 3 A \"x\"\n", "out of range"),
        ]
        for body, error in cases:
            r, _ = run_gen(HEAD + body)
            self.assertNotEqual(r.returncode, 0, body)
            self.assertIn(error, r.stderr, body)
            self.assertIn("c.ztc:", r.stderr)

    def test_header_lines(self):
        for text, error in [("module 0\n", "needs 'catalogue'"), ("catalogue 1 t\n", "needs 'catalogue' and 'module'"),
                            ("catalogue x t\nmodule 0\n", "expected one 'catalogue"),
                            (HEAD + "catalogue 2 u\n", "expected one 'catalogue")]:
            r, _ = run_gen(text)
            self.assertNotEqual(r.returncode, 0, text)
            self.assertIn(error, r.stderr, text)

    def test_catalogue_numbers_and_names_are_unique_per_target(self):
        r, _ = run_gen(HEAD, extra=["catalogue 1 u\nmodule 0\n"])
        self.assertIn("catalogue number 1 already used", r.stderr)
        r, _ = run_gen(HEAD, extra=["catalogue 2 t\nmodule 0\n"])
        self.assertIn("catalogue name t already used", r.stderr)


class Signatures(unittest.TestCase):
    def sig(self, text, long_bits=32):
        cat = gen.Catalogue("x")
        m = gen.Message(0, 6, 0, "M", text, gen.parse_text(text, long_bits, "x"), 1)
        cat.messages = [m]
        gen.assign_signatures([cat])
        return m.sig_index

    def test_fixed_indices_of_the_32_bit_target(self):
        cases = {"none": 0, "%s": 1, "%s %u": 2, "%d %s": 3, "%d %x": 4, "%s %s %u": 5, "%s %s": 6,
                 "%s %u %s %u": 7, "%s %u %s": 8, "%u": 9, "start: %d end: %d substr: [%.*s]": 10,
                 "%u %u %u": 11, "%llu %u": 12, "%lu": 9, "%p": 9, "%c": 9, "%5.2d%%": 9}
        for text, index in cases.items():
            self.assertEqual(self.sig(text), index, text)

    def test_64_bit_target_adds_wider_lists_after_the_fixed_ones(self):
        self.assertEqual(self.sig("%lu", 64), 13)
        self.assertEqual(self.sig("%llu %u", 64), 12)
        self.assertEqual(self.sig("%u", 64), 9)

    def test_precision_star_outside_the_counted_form(self):
        # "%.*s" alone records the precision and the cut text: not the counted form.
        self.assertNotEqual(self.sig("[%.*s]"), 10)
        self.assertEqual(self.sig("%*d"), 4)


class Sections(unittest.TestCase):
    def test_layout(self):
        r, d = run_gen("catalogue 5 t\nmodule 0\n0 3 A \"a %s\"\n2 6 B \"bb\"\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = os.path.join(d, "s.c")
        text = read(s)
        digest = re.search(r"\.ztrace_luids_([0-9a-f]{32})", text).group(1)
        luids = section_bytes(s, f".ztrace_luids_{digest}")
        self.assertEqual(luids[:4], bytes([1, 0, 5, 0]))
        self.assertEqual(luids[4:20].hex(), digest)
        # per message: identifier, signature index, text length (with the leading space)
        self.assertEqual(luids[20:], bytes([0, 0, 1, 0, 5, 0, 2, 0, 0, 0, 3, 0]))
        self.assertEqual(bz2.decompress(section_bytes(s, ".ztrace_format_strings")), b" a %s bb")
        dec = section_bytes(s, ".ztrace_decoder")
        self.assertEqual(dec[0], 1)
        entries, p = [], 1
        while p < len(dec):
            entries.append(list(dec[p + 1:p + dec[p]]))
            p += dec[p]
        self.assertEqual(len(entries), 13)
        self.assertEqual(entries[0], [])
        self.assertEqual(entries[1], [4, 1])
        self.assertEqual(entries[7], [4, 1, 4, 4, 1, 4])
        self.assertEqual(entries[10], [4, 4, 4, 4, 1])
        self.assertEqual(entries[12], [5, 4])
        self.assertRegex(text, r'\.ztrace_format_strings,\\"\\",%progbits')  # not loaded
        self.assertRegex(text, r'\.ztrace_luids_[0-9a-f]+,\\"aR\\",%progbits')  # loaded, kept

    def test_digest_follows_content_and_target(self):
        def digest(text, bits=32):
            r, d = run_gen(text, bits)
            return re.search(r"\.ztrace_luids_([0-9a-f]{32})", read(os.path.join(d, "s.c"))).group(1)
        base = HEAD + "0 3 A \"x %u\"\n"
        self.assertEqual(digest(base), digest(base))
        self.assertNotEqual(digest(base), digest(HEAD + "0 3 A \"y %u\"\n"))
        self.assertNotEqual(digest(base), digest(HEAD + "0 5 A \"x %u\"\n"))
        self.assertNotEqual(digest(base), digest(base, 64))

    def test_texts_are_kept_verbatim(self):
        r, d = run_gen(HEAD + '0 3 A "ends in \\\\n and has \\"quotes\\""\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = bz2.decompress(section_bytes(os.path.join(d, "s.c"), ".ztrace_format_strings"))
        self.assertEqual(texts, b' ends in \\\\n and has \\"quotes\\"')


if __name__ == "__main__":
    unittest.main()
