#!/usr/bin/env python3
"""What the library's signal handlers can reach outside its own libraries.

Disassembles the built shared libraries, follows every direct call and tail
call from each function that runs in signal context (also through the PLT into
another of our libraries), and fails when a function outside our libraries is
reached that is not async-signal-safe, or when an indirect call appears where
none is expected.

    check_handler_calls.py OBJDUMP NM LIBRARY...

Built for x86-64 objects as the default toolchain makes them.
"""
import collections
import re
import subprocess
import sys

# The functions that run in signal context, or are documented as safe there.
ENTRIES = [
    # the signal table's dispatcher of synchronous entries, and SIGURG's pre-handler
    "zsignal_dispatch",
    "zsignal_capture_backtrace",
    "tavel_get_traceback",
    "zorvo_crashdump",
    # the replaceable hooks' defaults
    "process_bay_is_exiting",
    "is_safe_to_run_sig_handler_of",
    "set_backtrace_ucontext",
    "mark_process_for_early_notify",
    # the watchdog's handler, its expiry, and what a thread's handlers may call
    "sw_wdog_signal_handler",
    "sw_wdog_expire",
    "sw_wdog_restart",
    "sw_wdog_extend_current_slot",
    "sw_wdog_running",
    # the event library's accounting that the watchdog's handler calls
    "evloop_dispatch_ctx",
    "evloop_check_cpu_hog",
    "evloop_aux_cpuhog_fn",
    "evloop_display_cpuhog",
    "evloop_inform_hog_backtrace",
    "timestamp_get_msec",
    # the trace facility's emit path
    "ztrace_emit_0", "ztrace_emit_1", "ztrace_emit_4", "ztrace_emit_11", "ztrace_emit_14",
    "ztrace_emit_41", "ztrace_emit_44", "ztrace_emit_54", "ztrace_emit_114", "ztrace_emit_141",
    "ztrace_emit_444", "ztrace_emit_1414", "ztrace_emit_reserve", "ztrace_emit_commit",
    "ztrace_emit_counted", "ztrace_level_enabled",
    "ztscope_start_indent", "ztscope_once_indent", "ztscope_end_indent",
    "ztrace_backtrace_wrapper", "ztrace_last_module_id", "ztrace_last_level",
    "ztrace_traceback_format",
]

# Functions of ours whose body is not followed, and why it never runs in
# signal context although a call to it is there.
CUT = {
    # Makes a thread's watchdog record; the handler uses the record only when
    # there is one, and the operations that find it are safe only then.
    "(anonymous namespace)::make_state()",
    # Once per process, by the first module registration (before any record
    # can be made); zorvo_signal_init and sw_wdog_arm register their modules
    # before they install a handler, so in a handler it returns at once.
    "ztr::prepare_process()",
}

# The compiler's unwinder, linked into the libraries that take backtraces: the
# code that the C library's backtrace() runs from libgcc_s, not followed as
# that was not. It finds a frame's unwind table through _dl_find_object, which
# is async-signal-safe; its lock and allocations serve only objects that
# register their tables at run time, which none of the system's does (their
# tables are found through PT_GNU_EH_FRAME); its register table is set up by a
# walk at signal set-up, before any handler runs, and in the trace library by
# its first walk, which runs with the thread's signals blocked.
UNWINDER = {"_Unwind_Backtrace"}

# Functions where a call through a pointer is the design: the entry's own
# pre-handler and handler, the process's auxiliary CPU-hog function.
INDIRECT_OK = {"zsignal_dispatch", "sw_wdog_signal_handler"}

# Outside our libraries: async-signal-safe by POSIX, or in glibc's practice.
SAFE = {
    "abort", "raise", "kill", "sigaction", "sigemptyset", "sigaddset", "sigfillset", "pthread_sigmask",
    "getpid", "gettid", "geteuid",
    "syscall", "clock_gettime", "sched_yield",
    # the watchdog brings its own timer's next delivery forward
    "timer_settime",
    "open", "open64", "close", "read", "write", "mkdir", "readlink", "fstat", "fstat64", "flock",
    "fcntl", "fcntl64", "lseek", "lseek64",
    # the shared default trace directory: made sticky when the recorder makes it
    "fchmod",
    "fallocate", "fallocate64", "ftruncate", "ftruncate64", "mmap", "mmap64", "munmap", "madvise",
    # not in POSIX's list, but the bare system call: a trace chunk's blocks
    # written out where the file system has no fallocate
    "pwrite", "pwrite64", "pwritev", "pwritev64",
    # the bare system call: an object's catalogue sections copied into its trace
    "pread", "pread64", "preadv", "preadv64",
    # a trace directory kept within its budget as a file is set up
    "openat", "openat64", "fstatat", "fstatat64", "unlinkat", "fstatfs", "fstatfs64", "strrchr",
    "__errno_location", "__stack_chk_fail",
    "memcpy", "memmove", "memset", "memcmp", "strlen", "strnlen", "strcmp", "strncmp",
    # not in POSIX's list, but the C library's is the bare system call (prlimit64)
    "getrlimit", "getrlimit64",
    # the bare system call: a trace chunk records its thread's name as it is claimed
    "prctl",
    # a loop over the C library's copy of the auxiliary vector, no lock: the
    # trace's object map takes the program's headers and path from it
    "getauxval",
    # libgcc's 128-bit division: arithmetic only
    "__udivti3",
    # the C library's record of the processor's cpuid leaves, read as is
    "__x86_get_cpuid_feature_leaf",
    # read only while the trace file is first set up, which a handler does
    # when its message is the first of a forked child
    "getenv",
}

FUNC = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN = re.compile(r"^\s*[0-9a-f]+:\s+(?:bnd\s+|notrack\s+)?(call|jmp)\s+(\S+)(?:\s+<(.+)>)?\s*$")


def disassemble(objdump, nm, libs):
    funcs = {}  # (lib, name) -> set of (kind, target)
    exported = {}  # dynamic symbol -> the library of ours that defines it
    for lib in libs:
        text = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", lib], capture_output=True, text=True,
                              check=True).stdout
        cur = None
        for line in text.splitlines():
            m = FUNC.match(line)
            if m:
                cur = m.group(2)
                funcs[(lib, cur)] = set()
                continue
            if cur is None or cur.endswith("@plt"):
                continue
            m = INSN.match(line)
            if not m:
                continue
            op, target, sym = m.groups()
            if target.startswith("*"):
                funcs[(lib, cur)].add(("indirect", op + " " + target))
                continue
            if not sym:
                continue
            base = re.sub(r"\+0x[0-9a-f]+$", "", sym)
            if base.endswith("@plt"):
                funcs[(lib, cur)].add(("plt", base[:-4]))
            elif base != cur:
                funcs[(lib, cur)].add(("local", base))
        syms = subprocess.run([nm, "-D", "-C", "--defined-only", lib], capture_output=True, text=True,
                              check=True).stdout
        for line in syms.splitlines():
            parts = line.split(maxsplit=2)
            if len(parts) == 3 and parts[1] in "TtWi":
                exported.setdefault(parts[2].split("@")[0], lib)
    return funcs, exported


def reach(funcs, exported, entry):
    """External functions reached from `entry`, each with a call path; indirect calls by function."""
    external = {}
    indirect = collections.defaultdict(set)
    if entry not in exported:
        return None, None
    start = (exported[entry], entry)
    path = {start: [entry]}
    todo = [start]
    while todo:
        node = todo.pop()
        if node[1] in CUT or node[1] in UNWINDER:
            continue
        for kind, target in sorted(funcs.get(node, ())):
            if kind == "indirect":
                indirect[node[1]].add(target)
                continue
            if kind == "plt" and target not in exported:
                external.setdefault(target, path[node] + [target])
                continue
            nxt = (exported[target], target) if kind == "plt" else (node[0], target)
            if nxt not in path:
                path[nxt] = path[node] + [target]
                todo.append(nxt)
    return external, indirect


def main():
    objdump, nm, libs = sys.argv[1], sys.argv[2], sys.argv[3:]
    funcs, exported = disassemble(objdump, nm, libs)
    failures = []
    for entry in ENTRIES:
        external, indirect = reach(funcs, exported, entry)
        if external is None:
            failures.append(f"{entry}: not found in the libraries")
            continue
        print(f"{entry}: {' '.join(sorted(external)) or '-'}")
        for name, via in sorted(external.items()):
            if name not in SAFE:
                failures.append(f"{entry} reaches {name}, not async-signal-safe: " + " -> ".join(via))
        for fn, targets in sorted(indirect.items()):
            if fn not in INDIRECT_OK:
                failures.append(f"{entry} reaches an indirect call in {fn}: {', '.join(sorted(targets))}")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
