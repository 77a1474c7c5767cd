// The trace file and the emit core.
//
// Async-signal-safety: everything reachable from begin()/commit() uses only
// system calls (mkdir, open, fchmod, fcntl, getrlimit, fallocate, lseek,
// write, mmap, readlink, tgkill, clock_gettime) and atomics on memory that the
// process owns; no malloc, no stdio, no lock. A thread's records go into a chunk that only it writes; a
// signal handler that interrupts an emit on the same thread takes its own
// space, because space is reserved by one atomic add on the thread's cursor.
#include "recorder.h"
#include "stack_frames.h"

#include "clock.h"

#include <zorvo/errlog.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" char *program_invocation_short_name;
// The error log, where the process has it (libzerrlog records into the trace,
// so libztrace cannot link it).
extern "C" __attribute__((weak)) int errlog_emit(const struct errlog_msgdef *def, const char *text) noexcept;

namespace ztr {

constinit std::atomic<Live *> g_live{nullptr};

// Per chunk, the chunk its last writer claimed after it (a claim_ref). A cache
// line each: only the chunk's own thread writes and reads it, so that claims
// of other threads never touch it.
struct alignas(64) ChunkLink {
    uint64_t next;
};

namespace {

constexpr unsigned kDefaultSizeMiB = 4;
constexpr unsigned kDefaultLevel = 6; // information; detail (7) is asked for
constexpr char kDefaultDir[] = "/tmp/ztrace";
constexpr unsigned kStartWaitRounds = 1000000; // yields; far beyond a set-up's few milliseconds

template <class T>
T atomic_load(const T *p, int order = __ATOMIC_ACQUIRE) noexcept
{
    return __atomic_load_n(p, order);
}

template <class T>
void atomic_store(T *p, T v, int order = __ATOMIC_RELEASE) noexcept
{
    __atomic_store_n(p, v, order);
}

template <class T>
T atomic_add(T *p, T v) noexcept
{
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}

template <class T>
bool atomic_cas(T *p, T expected, T desired) noexcept
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Keeps errno across the slow paths of an emit, which make system calls: an
// emit, also one in a signal handler, leaves errno as it found it.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

uint32_t current_tid() noexcept
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// Reads a decimal environment value within [lo, hi]; `fallback` otherwise.
unsigned env_number(const char *name, unsigned fallback, unsigned lo, unsigned hi) noexcept
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    unsigned long n = 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9' || n > hi)
            return fallback;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    return n < lo || n > hi ? fallback : static_cast<unsigned>(n);
}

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

// Why a file cannot be recorded into.
enum class Refusal { kNone, kUnusable, kHeld, kForeign };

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

// Whether the process may make a file of `size` bytes: sizing it past its
// file size limit would end the process with SIGXFSZ.
bool within_file_size_limit(size_t size) noexcept
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= size;
}

// Blocks are allocated up front where the file system can: a store into a hole
// that the disk cannot fill would end the process with SIGBUS.
// Zeros to write with, in .bss: pages never written are the kernel's zero page.
constinit unsigned char g_zeros[64 * 1024] = {};

bool size_file(int fd, size_t size) noexcept
{
    if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    // Without fallocate the blocks are written out: in a sparse file, a record
    // that reaches a block a full disk cannot give ends the process with SIGBUS.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return false;
    for (size_t at = 0; at < size;) {
        size_t n = size - at < sizeof g_zeros ? size - at : sizeof g_zeros;
        ssize_t w = write(fd, g_zeros, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

void fill_header(State *s) noexcept
{
    ztr_file_header *h = s->hdr;
    h->version = ZTR_VERSION;
    h->header_size = ZTR_HEADER_SIZE;
    h->chunk_size = ZTR_CHUNK_SIZE;
    h->chunk_count = s->chunk_count;
    h->pid = s->pid;
    h->max_level = s->max_level;
    calibrate_clock(h);
    ssize_t n = readlink("/proc/self/exe", h->program, sizeof h->program - 1);
    h->program[n > 0 ? n : 0] = '\0';
    h->checksum = ztr_header_checksum(s->base);
    // The magic last, with release: a reader that sees it sees a whole header.
    uint64_t magic;
    memcpy(&magic, ZTR_MAGIC, sizeof magic);
    __atomic_store_n(reinterpret_cast<uint64_t *>(s->base), magic, __ATOMIC_RELEASE);
}

// Forgets the calling thread's place in the file (in a forked child it points
// into the parent's file).
void forget_thread_place(uint32_t tid) noexcept
{
    t_thread.cursor = 0;
    t_thread.tid = tid;
    t_thread.last_catalogue = 0;
    t_thread.oldest = 0;
    t_thread.newest = 0;
}

// The process's Live page, mapped on first use.
Live *live() noexcept
{
    Live *l = g_live.load(std::memory_order_acquire);
    if (l)
        return l;
    static_assert(sizeof(Live) <= 4096, "Live fits in a page");
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    madvise(page, 4096, MADV_WIPEONFORK); // where unsupported, the fork handler resets it
    Live *mine = static_cast<Live *>(page);
    if (g_live.compare_exchange_strong(l, mine, std::memory_order_acq_rel))
        return mine;
    munmap(page, 4096);
    return l;
}

// The file of this process, kept apart from the Live page (which a forked
// child gets zeroed) so that the child can let go of its parent's file.
struct Owned {
    unsigned char *base;
    size_t size;
    int fd;
    uint32_t pid;
    ChunkLink *links;
    size_t links_size;
};
constinit Owned g_owned = {nullptr, 0, -1, 0, nullptr, 0};

// The module names of the parent's file, in a forked child until it sets up a
// file of its own: the identifiers that the parent registered stay in use in
// the child's memory, and the child's file must name them as the parent's did.
constinit ztr_module_slot g_kept_modules[ZTR_MAX_MODULES] = {};
constinit uint32_t g_kept_module_count = 0;

ztr_module_slot *modules_of(unsigned char *base) noexcept
{
    return reinterpret_cast<ztr_module_slot *>(base + ZTR_OFF_MODULES);
}

void keep_modules(unsigned char *base) noexcept
{
    const auto *hdr = reinterpret_cast<const ztr_file_header *>(base);
    uint32_t n = atomic_load(&hdr->module_count);
    n = n < ZTR_MAX_MODULES ? n : ZTR_MAX_MODULES;
    const ztr_module_slot *from = modules_of(base);
    for (uint32_t i = 0; i < n; ++i) {
        // A name still being written belongs to no identifier the child has.
        if (name_published(from[i].name))
            bounded_copy(g_kept_modules[i].name, ZTR_MODULE_NAME, from[i].name);
        else
            g_kept_modules[i].name[0] = '\0';
    }
    g_kept_module_count = n;
}

// Gives a new file the modules kept from the parent, in their slots, before
// any registration of this process takes a slot.
void seed_modules(State *s) noexcept
{
    ztr_module_slot *to = modules_of(s->base);
    for (uint32_t i = 0; i < g_kept_module_count; ++i)
        publish_name(to[i].name, ZTR_MODULE_NAME, g_kept_modules[i].name);
    atomic_store(&s->hdr->module_count, g_kept_module_count);
}

// Messages of set-up time go into the file's dropped count once it exists.
void flush_early_drops(Live *l) noexcept
{
    uint32_t n = l->early_drops.exchange(0, std::memory_order_seq_cst);
    if (n != 0)
        atomic_add(&l->state.hdr->dropped, n);
}

// A message that found no file yet. Either the setting-up thread's flush
// after publishing sees the count, or this thread sees the file published and
// flushes it itself (both sides are sequentially consistent).
void drop_early(Live *l) noexcept
{
    l->early_drops.fetch_add(1, std::memory_order_seq_cst);
    if (l->phase.load(std::memory_order_seq_cst) == kReady)
        flush_early_drops(l);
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
// child). Other threads wait for it; signal handlers that interrupt the
// setting-up thread cannot, and drop their messages.
State *start(bool for_message) noexcept
{
    KeepErrno keep;
    Live *l = live();
    if (!l)
        return nullptr;
    uint32_t me = current_tid();
    // The wait is bounded: a setting-up thread that was cancelled never finishes.
    for (unsigned waited = 0;; ++waited) {
        int phase = l->phase.load(std::memory_order_acquire);
        if (phase == kReady)
            return &l->state;
        if (phase == kOff)
            return nullptr;
        uint32_t owner = 0;
        if (l->starter.compare_exchange_strong(owner, me, std::memory_order_acq_rel))
            break;
        if (owner == me || waited > kStartWaitRounds) {
            // A signal handler may have set the file up in between.
            if (l->phase.load(std::memory_order_acquire) == kReady)
                return &l->state;
            if (for_message)
                drop_early(l);
            return nullptr;
        }
        sched_yield();
    }
    forget_thread_place(me);

    State s{};
    s.pid = static_cast<uint32_t>(getpid());
    s.max_level = env_number("ZTRACE_LEVEL", kDefaultLevel, 0, 7);
    unsigned mib = env_number("ZTRACE_SIZE", kDefaultSizeMiB, 1, 1024);
    s.size = static_cast<size_t>(mib) << 20;
    s.chunk_count = static_cast<uint32_t>((s.size - ZTR_HEADER_SIZE) / ZTR_CHUNK_SIZE);

    char path[4096];
    char moved_to[4096];
    bool named = false;
    size_t default_dir = 0;
    Refusal why = Refusal::kNone;
    int fd = within_file_size_limit(s.size) && trace_path(path, sizeof path, s.pid, &named, &default_dir)
                 ? open_trace_file(path, named, default_dir, moved_to, sizeof moved_to, &why)
                 : -1;
    void *map = MAP_FAILED;
    // The file is ours now: what an earlier owner left is cleared.
    if (fd >= 0 && ftruncate(fd, 0) == 0 && size_file(fd, s.size))
        map = mmap(nullptr, s.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        if (fd >= 0)
            close(fd);
        l->phase.store(kOff, std::memory_order_release);
        return nullptr;
    }
    s.base = static_cast<unsigned char *>(map);
    s.hdr = reinterpret_cast<ztr_file_header *>(s.base);
    // Without the links chunks are reused strictly in claim order.
    size_t links_size = (s.chunk_count * sizeof(ChunkLink) + 4095) & ~size_t{4095};
    void *links = mmap(nullptr, links_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    s.links = links == MAP_FAILED ? nullptr : static_cast<ChunkLink *>(links);
    fill_header(&s);
    seed_modules(&s);
    l->state = s;
    g_owned = Owned{s.base, s.size, fd, s.pid, s.links, links_size};
    l->phase.store(kReady, std::memory_order_seq_cst);
    flush_early_drops(l);
    if (moved_to[0])
        report_moved(path, moved_to, why);
    return &l->state;
}

ztr_chunk_header *chunk_at(const State *s, uint32_t i) noexcept
{
    return reinterpret_cast<ztr_chunk_header *>(chunk_base(s, i));
}

bool thread_gone(uint32_t pid, uint32_t tid) noexcept
{
    return syscall(SYS_tgkill, pid, tid, 0) == -1 && errno == ESRCH;
}

// The chunk's seq and lost as one word (seq in the low half).
uint64_t *chunk_state(ztr_chunk_header *c) noexcept
{
    return reinterpret_cast<uint64_t *>(reinterpret_cast<unsigned char *>(c) + offsetof(ztr_chunk_header, seq));
}

// How far ahead of its turn a chunk may be reused: a claim takes its thread's
// oldest chunk instead of the one whose turn it is once that chunk was claimed
// kReuseWindow claims short of a file's worth ago, so that a thread rewrites
// memory still in its processor's cache rather than pull a chunk out of
// another processor's. A quarter of the file at most.
constexpr uint32_t kReuseWindow = 16;

uint32_t reuse_window(const State *s) noexcept
{
    return s->chunk_count / 4 < kReuseWindow ? s->chunk_count / 4 : kReuseWindow;
}

// Whether a chunk whose seq is `v` may be reused by claim `seq`: it is unused,
// or it was claimed at least a file's worth of claims ago, less the window.
bool due(const State *s, uint32_t v, uint32_t seq) noexcept
{
    return v == 0 || static_cast<int32_t>(seq - (v - 1)) >= static_cast<int32_t>(s->chunk_count - reuse_window(s));
}

// Makes chunk i the calling thread's, as claim `seq`, if no live thread owns it
// and (when asked) it is due; its old records are counted lost and cleared.
bool take_chunk(State *s, ThreadState &th, uint32_t i, uint32_t seq, bool only_if_due) noexcept
{
    ztr_file_header *h = s->hdr;
    ztr_chunk_header *c = chunk_at(s, i);
    uint64_t *word = chunk_state(c);
    // A first look spares the owner's test, a system call, on chunks not due.
    if (only_if_due && !due(s, static_cast<uint32_t>(atomic_load(word, __ATOMIC_RELAXED)), seq))
        return false;
    uint32_t owner = atomic_load(&c->owner);
    if (owner != 0 && (owner == th.tid || !thread_gone(s->pid, owner)))
        return false;
    if (!atomic_cas(&c->owner, owner, th.tid))
        return false;
    uint64_t old = atomic_load(word);
    // What the chunk holds decides, never the claim's number: a claim that
    // was held up between taking its number and the chunk may find the chunk
    // filled by a later claim meanwhile.
    if (only_if_due && !due(s, static_cast<uint32_t>(old), seq)) {
        atomic_store(&c->owner, 0u);
        return false;
    }
    uint32_t lost = static_cast<uint32_t>(old >> 32);
    // A chunk whose seq is 0 is unused, or was being cleared by a claimer that
    // died, its loss already counted.
    if (static_cast<uint32_t>(old) != 0) {
        uint32_t n = atomic_load(&c->records);
        lost = lost + n < lost ? UINT32_MAX : lost + n;
    }
    atomic_store(word, uint64_t{lost} << 32);
    memset(reinterpret_cast<unsigned char *>(c) + sizeof *c, 0, ZTR_CHUNK_SIZE - sizeof *c);
    // Other threads' claims read the thread id while following their chains.
    atomic_store(&c->tid, th.tid, __ATOMIC_RELAXED);
    c->records = 0;
    // The chunk's own time base keeps long traces free of calibration
    // drift; a base that could not be read cleanly falls back to the file's.
    if (!time_pair(&c->base_time, &c->base_mono_ns)) {
        c->base_time = h->base_time;
        c->base_mono_ns = h->base_mono_ns;
    }
    atomic_store(word, uint64_t{lost} << 32 | (seq + 1));
    return true;
}

// A chunk and the claim that took it: (seq + 1) << 32 | chunk index.
constexpr uint64_t claim_ref(uint32_t seq, uint32_t i) noexcept
{
    return uint64_t{seq + 1} << 32 | i;
}
constexpr uint32_t ref_chunk(uint64_t ref) noexcept { return static_cast<uint32_t>(ref); }
constexpr uint32_t ref_seq(uint64_t ref) noexcept { return static_cast<uint32_t>(ref >> 32); } // seq + 1

// Whether the chunk of `ref` still holds the calling thread's records of that
// claim. Links are hints, written and read without ordering; this decides.
bool still_own(const State *s, const ThreadState &th, uint64_t ref) noexcept
{
    if (ref == 0 || ref_chunk(ref) >= s->chunk_count)
        return false;
    ztr_chunk_header *c = chunk_at(s, ref_chunk(ref));
    return atomic_load(&c->seq, __ATOMIC_RELAXED) == ref_seq(ref) && atomic_load(&c->tid, __ATOMIC_RELAXED) == th.tid;
}

// The thread's oldest chunk that still holds its records, stepping over a few
// that other threads have taken over since; 0 when the chain is lost, and it
// starts again from the thread's next claim.
uint64_t oldest_own(const State *s, ThreadState &th) noexcept
{
    for (int step = 0; step < 4 && th.oldest != 0; ++step) {
        if (still_own(s, th, th.oldest))
            return th.oldest;
        uint64_t next = __atomic_load_n(&s->links[ref_chunk(th.oldest) % s->chunk_count].next, __ATOMIC_RELAXED);
        // Claims only move forward: a link back is one its chunk's new writer left.
        th.oldest = static_cast<int32_t>(ref_seq(next) - ref_seq(th.oldest)) > 0 ? next : 0;
    }
    th.oldest = 0;
    return 0;
}

// Appends claim `seq` of chunk i to the calling thread's chain.
void chain_claim(State *s, ThreadState &th, uint32_t i, uint32_t seq) noexcept
{
    uint64_t ref = claim_ref(seq, i);
    if (th.newest != 0)
        __atomic_store_n(&s->links[ref_chunk(th.newest) % s->chunk_count].next, ref, __ATOMIC_RELAXED);
    th.newest = ref;
    if (th.oldest == 0)
        th.oldest = ref;
}

// Claim `seq` for the calling thread: its oldest chunk if that is due, else
// the chunk whose turn it is; -1 if that is not free.
int32_t claim_once(State *s, ThreadState &th, uint32_t seq, bool only_if_due) noexcept
{
    uint32_t i = seq % s->chunk_count;
    if (!s->links)
        return take_chunk(s, th, i, seq, only_if_due) ? static_cast<int32_t>(i) : -1;
    // Until the file has been filled once, every claim takes an unused chunk.
    uint64_t own = seq >= s->chunk_count ? oldest_own(s, th) : 0;
    if (own != 0 && due(s, ref_seq(own), seq)) {
        uint32_t j = ref_chunk(own);
        uint64_t after = __atomic_load_n(&s->links[j].next, __ATOMIC_RELAXED);
        if (take_chunk(s, th, j, seq, true)) {
            th.oldest = after;
            chain_claim(s, th, j, seq);
            return static_cast<int32_t>(j);
        }
    }
    if (!take_chunk(s, th, i, seq, only_if_due))
        return -1;
    chain_claim(s, th, i, seq);
    return static_cast<int32_t>(i);
}

// Takes the calling thread's oldest chunk when it is due, else the next chunk
// in claim order that no live thread owns; -1 if none is free.
int32_t claim_chunk(State *s, ThreadState &th) noexcept
{
    if (th.tid == 0)
        th.tid = current_tid();
    uint32_t window = reuse_window(s);
    for (uint32_t tries = 0; tries < s->chunk_count; ++tries) {
        // A chunk taken ahead of its turn by its own thread is passed over a
        // few times, then reused like any other: a file whose free chunks are
        // all recent still records.
        int32_t got = claim_once(s, th, atomic_add(&s->hdr->next_chunk_seq, 1u), tries < window);
        if (got >= 0)
            return got;
    }
    return -1;
}

void release_chunk(State *s, uint32_t i) noexcept
{
    atomic_store(&chunk_at(s, i)->owner, 0u);
}

void drop(State *s) noexcept
{
    atomic_add(&s->hdr->dropped, 1u);
}

// In a forked child the parent's file is not ours: its mapping and its lock
// go, and the child starts afresh on next use. (The Live page is already zero
// where the kernel wipes it on fork.)
void after_fork_in_child() noexcept
{
    // A signal handler of the child may have set up the child's own file already.
    if (g_owned.base && g_owned.pid != static_cast<uint32_t>(getpid())) {
        keep_modules(g_owned.base);
        munmap(g_owned.base, g_owned.size);
        if (g_owned.links)
            munmap(g_owned.links, g_owned.links_size);
        close(g_owned.fd);
        g_owned = Owned{nullptr, 0, -1, 0, nullptr, 0};
    }
    Live *l = g_live.load(std::memory_order_acquire);
    if (!l || l->state.pid == static_cast<uint32_t>(getpid()))
        return;
    l->phase.store(kNone, std::memory_order_relaxed);
    l->starter.store(0, std::memory_order_relaxed);
    l->early_drops.store(0, std::memory_order_relaxed);
    l->state = State{};
    forget_thread_place(0);
}

} // namespace

State *state(bool for_message) noexcept
{
    if (State *s = ready_state()) [[likely]]
        return s;
    return start(for_message);
}

void prepare_process() noexcept
{
    static constinit std::atomic<bool> done{false};
    if (done.exchange(true, std::memory_order_acq_rel))
        return;
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    // The unwinder sets up its register table on its first walk; do it here,
    // before backtraces can be taken in signal handlers.
    void *frame[1];
    (void)zorvo::stack::frames(frame, 1);
}

Record begin_slow(const void *catalogue, uint16_t index, uint16_t module, uint32_t level, size_t payload,
                  uint32_t kind) noexcept
{
    KeepErrno keep;
    State *s = state(true);
    if (!s)
        return {};
    if ((level >> 24) > s->max_level)
        return {};
    size_t bytes = record_size(payload);
    if (bytes > ZTR_RECORD_MAX) {
        drop(s);
        return {};
    }
    ThreadState &th = t_thread;
    uint16_t slot = kNoCatalogue;
    uint64_t last = __atomic_load_n(&th.last_catalogue, __ATOMIC_RELAXED);
    uint64_t address = reinterpret_cast<uintptr_t>(catalogue);
    if (catalogue && last >> 16 == address) {
        slot = static_cast<uint16_t>(last);
    } else if (catalogue) {
        bool settled = true;
        slot = catalogue_slot(s, catalogue, &settled);
        __atomic_store_n(&th.last_catalogue, settled ? address << 16 | slot : 0, __ATOMIC_RELAXED);
    }
    uint32_t words = static_cast<uint32_t>(bytes / 4);
    // A handful of rounds: a signal handler may replace the chunk between our
    // reservation and our claim; each round either succeeds or sees that.
    for (int round = 0; round < 4; ++round) {
        uint32_t cur = thread_add(&th.cursor, words);
        uint32_t chunk = cur >> 16;
        uint32_t off = cur & 0xffffu;
        ztr_chunk_header *c = nullptr;
        if (chunk != 0 && off + words <= kChunkWords) {
            c = chunk_at(s, chunk - 1);
        } else {
            int32_t fresh = claim_chunk(s, th);
            if (fresh < 0) {
                // Takes back what this emit reserved (and the inline path's
                // try before it): a thread that keeps finding no chunk must
                // not carry its offset over into the chunk bits, and on into
                // another thread's chunk. A signal handler's claim meanwhile
                // wins.
                atomic_cas(&th.cursor, cur + words, chunk != 0 ? chunk << 16 | kChunkWords : 0u);
                break;
            }
            uint32_t next = (static_cast<uint32_t>(fresh) + 1) << 16 | (kFirstRecordWord + words);
            if (!atomic_cas(&th.cursor, cur + words, next)) {
                release_chunk(s, static_cast<uint32_t>(fresh));
                continue;
            }
            if (chunk != 0)
                release_chunk(s, chunk - 1);
            c = chunk_at(s, static_cast<uint32_t>(fresh));
            off = kFirstRecordWord;
        }
        unsigned char *at = reinterpret_cast<unsigned char *>(c) + off * 4;
        return fill_record<false>(c, at, static_cast<uint32_t>(bytes), kind, slot, index, module, level);
    }
    drop(s);
    return {};
}

size_t format_u64(char *out, uint64_t v, unsigned base) noexcept
{
    char tmp[24];
    size_t n = 0;
    do {
        unsigned d = static_cast<unsigned>(v % base);
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v && n < sizeof tmp);
    for (size_t i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

size_t bounded_copy(char *dst, size_t cap, const char *src) noexcept
{
    if (cap == 0)
        return 0;
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

void publish_name(char *dst, size_t cap, const char *src) noexcept
{
    if (cap < 2 || !src[0])
        return;
    bounded_copy(dst + 1, cap - 1, src + 1);
    __atomic_store_n(dst, src[0], __ATOMIC_RELEASE);
}

} // namespace ztr
