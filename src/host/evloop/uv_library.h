// libuv, loaded by the first event context: a process that never runs a loop
// need not map it at start-up.
#ifndef ZORVO_EVLOOP_UV_LIBRARY_H
#define ZORVO_EVLOOP_UV_LIBRARY_H

#include <uv.h>

namespace evloop {

#define EVLOOP_UV_CALLS(X)                                                                     \
    X(version) X(loop_init) X(loop_close) X(backend_fd) X(run) X(stop) X(now) X(update_time)   \
    X(close) X(unref) X(async_init) X(async_send) X(poll_init) X(poll_start) X(poll_stop)      \
    X(timer_init) X(timer_start) X(timer_stop)

// The calls the event library makes, with libuv's own signatures.
struct UvLibrary {
#define EVLOOP_UV_MEMBER(name) decltype(&::uv_##name) name;
    EVLOOP_UV_CALLS(EVLOOP_UV_MEMBER)
#undef EVLOOP_UV_MEMBER
};

// libuv, loaded once; null when it cannot be loaded.
const UvLibrary *load_uv() noexcept;

// libuv once an event context exists (every call on a context may use it).
const UvLibrary &uv() noexcept;

} // namespace evloop

#endif
