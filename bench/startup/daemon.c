/* A small daemon on libzorvo: its options, an event loop with the signal
 * table and the CPU watchdog, and a periodic timer that restarts it. Once the
 * loop runs it writes "r" on standard output; SIGTERM ends it. */
#include <zorvo/evloop.h>
#include <zorvo/options.h>
#include <zorvo/signal.h>
#include <zorvo/wdog.h>

#include <signal.h>
#include <stddef.h>
#include <unistd.h>

static const zoption_entry options[] = {
    {'t', "tick", "Tick in milliseconds", ZOPTION_REQUIRED, "ms"},
    {'q', "quiet", "Quiet", ZOPTION_NO_ARG, NULL},
    {ZOPTION_END, NULL, NULL, ZOPTION_HIDDEN, NULL},
};

static void on_stop(void *ctx, void *arg, zsignal_entry *entry)
{
    (void)arg, (void)entry;
    evloop_stop(ctx);
}

static void on_tick(void *ctx, void *arg, uint32_t id, uint32_t fired, uint32_t interval, uint32_t late)
{
    (void)ctx, (void)arg, (void)id, (void)interval, (void)late;
    sw_wdog_restart();
    if (fired == 1 && write(STDOUT_FILENO, "r", 1) != 1)
        _exit(3);
}

int main(int argc, char **argv)
{
    zorvo_process_options(argc, argv, options);
    void *ctx = evloop_create();
    if (!ctx)
        return 1;
    zsignal_entry signals[] = {
        {SIGTERM, on_stop, NULL, NULL, 0, ZSIGNAL_F_ASYNC, NULL},
        {-1, NULL, NULL, NULL, 0, 0, NULL},
    };
    if (zorvo_signal_init(ctx, signals) != 0)
        return 1;
    sw_wdog_initialize(ctx);
    evloop_time_t now = evloop_now_time();
    if (evloop_set_timer(ctx, on_tick, NULL, now, evloop_cons_time(0, 100 * 1000000ll), NULL, "tick") != 0)
        return 1;
    evloop_run(ctx);
    return 0;
}
