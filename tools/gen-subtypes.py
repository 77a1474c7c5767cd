#!/usr/bin/env python3
"""Turns the board subtype catalogue and the platform family words into C++ tables.

    gen-subtypes.py --families data/platform_families.tsv \
                    --subtypes data/board_subtypes.tsv --out board_subtypes.h

The decision chain of platform family detection fixes how many names each
step holds, what each of them decides and how it is compared; the catalogue
supplies the names. Every rule of the chain is checked here, and a catalogue
that breaks one fails the build with the file, the line and the reason.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from catalogue_data import data_lines, write_if_changed  # noqa: E402  (beside this script)

FAMILY_COUNT = 40
FAMILY_UNKNOWN = 39
NAME_MAX = 14  # the board subtype buffer holds 15 characters and a terminator

ROLES = ("image", "dessa-first", "dessa", "conditional", "halden", "vtype")

# What each step decides, name by name: a family number or a role.
CHAIN = {
    3: [1] * 6,
    4: [4] * 8,
    5: [3] * 9,
    6: [1] * 4,
    7: [0] * 20,
    8: ["image"],
    9: [0] * 9,
    10: [0],
    11: [0] * 2,
    12: [2] * 30,
    13: [24, 25, 26, 27, 28],
    14: ["dessa-first"],
    15: ["dessa"] * 2,
    16: ["image"],
    17: ["conditional"] * 2,
    18: [6],
    19: ["halden"],
    20: [7, 17, 18, 31, 33, 34, 35],
    21: [10] * 3,
    22: [16] * 5,
    23: [12, 13, 14, 15],
    24: [6, 20] + [21] * 10,
    25: [37] * 19,
    26: [29, 29, 29, 36],
    27: ["vtype"],
}
NAME_COUNT = 157
PREFIX_STEP = 25
IMAGE_STEPS = (8, 16)  # one name, examined by both steps
EMPTY_STEP = 10  # its name, or an empty subtype
SIGRTMIN_COUNT = 2
SIGRTMIN_FAMILY = 4
TAGS = ("sigrtmin",)

NAME_RE = re.compile(r"^[!-~]+$")  # printable, no blanks
WORD_RE = re.compile(r"^[a-z][a-z0-9_]*$")


class CatalogueError(Exception):
    pass


def rows_of(path):
    """(line number, fields) of each row of the data file."""
    for number, line in data_lines(path):
        yield number, line.split("\t")


def read_families(path):
    words = []
    for number, fields in rows_of(path):
        where = f"{path}:{number}"
        if len(fields) != 2:
            raise CatalogueError(f"{where}: expected 'value<TAB>word'")
        value, word = fields
        if value != str(len(words)):
            raise CatalogueError(f"{where}: family {value} out of order, expected {len(words)}")
        if word != "-" and not WORD_RE.match(word):
            raise CatalogueError(f"{where}: family word '{word}' is not a lower-case identifier")
        if word != "-" and word in words:
            raise CatalogueError(f"{where}: family word '{word}' given twice")
        words.append(word)
    if len(words) != FAMILY_COUNT:
        raise CatalogueError(f"{path}: {len(words)} families, expected {FAMILY_COUNT}")
    if words[FAMILY_UNKNOWN] != "unknown":
        raise CatalogueError(f"{path}: family {FAMILY_UNKNOWN} must be 'unknown'")
    return words


def read_subtypes(path, words):
    """The catalogue rows: dicts of steps, decides, match, name, tags, where."""
    rows = []
    for number, fields in rows_of(path):
        where = f"{path}:{number}"
        if len(fields) not in (4, 5):
            raise CatalogueError(f"{where}: expected 'step<TAB>decides<TAB>match<TAB>name[<TAB>tags]'")
        step_text, decides, match, name = fields[:4]
        tags = fields[4].split(",") if len(fields) == 5 and fields[4] else []
        if step_text == ",".join(map(str, IMAGE_STEPS)):
            steps = list(IMAGE_STEPS)
        elif step_text.isdigit() and int(step_text) in CHAIN and int(step_text) not in IMAGE_STEPS:
            steps = [int(step_text)]
        else:
            raise CatalogueError(f"{where}: '{step_text}' is not a step of the chain")
        if decides.isdigit():
            decides = int(decides)
            if decides >= FAMILY_UNKNOWN or words[decides] == "-":
                raise CatalogueError(f"{where}: family {decides} is never decided by a subtype")
        elif decides not in ROLES:
            raise CatalogueError(f"{where}: '{decides}' is neither a family number nor a role")
        if match not in ("exact", "prefix"):
            raise CatalogueError(f"{where}: match '{match}' is neither exact nor prefix")
        if not NAME_RE.match(name):
            raise CatalogueError(f"{where}: name '{name}' is empty or has blanks or non-ASCII bytes")
        if len(name) > NAME_MAX:
            raise CatalogueError(f"{where}: name '{name}' has {len(name)} characters, at most {NAME_MAX}")
        for t in tags:
            if t not in TAGS:
                raise CatalogueError(f"{where}: unknown tag '{t}'")
        rows.append(dict(steps=steps, decides=decides, match=match, name=name, tags=tags, where=where))
    return rows


def check(rows, path):
    seen = {}
    for r in rows:
        if r["name"] in seen:
            raise CatalogueError(f"{r['where']}: name '{r['name']}' already at {seen[r['name']]}")
        seen[r["name"]] = r["where"]
    if len(rows) != NAME_COUNT:
        raise CatalogueError(f"{path}: {len(rows)} names, expected {NAME_COUNT}")

    last = 0
    for r in rows:
        if r["steps"][0] < last:
            raise CatalogueError(f"{r['where']}: step {r['steps'][0]} after step {last}: rows go in chain order")
        last = r["steps"][0]

    for step, expected in CHAIN.items():
        got = [r["decides"] for r in rows if step in r["steps"]]
        if len(got) != len(expected):
            raise CatalogueError(f"{path}: step {step} has {len(got)} names, expected {len(expected)}")
        if got != expected:
            raise CatalogueError(f"{path}: step {step} decides {got}, expected {expected}")

    prefixes = []
    for r in rows:
        want = "prefix" if PREFIX_STEP in r["steps"] else "exact"
        if r["match"] != want:
            raise CatalogueError(f"{r['where']}: step {r['steps'][0]} names match {want}, not {r['match']}")
        if r["match"] == "prefix":
            prefixes.append(r)
    # A name that begins with a prefix of the prefix step is ambiguous: before
    # that step it hides the prefix, after it it can never be reached.
    for p in prefixes:
        for r in rows:
            if r is not p and r["name"].startswith(p["name"]):
                raise CatalogueError(f"{r['where']}: '{r['name']}' begins with the prefix '{p['name']}' "
                                     f"of {p['where']}")

    tagged = [r for r in rows if "sigrtmin" in r["tags"]]
    if len(tagged) != SIGRTMIN_COUNT:
        raise CatalogueError(f"{path}: {len(tagged)} names tagged sigrtmin, expected {SIGRTMIN_COUNT}")
    for r in tagged:
        if r["decides"] != SIGRTMIN_FAMILY:
            raise CatalogueError(f"{r['where']}: sigrtmin names are names of family {SIGRTMIN_FAMILY}")


def chain_rules(rows):
    """The rules in the order detection examines them: (step, decides, match, family, name)."""
    rules = []
    for step in sorted(CHAIN):
        for r in rows:
            if step not in r["steps"]:
                continue
            if r["decides"] == "image":
                decides = "image_kestrane" if step == IMAGE_STEPS[0] else "image_qbrannoc"
                family = -1
            elif isinstance(r["decides"], int):
                decides, family = "family", r["decides"]
            else:
                decides, family = r["decides"].replace("-", "_"), -1
            match = "exact_or_empty" if step == EMPTY_STEP else r["match"]
            rules.append((step, decides, match, family, r["name"]))
    return rules


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render(words, rows):
    rules = chain_rules(rows)
    out = []
    w = out.append
    w("// Generated by tools/gen-subtypes.py from data/platform_families.tsv and")
    w("// data/board_subtypes.tsv; do not edit.")
    w("#ifndef ZORVO_GENERATED_BOARD_SUBTYPES_H")
    w("#define ZORVO_GENERATED_BOARD_SUBTYPES_H")
    w("")
    w("#include <cstddef>")
    w("#include <cstdint>")
    w("")
    w("namespace zorvo::catalogue {")
    w("")
    w(f"inline constexpr int kFamilyCount = {FAMILY_COUNT};")
    w(f"inline constexpr int kFamilyUnknown = {FAMILY_UNKNOWN};")
    w("// The family word of each value; null for values that are never produced.")
    w(f"inline constexpr const char *kFamilyWords[{FAMILY_COUNT}] = {{")
    for value, word in enumerate(words):
        w(f"    {'nullptr' if word == '-' else c_string(word)}, // {value}")
    w("};")
    w("")
    w("enum class Decides : uint8_t {")
    w("    family,         // the rule's family")
    w("    image_kestrane, // family 0 with image type \"kestrane\", else go on")
    w("    image_qbrannoc, // the dessa check with image type \"qbrannoc\", else go on")
    w("    dessa_first,    // 32 with an image type beginning \"qtembra\", else the dessa check")
    w("    dessa,          // the dessa check")
    w("    conditional,    // the dessa check with image type \"pbrannoc\" or \"pdessa\", else go on")
    w("    halden,         // by the board vtype: 19 for \"HALDEN\", else 6")
    w("    vtype,          // by the board vtype")
    w("};")
    w("")
    w("enum class Match : uint8_t {")
    w("    exact,          // the whole subtype")
    w("    prefix,         // the subtype begins with the name")
    w("    exact_or_empty, // the whole subtype, or an empty subtype")
    w("};")
    w("")
    # The rules' names, each once, one after another with its terminator.
    name_at = {}
    pool = []
    size = 0
    for *_, name in rules:
        if name not in name_at:
            name_at[name] = size
            pool.append(name)
            size += len(name.encode()) + 1
    if size > 0xffff:
        raise CatalogueError(f"{size} bytes of subtype names do not fit 16-bit offsets")
    w("// The rules' names, one after another, each with its terminator. A rule")
    w("// holds the offset of its name here, not a pointer: the chain is read-only")
    w("// data that the loader does not relocate into a private page of every process.")
    w("inline constexpr char kSubtypeRuleNames[] =")
    for name in pool:
        w(f"    {c_string(name)[:-1]}\\0\"")
    w("    ;")
    w("")
    w("struct SubtypeRule {")
    w("    uint8_t step;")
    w("    Decides decides;")
    w("    Match match;")
    w("    int8_t family;    // Decides::family only, else -1")
    w("    uint16_t name_at; // in kSubtypeRuleNames")
    w("")
    w("    constexpr const char *name() const noexcept { return kSubtypeRuleNames + name_at; }")
    w("};")
    w("")
    w(f"inline constexpr size_t kSubtypeNameCount = {len(rows)};")
    w("// Every rule in the order detection examines them; the image-dependent")
    w(f"// subtype has a rule in steps {IMAGE_STEPS[0]} and {IMAGE_STEPS[1]}.")
    w(f"inline constexpr SubtypeRule kSubtypeChain[{len(rules)}] = {{")
    for step, decides, match, family, name in rules:
        w(f"    {{{step}, Decides::{decides}, Match::{match}, {family}, {name_at[name]}}}, // {name}")
    w("};")
    w("")
    tagged = [r["name"] for r in rows if "sigrtmin" in r["tags"]]
    w(f"// The board subtypes whose faults are signalled to the parent with SIGRTMIN.")
    w(f"inline constexpr const char *kSigrtminSubtypes[{len(tagged)}] = {{{', '.join(map(c_string, tagged))}}};")
    w("")
    w("} // namespace zorvo::catalogue")
    w("")
    w("#endif")
    return "\n".join(out) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--families", required=True)
    ap.add_argument("--subtypes", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    try:
        words = read_families(args.families)
        rows = read_subtypes(args.subtypes, words)
        check(rows, args.subtypes)
    except CatalogueError as e:
        print(f"gen-subtypes: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"gen-subtypes: {e}", file=sys.stderr)
        return 1
    write_if_changed(args.out, render(words, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
