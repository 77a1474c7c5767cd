// Event contexts on libuv: one loop per context, descriptor selections,
// timers, and the dispatch record that CPU-hog accounting reads.
#include "evloop_ctx.h"
#include "uv_library.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <unistd.h>

namespace evloop {

struct FdWatch {
    uv_poll_t poll;
    Ctx *ctx;
    FdWatch *next;
    uint32_t handle;
    int fd;
    evloop_fd_cb cb;
    void *arg;
    const char *name;
};

struct Timer {
    uv_timer_t timer;
    Ctx *ctx;
    Timer *next;
    uint32_t id;
    uint32_t fired;
    uint32_t interval_ms;
    uint64_t due_ms; // loop time of the next expiry
    evloop_timer_cb cb;
    void *arg;
    const char *name;
};

namespace {

// The context whose callback this thread runs; its address marks the thread.
constinit thread_local Ctx *tls_dispatch_ctx [[gnu::tls_model("initial-exec")]] = nullptr;

// Runs one callback with the dispatch record set, restoring the outer one after
// (a callback may run another context's loop).
template <class Call>
void dispatch(Ctx *c, const void *fn, const char *name, Call &&call) noexcept
{
    Dispatch d{fn, name};
    Dispatch *outer = c->dispatch.load(std::memory_order_relaxed);
    Ctx *outer_ctx = tls_dispatch_ctx;
    c->dispatch.store(&d, std::memory_order_relaxed);
    tls_dispatch_ctx = c;
    // The signal handler that reads both runs on this thread: a compiler fence suffices.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++c->callbacks_run;
    call();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tls_dispatch_ctx = outer_ctx;
    c->dispatch.store(outer, std::memory_order_relaxed);
}

template <class T>
const void *fn_address(T fn) noexcept
{
    return reinterpret_cast<const void *>(fn);
}

// Unlinks a node from a context's list; false when it is not there.
template <class Node>
bool unlink(Node **head, Node *n) noexcept
{
    for (Node **p = head; *p; p = &(*p)->next) {
        if (*p == n) {
            *p = n->next;
            return true;
        }
    }
    return false;
}

void free_handle(uv_handle_t *h) noexcept
{
    free(h->data);
}

void close_fd_watch(FdWatch *w) noexcept
{
    unlink(&w->ctx->fds, w);
    uv().poll_stop(&w->poll);
    uv().close(reinterpret_cast<uv_handle_t *>(&w->poll), free_handle);
}

void close_timer(Timer *t) noexcept
{
    unlink(&t->ctx->timers, t);
    uv().timer_stop(&t->timer);
    uv().close(reinterpret_cast<uv_handle_t *>(&t->timer), free_handle);
}

void on_poll(uv_poll_t *h, int status, int uv_events) noexcept
{
    auto *w = static_cast<FdWatch *>(h->data);
    int events = 0;
    if (status < 0) {
        events = EVLOOP_ERROR;
    } else {
        if (uv_events & UV_READABLE)
            events |= EVLOOP_READ;
        if (uv_events & UV_WRITABLE)
            events |= EVLOOP_WRITE;
    }
    Ctx *c = w->ctx;
    int fd = w->fd;
    evloop_fd_cb cb = w->cb;
    void *arg = w->arg;
    const char *name = w->name;
    // libuv stops a handle that failed; so does the selection, after telling its owner.
    if (status < 0)
        close_fd_watch(w);
    dispatch(c, fn_address(cb), name, [&] { cb(c, arg, fd, events); });
}

void on_timer(uv_timer_t *h) noexcept
{
    auto *t = static_cast<Timer *>(h->data);
    Ctx *c = t->ctx;
    uint64_t now = uv().now(&c->loop);
    uint64_t late = now > t->due_ms ? now - t->due_ms : 0;
    uint32_t id = t->id;
    uint32_t fired = ++t->fired;
    uint32_t interval = t->interval_ms;
    evloop_timer_cb cb = t->cb;
    void *arg = t->arg;
    const char *name = t->name;
    if (interval == 0)
        close_timer(t); // a one-shot timer is gone once it fired
    else
        t->due_ms = now + interval; // libuv repeats from the time it ran
    dispatch(c, fn_address(cb), name, [&] {
        cb(c, arg, id, fired, interval, late > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(late));
    });
}

void on_wake(uv_async_t *h) noexcept
{
    uv().stop(h->loop);
}

void on_deadline(uv_timer_t *) noexcept {}

// Starts a run of the loop on the calling thread.
int begin_run(Ctx *c) noexcept
{
    if (!c)
        return -EINVAL;
    if (c->running)
        return -EBUSY;
    c->running = true;
    c->runner.store(this_thread(), std::memory_order_relaxed);
    c->hog.store(thread_hog_table(), std::memory_order_relaxed);
    return 0;
}

// libuv before 1.51 leaves the loop's epoll descriptor open when its loop set-up
// fails for want of the descriptors that come after it. Only such a failure
// (EMFILE, ENFILE) is known to have made that descriptor: others may leave the
// field as zero, which is no descriptor of the loop's.
void close_left_backend(uv_loop_t *loop, int rc) noexcept
{
    constexpr unsigned kFixedIn = 0x013300; // 1.51.0
    if (uv().version() >= kFixedIn || (rc != UV_EMFILE && rc != UV_ENFILE))
        return;
    if (int fd = uv().backend_fd(loop); fd >= 0)
        close(fd);
}

// libuv's first loop set-up in a process, after the loop's epoll descriptor,
// makes a pipe of its own for the whole process and aborts when it cannot.
// Until a context has been made, a set-up goes ahead only where the three
// descriptors are free; they are given back just before it takes them.
constinit std::atomic<bool> g_first_loop_made{false};

bool room_for_first_loop() noexcept
{
    if (g_first_loop_made.load(std::memory_order_acquire))
        return true;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    int third = fcntl(p[0], F_DUPFD_CLOEXEC, 0);
    int err = errno;
    close(p[0]);
    close(p[1]);
    if (third < 0) {
        errno = err;
        return false;
    }
    close(third);
    return true;
}

// Undoes a loop whose set-up failed after uv_loop_init.
void close_loop(uv_loop_t *loop) noexcept
{
    while (uv().loop_close(loop) == UV_EBUSY)
        uv().run(loop, UV_RUN_NOWAIT);
}

int64_t to_ms_rounded_up(evloop_time_t t) noexcept
{
    return t.sec * 1000 + (t.nsec + 999999) / 1000000;
}

} // namespace

const void *this_thread() noexcept
{
    return &tls_dispatch_ctx;
}

} // namespace evloop

using evloop::Ctx;
using evloop::uv;

extern "C" void *evloop_create(void) noexcept
{
    if (!evloop::room_for_first_loop())
        return nullptr;
    if (!evloop::load_uv())
        return nullptr;
    void *mem = malloc(sizeof(Ctx));
    if (!mem)
        return nullptr;
    auto *c = new (mem) Ctx;
    if (int rc = uv().loop_init(&c->loop); rc != 0) {
        evloop::close_left_backend(&c->loop, rc);
        free(mem);
        errno = -rc;
        return nullptr;
    }
    // The wake handle's eventfd is the loop's last descriptor.
    if (int rc = uv().async_init(&c->loop, &c->wake, evloop::on_wake); rc != 0) {
        evloop::close_loop(&c->loop);
        free(mem);
        errno = -rc;
        return nullptr;
    }
    evloop::g_first_loop_made.store(true, std::memory_order_release);
    uv().timer_init(&c->loop, &c->deadline);
    // The deadline never keeps a loop alive on its own.
    uv().unref(reinterpret_cast<uv_handle_t *>(&c->deadline));
    return c;
}

extern "C" void evloop_destroy(void *ctx) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (!c || c->running)
        return;
    while (c->fds)
        evloop::close_fd_watch(c->fds);
    while (c->timers)
        evloop::close_timer(c->timers);
    uv().close(reinterpret_cast<uv_handle_t *>(&c->wake), nullptr);
    uv().close(reinterpret_cast<uv_handle_t *>(&c->deadline), nullptr);
    // The close callbacks run on the next pass.
    while (uv().loop_close(&c->loop) == UV_EBUSY)
        uv().run(&c->loop, UV_RUN_NOWAIT);
    c->~Ctx();
    free(c);
}

extern "C" int evloop_run(void *ctx) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (int rc = evloop::begin_run(c))
        return rc;
    while (!c->stop_requested.exchange(false, std::memory_order_acq_rel))
        uv().run(&c->loop, UV_RUN_DEFAULT);
    c->running = false;
    return 0;
}

extern "C" int evloop_run_once(void *ctx, int timeout_ms) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (int rc = evloop::begin_run(c))
        return rc;
    c->callbacks_run = 0;
    if (timeout_ms == 0) {
        uv().run(&c->loop, UV_RUN_NOWAIT);
    } else {
        if (timeout_ms > 0) {
            // libuv counts a timer from the loop's cached time, which is as old
            // as the loop's last pass: a deadline from it could already be past,
            // and the pass would then wait with no deadline at all.
            uv().update_time(&c->loop);
            uv().timer_start(&c->deadline, evloop::on_deadline, static_cast<uint64_t>(timeout_ms), 0);
        }
        uv().run(&c->loop, UV_RUN_ONCE);
        uv().timer_stop(&c->deadline);
    }
    c->running = false;
    return c->callbacks_run;
}

extern "C" void evloop_stop(void *ctx) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (!c)
        return;
    c->stop_requested.store(true, std::memory_order_release);
    // uv_async_send writes to an eventfd: thread-safe and async-signal-safe.
    uv().async_send(&c->wake);
}

extern "C" void *evloop_dispatch_ctx(void) noexcept
{
    return evloop::tls_dispatch_ctx;
}

namespace evloop {
namespace {

int select_fd(void *ctx, int fd, int events, evloop_fd_cb cb, void *arg, uint32_t *handle, const char *name) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (!c || !cb || fd < 0 || (events & (EVLOOP_READ | EVLOOP_WRITE)) == 0)
        return -EINVAL;
    for (auto *w = c->fds; w; w = w->next) {
        if (w->fd == fd)
            return -EEXIST; // libuv cannot poll one descriptor twice in a loop
    }
    auto *w = static_cast<FdWatch *>(calloc(1, sizeof(FdWatch)));
    if (!w)
        return -ENOMEM;
    if (int rc = uv().poll_init(&c->loop, &w->poll, fd); rc != 0) {
        free(w);
        return rc; // libuv's errors are negative errno values
    }
    w->poll.data = w;
    int uv_events = ((events & EVLOOP_READ) ? UV_READABLE : 0) | ((events & EVLOOP_WRITE) ? UV_WRITABLE : 0);
    if (int rc = uv().poll_start(&w->poll, uv_events, on_poll); rc != 0) {
        uv().close(reinterpret_cast<uv_handle_t *>(&w->poll), free_handle);
        return rc;
    }
    w->ctx = c;
    w->next = c->fds;
    w->handle = c->next_id++;
    w->fd = fd;
    w->cb = cb;
    w->arg = arg;
    w->name = name;
    c->fds = w;
    if (handle)
        *handle = w->handle;
    return 0;
}

} // namespace
} // namespace evloop

extern "C" int evloop_select_fd(void *ctx, int fd, int events, evloop_fd_cb cb, void *arg, uint32_t *handle,
                                const char *name) noexcept
{
    int rc = evloop::select_fd(ctx, fd, events, cb, arg, handle, name);
    if (rc != 0)
        errno = -rc;
    return rc;
}

extern "C" int evloop_deselect_fd(void *ctx, uint32_t handle) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    for (auto *w = c ? c->fds : nullptr; w; w = w->next) {
        if (w->handle == handle) {
            evloop::close_fd_watch(w);
            return 0;
        }
    }
    return -ENOENT;
}

extern "C" evloop_time_t evloop_now_time(void) noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail on Linux; async-signal-safe
    return evloop_time_t{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

extern "C" evloop_time_t evloop_cons_time(int64_t sec, int64_t nsec) noexcept
{
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        --sec;
    }
    return evloop_time_t{sec, static_cast<int32_t>(nsec)};
}

extern "C" int evloop_set_timer(void *ctx, evloop_timer_cb cb, void *arg, evloop_time_t first,
                                evloop_time_t interval, uint32_t *id, const char *name) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (!c || !cb || interval.sec < 0 || interval.nsec < 0)
        return -EINVAL;
    int64_t interval_ms = evloop::to_ms_rounded_up(interval);
    if (interval_ms > UINT32_MAX)
        return -EINVAL;
    auto *t = static_cast<evloop::Timer *>(calloc(1, sizeof(evloop::Timer)));
    if (!t)
        return -ENOMEM;
    uv().timer_init(&c->loop, &t->timer);
    t->timer.data = t;
    // Delays count from the loop's clock, which is CLOCK_MONOTONIC in milliseconds.
    evloop_time_t now = evloop_now_time();
    int64_t delay = evloop::to_ms_rounded_up(first) - (now.sec * 1000 + now.nsec / 1000000);
    if (delay < 0)
        delay = 0;
    uv().update_time(&c->loop);
    t->ctx = c;
    t->next = c->timers;
    t->id = c->next_id++;
    t->interval_ms = static_cast<uint32_t>(interval_ms);
    t->due_ms = uv().now(&c->loop) + static_cast<uint64_t>(delay);
    t->cb = cb;
    t->arg = arg;
    t->name = name;
    uv().timer_start(&t->timer, evloop::on_timer, static_cast<uint64_t>(delay), t->interval_ms);
    c->timers = t;
    if (id)
        *id = t->id;
    return 0;
}

extern "C" int evloop_cancel_timer(void *ctx, uint32_t id) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    for (auto *t = c ? c->timers : nullptr; t; t = t->next) {
        if (t->id == id) {
            evloop::close_timer(t);
            return 0;
        }
    }
    return -ENOENT;
}
