// Backtraces in the trace, and saved frames as text.
#include "objects.h"
#include "recorder.h"
#include "stack_frames.h"

#include <zorvo/ztrace.h>
#include <zorvo/ztrace_emit.h>

#include <atomic>
#include <csignal>
#include <pthread.h>

namespace {

// The unwinder sets up its register table on its first walk, under a
// pthread_once: a signal handler that walked the stack of a thread caught in
// there would wait for itself. So that walk runs with the thread's signals
// blocked; a process pays for it only once it takes a backtrace.
void first_walk() noexcept
{
    static constinit std::atomic<bool> walked{false};
    if (walked.load(std::memory_order_acquire))
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    void *frame[1];
    (void)zorvo::stack::frames(frame, 1);
    walked.store(true, std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

extern "C" {

void ztscope_start_indent(void) noexcept
{
    ztr::ThreadScope &t = ztr::thread_scope();
    // The depth stops at 255 rather than wrapping to 0 under deep nesting.
    if (t.indent < 0xff)
        ++t.indent;
    t.once = 1;
}

int ztscope_once_indent(void) noexcept
{
    return ztr::thread_scope().once;
}

void ztscope_end_indent(void) noexcept
{
    ztr::ThreadScope &t = ztr::thread_scope();
    t.once = 0;
    // An end without a start leaves the depth at 0 instead of wrapping it to the largest value.
    if (t.indent > 0)
        --t.indent;
}

void ztrace_backtrace_wrapper(uint16_t module, uint8_t level) noexcept
{
    first_walk();
    void *frames[ZTR_BACKTRACE_MAX + 1];
    int n = zorvo::stack::frames(frames, ZTR_BACKTRACE_MAX + 1);
    if (n <= 1)
        return;
    uint32_t count = static_cast<uint32_t>(n - 1); // without this function's own frame
    ztr::Record r = ztr::begin(nullptr, 0, module, ZTRACE_LEVEL_WORD(level, 0), 4 + 8 * size_t{count},
                               ZTR_KIND_BACKTRACE);
    if (!r)
        return;
    unsigned char *p = ztrace_put_32(r.payload, count);
    for (uint32_t i = 0; i < count; ++i)
        p = ztrace_put_64(p, reinterpret_cast<uintptr_t>(frames[i + 1]));
    ztr::commit(r);
    // Frames in an object loaded since the map was last read add it.
    if (ztr::State *s = ztr::ready_state())
        ztr::note_objects(s, frames + 1, count);
}

uint16_t ztrace_last_module_id(void) noexcept
{
    return ztr::thread_scope().last_module;
}

uint32_t ztrace_last_level(void) noexcept
{
    uint32_t level = ztr::thread_scope().last_level;
    return level >> 24 | (level & 0xffu) << 8;
}

// Writes the addresses in hexadecimal, separated by spaces, and returns the length without the
// terminator. Nonzero flags or null frames give an empty string.
int ztrace_traceback_format(char *buf, size_t size, unsigned flags, void *const *frames, int count) noexcept
{
    if (!buf || size == 0)
        return 0;
    size_t len = 0;
    for (int i = 0; flags == 0 && frames && i < count; ++i) {
        char word[2 + 16 + 1];
        size_t n = 0;
        if (i > 0)
            word[n++] = ' ';
        word[n++] = '0';
        word[n++] = 'x';
        n += ztr::format_u64(word + n, reinterpret_cast<uintptr_t>(frames[i]), 16);
        // The 1 keeps room for the terminator. With size 8 and frames 0x10 and 0x20, the first
        // takes 4 bytes; the second would need 4 + 5 + 1 = 10, so the result is "0x10".
        if (len + n + 1 > size)
            break; // whole frames only
        for (size_t k = 0; k < n; ++k)
            buf[len++] = word[k];
    }
    buf[len] = '\0';
    return static_cast<int>(len);
}

} // extern "C"
