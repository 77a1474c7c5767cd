// The stack-unwinding simulator: returns from each frame by simulating the
// instructions of its epilog, reading only memory that the kernel confirms.
#include <zorvo/unwindsim.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

struct Counters {
    std::atomic<uint32_t> v[10] = {};
};
constinit Counters g_stats;

enum Counter { kUnwinds, kInstructions, kUnhandled, kWrites, kProlog, kEpilog, kErrors, kExhaustions, kFrames, kReads };

void add(Counter c, uint32_t n = 1) noexcept
{
    g_stats.v[c].fetch_add(n, std::memory_order_relaxed);
}

// A pipe that memory is written into to learn whether it is readable: write(2)
// fails with EFAULT instead of faulting. Made on first use; pipe2 is
// async-signal-safe. The descriptors are kept plus one, 0 while there is no
// pipe: zero-initialised, they leave the library no initialised writable data,
// whose page the loader would dirty in every process (it zero-fills the rest
// of the page for the zero-initialised data that follows).
constinit std::atomic<int> g_probe_write_1{0};
constinit std::atomic<int> g_probe_read_1{0};

bool probe_pipe(int *w, int *r) noexcept
{
    *w = g_probe_write_1.load(std::memory_order_acquire) - 1;
    if (*w < 0) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        int none = 0;
        if (g_probe_read_1.compare_exchange_strong(none, fds[0] + 1, std::memory_order_acq_rel)) {
            g_probe_write_1.store(fds[1] + 1, std::memory_order_release);
        } else {
            close(fds[0]);
            close(fds[1]);
        }
        *w = g_probe_write_1.load(std::memory_order_acquire) - 1;
        if (*w < 0)
            return false; // another thread is still publishing its pipe
    }
    *r = g_probe_read_1.load(std::memory_order_acquire) - 1;
    return true;
}

bool readable(const void *addr, size_t n) noexcept
{
    int w, r;
    if (!probe_pipe(&w, &r))
        return false;
    ssize_t k = write(w, addr, n);
    if (k < 0)
        return false;
    char sink[16];
    while (k > 0) {
        ssize_t got = read(r, sink, static_cast<size_t>(k) < sizeof sink ? static_cast<size_t>(k) : sizeof sink);
        if (got <= 0)
            break;
        k -= got;
    }
    return true;
}

bool read_word(uintptr_t addr, uintptr_t *out) noexcept
{
    if (addr % alignof(uintptr_t) != 0 || !readable(reinterpret_cast<const void *>(addr), sizeof *out))
        return false;
    memcpy(out, reinterpret_cast<const void *>(addr), sizeof *out);
    add(kReads);
    return true;
}

struct State {
    uintptr_t pc, sp, fp;
};

// One return through the frame record at fp ("leave; ret", or "pop {r7, pc}").
// False when the record is not a sound one.
bool frame_record_step(State &s, uintptr_t *ra) noexcept
{
    constexpr uintptr_t w = sizeof(uintptr_t);
    uintptr_t saved_fp;
    // Callers' frames lie above their callees': a record below the stack
    // pointer (which is past the last record) is not one.
    if (s.fp < s.sp || !read_word(s.fp, &saved_fp) || !read_word(s.fp + w, ra))
        return false;
    s.sp = s.fp + 2 * w;
    s.fp = saved_fp;
#if defined(__x86_64__)
    add(kInstructions, 2);
#else
    add(kInstructions, 1);
#endif
    return true;
}

enum class First { body, done, error };

// The interrupted function's own return, from the code at its pc.
First first_step(State &s, uintptr_t *ra) noexcept
{
#if defined(__x86_64__)
    unsigned char code[3];
    if (!readable(reinterpret_cast<const void *>(s.pc), sizeof code)) {
        add(kUnhandled);
        return First::body;
    }
    memcpy(code, reinterpret_cast<const void *>(s.pc), sizeof code);
    auto ret = [&](Counter where, uint32_t instructions) {
        if (!read_word(s.sp, ra))
            return First::error;
        s.sp += 8;
        add(kInstructions, instructions);
        add(where, instructions);
        return First::done;
    };
    auto pop_fp_ret = [&](Counter where, uint32_t instructions) {
        uintptr_t fp;
        if (!read_word(s.sp, &fp))
            return First::error;
        s.fp = fp;
        s.sp += 8;
        return ret(where, instructions);
    };
    if (code[0] == 0x55) // push %rbp: nothing pushed yet
        return ret(kProlog, 1);
    if (code[0] == 0x48 && code[1] == 0x89 && code[2] == 0xe5) // mov %rsp,%rbp: %rbp pushed
        return pop_fp_ret(kProlog, 2);
    if (code[0] == 0xc3) // ret
        return ret(kEpilog, 1);
    if (code[0] == 0x5d) // pop %rbp; ret
        return pop_fp_ret(kEpilog, 2);
    if (code[0] == 0xc9) { // leave; ret
        if (s.fp < s.sp)
            return First::error;
        s.sp = s.fp;
        return pop_fp_ret(kEpilog, 2);
    }
#else
    (void)ra;
    if (!readable(reinterpret_cast<const void *>(s.pc & ~uintptr_t{1}), 2))
        add(kUnhandled);
#endif
    return First::body;
}

} // namespace

extern "C" void unwindsim_regs_of(const void *ucontext, struct unwindsim_regs *regs) noexcept
{
    const auto *uc = static_cast<const ucontext_t *>(ucontext);
#if defined(__x86_64__)
    regs->pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    regs->sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    regs->fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__arm__)
    regs->pc = uc->uc_mcontext.arm_pc;
    regs->sp = uc->uc_mcontext.arm_sp;
    regs->fp = uc->uc_mcontext.arm_r7;
#else
#error "the simulator knows x86-64 and 32-bit ARM"
#endif
}

extern "C" int unwindsim_backtrace(const struct unwindsim_regs *regs, void **frames, int max) noexcept
{
    add(kUnwinds);
    if (!regs || !frames || max <= 0)
        return 0;
    State s{regs->pc, regs->sp, regs->fp};
    int n = 0;
    frames[n++] = reinterpret_cast<void *>(s.pc);
    uintptr_t ra = 0;
    First first = first_step(s, &ra);
    bool error = first == First::error;
    bool more = !error;
    if (first == First::done) {
        if (ra == 0) {
            more = false;
        } else if (n == max) {
            add(kExhaustions);
            more = false;
        } else {
            frames[n++] = reinterpret_cast<void *>(ra);
        }
    }
    while (more && s.fp != 0) {
        if (!frame_record_step(s, &ra)) {
            error = true;
            break;
        }
        if (ra == 0)
            break;
        if (n == max) {
            add(kExhaustions);
            break;
        }
        frames[n++] = reinterpret_cast<void *>(ra);
    }
    if (error)
        add(kErrors);
    add(kFrames, static_cast<uint32_t>(n));
    return n;
}

extern "C" int unwindsim_get_stats(struct unwindsim_stats *stats) noexcept
{
    if (!stats)
        return -1;
    uint32_t v[10];
    for (int i = 0; i < 10; ++i)
        v[i] = g_stats.v[i].load(std::memory_order_relaxed);
    static_assert(sizeof *stats == sizeof v, "ten counters");
    memcpy(stats, v, sizeof v);
    return 0;
}
