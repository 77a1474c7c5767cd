// Return addresses of the calling thread's stack, walked by the unwinder that
// is linked into the library itself (the compiler's, static and hidden): no
// unwinder library is loaded for it at run time, and the first walk loads
// and allocates nothing, so a signal handler may take one at any time. It
// reads the loaded objects' unwind tables as the C library's backtrace()
// does, and fills `frames` the same way: the first is the caller's.
#ifndef ZORVO_SRC_HOST_STACK_FRAMES_H
#define ZORVO_SRC_HOST_STACK_FRAMES_H

#include <unwind.h>

#include <cstdint>

namespace zorvo::stack {

struct Walk {
    void **frames;
    int capacity;
    int count;
};

inline _Unwind_Reason_Code take_frame(struct _Unwind_Context *context, void *arg) noexcept
{
    auto *w = static_cast<Walk *>(arg);
    if (w->count >= w->capacity)
        return _URC_END_OF_STACK;
    uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0)
        return _URC_END_OF_STACK;
    w->frames[w->count++] = reinterpret_cast<void *>(ip);
    return _URC_NO_REASON;
}

// Inlined, so that the walk starts in the caller's own frame.
[[gnu::always_inline]] inline int frames(void **out, int capacity) noexcept
{
    Walk w{out, capacity, 0};
    if (capacity > 0)
        _Unwind_Backtrace(take_frame, &w);
    return w.count;
}

} // namespace zorvo::stack

#endif
