// A daemon of the signal storm: the signal table on its event loop, a
// watchdog restarted from a work timer, two worker threads that trace, and a
// handler of its own for several signals. It runs until its standard input
// closes, then handles what is still pending, prints "<signo> <count>" for
// every signal it handled and "foreign <n>" for handler calls outside its
// owner thread, and exits 0.
//
//   storm_daemon COUNTS_FILE   (a file of at least one page, shared with the test)

#include <zorvo/evloop.h>
#include <zorvo/signal.h>
#include <zorvo/wdog.h>

#include "sleep.h"
#include "storm_counts.h"
#include "ztrace_storm.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

StormCounts *g_counts;
pid_t g_owner;
bool g_input_closed;
uint32_t g_input_handle;

void on_signal(void *, void *, zsignal_entry *entry)
{
    if (gettid() != g_owner)
        storm_store(g_counts->foreign, storm_load(g_counts->foreign) + 1);
    int s = entry->signo;
    storm_store(g_counts->handled[s], storm_load(g_counts->handled[s]) + 1);
    zt_storm_HANDLED(static_cast<uint32_t>(s), entry->count);
}

// SIGURG still writes the backtrace file, and is counted like the others.
void on_backtrace(void *ctx, void *arg, zsignal_entry *entry)
{
    zsignal_write_backtrace(ctx, arg, entry);
    on_signal(ctx, arg, entry);
}

void on_tick(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t)
{
    uint32_t n = storm_load(g_counts->ticks) + 1;
    storm_store(g_counts->ticks, n);
    zt_storm_TICK(n);
    sw_wdog_restart();
}

void on_input(void *ctx, void *, int fd, int)
{
    char buf[64];
    if (read(fd, buf, sizeof buf) <= 0) {
        g_input_closed = true;
        evloop_deselect_fd(ctx, g_input_handle); // an ended input stays readable
        evloop_stop(ctx);
    }
}

using ztest::sleep_us;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 2;
    g_counts = static_cast<StormCounts *>(mmap(nullptr, sizeof(StormCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (g_counts == MAP_FAILED)
        return 2;
    g_owner = gettid();

    void *ctx = evloop_create();
    zsignal_entry list[] = {
        {SIGHUP, on_signal, nullptr, nullptr, 0, ZSIGNAL_F_ASYNC, nullptr},
        {SIGINT, on_signal, nullptr, nullptr, 0, ZSIGNAL_F_ASYNC, nullptr},
        {SIGTERM, on_signal, nullptr, nullptr, 0, ZSIGNAL_F_ASYNC, nullptr},
        {SIGURG, on_backtrace, nullptr, nullptr, 0, ZSIGNAL_F_ASYNC | ZSIGNAL_F_PRE, zsignal_capture_backtrace},
        {-1, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    if (zorvo_signal_init(ctx, list) != 0)
        return 3;
    for (int s : {SIGALRM, SIGRTMIN + 1, SIGRTMIN + 2, SIGRTMIN + 3}) {
        if (zorvo_signal_install_handler(ctx, s, on_signal, nullptr) != 0)
            return 3;
    }
    sw_wdog_initialize(ctx);
    if (evloop_set_timer(ctx, on_tick, nullptr, evloop_now_time(), evloop_cons_time(0, 1000000), nullptr, "tick") != 0 ||
        evloop_select_fd(ctx, 0, EVLOOP_READ, on_input, nullptr, &g_input_handle, "input") != 0)
        return 3;

    // Created after the table: the workers inherit the blocked set.
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < 2; ++w) {
        workers.emplace_back([w, &stop] {
            for (uint32_t n = 0; !stop.load(); ++n) {
                zt_storm_WORKER(w, n);
                sleep_us(200);
            }
        });
    }

    zt_storm_READY(static_cast<uint32_t>(g_owner));
    storm_store(g_counts->ready, 1u);
    while (!g_input_closed) {
        if (evloop_run(ctx) != 0)
            return 4;
    }
    // Every signal sent before the input closed is pending by now.
    while (evloop_run_once(ctx, 0) > 0) {
    }
    stop.store(true);
    for (std::thread &t : workers)
        t.join();
    zt_storm_DONE(storm_load(g_counts->ticks));

    for (int s = 1; s <= 64; ++s) {
        if (uint32_t n = storm_load(g_counts->handled[s]))
            printf("%d %u\n", s, n);
    }
    printf("foreign %u\n", storm_load(g_counts->foreign));
    return 0;
}
