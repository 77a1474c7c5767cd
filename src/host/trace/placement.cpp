// Where the trace file lives and who owns it. Names of the recorder's own
// making in a shared directory never follow a link and never write into a
// file not ours; a file that another live process holds (its flock) is never
// truncated or replaced: the recorder takes another name beside it.
//
// Async-signal-safe: a signal handler may set the file up (the first message
// of a forked child), so everything here is plain system calls.
#include "placement.h"

#include "helpers.h"
#include "recorder.h"

#include <zorvo/errlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" char *program_invocation_short_name;
// The error log, where the process has it (libzerrlog records into the trace,
// so libztrace cannot link it).
extern "C" __attribute__((weak)) int errlog_emit(const struct errlog_msgdef *def, const char *text) noexcept;

namespace ztr {
namespace {

constexpr char kDefaultDir[] = "/tmp/ztrace";

// mkdir -p for the directory part of `path` (modified in place, then restored).
void make_parent_dirs(char *path) noexcept
{
    for (char *p = path + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        mkdir(path, 0777);
        *p = '/';
    }
}

// Whether the shared default directory, `dir`, may be recorded into; it is
// made when missing. Processes of every user record there, as in /tmp: what
// the recorder makes is 01777 (the umask cuts mkdir's mode), and what it finds
// there must be a directory, not a link, of root's or this user's, sticky when
// others may write to it. Otherwise another user would choose where the files
// go, or could remove and replace them. One of this user's own that others may
// write to (as an earlier recorder made it under umask 0) gets the sticky bit.
bool default_dir_usable(const char *dir) noexcept
{
    bool made = mkdir(dir, 0700) == 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    constexpr mode_t kShared = S_IWGRP | S_IWOTH;
    struct stat st = {};
    bool usable = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
    if (usable && st.st_uid == geteuid() && (made || ((st.st_mode & kShared) && !(st.st_mode & S_ISVTX)))) {
        mode_t mode = made ? 01777 : (st.st_mode & 07777) | S_ISVTX;
        if (fchmod(fd, mode) == 0)
            st.st_mode = (st.st_mode & ~mode_t{07777}) | mode;
    }
    close(fd);
    return usable && (!(st.st_mode & kShared) || (st.st_mode & S_ISVTX));
}

} // namespace

// The trace file's path: ZTRACE_FILE, or <dir>/<program>.<pid>.ztr;
// *default_dir is the length of the directory part when that is the default
// directory, 0 otherwise.
bool trace_path(char *out, size_t cap, uint32_t pid, bool *named, size_t *default_dir) noexcept
{
    *default_dir = 0;
    if (const char *f = getenv("ZTRACE_FILE"); f && *f) {
        *named = true;
        return bounded_copy(out, cap, f) == strlen(f);
    }
    *named = false;
    const char *dir = getenv("ZTRACE_DIR");
    if (!dir || !*dir) {
        dir = kDefaultDir;
        *default_dir = sizeof kDefaultDir - 1;
    }
    const char *prog = program_invocation_short_name && *program_invocation_short_name
                           ? program_invocation_short_name
                           : "process";
    char num[24];
    size_t n = format_u64(num, pid, 10);
    num[n] = '\0';
    size_t len = 0;
    for (const char *part : {dir, "/", prog, ".", static_cast<const char *>(num), ".ztr"}) {
        size_t l = strlen(part);
        if (len + l + 1 > cap)
            return false;
        memcpy(out + len, part, l);
        len += l;
    }
    out[len] = '\0';
    return true;
}

namespace {

// Opens `path` for recording and takes its lock; -1 and the reason when the
// file cannot be used. kHeld: another live process holds it; kForeign, for a
// name of the recorder's own making: what is there is not a file of ours (a
// link, another user's file, a second name of some file). In both cases the
// recorder looks for another name and leaves that one alone.
int take_file(const char *path, bool own_name, Refusal *why) noexcept
{
    *why = Refusal::kUnusable;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | (own_name ? O_NOFOLLOW : 0), 0644);
    if (fd < 0) {
        if (own_name && errno != ENOENT && errno != ENOTDIR && errno != EROFS && errno != ENOSPC)
            *why = Refusal::kForeign;
        return -1;
    }
    // A process started with a standard stream closed would get that number
    // here, and what it or the error log writes to the stream would land on
    // the file's header.
    if (fd <= STDERR_FILENO) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        if (high < 0)
            return -1;
        fd = high;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        *why = own_name ? Refusal::kForeign : Refusal::kUnusable;
    else if (own_name && (st.st_uid != geteuid() || st.st_nlink != 1))
        *why = Refusal::kForeign;
    // Only EWOULDBLOCK says that someone holds the file; a file system without
    // flock() is recorded into unlocked, as it would be without this check.
    else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        *why = Refusal::kHeld;
    else
        *why = Refusal::kNone;
    if (*why != Refusal::kNone) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr unsigned kAlternates = 64;

// The k-th other name for `path`: <stem>-<k>.ztr beside it (the stem is the
// path without a final ".ztr").
bool alternate_path(char *out, size_t cap, const char *path, unsigned k) noexcept
{
    size_t stem = strlen(path);
    if (stem >= 4 && memcmp(path + stem - 4, ".ztr", 4) == 0)
        stem -= 4;
    char num[24];
    size_t n = format_u64(num, k, 10);
    if (stem + 1 + n + 5 > cap)
        return false;
    memcpy(out, path, stem);
    out[stem] = '-';
    memcpy(out + stem + 1, num, n);
    memcpy(out + stem + 1 + n, ".ztr", 5);
    return true;
}

} // namespace

// Opens the trace file at `path`, or at the first free name beside it when
// that one is taken; `moved_to` then holds the name used, and *why why.
// `default_dir` as trace_path() gives it: a default directory that is not
// safe to share is not recorded into.
int open_trace_file(char *path, bool named, size_t default_dir, char *moved_to, size_t cap, Refusal *why) noexcept
{
    moved_to[0] = '\0';
    if (default_dir != 0) {
        path[default_dir] = '\0';
        make_parent_dirs(path);
        bool usable = default_dir_usable(path);
        path[default_dir] = '/';
        if (!usable) {
            *why = Refusal::kUnusable;
            return -1;
        }
    } else {
        make_parent_dirs(path);
    }
    // ZTRACE_FILE is used as given; names of our own making in a shared
    // directory never follow a link and never write into a file not ours.
    int fd = take_file(path, !named, why);
    if (fd >= 0 || *why == Refusal::kUnusable)
        return fd;
    Refusal first = *why;
    for (unsigned k = 1; k <= kAlternates && alternate_path(moved_to, cap, path, k); ++k) {
        fd = take_file(moved_to, true, why);
        if (fd >= 0 || *why == Refusal::kUnusable)
            break;
    }
    if (fd < 0)
        moved_to[0] = '\0';
    *why = first;
    return fd;
}


// went to another name than the one asked for.
void report_moved(const char *wanted, const char *used, Refusal why) noexcept
{
    char text[2 * 4096 + 64];
    size_t n = 0;
    ERRLOG_DEFINE(msg_ZTRACE_FILE_TAKEN, "ZTRACE", "FILE_TAKEN", "%s");
    bool logged = &errlog_emit != nullptr;
    if (!logged) // the line the error log would write
        n = bounded_copy(text, sizeof text, "%ZTRACE-FILE_TAKEN: ");
    const char *reason = why == Refusal::kHeld ? " is held by another process; recording into "
                                               : " is a link or not a file of this user's; recording into ";
    for (const char *part : {"trace file ", wanted, reason, used})
        n += bounded_copy(text + n, sizeof text - n, part);
    if (logged) {
        errlog_emit(&msg_ZTRACE_FILE_TAKEN, text);
        return;
    }
    text[n++] = '\n'; // in place of the terminator
    ssize_t ignored = write(STDERR_FILENO, text, n);
    (void)ignored;
}

// Sets up the process's trace file, once per process (and again in a forked

} // namespace ztr
