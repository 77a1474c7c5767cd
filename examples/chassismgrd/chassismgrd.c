/* chassismgrd: the chassis manager, a small daemon of the system. At start-up
 * it reads its options, says who and where it is, makes sure it is the only
 * chassis manager at its location, works out its database paths and its
 * board's I2C layout; then it runs its event loop with the signal table and
 * the CPU watchdog, until its run time is over or SIGTERM or SIGINT comes.
 * SIGHUP reloads its configuration; SIGURG writes its backtrace file
 * (PROC_SCOREBOARD_BKTRACE_FILE). Every step is in its trace.
 *
 *     chassismgrd [-t SECONDS] [-l MS] [-d NAME] [-g]
 */
#include <zorvo/env.h>
#include <zorvo/evloop.h>
#include <zorvo/hwprop.h>
#include <zorvo/i2c.h>
#include <zorvo/location.h>
#include <zorvo/options.h>
#include <zorvo/platform.h>
#include <zorvo/procutil.h>
#include <zorvo/signal.h>
#include <zorvo/wdog.h>

#include "ztrace_chassismgrd.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define TICK_MS 100u
#define SUPPLY_DEVICE 21

static const zoption_entry options[] = {
    {'t', "time", "Run for at most this many seconds (default 30)", ZOPTION_REQUIRED, "seconds"},
    {'l', "long-step", "CPU time of the start-up inventory, run with the watchdog off (default 300)",
     ZOPTION_REQUIRED, "ms"},
    {'d', "database", "Name of the inventory database (default chassis)", ZOPTION_REQUIRED, "name"},
    {'g', "hog", "Hog the processor once ready, without restarting the watchdog", ZOPTION_NO_ARG, NULL},
    {ZOPTION_END, NULL, NULL, ZOPTION_HIDDEN, NULL},
};

static unsigned run_seconds = 30;
static unsigned long_step_ms = 300;
static int hog;
static unsigned ticks;

/* A whole number option in [0, max], or the usage text. */
static unsigned number_option(char letter, unsigned fallback, unsigned max)
{
    const char *text = zoption_get_val(ZOPTION_SLOT(letter));
    if (!text)
        return fallback;
    char *end;
    unsigned long n = strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end || n > max)
        zorvo_usage(options, "-%c takes a number from 0 to %u, not '%s'\n", letter, max, text);
    return (unsigned)n;
}

/* What a lookup that found nothing shows, on standard output and in the trace
 * alike (the trace would show a null text as "(null)"). */
static const char *or_none(const char *text)
{
    return text ? text : "(none)";
}

/* --- identity and location --- */

/* The words of the platform families (platform.h); 22 and 30 are never produced. */
static const char *family_word(int family)
{
    static const char *const words[] = {
        "tavel", "quilla", "ostrel", "marlet", "fennic", "doverin", "lusk", "arben", "corvel", "palisk",
        "tiveron", "brannoc", "yselle", "drummel", "kaspen", "olvar", "venholt", "tessel1", "tessel2", "halden",
        "pimbrel", "quennet", NULL, "astrel", "lumberg", "ivrel", "drossen", "melk", "orvinne", "vastrel",
        NULL, "gorrin", "tembra", "hollin_adv", "hollin_lite", "nimbrel", "kolbeck", "arvello", "dessa", "unknown"};
    return family >= 0 && family < (int)(sizeof words / sizeof words[0]) && words[family] ? words[family] : "?";
}

static void identify(char *where, size_t size)
{
    uint32_t tag = zorvo_proctag_self();
    const char *tag_name = or_none(zorvo_proctag_enum_to_str(tag));
    const char *name_long = or_none(zorvo_proctag_to_name_long(tag));
    int family = get_platform_family();
    struct zorvo_location loc;
    snprintf(where, size, "unknown");
    if (zorvo_resolve_local(0, &loc) == 0)
        zorvo_location_to_str(&loc, where, size);
    zt_chassismgrd_STARTED("chassismgrd", tag, tag_name, name_long, (int)getpid(), family, family_word(family), where);
    printf("identity:    tag %u %s (%s), pid %d\n", tag, tag_name, name_long, (int)getpid());
    printf("platform:    family %d %s, location %s\n", family, family_word(family), where);
}

/* --- database paths --- */

static void database_paths(const char *name)
{
    /* Outside the launcher the bay may be missing, and env_tdl_database_path
     * would end the process: a daemon that can run by hand asks first. */
    if (!getenv("ZORVO_BAY_LOCAL")) {
        zt_chassismgrd_NO_BAY();
        printf("database:    (ZORVO_BAY_LOCAL not set)\n");
        return;
    }
    char path[256], root[256];
    const char *db = env_tdl_database_path(name, path, sizeof path);
    const char *dir = env_tdl_database_path(NULL, root, sizeof root);
    zt_chassismgrd_DATABASE(name, or_none(db), or_none(dir));
    printf("database:    %s: %s\n", name, or_none(db));
    printf("db root:     %s\n", or_none(dir));
}

/* --- I2C --- */

/* The board's I2C selection codes, where its property store keeps them. */
static int i2c_codes(int32_t codes[4])
{
    static const char *const names[4] = {"card_type", "fp_subtype", "board_subtype", "chassis_type"};
    hwprop_handle_t h;
    if (hwprop_initialize(0, &h) != 0)
        return -1;
    int found = 0;
    for (int i = 0; i < 4; i++) {
        char text[16];
        if (hwprop_get_string(h, "etc/i2c", names[i], text, sizeof text) == 0) {
            codes[i] = (int32_t)strtol(text, NULL, 10);
            found++;
        }
    }
    hwprop_terminate(h);
    return found == 4 ? 0 : -1;
}

/* Selects the layout once, before any other thread looks a device up; a
 * board without codes keeps the default layout. */
static void i2c_layout(void)
{
    int32_t c[4];
    if (i2c_codes(c) == 0) {
        zt_chassismgrd_I2C_LAYOUT(c[0], c[1], c[2], c[3]);
        tavel_i2c_addr_init(c[0], c[1], c[2], c[3]);
    } else {
        zt_chassismgrd_I2C_DEFAULT();
    }
    const char *supply = or_none(tavel_i2c_addr(SUPPLY_DEVICE));
    zt_chassismgrd_I2C_DEVICE(SUPPLY_DEVICE, supply);
    printf("I2C:         device %d at %s\n", SUPPLY_DEVICE, supply);
}

/* --- the loop --- */

/* A timer due in `after_ms`, then every `every_ms` (0: once). */
static int set_timer(void *ctx, evloop_timer_cb cb, unsigned after_ms, unsigned every_ms, const char *name)
{
    evloop_time_t now = evloop_now_time();
    evloop_time_t first = evloop_cons_time(now.sec, now.nsec + after_ms * 1000000ll);
    int err = evloop_set_timer(ctx, cb, NULL, first, evloop_cons_time(0, every_ms * 1000000ll), NULL, name);
    if (err != 0)
        fprintf(stderr, "chassismgrd: %s timer: error %d\n", name, err);
    return err;
}

static void spin_cpu_ms(unsigned ms)
{
    struct timespec start, now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < (long)ms);
}

/* The inventory walks every slot of the chassis: long work that is progress
 * all the same, so it runs with the watchdog switched off. */
static int32_t inventory(const char *reason, uint64_t ms, uint32_t unused)
{
    (void)reason;
    (void)unused;
    spin_cpu_ms((unsigned)ms);
    return 0;
}

static void on_hog(void *ctx, void *arg, uint32_t id, uint32_t fired, uint32_t interval, uint32_t late)
{
    (void)ctx, (void)arg, (void)id, (void)fired, (void)interval, (void)late;
    zt_chassismgrd_HOG();
    printf("hogging:     spinning without restarting the watchdog\n");
    for (volatile unsigned long n = 0;; n++)
        ;
}

static void on_start(void *ctx, void *arg, uint32_t id, uint32_t fired, uint32_t interval, uint32_t late)
{
    (void)arg, (void)id, (void)fired, (void)interval, (void)late;
    sw_wdog_disable_block(inventory, long_step_ms, 0, "chassis inventory of %u ms", long_step_ms);
    zt_chassismgrd_LONG_STEP(long_step_ms);
    printf("long step:   %u ms of CPU time with the watchdog off\n", long_step_ms);
    zt_chassismgrd_READY(run_seconds);
    printf("ready\n");
    if (hog && set_timer(ctx, on_hog, 0, 0, "hog") != 0)
        evloop_stop(ctx);
}

/* The periodic timer: the loop is alive, so the watchdog is restarted. */
static void on_tick(void *ctx, void *arg, uint32_t id, uint32_t fired, uint32_t interval, uint32_t late)
{
    (void)ctx, (void)arg, (void)id, (void)interval, (void)late;
    ticks = fired;
    sw_wdog_restart();
    if (fired % (1000 / TICK_MS) == 0)
        zt_chassismgrd_ALIVE(fired);
}

static void on_run_time_over(void *ctx, void *arg, uint32_t id, uint32_t fired, uint32_t interval,
                             uint32_t late)
{
    (void)arg, (void)id, (void)fired, (void)interval, (void)late;
    zt_chassismgrd_RUN_TIME_OVER(run_seconds);
    printf("run time:    %u s over\n", run_seconds);
    evloop_stop(ctx);
}

static void on_hup(void *ctx, void *arg, zsignal_entry *entry)
{
    (void)ctx, (void)arg;
    zt_chassismgrd_RELOAD(entry->count);
    printf("SIGHUP:      reloading the configuration, reload %u\n", entry->count);
}

static void on_stop(void *ctx, void *arg, zsignal_entry *entry)
{
    (void)arg;
    zt_chassismgrd_STOPPING(entry->signo);
    printf("signal %d:   stopping\n", entry->signo);
    evloop_stop(ctx);
}

static int run(void)
{
    void *ctx = evloop_create();
    if (!ctx) {
        fprintf(stderr, "chassismgrd: cannot create the event context\n");
        return 1;
    }
    zsignal_entry signals[] = {
        {SIGHUP, on_hup, NULL, NULL, 0, ZSIGNAL_F_ASYNC, NULL},
        {SIGTERM, on_stop, NULL, NULL, 0, ZSIGNAL_F_ASYNC, NULL},
        {SIGINT, on_stop, NULL, NULL, 0, ZSIGNAL_F_ASYNC, NULL},
        {-1, NULL, NULL, NULL, 0, 0, NULL},
    };
    int err = zorvo_signal_init(ctx, signals);
    if (err != 0) {
        fprintf(stderr, "chassismgrd: signal table: error %d\n", err);
        evloop_destroy(ctx);
        return 1;
    }

    sw_wdog_initialize(ctx);
    zt_chassismgrd_WDOG_ARMED(TICK_MS);
    printf("watchdog:    armed, restarted every %u ms\n", TICK_MS);

    if (set_timer(ctx, on_start, 0, 0, "start") != 0 || set_timer(ctx, on_tick, 0, TICK_MS, "tick") != 0 ||
        set_timer(ctx, on_run_time_over, run_seconds * 1000u, 0, "run time") != 0) {
        evloop_destroy(ctx);
        return 1;
    }
    evloop_run(ctx);

    zt_chassismgrd_STOPPED(ticks);
    printf("stopped after %u ticks\n", ticks);
    return 0;
}

int main(int argc, char **argv)
{
    /* Output goes to logs and pipes: a line at a time, so nothing is lost
     * when the watchdog ends the process with abort(). */
    setvbuf(stdout, NULL, _IOLBF, 0);

    zorvo_process_options(argc, argv, options);
    run_seconds = number_option('t', run_seconds, 86400);
    long_step_ms = number_option('l', long_step_ms, 60000);
    hog = zoption_is_set(ZOPTION_SLOT('g')) > 0;
    const char *db = zoption_get_val(ZOPTION_SLOT('d'));

    char where[16];
    identify(where, sizeof where);

    if (zorvo_proc_check_dup() != 0) {
        zt_chassismgrd_ALREADY_RUNNING(where);
        printf("instance:    another chassis manager runs at %s: ending\n", where);
        return 2;
    }
    zt_chassismgrd_ALONE(where);
    printf("instance:    the only one at %s\n", where);

    database_paths(db ? db : "chassis");
    i2c_layout();
    return run();
}
