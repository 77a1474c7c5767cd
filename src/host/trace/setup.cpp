// Set-up of the process's trace file, once per process and again in a forked
// child, and the messages that arrive while it is being set up.
//
// Async-signal-safety: everything reachable from begin()/commit() uses only
// system calls (mkdir, open, openat, fstat, fstatat, fstatfs, flock, fchmod,
// fcntl, getrlimit, ftruncate, fallocate, pread, pwrite, getdents64, unlinkat,
// write, mmap, madvise, readlink, prctl, tgkill, sched_yield, clock_gettime),
// getauxval, and atomics and loads on memory that the process owns (the
// loader's list of objects among it); no malloc, no stdio, no lock. A
// thread's records go into a chunk that only it writes; a signal handler that
// interrupts an emit on the same thread takes its own space, because space is
// reserved by one atomic add on the thread's cursor.
#include "recorder.h"

#include "chunk_ring.h"
#include "clock.h"
#include "helpers.h"
#include "objects.h"
#include "placement.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ztr {

constinit std::atomic<Live *> g_live{nullptr};

namespace {

constexpr unsigned kDefaultSizeMiB = 4;
constexpr unsigned kStartWaitRounds = 1000000; // yields; far beyond a set-up's few milliseconds
constexpr uint32_t kFirstPagesReserved = 2 | 2 << 2; // pages 0 and 1 in g_header_pages

// The Live page's mapping holds, after the Live page, how many chunks its
// room serves and the room for the Space of the process's file, which starts
// in the page that the Live page's first write brings in. A forked child gets
// it all zeroed: no room, and its file's Space has a mapping of its own.
constexpr size_t kRoomAt = (sizeof(Live) + 7) & ~size_t{7};
constexpr size_t kSpaceInLive = (kRoomAt + sizeof(uint32_t) + 63) & ~size_t{63};
static_assert(kSpaceInLive + sizeof(Space::refused) + sizeof(Space::chunks[0]) * 16 <= 4096,
              "a small file's Space starts in the Live page");

uint32_t *room_of(Live *l) noexcept
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(l) + kRoomAt);
}

// Whether the process may make a file of `size` bytes: sizing it past its
// file size limit would end the process with SIGXFSZ.
bool within_file_size_limit(size_t size) noexcept
{
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= size;
}

// The program's path: the one it was started by where that is absolute (the
// kernel's word, without the first /proc access of the process, which is
// slow), else the kernel's link to it. A program started through a link
// of /proc (/proc/self/exe) or a descriptor (fexecve's /dev/fd/N) is named
// by the link's target.
void program_path(char *out, size_t cap) noexcept
{
    const auto *exec = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (exec && exec[0] == '/' && strncmp(exec, "/proc/", 6) != 0 && strncmp(exec, "/dev/", 5) != 0) {
        bounded_copy(out, cap, exec);
        return;
    }
    ssize_t n = readlink("/proc/self/exe", out, cap - 1);
    out[n > 0 ? n : 0] = '\0';
}

// Fills in the header on its reserved page, the magic last, with release: a
// reader that sees it sees a whole header. Nothing slow comes before: a
// process that dies at any moment after this leaves a file the decoder reads.
void fill_header(State *s) noexcept
{
    ztr_file_header *h = s->hdr;
    h->version = ZTR_VERSION;
    h->header_size = ZTR_HEADER_SIZE;
    h->chunk_size = ZTR_CHUNK_SIZE;
    h->chunk_count = s->chunk_count;
    h->pid = s->pid;
    h->max_level = s->max_level;
    choose_clock(h, &s->refine_at);
    program_path(h->program, sizeof h->program);
    bounded_copy(h->program_name, sizeof h->program_name, program_name(""));
    h->copy_size = s->copy_size;
    h->checksum = ztr_header_checksum(s->base);
    uint64_t magic;
    memcpy(&magic, ZTR_MAGIC, sizeof magic);
    __atomic_store_n(reinterpret_cast<uint64_t *>(s->base), magic, __ATOMIC_RELEASE);
}

// Gives the file's sizes from ZTRACE_SIZE and ZTRACE_CATALOGUE_KIB.
void size_file(State *s) noexcept
{
    unsigned mib = env_number("ZTRACE_SIZE", kDefaultSizeMiB, 1, 1024);
    s->size = static_cast<size_t>(mib) << 20;
    // The catalogue copy area takes at most a quarter of the file.
    size_t copy = static_cast<size_t>(env_number("ZTRACE_CATALOGUE_KIB", ZTR_COPY_DEFAULT_KIB, 0, 262144)) << 10;
    copy = (copy < s->size / 4 ? copy : s->size / 4) & ~size_t{ZTR_COPY_ALIGN - 1};
    s->chunk_count = static_cast<uint32_t>((s->size - ZTR_HEADER_SIZE - copy) / ZTR_CHUNK_SIZE);
    s->copy_off = ZTR_HEADER_SIZE + static_cast<size_t>(s->chunk_count) * ZTR_CHUNK_SIZE;
    s->copy_size = static_cast<uint32_t>(s->size - s->copy_off);
}

// The Space for a file of s->chunk_count chunks: the room in the Live
// mapping where it is large enough (*own_size 0), else a mapping of its own
// (a forked child whose file has more chunks than its parent's).
Space *make_space(Live *l, const State *s, size_t *own_size) noexcept
{
    *own_size = 0;
    if (s->chunk_count <= *room_of(l)) {
        auto *space = reinterpret_cast<Space *>(reinterpret_cast<unsigned char *>(l) + kSpaceInLive);
        // Zero already, but where the kernel does not wipe the mapping in a
        // forked child, which then holds its parent's.
        memset(space, 0, sizeof space->refused + (s->chunk_count + 15) / 16 * sizeof space->chunks[0]);
        return space;
    }
    void *space = mmap(nullptr, space_size(s->chunk_count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (space == MAP_FAILED)
        return nullptr;
    *own_size = space_size(s->chunk_count);
    return static_cast<Space *>(space);
}

// Maps the file, `size` bytes of which only the header's first two pages
// (the fixed fields, the module table's first page) have their blocks yet,
// and gives it its private Space. `created`: the file was made empty just
// now. *own_size: that of the Space's own mapping, 0 for none.
bool map_file(Live *l, State *s, bool created, size_t *own_size) noexcept
{
    // The file is ours now: what an earlier owner left is cleared. Its full
    // size costs no blocks; those come as the file is used.
    if ((!created && ftruncate(s->fd, 0) != 0) || ftruncate(s->fd, static_cast<off_t>(s->size)) != 0 ||
        !reserve_blocks(s->fd, 0, 2 * ZTR_HEADER_PAGE))
        return false;
    Space *space = make_space(l, s, own_size);
    if (!space)
        return false;
    void *map = mmap(nullptr, s->size, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
    if (map == MAP_FAILED) {
        if (*own_size != 0)
            munmap(space, *own_size);
        return false;
    }
    // Only what is written is paged in: no read-ahead around a fault.
    madvise(map, s->size, MADV_RANDOM);
    s->base = static_cast<unsigned char *>(map);
    s->hdr = reinterpret_cast<ztr_file_header *>(s->base);
    s->space = space;
    s->links = links_of(s->space);
    for (uint32_t &word : g_header_pages)
        atomic_store(&word, 0u, __ATOMIC_RELAXED);
    atomic_store(&g_header_pages[0], kFirstPagesReserved);
    return true;
}

// Forgets the calling thread's place in the file (in a forked child it points
// into the parent's file).
void forget_thread_place(uint32_t tid) noexcept
{
    t_thread.cursor = kNoChunk;
    t_thread.tid = tid;
    t_thread.last_catalogue = kNoCatalogueKept;
    t_thread.oldest = 0;
    t_thread.newest = 0;
    for (uint32_t &held : t_thread.held)
        held = 0;
}

// The process's Live page, mapped on first use, with room after it for the
// Space of a file of `chunk_count` chunks: one mapping, one page touched.
Live *live(uint32_t chunk_count) noexcept
{
    Live *l = g_live.load(std::memory_order_acquire);
    if (l)
        return l;
    static_assert(sizeof(Live) <= 4096, "Live fits in a page");
    size_t size = kSpaceInLive + space_size(chunk_count);
    void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    madvise(page, size, MADV_WIPEONFORK); // where unsupported, the fork handler resets it
    Live *mine = static_cast<Live *>(page);
    // Written first: a first read would map the zero page, and the first
    // write fault once more.
    *room_of(mine) = chunk_count;
    if (g_live.compare_exchange_strong(l, mine, std::memory_order_acq_rel))
        return mine;
    munmap(page, size);
    return l;
}

// The file of this process, kept apart from the Live page (which a forked
// child gets zeroed) so that the child can let go of its parent's file.
struct Owned {
    unsigned char *base;
    size_t size;
    int fd;
    uint32_t pid;
    Space *space;
    size_t space_size; // of the Space's own mapping; 0 where it is in the Live mapping
};
constinit Owned g_owned = {nullptr, 0, -1, 0, nullptr, 0};

// The module names of the parent's file, in a forked child until it sets up a
// file of its own: the identifiers that the parent registered stay in use in
// the child's memory, and the child's file must name them as the parent's did.
// Mapped by the first child that needs them: kept in the library, they would
// spread its other data over more pages, each a page fault at set-up.
constinit ztr_module_slot *g_kept_modules = nullptr;
constinit uint32_t g_kept_module_count = 0;
constexpr size_t kKeptModulesSize = (ZTR_MAX_MODULES * sizeof(ztr_module_slot) + 4095) & ~size_t{4095};

void keep_modules(unsigned char *base) noexcept
{
    const auto *hdr = reinterpret_cast<const ztr_file_header *>(base);
    uint32_t n = atomic_load(&hdr->module_count);
    n = n < ZTR_MAX_MODULES ? n : ZTR_MAX_MODULES;
    g_kept_module_count = n;
    if (n != 0 && !g_kept_modules) {
        void *kept = mmap(nullptr, kKeptModulesSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Without room the slots are still kept, unnamed: the child's
        // registrations must not take the parent's identifiers.
        if (kept == MAP_FAILED)
            return;
        g_kept_modules = static_cast<ztr_module_slot *>(kept);
    }
    for (uint32_t i = 0; i < n; ++i) {
        size_t page = module_offset(i) / ZTR_HEADER_PAGE;
        const ztr_module_slot &from = module_slot(base, i);
        // A name still being written belongs to no identifier the child has.
        if (page_reserved(page) && name_published(from.name))
            bounded_copy(g_kept_modules[i].name, ZTR_MODULE_NAME, from.name);
        else
            g_kept_modules[i].name[0] = '\0';
    }
}

// Gives a new file the modules kept from the parent, in their slots, before
// any registration of this process takes a slot.
void seed_modules(State *s) noexcept
{
    uint32_t n = g_kept_module_count;
    for (uint32_t i = 0; i < n; ++i)
        if (!reserve_header(s, module_offset(i), sizeof(ztr_module_slot)))
            return;
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = g_kept_modules ? g_kept_modules[i].name : "";
        start_module_level(s, static_cast<uint16_t>(i + 1), name);
        publish_name(module_slot(s->base, i).name, ZTR_MODULE_NAME, name);
    }
    if (n != 0)
        atomic_store(&s->hdr->module_count, n);
}

// Messages of set-up time go into the file's dropped count once it is mapped.
void flush_early_drops(Live *l) noexcept
{
    ztr_file_header *h = l->header.load(std::memory_order_seq_cst);
    if (!h)
        return;
    uint32_t n = l->early_drops.exchange(0, std::memory_order_seq_cst);
    if (n != 0)
        atomic_add(&h->dropped, n);
}

// A message that found no file ready (a signal handler's, interrupting the
// set-up). Either the setting-up thread's flush after mapping the file sees
// the count, or this thread sees the mapped header and flushes it itself (both
// sides are sequentially consistent). A process that ends before the file is
// mapped, or before its header is written, leaves a file that the decoder says
// was not set up.
void drop_early(Live *l) noexcept
{
    l->early_drops.fetch_add(1, std::memory_order_seq_cst);
    flush_early_drops(l);
}

// Sets up the process's trace file, once per process (and again in a forked
// child). Other threads wait for it; signal handlers that interrupt the
// setting-up thread cannot, and drop their messages.
State *start(bool for_message) noexcept
{
    KeepErrno keep;
    State s{};
    size_file(&s);
    Live *l = live(s.chunk_count);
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

    s.pid = static_cast<uint32_t>(getpid());
    s.max_level = default_level();

    char path[4096];
    char moved_to[4096];
    bool named = false;
    size_t default_dir = 0;
    Refusal why = Refusal::kNone;
    TraceFile file = {-1, -1, path, false};
    if (within_file_size_limit(s.size) && trace_path(path, sizeof path, s.pid, &named, &default_dir))
        file = open_trace_file(path, named, default_dir, moved_to, sizeof moved_to, &why);
    int fd = file.fd;
    s.fd = fd;
    // A file that cannot be sized or mapped (no blocks for its header, an
    // address-space limit) is not left behind as a file that was never set up.
    size_t own_space = 0;
    if (fd < 0 || !map_file(l, &s, file.created, &own_space)) {
        discard_trace_file(file);
        close_dir(file);
        l->phase.store(kOff, std::memory_order_release);
        return nullptr;
    }
    init_levels(&s);
    // From here on a message that finds no file ready is counted in this one,
    // before the header is written: a signal handler that interrupts the rest
    // of the set-up and ends the process leaves its message counted, in a
    // file that is readable once the magic is in.
    l->header.store(s.hdr, std::memory_order_seq_cst);
    flush_early_drops(l);
    fill_header(&s);
    g_owned = Owned{s.base, s.size, fd, s.pid, s.space, own_space};
    seed_modules(&s);
    l->state = s;
    l->phase.store(kReady, std::memory_order_seq_cst);
    flush_early_drops(l);
    // The objects loaded so far, once the process records: a catalogue or
    // backtrace met meanwhile adds its own.
    record_objects(&l->state);
    if (moved_to[0])
        report_moved(path, moved_to, why);
    if (!named)
        keep_within_budget(file.dir, fd, moved_to[0] ? moved_to : path);
    close_dir(file);
    return &l->state;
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
        if (g_owned.space_size != 0)
            munmap(g_owned.space, g_owned.space_size);
        close(g_owned.fd);
        g_owned = Owned{nullptr, 0, -1, 0, nullptr, 0};
    }
    Live *l = g_live.load(std::memory_order_acquire);
    if (!l || l->state.pid == static_cast<uint32_t>(getpid()))
        return;
    l->phase.store(kNone, std::memory_order_relaxed);
    l->starter.store(0, std::memory_order_relaxed);
    l->early_drops.store(0, std::memory_order_relaxed);
    l->header.store(nullptr, std::memory_order_relaxed);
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
}

} // namespace ztr
