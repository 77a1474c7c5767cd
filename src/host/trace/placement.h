// Where a process's trace file lives and who owns it: the path (ZTRACE_FILE,
// ZTRACE_DIR or the shared default directory), the owner's lock, and the
// other names beside it when the file is held or not ours.
#ifndef ZORVO_SRC_HOST_TRACE_PLACEMENT_H
#define ZORVO_SRC_HOST_TRACE_PLACEMENT_H

#include <cstddef>
#include <cstdint>

namespace ztr {

// The trace file's path: ZTRACE_FILE, or <dir>/<program>.<pid>.ztr;
// *default_dir is the length of the directory part when that is the default
// directory, 0 otherwise.
bool trace_path(char *out, size_t cap, uint32_t pid, bool *named, size_t *default_dir) noexcept;

// Why a file cannot be recorded into.
enum class Refusal { kNone, kUnusable, kHeld, kForeign };

// The trace file as open_trace_file() leaves it.
struct TraceFile {
    int fd;           // locked; -1 when no file can be recorded into
    int dir;          // what `name` is relative to: the default directory, held
                      // open until close_dir(), or AT_FDCWD
    char *name;       // into the path or moved_to
    bool created;     // the recorder made the file
};

// Opens the trace file at `path`, or at the first free name beside it when
// that one is taken; `moved_to` then holds the name used, and *why why.
// `default_dir` as trace_path() gives it: a default directory that is not
// safe to share is not recorded into, and the names in it are opened in the
// directory that was checked. The file is returned locked.
TraceFile open_trace_file(char *path, bool named, size_t default_dir, char *moved_to, size_t cap,
                          Refusal *why) noexcept;

// A file opened but that could not be set up: removed when the recorder made
// it, else left empty, which says to the decoder that it was not set up.
void discard_trace_file(TraceFile &file) noexcept;
void close_dir(TraceFile &file) noexcept;

// Says once, through the error log where the process has it, that the trace
// went to another name than the one asked for.
void report_moved(const char *wanted, const char *used, Refusal why) noexcept;

// Keeps the directory of `own_path`, the trace file just set up, within its
// budget (ZTRACE_DIR_MAX, MiB of blocks that its trace files use; 0 none):
// its oldest trace files of this user's that no live process holds are
// removed until it fits. Safe while other processes do the same at once.
// `held_dir`: that directory, already open, or -1; `own_fd`: the file.
void keep_within_budget(int held_dir, int own_fd, const char *own_path) noexcept;

} // namespace ztr

#endif
