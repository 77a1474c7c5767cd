// The trace file and the emit core.
//
// Async-signal-safety: everything reachable from begin()/commit() uses only
// system calls (mkdir, open, fallocate, mmap, readlink, tgkill, clock_gettime) and
// atomics on memory that the process owns; no malloc, no stdio, no lock. A
// thread's records go into a chunk that only it writes; a signal handler that
// interrupts an emit on the same thread takes its own space, because space is
// reserved by one atomic add on the thread's cursor.
#include "recorder.h"

#include "clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" char *program_invocation_short_name;

namespace ztr {

constinit std::atomic<Live *> g_live{nullptr};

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

// The trace file's path: ZTRACE_FILE, or <dir>/<program>.<pid>.ztr.
bool trace_path(char *out, size_t cap, uint32_t pid, bool *named) noexcept
{
    if (const char *f = getenv("ZTRACE_FILE"); f && *f) {
        *named = true;
        return bounded_copy(out, cap, f) == strlen(f);
    }
    *named = false;
    const char *dir = getenv("ZTRACE_DIR");
    if (!dir || !*dir)
        dir = kDefaultDir;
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

int open_trace_file(char *path, bool named) noexcept
{
    make_parent_dirs(path);
    if (named)
        return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A name of our own making in a shared directory: never follow a link that
    // someone else put there, and never write into a file that is not ours.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST && unlink(path) == 0)
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd;
}

// Blocks are allocated up front where the file system can: a store into a hole
// that the disk cannot fill would end the process with SIGBUS.
bool size_file(int fd, size_t size) noexcept
{
    if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

void fill_header(State *s) noexcept
{
    ztr_file_header *h = s->hdr;
    memcpy(h->magic, ZTR_MAGIC, sizeof h->magic);
    h->version = ZTR_VERSION;
    h->header_size = ZTR_HEADER_SIZE;
    h->chunk_size = ZTR_CHUNK_SIZE;
    h->chunk_count = s->chunk_count;
    h->pid = s->pid;
    h->max_level = s->max_level;
    calibrate_clock(h);
    ssize_t n = readlink("/proc/self/exe", h->program, sizeof h->program - 1);
    h->program[n > 0 ? n : 0] = '\0';
}

// Forgets the calling thread's place in the file (in a forked child it points
// into the parent's file).
void forget_thread_place(uint32_t tid) noexcept
{
    t_thread.cursor = 0;
    t_thread.tid = tid;
    t_thread.last_catalogue = 0;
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

// Sets up the process's trace file, once per process (and again in a forked
// child). Other threads wait for it; signal handlers that interrupt the
// setting-up thread cannot, and drop their messages.
State *start() noexcept
{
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
            l->early_drops.fetch_add(1, std::memory_order_relaxed);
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
    bool named = false;
    int fd = trace_path(path, sizeof path, s.pid, &named) ? open_trace_file(path, named) : -1;
    void *map = MAP_FAILED;
    if (fd >= 0) {
        if (size_file(fd, s.size))
            map = mmap(nullptr, s.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
    }
    if (map == MAP_FAILED) {
        l->phase.store(kOff, std::memory_order_release);
        return nullptr;
    }
    s.base = static_cast<unsigned char *>(map);
    s.hdr = reinterpret_cast<ztr_file_header *>(s.base);
    fill_header(&s);
    atomic_store(&s.hdr->dropped, l->early_drops.exchange(0, std::memory_order_relaxed));
    l->state = s;
    l->phase.store(kReady, std::memory_order_release);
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

// Committed messages of a chunk that is about to be reused.
uint32_t count_messages(const ztr_chunk_header *c) noexcept
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(c) + sizeof *c;
    const unsigned char *end = reinterpret_cast<const unsigned char *>(c) + ZTR_CHUNK_SIZE;
    uint32_t n = 0;
    while (p + sizeof(ztr_record_header) <= end) {
        uint32_t w = reinterpret_cast<const ztr_record_header *>(p)->word0;
        uint32_t len = w & ZTR_REC_LEN_MASK;
        if (len < sizeof(ztr_record_header) || len > static_cast<size_t>(end - p))
            break;
        n += (w & ZTR_REC_COMMITTED) ? 1 : 0;
        p += len;
    }
    return n;
}

// Takes the next chunk in claim order that no live thread owns; -1 if none.
int32_t claim_chunk(State *s, ThreadState &th) noexcept
{
    if (th.tid == 0)
        th.tid = current_tid();
    ztr_file_header *h = s->hdr;
    for (uint32_t tries = 0; tries < s->chunk_count; ++tries) {
        uint32_t seq = atomic_add(&h->next_chunk_seq, 1u);
        uint32_t i = seq % s->chunk_count;
        ztr_chunk_header *c = chunk_at(s, i);
        uint32_t owner = atomic_load(&c->owner);
        if (owner != 0 && (owner == th.tid || !thread_gone(s->pid, owner)))
            continue;
        if (!atomic_cas(&c->owner, owner, th.tid))
            continue;
        // Claims below chunk_count are each chunk's first: still zero.
        if (seq >= s->chunk_count) {
            if (atomic_load(&c->seq) != 0)
                atomic_add(&h->overwritten, count_messages(c));
            atomic_store(&c->seq, uint64_t{0});
            memset(reinterpret_cast<unsigned char *>(c) + sizeof *c, 0, ZTR_CHUNK_SIZE - sizeof *c);
        }
        c->tid = th.tid;
        // The chunk's own time base keeps long traces free of calibration
        // drift; a base that could not be read cleanly falls back to the file's.
        if (!time_pair(&c->base_time, &c->base_mono_ns)) {
            c->base_time = h->base_time;
            c->base_mono_ns = h->base_mono_ns;
        }
        atomic_store(&c->seq, static_cast<uint64_t>(seq) + 1);
        return static_cast<int32_t>(i);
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

// In a forked child the parent's file is not ours: start afresh on next use.
// (The Live page is already zero where the kernel wipes it on fork.)
void after_fork_in_child() noexcept
{
    Live *l = g_live.load(std::memory_order_acquire);
    if (!l)
        return;
    l->phase.store(kNone, std::memory_order_relaxed);
    l->starter.store(0, std::memory_order_relaxed);
    l->early_drops.store(0, std::memory_order_relaxed);
    l->state = State{};
    forget_thread_place(0);
}

} // namespace

State *state() noexcept
{
    if (State *s = ready_state()) [[likely]]
        return s;
    return start();
}

void prepare_process() noexcept
{
    static constinit std::atomic<bool> done{false};
    if (done.exchange(true, std::memory_order_acq_rel))
        return;
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    // The first backtrace() loads the unwinder with malloc and dlopen; do it here
    // so that backtraces taken later in signal handlers do not.
    void *frame[2];
    backtrace(frame, 2);
}

Record begin_slow(const void *catalogue, uint16_t index, uint16_t module, uint32_t level, size_t payload,
                  uint32_t kind) noexcept
{
    State *s = state();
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
        slot = catalogue_slot(s, catalogue);
        __atomic_store_n(&th.last_catalogue, address << 16 | slot, __ATOMIC_RELAXED);
    }
    uint32_t words = static_cast<uint32_t>(bytes / 4);
    // A handful of rounds: a signal handler may replace the chunk between our
    // reservation and our claim; each round either succeeds or sees that.
    for (int round = 0; round < 4; ++round) {
        uint32_t cur = thread_add(&th.cursor, words);
        uint32_t chunk = cur >> 16;
        uint32_t off = cur & 0xffffu;
        unsigned char *at = nullptr;
        if (chunk != 0 && off + words <= kChunkWords) {
            at = chunk_base(s, chunk - 1) + off * 4;
        } else {
            int32_t fresh = claim_chunk(s, th);
            if (fresh < 0)
                break;
            uint32_t next = (static_cast<uint32_t>(fresh) + 1) << 16 | (kFirstRecordWord + words);
            if (!atomic_cas(&th.cursor, cur + words, next)) {
                release_chunk(s, static_cast<uint32_t>(fresh));
                continue;
            }
            if (chunk != 0)
                release_chunk(s, chunk - 1);
            at = chunk_base(s, static_cast<uint32_t>(fresh)) + kFirstRecordWord * 4;
        }
        return fill_record(at, static_cast<uint32_t>(bytes), kind, slot, index, module, level);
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
