#!/usr/bin/env python3
"""Turns message catalogues into typed trace emitters and the ELF sections that
ztrace-decode reads.

A catalogue file:

    # comment
    catalogue 1 procutil            number (0-65535) and name (C identifier)
    module g_procutil_trace_module_id   C expression of the module identifier; a plain
                                        variable's name is read with an atomic load
    include zorvo/trace.h           header the module expression needs (optional, repeats)
    0 3 IMAGE_TYPE "Failed to get image subtype: %s"
    1 3/4 SLOW "took %u ms"         level/flags; the text is taken verbatim between the quotes

For each catalogue the generator writes ztrace_<name>.h with one static inline
emitter per message, zt_<name>_<NAME>(arguments), whose parameter types follow
the text's conversions. For the whole target it writes one source with the
sections (little-endian):

  .ztrace_luids_<digest>   (loaded) u16 version 1, u16 catalogue number, 16-byte
                           digest, then per message u16 identifier, u16 signature
                           index, u16 text length
  .ztrace_format_strings   (not loaded) one bzip2 stream of every text in catalogue
                           and message order, each led by one space that its length
                           counts, no terminators
  .ztrace_decoder          (not loaded) byte 1, then per signature index a length
                           byte (counting itself) and one code per recorded value:
                           4 32-bit, 5 64-bit, 1 text bytes counted by the value before

A static library gets only its headers (no --sections): the sections of its
catalogues are written with those of the program or shared library that links
it (--linked), so that the file holds one stream and one table.
"""
import argparse
import bz2
import hashlib
import os
import re
import sys

# Signature indices every build knows; further ones (64-bit builds) follow from 13.
# A signature is the emit digits: 1 text, 4 32-bit value, 5 64-bit value.
FIXED_SIGNATURES = ["", "1", "14", "41", "44", "114", "11", "1414", "141", "4",
                    "counted", "444", "54"]
COUNTED = FIXED_SIGNATURES.index("counted")
# Emitters that the facility offers directly; others go through reserve/commit.
DIRECT_EMITTERS = {"", "1", "4", "11", "14", "41", "44", "54", "114", "141", "444", "1414"}

CONVERSION = re.compile(r"%([-+ #0']*)(\*|\d+)?(?:\.(\*|\d*))?(hh|h|ll|l|j|z|t)?([diouxXcsp%])")
ANY_PERCENT = re.compile(r"%")
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class CatalogueError(Exception):
    pass


class Arg:
    """One parameter of a typed emitter and what it records."""

    def __init__(self, kind, ctype, digit, bound_by_previous=False):
        self.kind = kind          # 'text', 'v32', 'v64'
        self.ctype = ctype        # C parameter type
        self.digit = digit        # '1', '4' or '5'
        self.bound_by_previous = bound_by_previous  # %.*s: text cut at the precision


def integer_arg(length, conv, long_bits):
    signed = conv in "di"
    bits = {"hh": 32, "h": 32, None: 32, "l": long_bits, "ll": 64, "j": 64,
            "z": long_bits, "t": long_bits}[length]
    if conv == "c":
        return Arg("v32", "int", "4")
    if length in ("l",):
        ctype = "long" if signed else "unsigned long"
    elif length in ("z",):
        ctype = "ssize_t" if signed else "size_t"
    elif length == "t":
        ctype = "ptrdiff_t"
    elif bits == 64:
        ctype = "int64_t" if signed else "uint64_t"
    else:
        ctype = "int32_t" if signed else "uint32_t"
    return Arg("v64" if bits == 64 else "v32", ctype, "5" if bits == 64 else "4")


def parse_text(text, long_bits, where):
    """Arguments of a printf-style text, in order."""
    args = []
    pos = 0
    while True:
        m = ANY_PERCENT.search(text, pos)
        if not m:
            return args
        c = CONVERSION.match(text, m.start())
        if not c:
            raise CatalogueError(f"{where}: unsupported conversion at '{text[m.start():m.start() + 6]}'")
        flags, width, precision, length, conv = c.groups()
        pos = c.end()
        if conv == "%":
            if flags or width or precision is not None or length:
                raise CatalogueError(f"{where}: malformed '%%'")
            continue
        if width == "*":
            args.append(Arg("v32", "int", "4"))
        if precision == "*":
            args.append(Arg("v32", "int", "4"))
        if conv == "s":
            if length:
                raise CatalogueError(f"{where}: wide texts are not supported")
            args.append(Arg("text", "const char *", "1", bound_by_previous=(precision == "*")))
        elif conv == "p":
            if length:
                raise CatalogueError(f"{where}: '%p' takes no length modifier")
            args.append(Arg("v64" if long_bits == 64 else "v32", "const void *",
                            "5" if long_bits == 64 else "4"))
        else:
            if conv == "c" and length:
                raise CatalogueError(f"{where}: '%c' takes no length modifier")
            args.append(integer_arg(length, conv, long_bits))


class Message:
    def __init__(self, index, level, flags, name, text, args, line):
        self.index, self.level, self.flags = index, level, flags
        self.name, self.text, self.args, self.line = name, text, args, line
        self.signature = "".join(a.digit for a in args)
        kinds = [(a.digit, a.bound_by_previous) for a in args]
        self.counted = kinds == [("4", False), ("4", False), ("4", False), ("1", True)]


class Catalogue:
    def __init__(self, path):
        self.path = path
        self.number = None
        self.name = None
        self.module = None
        self.includes = []
        self.messages = []


MESSAGE_LINE = re.compile(r'^(\d+)\s+(\d+)(?:/(\d+))?\s+([A-Za-z_][A-Za-z0-9_]*)\s+"(.*)"\s*$')


def parse_catalogue(path, long_bits):
    cat = Catalogue(path)
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for lineno, raw in enumerate(lines, 1):
        where = f"{path}:{lineno}"
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        word = line.split(None, 1)[0]
        rest = line[len(word):].strip()
        if word == "catalogue":
            parts = rest.split()
            if cat.number is not None or len(parts) != 2 or not parts[0].isdigit() \
                    or int(parts[0]) > 0xFFFF or not IDENT.match(parts[1]):
                raise CatalogueError(f"{where}: expected one 'catalogue <0-65535> <name>'")
            cat.number, cat.name = int(parts[0]), parts[1]
        elif word == "module":
            if cat.module is not None or not rest:
                raise CatalogueError(f"{where}: expected one 'module <expression>'")
            cat.module = rest
        elif word == "include":
            if not rest or '"' in rest or "<" in rest:
                raise CatalogueError(f"{where}: expected 'include <header path>'")
            cat.includes.append(rest)
        else:
            m = MESSAGE_LINE.match(line)
            if not m:
                raise CatalogueError(f'{where}: expected \'<index> <level>[/<flags>] <NAME> "<text>"\'')
            index, level, flags, name, text = m.groups()
            index, level, flags = int(index), int(level), int(flags or 0)
            if index > 0xFFFF:
                raise CatalogueError(f"{where}: message index {index} out of range")
            if level > 7:
                raise CatalogueError(f"{where}: level {level} out of range 0-7")
            if flags > 0xFF:
                raise CatalogueError(f"{where}: flags {flags} out of range 0-255")
            if len(text.encode("utf-8")) + 1 > 0xFFFF:
                raise CatalogueError(f"{where}: text too long")
            cat.messages.append(Message(index, level, flags, name, text,
                                        parse_text(text, long_bits, where), lineno))
    if cat.number is None or cat.module is None:
        raise CatalogueError(f"{path}: needs 'catalogue' and 'module' lines")
    seen_index, seen_name = {}, {}
    for m in cat.messages:
        if m.index in seen_index:
            raise CatalogueError(f"{path}:{m.line}: message index {m.index} already used on line {seen_index[m.index]}")
        if m.name in seen_name:
            raise CatalogueError(f"{path}:{m.line}: message name {m.name} already used on line {seen_name[m.name]}")
        seen_index[m.index], seen_name[m.name] = m.line, m.line
    cat.messages.sort(key=lambda m: m.index)
    return cat


def assign_signatures(catalogues):
    """Signature index of every message, and the decoder table of the target."""
    table = list(FIXED_SIGNATURES)
    for cat in catalogues:
        for m in cat.messages:
            if m.counted:
                m.sig_index = COUNTED
                continue
            if m.signature not in table:
                table.append(m.signature)
            m.sig_index = table.index(m.signature)
    if len(table) > 255:
        raise CatalogueError("more than 255 distinct argument lists")
    return table


def decoder_codes(signature):
    if signature == "counted":
        return [4, 4, 4, 4, 1]
    codes = []
    for d in signature:
        codes += {"1": [4, 1], "4": [4], "5": [5]}[d]
    return codes


def decoder_section(table):
    out = bytearray([1])
    for sig in table:
        codes = decoder_codes(sig)
        out.append(1 + len(codes))
        out += bytes(codes)
    return bytes(out)


def u16(v):
    return bytes([v & 0xFF, (v >> 8) & 0xFF])


def digest_of(cat, long_bits):
    """The catalogue's digest, from its content alone: the same in the static
    library whose code emits it and in the program that carries its sections,
    whatever other catalogues share the program's signature table."""
    h = hashlib.blake2b(digest_size=16)
    h.update(f"ztrace-catalogue 2 {long_bits}\n{cat.number} {cat.name}\n".encode())
    for m in cat.messages:
        sig = "counted" if m.counted else m.signature
        h.update(f"{m.index} {m.level} {m.flags} {sig} {m.text}\n".encode())
    return h.digest()


def luids_section(cat):
    out = bytearray(u16(1) + u16(cat.number) + cat.digest)
    for m in cat.messages:
        out += u16(m.index) + u16(m.sig_index) + u16(len(m.text.encode("utf-8")) + 1)
    return bytes(out)


def asm_bytes(data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append('    ".byte ' + ",".join(str(b) for b in data[i:i + 24]) + '\\n"')
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def symbol(cat):
    return "zt_cat_" + cat.digest.hex()


PARAM_TYPES = {
    # C parameter type -> (C++ checked wrapper, how the value is recorded)
    "int": "ZTRACE_ARG_I32", "int32_t": "ZTRACE_ARG_I32", "uint32_t": "ZTRACE_ARG_U32",
    "int64_t": "ZTRACE_ARG_I64", "uint64_t": "ZTRACE_ARG_U64",
    "long": "ZTRACE_ARG_LONG", "unsigned long": "ZTRACE_ARG_ULONG",
    "size_t": "ZTRACE_ARG_ULONG", "ssize_t": "ZTRACE_ARG_LONG", "ptrdiff_t": "ZTRACE_ARG_LONG",
}


# Module expressions that are macros, though they read like a variable's name.
MODULE_MACROS = {"ZT_APPID"}


def module_value(expr):
    """The module identifier as the emitter reads it. A plain variable is
    written by the facility when its module registers, possibly while other
    threads emit: it is read with an atomic load."""
    if IDENT.match(expr) and expr not in MODULE_MACROS:
        return f"__atomic_load_n(&{expr}, __ATOMIC_RELAXED)"
    return f"ZTRACE_CAST(uint16_t, {expr})"


def emitter(cat, m):
    params, values = [], []
    for i, a in enumerate(m.args):
        name = f"a{i}"
        if a.kind == "text":
            params.append(f"const char *{name}")
            values.append(name)
        elif a.ctype == "const void *":
            params.append(f"const void *{name}")
            width = "uint64_t" if a.digit == "5" else "uint32_t"
            values.append(f"ZTRACE_CAST({width}, ZTRACE_PTR_BITS({name}))")
        else:
            params.append(f"{PARAM_TYPES[a.ctype]} {name}")
            width = "uint64_t" if a.digit == "5" else "uint32_t"
            values.append(f"ZTRACE_CAST({width}, ZTRACE_ARG({name}))")
    head = (f"static inline void zt_{cat.name}_{m.name}({', '.join(params) or 'void'}) ZTRACE_NOEXCEPT\n{{\n")
    level = f"ZTRACE_LEVEL_WORD({m.level}, {m.flags})"
    common = f"{symbol(cat)}, {m.index}, {module_value(cat.module)}, {level}"
    if m.counted:
        body = (f"    ztrace_emit_counted({common}, ZTRACE_CAST(int32_t, {values[0]}), "
                f"ZTRACE_CAST(int32_t, {values[1]}), ZTRACE_CAST(int32_t, {values[2]}), {values[3]});\n")
    elif m.signature in DIRECT_EMITTERS:
        body = f"    ztrace_emit_{m.signature or '0'}({common}{''.join(', ' + v for v in values)});\n"
    else:
        body = reserve_commit_body(m, values, common, level, module_value(cat.module))
    return head + body + "}\n" + c_checks(cat, m)


# The width a C argument may have, by the parameter type the conversion gives.
C_WIDTHS = {"int": "4", "int32_t": "4", "uint32_t": "4", "int64_t": "8", "uint64_t": "8",
            "long": "sizeof(long)", "unsigned long": "sizeof(long)", "size_t": "sizeof(long)",
            "ssize_t": "sizeof(long)", "ptrdiff_t": "sizeof(long)"}


def c_checks(cat, m):
    """In C, the macro that checks each argument's kind before calling the
    emitter (the function of the same name, which a macro does not expand into
    again). C++ checks through the parameter types themselves."""
    if not m.args:
        return ""
    name = f"zt_{cat.name}_{m.name}"
    names = [f"a{i}" for i in range(len(m.args))]
    checks = []
    for i, a in enumerate(m.args):
        where = f"{name}: argument {i + 1}"
        if a.kind == "text":
            checks.append(f'ZTRACE_C_TEXT({names[i]}, "{where} must be a text")')
        elif a.ctype == "const void *":
            checks.append(f'ZTRACE_C_POINTER({names[i]}, "{where} must be a pointer")')
        else:
            width = C_WIDTHS[a.ctype]
            wide = {"4": "32 bits", "8": "64 bits"}.get(width, "a long")
            checks.append(f'ZTRACE_C_INTEGER({names[i]}, {width}, "{where} must be an integer no wider than {wide}")')
    args = ", ".join(names)
    lines = [f"#define {name}({args}) \\"] + [f"    {c}, \\" for c in checks] + [f"    {name}({args})"]
    lines[1] = "    (" + lines[1][4:]
    lines[-1] += ")"
    return "#ifndef __cplusplus\n" + "\n".join(lines) + "\n#endif\n"


def reserve_commit_body(m, values, common, level, module):
    """An emitter for an argument list the facility has no direct call for."""
    lines = []
    size_terms = []
    for i, a in enumerate(m.args):
        if a.kind == "text":
            if a.bound_by_previous:
                lines.append(f"    uint32_t n{i} = ztrace_text_len_bounded({values[i]}, {values[i - 1]});")
            else:
                lines.append(f"    uint32_t n{i} = ztrace_text_len({values[i]});")
            size_terms.append(f"4 + (n{i} == ZTRACE_TEXT_NULL ? 0 : n{i})")
        else:
            size_terms.append("8" if a.digit == "5" else "4")
    lines.append(f"    size_t size = {' + '.join(size_terms)};")
    lines.append(f"    unsigned char *p = ZTRACE_CAST(unsigned char *, ztrace_emit_reserve({common}, size));")
    lines.append("    if (!p)\n        return;")
    lines.append("    unsigned char *q = p;")
    for i, a in enumerate(m.args):
        if a.kind == "text":
            lines.append(f"    q = ztrace_put_text(q, {values[i]}, n{i});")
        elif a.digit == "5":
            lines.append(f"    q = ztrace_put_64(q, {values[i]});")
        else:
            lines.append(f"    q = ztrace_put_32(q, {values[i]});")
    lines.append(f"    ztrace_emit_commit(p, size, {module}, {level});")
    return "\n".join(lines) + "\n"


def comment_safe(text):
    """A text as the header's comments quote it: neither end nor start of a
    comment inside it, which would end the comment early or trip -Wcomment."""
    return text.replace("*/", "* /").replace("/*", "/ *")


def header_text(cat):
    guard = f"ZTRACE_CATALOGUE_{cat.name.upper()}_H"
    out = [f"/* Generated by ztrace-gen from {os.path.basename(cat.path)}; do not edit. */",
           f"#ifndef {guard}", f"#define {guard}", "",
           "#include <zorvo/ztrace.h>", "#include <zorvo/ztrace_emit.h>"]
    if any(m.counted for m in cat.messages):
        out.append("#include <zorvo/trace.h>")
    out += [f"#include <{inc}>" for inc in cat.includes]
    out += ["", "#ifdef __cplusplus", 'extern "C" {', "#endif", "",
            f"/* Catalogue {cat.number} '{cat.name}': its digest, in .ztrace_luids_{cat.digest.hex()}. */",
            f'extern const unsigned char {symbol(cat)}[16] __attribute__((visibility("hidden")));',
            f"#define ZTRACE_CATALOGUE_{cat.name.upper()} {symbol(cat)}", ""]
    for m in cat.messages:
        out.append(f"/* {m.index}, level {m.level}{'/' + str(m.flags) if m.flags else ''}: \"{comment_safe(m.text)}\" */")
        out.append(emitter(cat, m))
    out += ["#ifdef __cplusplus", "}", "#endif", "", "#endif", ""]
    return "\n".join(out)


def sections_text(catalogues, table, source_names):
    texts = b"".join(b" " + m.text.encode("utf-8") for c in catalogues for m in c.messages)
    out = [f"/* Generated by ztrace-gen from {', '.join(source_names)}; do not edit. */",
           "/* Trace catalogue sections of this object, written in assembly so that the",
           "   non-loaded ones stay out of the process image. */", "__asm__("]
    for cat in catalogues:
        sec = f".ztrace_luids_{cat.digest.hex()}"
        data = luids_section(cat)
        sym = symbol(cat)
        out += [f'    ".pushsection {sec},\\"aR\\",%progbits\\n"',
                '    ".balign 4\\n"',
                f'    ".byte {",".join(str(b) for b in data[:4])}\\n"',
                f'    ".globl {sym}\\n"', f'    ".hidden {sym}\\n"',
                f'    ".type {sym}, %object\\n"', f'    ".size {sym}, 16\\n"',
                f'    "{sym}:\\n"', asm_bytes(data[4:]), '    ".popsection\\n"']
    out += ['    ".pushsection .ztrace_format_strings,\\"\\",%progbits\\n"',
            asm_bytes(bz2.compress(texts, 9)), '    ".popsection\\n"',
            '    ".pushsection .ztrace_decoder,\\"\\",%progbits\\n"',
            asm_bytes(decoder_section(table)), '    ".popsection\\n"', ");", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--long-bits", type=int, choices=(32, 64), required=True,
                    help="width of long and pointers on the target")
    ap.add_argument("--header-dir", required=True, help="where ztrace_<name>.h go")
    ap.add_argument("--sections", help="the source file with the sections; without it only headers")
    ap.add_argument("--linked", nargs="*", default=[], metavar="CATALOGUE",
                    help="catalogues of static libraries linked into the target: their sections "
                         "join the target's, their headers are the libraries' own")
    ap.add_argument("catalogues", nargs="*")
    opts = ap.parse_args()
    if not opts.catalogues and not opts.linked:
        ap.error("no catalogue given")
    if opts.linked and not opts.sections:
        ap.error("--linked needs --sections")
    try:
        own = [parse_catalogue(p, opts.long_bits) for p in opts.catalogues]
        linked = [parse_catalogue(p, opts.long_bits) for p in dict.fromkeys(opts.linked)
                  if p not in opts.catalogues]
        cats = own + linked
        cats.sort(key=lambda c: c.number)
        for a, b in zip(cats, cats[1:]):
            if a.number == b.number:
                raise CatalogueError(f"{b.path}: catalogue number {b.number} already used by {a.path}")
        names = {}
        for c in cats:
            if c.name in names:
                raise CatalogueError(f"{c.path}: catalogue name {c.name} already used by {names[c.name]}")
            names[c.name] = c.path
        table = assign_signatures(cats)
        for c in cats:
            c.digest = digest_of(c, opts.long_bits)
    except (CatalogueError, OSError) as e:
        print(f"ztrace-gen: error: {e}", file=sys.stderr)
        return 1
    os.makedirs(opts.header_dir, exist_ok=True)
    for c in own:
        write_if_changed(os.path.join(opts.header_dir, f"ztrace_{c.name}.h"), header_text(c))
    if opts.sections:
        # One stream of texts and one signature table for the whole file.
        write_if_changed(opts.sections, sections_text(cats, table, [os.path.basename(c.path) for c in cats]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
