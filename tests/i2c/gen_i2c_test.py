#!/usr/bin/env python3
"""The I2C layout and unit identifier generator: the real data passes, and
copies that break a rule of the catalogue fail the build with the reason.

    gen_i2c_test.py <gen-i2c.py> <data directory> <catalogue i2c.ztc>
"""

import os
import subprocess
import sys
import tempfile

GEN, DATA, CATALOGUE = sys.argv[1], sys.argv[2], sys.argv[3]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


REAL = {
    "layouts": read(os.path.join(DATA, "i2c_layouts.txt")),
    "selection": read(os.path.join(DATA, "i2c_selection.tsv")),
    "units": read(os.path.join(DATA, "power_fan_units.tsv")),
    "catalogue": read(CATALOGUE),
}
OUTPUTS = ("header", "layouts-source", "units-source", "selection-header")


def run(files):
    with tempfile.TemporaryDirectory() as d:
        args = [sys.executable, GEN]
        for name, lines in files.items():
            p = os.path.join(d, name)
            with open(p, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            args += ["--" + name, p]
        for name in OUTPUTS:
            args += ["--" + name, os.path.join(d, "out", name)]
        r = subprocess.run(args, capture_output=True, text=True)
        outputs = {}
        if r.returncode == 0:
            outputs = {n: open(os.path.join(d, "out", n), encoding="utf-8").read() for n in OUTPUTS}
        return r.returncode, r.stderr, outputs


def changed(file, change):
    """The real files with one of them changed by `change(list of lines)`."""
    files = {k: list(v) for k, v in REAL.items()}
    change(files[file])
    return files


def block(lines, layout):
    """(first, end) line indices of a layout's block."""
    first = lines.index(f"layout {layout}")
    end = first + 1
    while end < len(lines) and not lines[end].startswith("layout "):
        end += 1
    return first, end


def in_layout(layout, starts, new):
    """Replaces the layout's line that begins with `starts`; None deletes it."""
    def change(lines):
        first, end = block(lines, layout)
        i = next(i for i in range(first, end) if lines[i].split(" ")[0] == starts.split(" ")[0]
                 and lines[i].startswith(starts))
        if new is None:
            del lines[i]
        else:
            lines[i] = new
    return change


def add_to_layout(layout, line):
    def change(lines):
        first, _ = block(lines, layout)
        lines.insert(first + 2, line)  # after the addr line
    return change


def drop_layout(layout):
    def change(lines):
        first, end = block(lines, layout)
        del lines[first:end]
    return change


def copy_layout(layout):
    def change(lines):
        first, end = block(lines, layout)
        lines.extend(lines[first:end])
    return change


def device_lines(layout):
    first, end = block(REAL["layouts"], layout)
    return [l for l in REAL["layouts"][first:end] if l.split(" ")[0].isdigit()]


def row(first_field, column, value, nth=0):
    """Sets a column of the `nth` tab-separated row whose first field is
    `first_field`; None deletes the row."""
    def change(lines):
        i = [i for i, l in enumerate(lines) if l.split("\t")[0] == first_field][nth]
        if value is None:
            del lines[i]
            return
        fields = lines[i].split("\t")
        fields[column] = value
        lines[i] = "\t".join(fields)
    return change


def message(index, new):
    """Replaces message `index` of the catalogue; None deletes it."""
    def change(lines):
        i = next(i for i, l in enumerate(lines) if l.split(" ")[0] == str(index))
        if new is None:
            del lines[i]
        else:
            lines[i] = new
    return change


def units_where(test):
    return [l.split("\t") for l in REAL["units"] if l and not l.startswith("#") and test(l.split("\t"))]


def unit_of(form, size=None, kind=None):
    """The model of the first unit in this form (and value size, and kind suffix)."""
    for model, f, value in units_where(lambda u: True):
        if f != form or (kind and not model.endswith(kind)):
            continue
        if size is None or len(value.split(" ")) == size:
            return model
    raise LookupError(form)


def then(*changes):
    def change(lines):
        for c in changes:
            c(lines)
    return change


failures = 0


def expect(what, files, fragment):
    global failures
    code, err, _ = run(files)
    if code == 0 or fragment not in err:
        failures += 1
        print(f"FAIL {what}: exit {code}, stderr: {err.strip()!r}, wanted {fragment!r}")


code, err, out = run(REAL)
if code != 0:
    failures += 1
    print(f"FAIL the real data: exit {code}, {err.strip()!r}")
else:
    header = out["header"]
    for fragment, count in (("_addr[", 44), ("_addr_size;", 42), ("_port[", 21), ("_bus[", 25),
                            ("TAVEL_PFU_", 98)):
        if header.count(fragment) != count:
            failures += 1
            print(f"FAIL the real data: the header declares {header.count(fragment)} '{fragment}', expected {count}")
    for fragment in ("kGroupOfSubtype[141]", "kGroups[43]"):
        if fragment not in out["selection-header"]:
            failures += 1
            print(f"FAIL the real data: no {fragment} in the selection header")

quilla_devices = device_lines("quilla")
quilla_free = min(set(range(58)) - {int(l.split(" ")[0]) for l in quilla_devices})
short_code = unit_of("code", 4)
pem_code = unit_of("code", 5, "_PEM")
pem_text = unit_of("text", kind="_PEM")
fan = unit_of("text", kind="_FAN")
fan_module = unit_of("code", kind="_FM")
empty = unit_of("empty")
other_text = units_where(lambda u: u[1] == "text" and u[0] != pem_text)[0][2]

layout_cases = [
    ("a layout missing", drop_layout("skellan"), "43 layouts, expected 44"),
    ("a layout twice", copy_layout("melk"), "layout 'melk' already at"),
    ("an address table of 57 entries", in_layout("olvar", "addr", "addr 57 sized"), "has 57 address entries"),
    ("a fourth table of 44 entries", in_layout("olvar", "addr", "addr 44 sized"),
     "39 layouts with 58 address entries, expected 40"),
    ("a size object missing", in_layout("quilla", "addr", "addr 58"), "41 size objects, expected 42"),
    ("a port table too many", add_to_layout("ivrel", "port 0 0"), "22 port tables, expected 21"),
    ("a bus table missing", in_layout("yselle", "bus", None), "24 bus tables, expected 25"),
    ("a port table of 3 entries", in_layout("quilla", "port", "port 0 0 0"), "has 3 entries, expected 2"),
    ("dravon's port table of 2 entries", in_layout("dravon", "port", "port 4 5"), "has 2 entries, expected 4"),
    ("a trenk port table of 2 entries", in_layout("sollex_trenk", "port", "port 0 0"), "expected 9"),
    ("a bus table of 9 entries", in_layout("quilla", "bus", "bus" + " 0" * 9), "not one of [11, 10, 8, 6]"),
    ("a value above 255", in_layout("quilla", "bus", "bus 256" + " 0" * 10), "not 0 to 255"),
    ("pellam's device 0 moved", in_layout("pellam", "0 ", "0 1-0018"),
     "device 0 of 'pellam' is 1-0018, expected 0-0018"),
    ("a device on pellam's null entry", add_to_layout("pellam", "3 0-001b"), "device 3 of 'pellam' is 0-001b"),
    ("pellam's bus table changed", in_layout("pellam", "bus", "bus 0 0 0 0 0 0 0 0"), "bus table of 'pellam'"),
    ("a device on nuvel", add_to_layout("nuvel", "5 0-004c"), "'nuvel' has device 5, which must be null"),
    ("a device on olvar", add_to_layout("olvar", "0 0-0018"), "'olvar' has device 0"),
    ("venholt's power supply moved", in_layout("venholt", "22 ", "22 4-0058"), "device 22 of 'venholt'"),
    ("a device on venholt", add_to_layout("venholt", "23 2-0059"), "'venholt' has device 23"),
    ("venholt of 58 entries", in_layout("venholt", "addr", "addr 58 sized"), "layouts with"),
    ("dravon_trenk's bus table changed", in_layout("dravon_trenk", "bus", "bus" + " 4" * 11),
     "bus table of 'dravon_trenk'"),
    ("a device past venholt's table", add_to_layout("venholt", "44 2-0060"), "beyond the 44 entries"),
    ("a device number twice", add_to_layout("quilla", quilla_devices[0].split(" ")[0] + " 9-0077"),
     "given twice"),
    ("a device name twice", add_to_layout("quilla", f"{quilla_free} " + quilla_devices[0].split(" ")[1]),
     "device name " + quilla_devices[0].split(" ")[1] + " given twice"),
    ("a line of no kind", add_to_layout("quilla", "mux 3"), "expected 'layout'"),
]
for form in ("0-18", "0-001A", "00-0018", "x-0018", "0-00180", "0_0018", "-1-0018"):
    index = quilla_devices[0].split(" ")[0]
    layout_cases.append((f"a device name {form}", in_layout("quilla", quilla_devices[0], f"{index} {form}"),
                         "<adapter>-<4 lower-case hex digits>"))
for what, change, fragment in layout_cases:
    expect(what, changed("layouts", change), fragment)

selection_cases = [
    ("a group missing", row("112", 0, None), "42 groups, expected 43"),
    ("a board subtype outside the range", row("9,17", 0, "9,144"), "board subtype 144 outside 3 to 143"),
    ("board subtype 2", row("9,17", 0, "2,17"), "board subtype 2 outside"),
    ("a board subtype in two groups", row("9,17", 0, "9,12"), "board subtype 12 already at"),
    ("a board subtype given twice in a group", row("9,17", 0, "9,9"), "given twice"),
    ("a board subtype less", row("9,17", 0, "9"), "hold 96 board subtypes, expected 97"),
    ("olvar's group with nuvel's addresses", row("49", 4, "nuvel"), "selects message 15"),
    ("drossen's group with another message", row("68,94", 2, "12"), "selects message 12"),
    ("the trenk chassis on board subtype 6", row("6", 1, "trenk"), "only board subtypes 3 and 33 look"),
    ("board subtype 3 without its trenk row", row("3", 0, None), "3 has no row for the trenk chassis"),
    ("board subtype 33 in a larger group", row("33", 0, "33,4", nth=1), "form groups of their own"),
    ("a message used twice", row("9,17", 2, "16"), "message 16 already at"),
    ("a code's message for a group", row("9,17", 2, "50"), "message 50 is not a message of a group"),
    ("a message beyond the catalogue", row("9,17", 2, "51"), "message 51 is not"),
    ("an unknown layout", row("9,17", 3, "quila"), "no layout 'quila'"),
    ("a layout without a bus table", row("9,17", 5, "ivrel"), "layout 'ivrel' has no bus table"),
    ("a port table that nothing selects", row("112", 3, "pellam"), "port table of 'brannoc' is never selected"),
    ("an address table that nothing selects", row("112", 4, "kaspen"), "address table of 'brannoc' is never"),
    ("an unknown chassis", row("9,17", 1, "any"), "neither 'trenk' nor '-'"),
    ("subtypes that are not numbers", row("9,17", 0, "9;17"), "not comma-separated numbers"),
]
for what, change, fragment in selection_cases:
    expect(what, changed("selection", change), fragment)

catalogue_cases = [
    ("drossen's message at level 6", message(13, '13 6 USING_DROSSEN "Using DROSSEN I2C layout"'),
     "message 13 is at level 6, expected 3"),
    ("a second further message at level 3", message(14, '14 3 USING_QUILLA "Using QUILLA I2C layout"'),
     "2 messages of the further groups at level 3, expected 1"),
    ("no further message at level 3", message(37, '37 6 USING_LUMBERG "Using LUMBERG I2C layout"'),
     "0 messages of the further groups at level 3"),
    ("a further message at level 5", message(14, '14 5 USING_QUILLA "Using QUILLA I2C layout"'),
     "expected 6 (or 3)"),
    ("a message that names another layout", message(14, '14 6 USING_QUILLA "Using QUILLAN I2C layout"'),
     "does not name layout 'quilla'"),
    ("a message missing", message(47, None), "50 messages, expected 51"),
    ("the legacy message without its value", message(50, '50 6 LEGACY "Using PELLAM/legacy I2C layout"'),
     "message 50 takes one 32-bit value"),
    ("a group message with a value", message(14, '14 6 USING_QUILLA "Using QUILLA I2C layout %d"'),
     "message 14 takes no argument"),
    ("another catalogue number", lambda l: l.__setitem__(l.index("catalogue 4 i2c"), "catalogue 5 i2c"),
     "catalogue 5, expected 4"),
]
for what, change, fragment in catalogue_cases:
    expect(what, changed("catalogue", change), fragment)

units_cases = [
    ("a unit missing", row(fan, 0, None), "97 units, expected 98"),
    ("a power entry module turned fan module", row(pem_text, 0, pem_text.rsplit("_PEM", 1)[0] + "_X_FM"),
     "73 units of kind PEM"),
    ("a model in lower case", row(fan, 0, fan.lower()), "is not upper-case words"),
    ("a model of no kind", row(fan, 0, fan[:-4] + "_PSU"), "ends in none of"),
    ("a model twice", row(fan, 0, pem_text), f"model '{pem_text}' already at"),
    ("a code of 7 bytes", row(pem_code, 2, "01 55 00 11 22 33 44"), "code of 7 bytes"),
    ("a code of 3 bytes", row(pem_code, 2, "01 55 11"), "code of 3 bytes"),
    ("a power entry module with a fan module's code", row(pem_code, 2, "03 20 11 22 33"), "code of a PEM begins 01 55"),
    ("a fan module with a power entry module's code", row(fan_module, 2, "01 55 11 22 33"), "code of a FM begins 03 20"),
    ("a fan with a code", then(row(fan, 1, "code"), row(fan, 2, "03 20 11 22 33")), "a FAN has no binary code"),
    ("a code in upper-case hex", row(pem_code, 2, "01 55 AB 12 34"), "two lower-case hex digits"),
    ("an empty value of 6 bytes", row(empty, 2, "6"), "expected 4 or 5"),
    ("an empty power entry module", then(row(pem_text, 1, "empty"), row(pem_text, 2, "4")),
     "only fan modules are empty"),
    ("a code turned text", then(row(pem_code, 1, "text"), row(pem_code, 2, "PWR-FRESH-ONE")),
     "60 units in form code, expected 61"),
    ("a value twice", row(pem_text, 2, other_text), "is already that of"),
    ("a 4-byte code without its related code", row(short_code, 2, "01 55 fe fd"), "no 5-byte code 01 55 00 fe fd"),
    ("a 4-byte code less", row(short_code, 2, "01 55 fe fd fc"), "9 4-byte codes, expected 10"),
]
for text in ("ABCDEFGH", "A" * 18, "PWR-1100-ac", "PWR 1100AC", "PWR_1100AC"):
    units_cases.append((f"the text '{text}'", row(pem_text, 2, text), "is not 9 to 17"))
for what, change, fragment in units_cases:
    expect(what, changed("units", change), fragment)

sys.exit(1 if failures else 0)
