#!/usr/bin/env python3
"""Turns the I2C layouts, the layout selection and the power and fan unit identifiers into C++.

    gen-i2c.py --layouts data/i2c_layouts.txt --selection data/i2c_selection.tsv \
               --units data/power_fan_units.tsv --catalogue src/i2c/i2c.ztc \
               --header zorvo/i2c_tables.h --layouts-source i2c_layouts.cpp \
               --units-source pfu_units.cpp --selection-header i2c_selection.h

The hardware catalogue fixes how many layouts there are, which objects they
export and how long their tables are, a few of their rows, the groups of
board subtypes that choose a layout, and the counts and forms of the unit
identifiers; the data files supply the rest. Every one of those rules is
checked here, and data that breaks one fails the build with the file, the line
and the reason.

Outputs: the public header that declares every exported object, the sources
that define the layouts' objects and the unit identifiers, and the private
header with the selection table for libzorvo's selection code.
"""

import argparse
import importlib.util
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from catalogue_data import data_lines, write_if_changed  # noqa: E402  (beside this script)

# --- Layouts -----------------------------------------------------------------

LAYOUT_COUNT = 44
ADDR_COUNTS = {58: 40, 44: 3, 28: 1}  # entries of an address table: how many layouts have them
SIZE_OBJECTS = 42
PORT_TABLES = 21
BUS_TABLES = 25
PORT_ENTRIES = 2
PORT_ENTRIES_OF = {"dravon": 4, "sollex": 4, "dravon_trenk": 9, "sollex_trenk": 9}
BUS_ENTRIES = (11, 10, 8, 6)
VALUE_MAX = 255  # port and bus tables hold unsigned 8-bit values

# The rows the catalogue fixes. Address tables: entry count and the entries
# given (None: null); "only" means every entry not given is null.
SHOWN = {
    "pellam": dict(count=58, entries={0: "0-0018", 1: "0-0019", 2: "0-001a", 3: None, 4: "0-0048", 5: "0-004c"},
                   port=[0, 0], bus=[0, 0, 0, 1, 0, 0, 0, 0]),
    "dravon": dict(count=58, port=[4, 5, 6, 7], bus=[4, 4, 2, 2] + [0] * 7),
    "dravon_trenk": dict(count=58, port=[0] * 9, bus=[4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7]),
    "nuvel": dict(count=58, entries={}, only=True, port=[0, 0], bus=[0] * 11),
    "venholt": dict(count=44, entries={21: "2-0058", 22: "3-0058"}, only=True, port=[0, 0], bus=[0] * 6),
    "olvar": dict(entries={}, only=True),
}

# The tables that the selection code names itself, besides the groups: the
# default layout, card type 5 and the FP-subtype rules.
CODE_USES = {"pellam": ("port", "addr", "bus"), "mabbet": ("addr",), "tundel": ("port", "addr", "bus"),
             "varrin": ("addr",), "grennol": ("addr",), "skellan": ("addr",)}

NAME_RE = re.compile(r"^[a-z][a-z0-9_]*$")
DEVICE_RE = re.compile(r"^(0|[1-9][0-9]*)-[0-9a-f]{4}$")

# --- Selection by board subtype ----------------------------------------------

SUBTYPE_FIRST, SUBTYPE_LAST = 3, 143
GROUP_COUNT = 43
GROUP_CODES = 97
TRENK_SUBTYPES = (3, 33)  # the only groups that look at the chassis type
# The groups the catalogue fixes: (subtypes, chassis) -> (message, port, addr, bus).
SHOWN_GROUPS = {
    ((3,), "trenk"): (5, "dravon_trenk", "dravon_trenk", "dravon_trenk"),
    ((3,), "-"): (6, "dravon", "dravon", "dravon"),
    ((33,), "trenk"): (7, "sollex_trenk", "sollex_trenk", "sollex_trenk"),
    ((33,), "-"): (8, "sollex", "sollex", "sollex"),
    ((6,), "-"): (9, "dravon", "dravon", "dravon"),
    ((7,), "-"): (10, "tundel", "tundel", "tundel"),
    ((8, 10, 27, 41, 42, 45, 46, 90, 91, 92, 105, 130), "-"): (11, "nuvel", "nuvel", "nuvel"),
    ((49,), "-"): (15, "nuvel", "olvar", "nuvel"),
    ((50,), "-"): (12, "pimbrel", "pimbrel", "pimbrel"),
    ((68, 94), "-"): (13, "pimbrel", "pimbrel", "pimbrel"),
    ((40, 79, 95), "-"): (48, "tiveron", "tiveron", "tiveron"),
    ((51, 52, 53, 69), "-"): (49, "venholt", "venholt", "venholt"),
}

# --- Messages ----------------------------------------------------------------

CATALOGUE_NUMBER = 4
MESSAGE_COUNT = 51
# Levels of the messages the catalogue fixes; the others belong to the groups.
SHOWN_LEVELS = {0: 6, 1: 6, 2: 6, 3: 6, 4: 6, 5: 5, 6: 5, 7: 5, 8: 5, 9: 6, 10: 6, 11: 6, 12: 6, 13: 3,
                15: 6, 48: 6, 49: 6, 50: 6}
CODE_MESSAGES = {0, 1, 2, 3, 4, 50}  # emitted by the selection code itself
VALUE_MESSAGES = {4, 50}  # carry the subtype as one 32-bit value
FURTHER_AT_LEVEL_3 = 1  # the messages of the further groups are at level 6, but one

# --- Power and fan unit identifiers ------------------------------------------

UNIT_COUNT = 98
KIND_COUNTS = {"PEM": 74, "FM": 14, "FAN": 10}
FORM_COUNTS = {"code": 61, "text": 34, "empty": 3}
CODE_SIZES = (4, 5, 6)
CODE_HEAD = {"PEM": (0x01, 0x55), "FM": (0x03, 0x20)}  # bytes 0 and 1 of a binary code
SHORT_CODES = 10  # 4-byte codes, each with a 5-byte code of a related model
TEXT_RE = re.compile(r"^[A-Z0-9-]{9,17}$")
EMPTY_SIZES = (4, 5)
EMPTY_KIND = "FM"
MODEL_RE = re.compile(r"^[A-Z0-9]+(?:_[A-Z0-9]+)*$")


class CatalogueError(Exception):
    pass


def byte_values(words, where, what):
    values = []
    for w in words:
        if not w.isdigit() or int(w) > VALUE_MAX:
            raise CatalogueError(f"{where}: {what} value '{w}' is not 0 to {VALUE_MAX}")
        values.append(int(w))
    return values


# --- Reading and checking the layouts ------------------------------------------

def read_layouts(path):
    layouts = {}
    current = None
    for number, line in data_lines(path):
        where = f"{path}:{number}"
        words = line.split()
        head = words[0]
        if head == "layout":
            if len(words) != 2 or not NAME_RE.match(words[1]):
                raise CatalogueError(f"{where}: expected 'layout <lower-case name>'")
            name = words[1]
            if name in layouts:
                raise CatalogueError(f"{where}: layout '{name}' already at {layouts[name]['where']}")
            current = layouts[name] = dict(name=name, where=where, count=None, sized=False, port=None,
                                           bus=None, entries={})
            continue
        if current is None:
            raise CatalogueError(f"{where}: '{head}' before the first 'layout' line")
        lay = current["name"]
        if head == "addr":
            if current["count"] is not None:
                raise CatalogueError(f"{where}: second 'addr' line of layout '{lay}'")
            if len(words) not in (2, 3) or not words[1].isdigit() or (len(words) == 3 and words[2] != "sized"):
                raise CatalogueError(f"{where}: expected 'addr <entry count> [sized]'")
            current["count"] = int(words[1])
            current["sized"] = len(words) == 3
        elif head in ("port", "bus"):
            if current[head] is not None:
                raise CatalogueError(f"{where}: second '{head}' line of layout '{lay}'")
            current[head] = byte_values(words[1:], where, head)
        elif head.isdigit():
            if len(words) != 2 or not DEVICE_RE.match(words[1]):
                raise CatalogueError(f"{where}: expected '<index> <adapter>-<4 lower-case hex digits>'")
            index = int(head)
            if current["count"] is None:
                raise CatalogueError(f"{where}: device before the 'addr' line of layout '{lay}'")
            if index >= current["count"]:
                raise CatalogueError(f"{where}: device {index} beyond the {current['count']} entries of '{lay}'")
            if index in current["entries"]:
                raise CatalogueError(f"{where}: device {index} of layout '{lay}' given twice")
            if words[1] in current["entries"].values():
                raise CatalogueError(f"{where}: device name {words[1]} given twice in layout '{lay}'")
            current["entries"][index] = words[1]
        else:
            raise CatalogueError(f"{where}: expected 'layout', 'addr', 'port', 'bus' or a device line")
    for lay in layouts.values():
        if lay["count"] is None:
            raise CatalogueError(f"{lay['where']}: layout '{lay['name']}' has no 'addr' line")
    return layouts


def check_layouts(layouts, path):
    if len(layouts) != LAYOUT_COUNT:
        raise CatalogueError(f"{path}: {len(layouts)} layouts, expected {LAYOUT_COUNT}")
    counts = {}
    for lay in layouts.values():
        if lay["count"] not in ADDR_COUNTS:
            raise CatalogueError(f"{lay['where']}: '{lay['name']}' has {lay['count']} address entries, "
                                 f"not one of {sorted(ADDR_COUNTS, reverse=True)}")
        counts[lay["count"]] = counts.get(lay["count"], 0) + 1
    for count, layouts_with in ADDR_COUNTS.items():
        if counts.get(count, 0) != layouts_with:
            raise CatalogueError(f"{path}: {counts.get(count, 0)} layouts with {count} address entries, "
                                 f"expected {layouts_with}")
    for what, expected in (("sized", SIZE_OBJECTS), ("port", PORT_TABLES), ("bus", BUS_TABLES)):
        got = sum(1 for lay in layouts.values() if lay[what])
        label = "size objects" if what == "sized" else f"{what} tables"
        if got != expected:
            raise CatalogueError(f"{path}: {got} {label}, expected {expected}")
    for lay in layouts.values():
        if lay["port"] is not None:
            want = PORT_ENTRIES_OF.get(lay["name"], PORT_ENTRIES)
            if len(lay["port"]) != want:
                raise CatalogueError(f"{lay['where']}: port table of '{lay['name']}' has {len(lay['port'])} "
                                     f"entries, expected {want}")
        if lay["bus"] is not None and len(lay["bus"]) not in BUS_ENTRIES:
            raise CatalogueError(f"{lay['where']}: bus table of '{lay['name']}' has {len(lay['bus'])} entries, "
                                 f"not one of {list(BUS_ENTRIES)}")
    for name, shown in SHOWN.items():
        lay = layouts.get(name)
        if lay is None:
            raise CatalogueError(f"{path}: no layout '{name}'")
        where = lay["where"]
        if "count" in shown and lay["count"] != shown["count"]:
            raise CatalogueError(f"{where}: '{name}' has {lay['count']} address entries, expected {shown['count']}")
        for index, device in shown.get("entries", {}).items():
            if lay["entries"].get(index) != device:
                raise CatalogueError(f"{where}: device {index} of '{name}' is {lay['entries'].get(index)}, "
                                     f"expected {device}")
        if shown.get("only"):
            extra = sorted(set(lay["entries"]) - set(shown["entries"]))
            if extra:
                raise CatalogueError(f"{where}: '{name}' has device {extra[0]}, which must be null")
        for table in ("port", "bus"):
            if table in shown and lay[table] != shown[table]:
                raise CatalogueError(f"{where}: {table} table of '{name}' is {lay[table]}, expected {shown[table]}")


# --- Reading and checking the selection ------------------------------------------

def read_selection(path):
    rows = []
    for number, line in data_lines(path):
        where = f"{path}:{number}"
        fields = line.split("\t")
        if len(fields) != 6:
            raise CatalogueError(f"{where}: expected 'subtypes<TAB>chassis<TAB>message<TAB>port<TAB>addr<TAB>bus'")
        codes_text, chassis, message, port, addr, bus = fields
        if not re.match(r"^[0-9]+(,[0-9]+)*$", codes_text):
            raise CatalogueError(f"{where}: subtypes '{codes_text}' are not comma-separated numbers")
        codes = tuple(int(c) for c in codes_text.split(","))
        if len(set(codes)) != len(codes):
            raise CatalogueError(f"{where}: a board subtype given twice in '{codes_text}'")
        for c in codes:
            if not SUBTYPE_FIRST <= c <= SUBTYPE_LAST:
                raise CatalogueError(f"{where}: board subtype {c} outside {SUBTYPE_FIRST} to {SUBTYPE_LAST}")
        if chassis not in ("trenk", "-"):
            raise CatalogueError(f"{where}: chassis '{chassis}' is neither 'trenk' nor '-'")
        if not message.isdigit():
            raise CatalogueError(f"{where}: message '{message}' is not a number")
        rows.append(dict(codes=codes, chassis=chassis, message=int(message), port=port, addr=addr, bus=bus,
                         where=where))
    return rows


def check_selection(rows, layouts, path):
    owner = {}
    for r in rows:
        for c in r["codes"]:
            key = (c, r["chassis"])
            if key in owner:
                raise CatalogueError(f"{r['where']}: board subtype {c} already at {owner[key]}")
            owner[key] = r["where"]
    for r in rows:
        if r["chassis"] == "trenk":
            if len(r["codes"]) != 1 or r["codes"][0] not in TRENK_SUBTYPES:
                raise CatalogueError(f"{r['where']}: only board subtypes {' and '.join(map(str, TRENK_SUBTYPES))} "
                                     "look at the chassis type")
            if (r["codes"][0], "-") not in owner:
                raise CatalogueError(f"{r['where']}: board subtype {r['codes'][0]} has no row for other chassis types")
        elif len(r["codes"]) == 1 and r["codes"][0] in TRENK_SUBTYPES and (r["codes"][0], "trenk") not in owner:
            raise CatalogueError(f"{r['where']}: board subtype {r['codes'][0]} has no row for the trenk chassis")
        elif any(c in TRENK_SUBTYPES for c in r["codes"]) and len(r["codes"]) > 1:
            raise CatalogueError(f"{r['where']}: board subtypes {' and '.join(map(str, TRENK_SUBTYPES))} "
                                 "form groups of their own")
    groups = [r for r in rows if r["chassis"] == "-"]
    codes = sum(len(r["codes"]) for r in groups)
    if len(groups) != GROUP_COUNT:
        raise CatalogueError(f"{path}: {len(groups)} groups, expected {GROUP_COUNT}")
    if codes != GROUP_CODES:
        raise CatalogueError(f"{path}: the groups hold {codes} board subtypes, expected {GROUP_CODES}")
    for key, outcome in SHOWN_GROUPS.items():
        match = [r for r in rows if (tuple(sorted(r["codes"])), r["chassis"]) == key]
        if not match:
            raise CatalogueError(f"{path}: no group of board subtypes {','.join(map(str, key[0]))}"
                                 f"{' on the trenk chassis' if key[1] == 'trenk' else ''}")
        r = match[0]
        got = (r["message"], r["port"], r["addr"], r["bus"])
        if got != outcome:
            raise CatalogueError(f"{r['where']}: the group selects message {got[0]} and {got[1:]}, "
                                 f"expected message {outcome[0]} and {outcome[1:]}")
    seen = {}
    for r in rows:
        if r["message"] in CODE_MESSAGES or r["message"] >= MESSAGE_COUNT:
            raise CatalogueError(f"{r['where']}: message {r['message']} is not a message of a group")
        if r["message"] in seen:
            raise CatalogueError(f"{r['where']}: message {r['message']} already at {seen[r['message']]}")
        seen[r["message"]] = r["where"]
        for table in ("port", "addr", "bus"):
            lay = layouts.get(r[table])
            if lay is None:
                raise CatalogueError(f"{r['where']}: no layout '{r[table]}'")
            if table != "addr" and lay[table] is None:
                raise CatalogueError(f"{r['where']}: layout '{r[table]}' has no {table} table")

    used = {(name, t) for name, tables in CODE_USES.items() for t in tables}
    for name, tables in CODE_USES.items():
        lay = layouts.get(name)
        if lay is None:
            raise CatalogueError(f"{path}: no layout '{name}'")
        for t in tables:
            if t != "addr" and lay[t] is None:
                raise CatalogueError(f"{lay['where']}: layout '{name}' has no {t} table")
    used |= {(r[t], t) for r in rows for t in ("port", "addr", "bus")}
    for lay in layouts.values():
        for t, label in (("port", "port table"), ("addr", "address table"), ("bus", "bus table")):
            exported = lay[t] is not None if t != "addr" else True
            if exported and (lay["name"], t) not in used:
                raise CatalogueError(f"{lay['where']}: the {label} of '{lay['name']}' is never selected")


def load_trace_gen():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ztrace-gen.py")
    spec = importlib.util.spec_from_file_location("ztrace_gen", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read_messages(path):
    """The catalogue's messages by index, read as the trace generator reads them."""
    gen = load_trace_gen()
    try:
        cat = gen.parse_catalogue(path, 32)
    except gen.CatalogueError as e:
        raise CatalogueError(str(e))
    if cat.number != CATALOGUE_NUMBER:
        raise CatalogueError(f"{path}: catalogue {cat.number}, expected {CATALOGUE_NUMBER}")
    messages = {m.index: m for m in cat.messages}
    missing = sorted(set(range(MESSAGE_COUNT)) - set(messages))
    if missing or len(messages) != MESSAGE_COUNT:
        raise CatalogueError(f"{path}: {len(messages)} messages, expected {MESSAGE_COUNT}, indices 0 to "
                             f"{MESSAGE_COUNT - 1}")
    return cat, messages


def check_messages(cat, messages, rows):
    path = cat.path
    for index, level in SHOWN_LEVELS.items():
        if messages[index].level != level:
            raise CatalogueError(f"{path}:{messages[index].line}: message {index} is at level "
                                 f"{messages[index].level}, expected {level}")
    for index, m in messages.items():
        want = "4" if index in VALUE_MESSAGES else ""
        if m.signature != want:
            raise CatalogueError(f"{path}:{m.line}: message {index} takes "
                                 f"{'one 32-bit value' if want else 'no argument'}")
    further = [r for r in rows if r["message"] not in SHOWN_LEVELS]
    at_3 = [r for r in further if messages[r["message"]].level == 3]
    for r in further:
        m = messages[r["message"]]
        if m.level not in (3, 6):
            raise CatalogueError(f"{path}:{m.line}: message {m.index} is at level {m.level}, expected 6 (or 3)")
        # Each says which layout it uses: the one of its address table.
        if not re.search(r"\b" + re.escape(r["addr"].upper()) + r"\b", m.text.upper()):
            raise CatalogueError(f"{r['where']}: message {m.index} \"{m.text}\" does not name layout '{r['addr']}'")
    if len(at_3) != FURTHER_AT_LEVEL_3:
        raise CatalogueError(f"{path}: {len(at_3)} messages of the further groups at level 3, "
                             f"expected {FURTHER_AT_LEVEL_3}")


# --- Reading and checking the units ------------------------------------------

def kind_of(model):
    if model.endswith("_PEM") or "_PEM_" in model:
        return "PEM"
    if model.endswith("_FM"):
        return "FM"
    if model.endswith("_FAN"):
        return "FAN"
    return None


def read_units(path):
    units = []
    seen = {}
    for number, line in data_lines(path):
        where = f"{path}:{number}"
        fields = line.split("\t")
        if len(fields) != 3:
            raise CatalogueError(f"{where}: expected 'model<TAB>form<TAB>value'")
        model, form, value = fields
        if not MODEL_RE.match(model):
            raise CatalogueError(f"{where}: model '{model}' is not upper-case words joined by underscores")
        if model in seen:
            raise CatalogueError(f"{where}: model '{model}' already at {seen[model]}")
        seen[model] = where
        kind = kind_of(model)
        if kind is None:
            raise CatalogueError(f"{where}: model '{model}' ends in none of _PEM, _PEM_<variant>, _FM, _FAN")
        if form == "code":
            words = value.split(" ")
            if not all(re.match(r"^[0-9a-f]{2}$", w) for w in words):
                raise CatalogueError(f"{where}: code '{value}' is not bytes in two lower-case hex digits")
            data = bytes(int(w, 16) for w in words)
            if len(data) not in CODE_SIZES:
                raise CatalogueError(f"{where}: code of {len(data)} bytes, expected {CODE_SIZES[0]} to "
                                     f"{CODE_SIZES[-1]}")
            if kind not in CODE_HEAD:
                raise CatalogueError(f"{where}: a {kind} has no binary code")
            if tuple(data[:2]) != CODE_HEAD[kind]:
                raise CatalogueError(f"{where}: code of a {kind} begins "
                                     f"{' '.join(f'{b:02x}' for b in CODE_HEAD[kind])}")
        elif form == "text":
            if not TEXT_RE.match(value):
                raise CatalogueError(f"{where}: text '{value}' is not 9 to 17 upper-case letters, digits, hyphens")
            data = value.encode("ascii") + b"\0"
        elif form == "empty":
            if not value.isdigit() or int(value) not in EMPTY_SIZES:
                raise CatalogueError(f"{where}: empty value of '{value}' bytes, expected "
                                     f"{' or '.join(map(str, EMPTY_SIZES))}")
            if kind != EMPTY_KIND:
                raise CatalogueError(f"{where}: only fan modules are empty")
            data = bytes(int(value))
        else:
            raise CatalogueError(f"{where}: form '{form}' is none of code, text, empty")
        units.append(dict(model=model, kind=kind, form=form, data=data, where=where))
    return units


def check_units(units, path):
    if len(units) != UNIT_COUNT:
        raise CatalogueError(f"{path}: {len(units)} units, expected {UNIT_COUNT}")
    for kind, expected in KIND_COUNTS.items():
        got = sum(1 for u in units if u["kind"] == kind)
        if got != expected:
            raise CatalogueError(f"{path}: {got} units of kind {kind}, expected {expected}")
    for form, expected in FORM_COUNTS.items():
        got = sum(1 for u in units if u["form"] == form)
        if got != expected:
            raise CatalogueError(f"{path}: {got} units in form {form}, expected {expected}")
    values = {}
    for u in units:
        if u["form"] == "empty":
            continue
        if u["data"] in values:
            raise CatalogueError(f"{u['where']}: the value of {u['model']} is already that of {values[u['data']]}")
        values[u["data"]] = u["model"]
    short = [u for u in units if u["form"] == "code" and len(u["data"]) == 4]
    if len(short) != SHORT_CODES:
        raise CatalogueError(f"{path}: {len(short)} 4-byte codes, expected {SHORT_CODES}")
    for u in short:
        related = u["data"][:2] + b"\0" + u["data"][2:]
        if related not in values:
            raise CatalogueError(f"{u['where']}: no 5-byte code {related.hex(' ')} of a model related to "
                                 f"{u['model']}")


# --- Output ----------------------------------------------------------------------

def c_string(s):
    return '"' + s + '"'  # device names and product identifiers need no escapes


def addr_type(lay):
    return f"const char *tavel_i2c_{lay['name']}_addr[{lay['count']}]"


def render_header(layouts, units):
    out = ["/* Generated by tools/gen-i2c.py from data/i2c_layouts.txt and data/power_fan_units.tsv;",
           " * do not edit.",
           " *",
           " * The objects libzorvo exports beside the I2C layout lookups of zorvo/i2c.h: for",
           " * each layout its address table (device names, null where the board has no such",
           " * device), the table's entry count, its port table and its bus table, where the",
           " * layout has them; and the power and fan unit identifiers, each exactly as long",
           " * as its value. The library never writes any of them.",
           " */",
           "#ifndef ZORVO_I2C_TABLES_H",
           "#define ZORVO_I2C_TABLES_H",
           "",
           "#include <zorvo/api.h>",
           "",
           "#include <stdint.h>",
           "",
           "ZORVO_BEGIN_DECLS",
           ""]
    for lay in layouts.values():
        out.append(f"ZORVO_API extern {addr_type(lay)};")
        if lay["sized"]:
            out.append(f"ZORVO_API extern const int32_t tavel_i2c_{lay['name']}_addr_size;")
        for t in ("port", "bus"):
            if lay[t] is not None:
                out.append(f"ZORVO_API extern const uint8_t tavel_i2c_{lay['name']}_{t}[{len(lay[t])}];")
    out.append("")
    for kind, title in (("PEM", "Power entry modules"), ("FM", "Fan modules"), ("FAN", "Fans")):
        out.append(f"/* {title} */")
        for u in units:
            if u["kind"] == kind:
                out.append(f"ZORVO_API extern unsigned char TAVEL_PFU_{u['model']}[{len(u['data'])}];")
        out.append("")
    out += ["ZORVO_END_DECLS", "", "#endif", ""]
    return "\n".join(out)


def render_layouts(layouts):
    out = ["// Generated by tools/gen-i2c.py from data/i2c_layouts.txt; do not edit.",
           "#include <zorvo/i2c_tables.h>", "", 'extern "C" {']
    for lay in layouts.values():
        out.append("")
        out.append(f"{addr_type(lay)} = {{")
        for i in range(lay["count"]):
            device = lay["entries"].get(i)
            out.append(f"    {c_string(device) if device else 'nullptr'}, // {i}")
        out.append("};")
        if lay["sized"]:
            out.append(f"const int32_t tavel_i2c_{lay['name']}_addr_size = {lay['count']};")
        for t in ("port", "bus"):
            if lay[t] is not None:
                out.append(f"const uint8_t tavel_i2c_{lay['name']}_{t}[{len(lay[t])}] = "
                           f"{{{', '.join(map(str, lay[t]))}}};")
    out += ["", "}", ""]
    return "\n".join(out)


def render_units(units):
    out = ["// Generated by tools/gen-i2c.py from data/power_fan_units.tsv; do not edit.",
           "#include <zorvo/i2c_tables.h>", "", 'extern "C" {', ""]
    for u in units:
        decl = f"unsigned char TAVEL_PFU_{u['model']}[{len(u['data'])}]"
        if u["form"] == "text":
            out.append(f"{decl} = {c_string(u['data'][:-1].decode('ascii'))};")
        elif u["form"] == "empty":
            out.append(f"{decl} = {{}};")
        else:
            out.append(f"{decl} = {{{', '.join(f'0x{b:02x}' for b in u['data'])}}};")
    out += ["", "}", ""]
    return "\n".join(out)


def render_selection(layouts, rows, messages):
    out = ["// Generated by tools/gen-i2c.py from data/i2c_layouts.txt, data/i2c_selection.tsv",
           "// and src/i2c/i2c.ztc; do not edit.",
           "#ifndef ZORVO_GENERATED_I2C_SELECTION_H",
           "#define ZORVO_GENERATED_I2C_SELECTION_H",
           "",
           "#include <zorvo/i2c_tables.h>",
           "",
           '#include "i2c_layout.h"',
           '#include "ztrace_i2c.h"',
           "",
           "namespace zorvo::i2c {",
           "",
           "// Every table of every layout, with its entry count, and a name for each."]
    index = {"addr": {}, "port": {}, "bus": {}}
    for kind, array, typ in (("addr", "kAddrTables", "AddrTable"), ("port", "kPortTables", "ByteTable"),
                             ("bus", "kBusTables", "ByteTable")):
        names = [lay["name"] for lay in layouts.values() if kind == "addr" or lay[kind] is not None]
        if len(names) >= 0xff:
            raise CatalogueError(f"{len(names)} {kind} tables do not fit the 8-bit indices of the groups")
        out.append(f"inline constexpr {typ} {array}[{len(names)}] = {{")
        for i, n in enumerate(names):
            count = layouts[n]["count"] if kind == "addr" else len(layouts[n][kind])
            out.append(f"    {{tavel_i2c_{n}_{kind}, {count}}},")
            index[kind][n] = i
        out.append("};")
        out += [f"inline constexpr const {typ} &{kind}_{n} = {array}[{i}];" for n, i in index[kind].items()]
    out.append("")

    def choice(r):
        return (f"{{{index['port'][r['port']]}, {index['addr'][r['addr']]}, {index['bus'][r['bus']]}, "
                f"{r['message']}}}")

    groups = sorted((r for r in rows if r["chassis"] == "-"), key=lambda r: min(r["codes"]))
    trenk = {r["codes"][0]: r for r in rows if r["chassis"] == "trenk"}
    group_of = {}
    for g, r in enumerate(groups):
        for c in r["codes"]:
            group_of[c] = g
    span = SUBTYPE_LAST - SUBTYPE_FIRST + 1
    out += [f"inline constexpr uint32_t kFirstSubtype = {SUBTYPE_FIRST};",
            f"inline constexpr uint32_t kLastSubtype = {SUBTYPE_LAST};",
            "inline constexpr uint8_t kNoGroup = 0xff;",
            "// The group of each board subtype from kFirstSubtype on.",
            f"inline constexpr uint8_t kGroupOfSubtype[{span}] = {{"]
    for first in range(SUBTYPE_FIRST, SUBTYPE_LAST + 1, 10):
        cells = [str(group_of.get(c, "kNoGroup")) for c in range(first, min(first + 10, SUBTYPE_LAST + 1))]
        out.append(f"    {', '.join(cells)}, // {first}")
    out += ["};", "", f"inline constexpr Group kGroups[{len(groups)}] = {{"]
    for r in groups:
        t = trenk.get(r["codes"][0]) if len(r["codes"]) == 1 else None
        alt = choice(t) if t else "{kNoTable, kNoTable, kNoTable, 0}"
        out.append(f"    {{{choice(r)}, {alt}}}, // {','.join(map(str, r['codes']))}")
    out += ["};", "",
            "// Emits the message of a group (a direct call: no emitter is reached through a pointer).",
            "inline void announce(uint8_t message) noexcept",
            "{",
            "    switch (message) {"]
    for r in sorted(rows, key=lambda r: r["message"]):
        out += [f"    case {r['message']}:", f"        zt_i2c_{messages[r['message']].name}();", "        break;"]
    out += ["    default:", "        break;", "    }", "}", "", "} // namespace zorvo::i2c", "", "#endif", ""]
    return "\n".join(out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("layouts", "selection", "units", "catalogue", "header", "layouts-source", "units-source",
                 "selection-header"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args(argv)
    try:
        layouts = read_layouts(args.layouts)
        check_layouts(layouts, args.layouts)
        rows = read_selection(args.selection)
        check_selection(rows, layouts, args.selection)
        cat, messages = read_messages(args.catalogue)
        check_messages(cat, messages, rows)
        units = read_units(args.units)
        check_units(units, args.units)
    except (CatalogueError, OSError) as e:
        print(f"gen-i2c: {e}", file=sys.stderr)
        return 1
    write_if_changed(args.header, render_header(layouts, units))
    write_if_changed(args.layouts_source, render_layouts(layouts))
    write_if_changed(args.units_source, render_units(units))
    write_if_changed(args.selection_header, render_selection(layouts, rows, messages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
