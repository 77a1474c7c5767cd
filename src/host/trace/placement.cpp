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
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// The error log, where the process has it (libzerrlog records into the trace,
// so libztrace cannot link it).
extern "C" __attribute__((weak)) int errlog_emit(const struct errlog_msgdef *def, const char *text) noexcept;

namespace ztr {
namespace {

constexpr char kDefaultDir[] = "/tmp/ztrace";
constexpr unsigned kDefaultDirMaxMiB = 64;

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

// The shared default directory, `dir`, opened once it is found fit to record
// into (it is made when missing); -1 otherwise. The trace file is then opened
// in the directory that was checked, whatever its name leads to meanwhile.
// Processes of every user record there, as in /tmp: what the recorder makes
// is 01777 (the umask cuts mkdir's mode), and what it finds there must be a
// directory, not a link, of root's or this user's, sticky when others may
// write to it. Otherwise another user would choose where the files
// go, or could remove and replace them. One of this user's own that others may
// write to (as an earlier recorder made it under umask 0) gets the sticky bit.
int open_default_dir(char *dir) noexcept
{
    // Made only when missing: a directory that is there costs one open.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool made = false;
    int fd = open(dir, kFlags);
    if (fd < 0 && errno == ENOENT) {
        make_parent_dirs(dir);
        made = mkdir(dir, 0700) == 0;
        fd = open(dir, kFlags);
    }
    if (fd < 0)
        return -1;
    constexpr mode_t kShared = S_IWGRP | S_IWOTH;
    struct stat st = {};
    bool usable = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
    if (usable && st.st_uid == geteuid() && (made || ((st.st_mode & kShared) && !(st.st_mode & S_ISVTX)))) {
        mode_t mode = made ? 01777 : (st.st_mode & 07777) | S_ISVTX;
        if (fchmod(fd, mode) == 0)
            st.st_mode = (st.st_mode & ~mode_t{07777}) | mode;
    }
    if (usable && (!(st.st_mode & kShared) || (st.st_mode & S_ISVTX)))
        return fd;
    close(fd);
    return -1;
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
    const char *prog = program_name("process");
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

// Whether an open of a name of the recorder's own making failed for that name
// alone: what is there is a link, a directory, a device, or another user's
// file that we may not write (protected_regular refuses it even where we
// may). Any other error (no descriptor free, a quota, a full or read-only
// file system, a directory we may not write) would meet every other name too.
bool refused_for_the_name(int dir, const char *name, int error) noexcept
{
    switch (error) {
    case ELOOP: case EISDIR: case ENXIO: case ETXTBSY: case EOPNOTSUPP: case EWOULDBLOCK:
        return true;
    case EACCES: case EPERM: {
        struct stat st = {};
        return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    default:
        return false;
    }
}

// Opens `name` in `dir` for reading and writing, creating it when missing
// (and, for a name not in a directory already open, the directories on its
// path); *created when this call made it.
int open_or_create(int dir, char *name, bool own_name, bool *created) noexcept
{
    int flags = O_RDWR | O_CLOEXEC | (own_name ? O_NOFOLLOW : 0);
    bool made_dirs = dir != AT_FDCWD;
    for (int round = 0;; ++round) {
        int fd = openat(dir, name, flags | O_CREAT | O_EXCL, 0644);
        *created = fd >= 0;
        if (fd < 0 && errno == ENOENT && !made_dirs) {
            made_dirs = true;
            make_parent_dirs(name);
            fd = openat(dir, name, flags | O_CREAT | O_EXCL, 0644);
            *created = fd >= 0;
        }
        if (fd >= 0 || errno != EEXIST)
            return fd;
        fd = openat(dir, name, flags);
        // Removed between the two: made afresh.
        if (fd >= 0 || errno != ENOENT || round == 2)
            return fd;
    }
}

// Opens `name` in `dir` for recording and takes its lock; -1 and the reason
// when the file cannot be used. kHeld: another live process holds it;
// kForeign, for a name of the recorder's own making: what is there is not a
// file of ours (a link, another user's file, a second name of some file). In
// both cases the recorder looks for another name and leaves that one alone.
int take_file_once(int dir, char *name, bool own_name, Refusal *why, bool *created) noexcept
{
    *why = Refusal::kUnusable;
    int fd = open_or_create(dir, name, own_name, created);
    if (fd < 0) {
        if (own_name && refused_for_the_name(dir, name, errno))
            *why = Refusal::kForeign;
        return -1;
    }
    // A process started with a standard stream closed would get that number
    // here, and what it or the error log writes to the stream would land on
    // the file's header.
    if (fd <= STDERR_FILENO) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        if (high < 0) {
            if (*created)
                unlinkat(dir, name, 0);
            return -1;
        }
        fd = high;
    }
    // A file this call made is a file of ours with one name: only what was
    // there before needs the look.
    struct stat st = {};
    if (!*created && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        *why = own_name ? Refusal::kForeign : Refusal::kUnusable;
    else if (!*created && own_name && (st.st_uid != geteuid() || st.st_nlink != 1))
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

// take_file_once(), again while the file it locked has lost its name: a
// process that kept its directory within budget removed it between our open
// and our lock (it holds the lock while it removes).
int take_file(int dir, char *name, bool own_name, Refusal *why, bool *created) noexcept
{
    for (int round = 0;; ++round) {
        int fd = take_file_once(dir, name, own_name, why, created);
        struct stat st = {};
        if (fd < 0 || round == 3 || fstat(fd, &st) != 0 || st.st_nlink != 0)
            return fd;
        close(fd);
    }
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

TraceFile open_trace_file(char *path, bool named, size_t default_dir, char *moved_to, size_t cap,
                          Refusal *why) noexcept
{
    TraceFile file = {-1, AT_FDCWD, path, false};
    moved_to[0] = '\0';
    if (default_dir != 0) {
        path[default_dir] = '\0';
        file.dir = open_default_dir(path);
        path[default_dir] = '/';
        if (file.dir < 0) {
            file.dir = AT_FDCWD;
            *why = Refusal::kUnusable;
            return file;
        }
        file.name = path + default_dir + 1;
    }
    // Names in the default directory are opened in it, and the alternates
    // share their directory with the first name.
    size_t in_dir = static_cast<size_t>(file.name - path);
    // ZTRACE_FILE is used as given; names of our own making in a shared
    // directory never follow a link and never write into a file not ours.
    file.fd = take_file(file.dir, file.name, !named, why, &file.created);
    if (file.fd >= 0 || *why == Refusal::kUnusable)
        return file;
    Refusal first = *why;
    for (unsigned k = 1; k <= kAlternates && alternate_path(moved_to, cap, path, k); ++k) {
        file.name = moved_to + in_dir;
        file.fd = take_file(file.dir, file.name, true, why, &file.created);
        if (file.fd >= 0 || *why == Refusal::kUnusable)
            break;
    }
    if (file.fd < 0)
        moved_to[0] = '\0';
    *why = first;
    return file;
}

void discard_trace_file(TraceFile &file) noexcept
{
    if (file.fd < 0)
        return;
    struct stat mine = {}, named = {};
    if (file.created && fstat(file.fd, &mine) == 0 &&
        fstatat(file.dir, file.name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == mine.st_dev &&
        named.st_ino == mine.st_ino) {
        unlinkat(file.dir, file.name, 0);
    } else {
        // What is left of the file says to the decoder that it was not set up.
        int ignored = ftruncate(file.fd, 0);
        (void)ignored;
    }
    close(file.fd);
    file.fd = -1;
}

void close_dir(TraceFile &file) noexcept
{
    if (file.dir >= 0)
        close(file.dir);
    file.dir = AT_FDCWD;
}

// Says once, through the error log where the process has it, that the trace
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

namespace {

// A trace file that may be removed to keep its directory within budget.
struct Candidate {
    struct timespec mtime;
    dev_t dev;
    ino_t ino;
    uint64_t bytes;
    char name[64]; // longer names are not of the recorder's making: never removed
};
constexpr unsigned kCandidates = 16;

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool older(const struct timespec &a, const char *an, const Candidate &b) noexcept
{
    if (a.tv_sec != b.mtime.tv_sec)
        return a.tv_sec < b.mtime.tv_sec;
    if (a.tv_nsec != b.mtime.tv_nsec)
        return a.tv_nsec < b.mtime.tv_nsec;
    return strcmp(an, b.name) < 0;
}

// Whether `name` is one the recorder makes, <program>.<pid>.ztr or an
// alternate <program>.<pid>-<k>.ztr: a file that ZTRACE_FILE named is not
// the directory's to remove.
bool own_making(const char *name, size_t len) noexcept
{
    if (len <= 4 || memcmp(name + len - 4, ".ztr", 4) != 0)
        return false;
    size_t end = len - 4;
    auto digits_before = [&](size_t at) {
        size_t start = at;
        while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9')
            --start;
        return at - start;
    };
    if (size_t k = digits_before(end); k > 0 && end > k && name[end - k - 1] == '-')
        end -= k + 1;
    size_t pid = digits_before(end);
    return pid > 0 && end > pid + 1 && name[end - pid - 1] == '.';
}

// One look at the directory: the blocks its trace files use, and the oldest
// of this user's, oldest first, that are not `own`. Only names of the
// recorder's own making count. Plain system calls only
// (getdents64, fstatat): no opendir, which allocates.
uint64_t survey(int dir, const char *own, Candidate *oldest, unsigned *count) noexcept
{
    uint64_t total = 0;
    *count = 0;
    alignas(8) char buf[2048];
    if (lseek(dir, 0, SEEK_SET) != 0)
        return 0;
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            auto *e = reinterpret_cast<linux_dirent64 *>(buf + at);
            at += e->d_reclen;
            size_t len = strlen(e->d_name);
            if (!own_making(e->d_name, len) || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN))
                continue;
            struct stat st = {};
            if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            total += static_cast<uint64_t>(st.st_blocks) * 512;
            // Another user's file is left to its owner (the directory is sticky).
            if (strcmp(e->d_name, own) == 0 || st.st_uid != geteuid() || len >= sizeof oldest->name)
                continue;
            unsigned i = *count;
            while (i > 0 && older(st.st_mtim, e->d_name, oldest[i - 1]))
                --i;
            if (i == kCandidates)
                continue;
            unsigned last = *count < kCandidates ? *count : kCandidates - 1;
            memmove(&oldest[i + 1], &oldest[i], (last - i) * sizeof *oldest);
            oldest[i] = Candidate{st.st_mtim, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_blocks) * 512, {}};
            memcpy(oldest[i].name, e->d_name, len + 1);
            if (*count < kCandidates)
                ++*count;
        }
    }
    return total;
}

// Removes `c` if no live process holds it. The owner's lock is taken first
// and held while the name goes, so that no process starts recording into the
// file meanwhile (one that opened it before sees it lose its name, and opens
// afresh), and the name must still be the file we locked: another process
// keeping the directory within budget may have removed it first.
bool remove_unheld(int dir, const Candidate &c) noexcept
{
    int fd = openat(dir, c.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st = {};
    bool removed = false;
    if (fstat(fd, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat now = {};
        removed = fstatat(dir, c.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == c.dev &&
                  now.st_ino == c.ino && unlinkat(dir, c.name, 0) == 0;
    }
    close(fd);
    return removed;
}

// The directory of the first `len` characters of a path. The set-up runs
// this deep in the stack, where each further page of stack is one more private
// page of every process: the copy of the path takes its own length, not a
// path buffer's, in a frame that is gone before the directory is looked at.
[[gnu::noinline]] int open_parent(const char *path, size_t len) noexcept
{
    if (len + 2 > 4096)
        return -1;
    auto *dir_path = static_cast<char *>(__builtin_alloca(len + 2));
    memcpy(dir_path, path, len);
    dir_path[len] = '\0';
    if (len == 0)
        memcpy(dir_path, "/", 2);
    return open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

void keep_within_budget(int held_dir, int own_fd, const char *own_path) noexcept
{
    unsigned mib = env_number("ZTRACE_DIR_MAX", kDefaultDirMaxMiB, 0, 1u << 20);
    const char *slash = strrchr(own_path, '/');
    if (mib == 0 || !slash)
        return;
    uint64_t budget = static_cast<uint64_t>(mib) << 20;
    // A file system that holds less than the budget in all needs no look at
    // the directory (a look costs a system call per file): the usual case of
    // a tmpfs of its own for the traces. The file's is its directory's, and
    // asked of the file it spares opening the directory.
    struct statfs fs = {};
    if (fstatfs(own_fd, &fs) == 0 &&
        static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * static_cast<uint64_t>(fs.f_bsize) <= budget)
        return;
    int dir = held_dir >= 0 ? held_dir : open_parent(own_path, static_cast<size_t>(slash - own_path));
    if (dir < 0)
        return;
    // One process at a time keeps the directory: two that counted the same
    // files would each remove their share of the excess. A process that finds
    // another at it leaves the work to that one.
    if (flock(dir, LOCK_EX | LOCK_NB) != 0) {
        if (dir != held_dir)
            close(dir);
        return;
    }
    Candidate oldest[kCandidates];
    for (;;) {
        unsigned count = 0;
        uint64_t total = survey(dir, slash + 1, oldest, &count);
        bool removed_any = false;
        for (unsigned i = 0; i < count && total > budget; ++i) {
            if (remove_unheld(dir, oldest[i])) {
                total -= oldest[i].bytes < total ? oldest[i].bytes : total;
                removed_any = true;
            }
        }
        // Another look only while this one removed all it found and the
        // directory is still over budget: there may be more, older files.
        if (total <= budget || !removed_any || count < kCandidates)
            break;
    }
    if (dir != held_dir)
        close(dir);
    else
        flock(dir, LOCK_UN);
}

} // namespace ztr
