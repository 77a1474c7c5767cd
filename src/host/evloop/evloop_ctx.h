// What the loop and the CPU-hog accounting share of an event context.
#ifndef ZORVO_EVLOOP_CTX_H
#define ZORVO_EVLOOP_CTX_H

#include <zorvo/evloop.h>

#include <uv.h>

#include <atomic>
#include <cstdint>

namespace evloop {

struct HogTable;

// One callback in progress. It lives on the dispatching thread's stack; the
// watchdog's signal handler on that thread reads it, so its fields that change
// during the dispatch are atomics.
struct Dispatch {
    const void *fn;
    const char *name;
    std::atomic<bool> exempt{false};
    std::atomic<uint32_t> charged_ms{0};
};

struct FdWatch;
struct Timer;

struct Ctx {
    uv_loop_t loop;
    uv_async_t wake;      // evloop_stop's wake-up; also keeps an idle loop waiting
    uv_timer_t deadline;  // bounds evloop_run_once
    std::atomic<bool> stop_requested{false};
    bool running = false;
    int callbacks_run = 0;
    uint32_t next_id = 1;
    FdWatch *fds = nullptr;
    Timer *timers = nullptr;
    // The thread that runs the loop (the address of a thread-local marker) and
    // its accounting; both set when a run starts.
    std::atomic<const void *> runner{nullptr};
    std::atomic<HogTable *> hog{nullptr};
    std::atomic<Dispatch *> dispatch{nullptr};
};

// The calling thread's marker and accounting table.
const void *this_thread() noexcept;
HogTable *thread_hog_table() noexcept;

// Registers the trace module "evloop"; the catalogue's module expression.
uint16_t trace_module() noexcept;

} // namespace evloop

#endif
