/* zhello: a process of the system from start to end. It reads its options,
 * sets up its event loop with the signal table and the CPU watchdog, finds out
 * who and where it is, builds the path of its database, selects its board's
 * I2C layout, runs its loop and reports each step through its own trace
 * catalogue.
 *
 *     zhello [-d NAME] [-q] [COMMAND]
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
#include <zorvo/talloc.h>
#include <zorvo/util.h>
#include <zorvo/wdog.h>

#include "ztrace_zhello.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const zoption_entry options[] = {
    {'d', "database", "Database name", ZOPTION_REQUIRED, "name"},
    {'q', "quiet", "Report through the trace only", ZOPTION_NO_ARG, NULL},
    {ZOPTION_END, NULL, NULL, ZOPTION_HIDDEN, NULL},
};

/* SIGTERM stops the loop. It runs in the loop, as ordinary code. */
static void on_term(void *ctx, void *arg, zsignal_entry *entry)
{
    evloop_stop(ctx);
}

static zsignal_entry signals[] = {
    {SIGTERM, on_term, NULL, NULL, 0, ZSIGNAL_F_ASYNC, NULL},
    {-1, NULL, NULL, NULL, 0, 0, NULL},
};

/* The loop's periodic work: it shows the watchdog that the loop goes round.
 * zhello has nothing more to do, so its first tick also stops the loop. */
static void tick(void *ctx, void *arg, uint32_t id, uint32_t fired, uint32_t interval_ms,
                 uint32_t late_ms)
{
    sw_wdog_restart();
    zt_zhello_TICK(fired);
    evloop_stop(ctx);
}

/* One of the board's I2C codes, where its property store keeps them. */
static int i2c_code(hwprop_handle_t h, const char *name, int32_t *code)
{
    char text[16];
    if (hwprop_get_string(h, "etc/i2c", name, text, sizeof text) != 0)
        return -1;
    *code = (int32_t)strtol(text, NULL, 10);
    return 0;
}

/* Selects the board's layout once, before any other thread looks devices up;
 * a board without codes keeps the default layout. */
static void select_i2c_layout(void)
{
    hwprop_handle_t h;
    int32_t card, fp, board, chassis;
    if (hwprop_initialize(0, &h) != 0)
        return;
    if (i2c_code(h, "card_type", &card) == 0 && i2c_code(h, "fp_subtype", &fp) == 0 &&
        i2c_code(h, "board_subtype", &board) == 0 && i2c_code(h, "chassis_type", &chassis) == 0)
        tavel_i2c_addr_init(card, fp, board, chassis);
    hwprop_terminate(h);
}

int main(int argc, char **argv)
{
    /* 1. Options: help, version and errors end the process with status 1. */
    zorvo_process_options(argc, argv, options);
    int quiet = zoption_is_set(ZOPTION_SLOT('q')) > 0;
    const char *db = zoption_get_val(ZOPTION_SLOT('d'));

    /* 2. The event loop, its signals (SIGURG now writes a backtrace file) and
     * the CPU watchdog of the thread that runs it. */
    void *loop = evloop_create();
    if (!loop || zorvo_signal_init(loop, signals) != 0)
        return 1;
    sw_wdog_initialize(loop);

    /* 3. Identity, platform and location. zhello runs as ZPROC_TEST, which no
     * process table holds, so it does not check for a second instance at its
     * location: zorvo_proc_check_dup() would end it. */
    const char *tag = zorvo_proctag_enum_to_str(zorvo_proctag_self());
    int family = get_platform_family();
    const char *variant = get_image_variant();
    struct zorvo_location loc;
    char where[16] = "unknown";
    if (zorvo_resolve_local(0, &loc) == 0)
        zorvo_location_to_str(&loc, where, sizeof where);
    zt_zhello_STARTED(family, variant, where);

    /* 4. The database path of the local bay: without ZORVO_BAY_LOCAL the
     * process ends here with abort(). */
    char path[256];
    const char *db_path = env_tdl_database_path(db ? db : "zhello", path, sizeof path);
    zt_zhello_DATABASE(db ? db : "zhello", db_path);

    /* 5. The board's I2C layout, and one device of it. */
    select_i2c_layout();
    const char *supply = tavel_i2c_addr(21);
    zt_zhello_I2C_DEVICE(21, supply);

    /* 6. Utilities: the first word of the command; the copy is the caller's. */
    char *word = NULL;
    int32_t start = 0;
    if (optind < argc) {
        token_copy(argv[optind], &word, &start);
        zt_zhello_COMMAND(word);
    }

    /* 7. The loop, until its work is done (a daemon's until SIGTERM). */
    evloop_set_timer(loop, tick, NULL, evloop_now_time(), evloop_cons_time(1, 0), NULL, "tick");
    evloop_run(loop);

    if (!quiet) {
        printf("process tag:     %s\n", tag ? tag : "(none)");
        printf("platform family: %d\n", family);
        printf("image variant:   %s\n", variant ? variant : "(unreadable)");
        printf("location:        %s\n", where);
        printf("database:        %s\n", db_path ? db_path : "(none)");
        printf("I2C device 21:   %s\n", supply ? supply : "(none)");
        printf("command word:    %s\n", word ? word : "(none)");
    }
    tracked_free(word);
    return 0;
}
