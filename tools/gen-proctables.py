#!/usr/bin/env python3
"""Turns the process catalogue into the forty constant process tables.

    gen-proctables.py --processes data/processes.tsv --tables data/proctables \
                      --out-dir DIR

data/processes.tsv holds one row per process: tag, tag name, short name,
description, executable, trace log size, number of trace logs, instance
expression, service flag. data/proctables/<table>.tsv lists the processes of
one table in table order, by tag name, each optionally followed by
field=value changes for that family.

Writes DIR/zproc_<table>.cpp (the table of 293 records, its defined records
first, and its fetch function) for each table, and DIR/include/zproc_tables.h
(the list of tables with their families and counts). Every invariant of the
tables is checked here; data that breaks one fails the build with the file,
the line and the reason.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from catalogue_data import data_lines, write_if_changed  # noqa: E402  (beside this script)

TABLE_SIZE = 293
TEXT_MAX = 127  # 128-byte fields, NUL-terminated
TAG_NAME_MAX = 63  # a stamped tag name is read into 64 bytes
RESERVED = range(40, 46)
MULTI_THREAD_TEST = ("ZPROC_MULTI_THREAD_TEST", 120)

# Table, the platform family that selects it (None: never selected by a
# family of its own), and its number of defined records.
TABLES = [
    ("tavel", 0, 118), ("orrin", None, 71), ("quilla", 1, 63), ("ostrel", 2, 103), ("marlet", 3, 59),
    ("fennic", 4, 106), ("doverin", 5, 44), ("lusk", 6, 86), ("arben", 7, 112), ("corvel", 8, 96),
    ("palisk", 9, 96), ("tiveron", 10, 99), ("brannoc", 11, 113), ("yselle", 12, 63), ("drummel", 13, 58),
    ("kaspen", 14, 62), ("olvar", 15, 58), ("venholt", 16, 102), ("tessel1", 17, 92), ("tessel2", 18, 92),
    ("halden", 19, 57), ("pimbrel", 20, 102), ("quennet", 21, 104), ("astrel", 23, 62), ("lumberg", 24, 73),
    ("ivrel", 25, 12), ("drossen", 26, 98), ("melk", 27, 97), ("orvinne", 28, 98), ("vastrel", 29, 77),
    ("gorrin", 31, 79), ("tembra", 32, 96), ("hollin_adv", 33, 92), ("hollin_lite", 34, 82), ("nimbrel", 35, 82),
    ("kolbeck", 36, 102), ("arvello", 37, 110), ("dessa", 38, 106), ("wendric", None, 92), ("ulvo", None, 112),
]

FIELDS = ("tag", "tag_name", "name_short", "name_long", "name_proc", "tracelog_size", "max_tracelog_num",
          "instances", "service_flag")
CHANGEABLE = FIELDS[2:]  # a family never changes a process's tag or tag name

TAG_NAME_RE = re.compile(r"^ZPROC_[A-Z][A-Z0-9_]*$")
SHORT_RE = re.compile(r"^[a-z][a-z0-9_]*$")  # becomes part of a lock file name
PROC_RE = re.compile(r"^[A-Za-z0-9_.+-]+$")  # a file name, never a path
NUMBER_RE = re.compile(r"^[0-9]+$")
SUBST_RE = re.compile(r"^\$\([ -~]+\)$")
TEXT_RE = re.compile(r"^[ -~]*$")  # printable ASCII


class DataError(Exception):
    pass


def check_field(field, value):
    """The reason why `value` cannot be `field`, or None."""
    if field in ("tag", "service_flag"):
        return None
    if len(value.encode()) > TEXT_MAX:
        return f"{field} is longer than {TEXT_MAX} bytes"
    if not TEXT_RE.match(value):
        return f"{field} holds a character that is not printable ASCII"
    if field == "tag_name":
        if not TAG_NAME_RE.match(value):
            return f"tag name {value!r} is not ZPROC_ and an upper-case identifier"
        if len(value) > TAG_NAME_MAX:
            return f"tag name {value!r} is longer than {TAG_NAME_MAX} characters"
    if field == "name_short" and not SHORT_RE.match(value):
        return f"short name {value!r} is not a lower-case identifier"
    if field == "name_proc" and not PROC_RE.match(value):
        return f"executable {value!r} is not a plain file name"
    if field in ("tracelog_size", "max_tracelog_num") and value and not (
            NUMBER_RE.match(value) or SUBST_RE.match(value)):
        return f"{field} {value!r} is neither empty, a number nor a command substitution $(...)"
    if field == "instances" and value and not SUBST_RE.match(value):
        return f"instances {value!r} is neither empty nor a command substitution $(...)"
    if field == "name_long" and not value:
        return "the description is empty"
    return None


def read_processes(path):
    by_name, by_tag = {}, {}
    for n, line in data_lines(path):
        where = f"{path}:{n}"
        cols = line.split("\t")
        if len(cols) != len(FIELDS):
            raise DataError(f"{where}: {len(cols)} fields, expected {len(FIELDS)}")
        row = dict(zip(FIELDS, cols))
        if not NUMBER_RE.match(row["tag"]) or int(row["tag"]) >= TABLE_SIZE:
            raise DataError(f"{where}: tag {row['tag']!r} is not a number below {TABLE_SIZE}")
        tag = int(row["tag"])
        row["tag"] = tag
        if tag in RESERVED:
            raise DataError(f"{where}: tag {tag} is reserved (40 to 45 hold no process)")
        if row["service_flag"] not in ("0", "1"):
            raise DataError(f"{where}: service flag {row['service_flag']!r} is not 0 or 1")
        row["service_flag"] = int(row["service_flag"])
        for field in FIELDS:
            reason = check_field(field, row[field] if isinstance(row[field], str) else "")
            if reason:
                raise DataError(f"{where}: {reason}")
        if tag in by_tag:
            raise DataError(f"{where}: tag {tag} is already {by_tag[tag]['tag_name']}")
        if row["tag_name"] in by_name:
            raise DataError(f"{where}: {row['tag_name']} already has tag {by_name[row['tag_name']]['tag']}")
        if row["tag_name"] == MULTI_THREAD_TEST[0] and tag != MULTI_THREAD_TEST[1]:
            raise DataError(f"{where}: {MULTI_THREAD_TEST[0]} must be tag {MULTI_THREAD_TEST[1]}")
        row["where"] = where
        by_tag[tag] = row
        by_name[row["tag_name"]] = row
    return by_name


def read_table(path, processes):
    records, tags = [], {}
    for n, line in data_lines(path):
        where = f"{path}:{n}"
        cols = line.split("\t")
        name = cols[0].strip()
        if name not in processes:
            raise DataError(f"{where}: {name!r} is not a process of the catalogue")
        rec = {k: v for k, v in processes[name].items() if k != "where"}
        for change in cols[1:]:
            field, eq, value = change.partition("=")
            if not eq or field not in CHANGEABLE:
                raise DataError(f"{where}: {change!r} is not field=value of a field a family may change "
                                f"({', '.join(CHANGEABLE)})")
            if field == "service_flag":
                if value not in ("0", "1"):
                    raise DataError(f"{where}: service flag {value!r} is not 0 or 1")
                value = int(value)
            else:
                reason = check_field(field, value)
                if reason:
                    raise DataError(f"{where}: {reason}")
            rec[field] = value
        if rec["tag"] in tags:
            raise DataError(f"{where}: tag {rec['tag']} ({name}) is already in the table at line {tags[rec['tag']]}")
        tags[rec["tag"]] = n
        records.append(rec)
    return records


def c_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_table(path, table, records):
    out = [f"// The process table of {table}: generated by gen-proctables.py, do not edit.",
           "#include <zorvo/procutil.h>", "",
           f"// {len(records)} defined records; the remaining records to {TABLE_SIZE} are zero.",
           f"constinit const zproc_entry zproc_{table}_zproclist[ZPROC_TABLE_SIZE] = {{"]
    for r in records:
        out.append(f"    {{{r['tag']}u, {c_text(r['tag_name'])}, 1u, {c_text(r['name_short'])}, "
                   f"{c_text(r['name_long'])}, {c_text(r['name_proc'])}, {c_text(r['tracelog_size'])}, "
                   f"{c_text(r['max_tracelog_num'])}, {c_text(r['instances'])}, {r['service_flag']}u}},")
    out += ["};", "",
            f"extern \"C\" const zproc_entry *zproc_{table}_fetch_zproclist(void) noexcept",
            "{", f"    return zproc_{table}_zproclist;", "}", ""]
    write_if_changed(path, "\n".join(out))


def write_index(path):
    out = ["// The forty process tables: generated by gen-proctables.py, do not edit.",
           "#ifndef ZORVO_ZPROC_TABLES_H", "#define ZORVO_ZPROC_TABLES_H", "",
           "#include <zorvo/procutil.h>", "", "#include <cstdint>", "",
           "namespace zorvo::proctables {", "",
           "struct TableInfo {",
           "    const char *name;                 // the table's family word",
           "    int family;                       // the platform family that selects it; -1: none of its own",
           "    uint32_t defined;                 // its defined records, which stand first",
           "    const zproc_entry *table;         // its records",
           "    const zproc_entry *(*fetch)() noexcept;",
           "};", "",
           f"inline constexpr int kTableCount = {len(TABLES)};",
           f"inline constexpr uint32_t kTableSize = {TABLE_SIZE};", "",
           "inline constexpr TableInfo kTables[kTableCount] = {"]
    for table, family, count in TABLES:
        out.append(f"    {{\"{table}\", {-1 if family is None else family}, {count}, zproc_{table}_zproclist, "
                   f"zproc_{table}_fetch_zproclist}},")
    out += ["};", "", "} // namespace zorvo::proctables", "", "#endif", ""]
    write_if_changed(path, "\n".join(out))


def generate(o):
    processes = read_processes(o.processes)
    present = set()
    tables = {}
    for table, _, count in TABLES:
        path = os.path.join(o.tables, table + ".tsv")
        if not os.path.exists(path):
            raise DataError(f"{path}: missing: every one of the {len(TABLES)} tables needs its file")
        records = read_table(path, processes)
        if len(records) != count:
            raise DataError(f"{path}: {len(records)} processes, the {table} table holds {count}")
        tables[table] = records
        present.update(r["tag_name"] for r in records)
    known = {t for t, _, _ in TABLES}
    for f in sorted(os.listdir(o.tables)):
        if f.endswith(".tsv") and f[:-4] not in known:
            raise DataError(f"{os.path.join(o.tables, f)}: no table of that name")
    unused = sorted(set(processes) - present)
    if unused:
        raise DataError(f"{o.processes}: in no table: {', '.join(unused)}")
    for table, records in tables.items():
        write_table(os.path.join(o.out_dir, f"zproc_{table}.cpp"), table, records)
    write_index(os.path.join(o.out_dir, "include", "zproc_tables.h"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--processes", required=True)
    ap.add_argument("--tables", required=True)
    ap.add_argument("--out-dir", required=True)
    o = ap.parse_args()
    try:
        generate(o)
    except DataError as e:
        print(f"gen-proctables: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
