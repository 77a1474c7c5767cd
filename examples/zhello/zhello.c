/* zhello: a process of the system from start to end. It reads its options,
 * finds out where it runs, builds the path of its database, selects its
 * board's I2C layout and reports each step through its own trace catalogue.
 *
 *     zhello [-d NAME] [-q] [COMMAND]
 */
#include <zorvo/env.h>
#include <zorvo/hwprop.h>
#include <zorvo/i2c.h>
#include <zorvo/location.h>
#include <zorvo/options.h>
#include <zorvo/platform.h>
#include <zorvo/talloc.h>
#include <zorvo/util.h>

#include "ztrace_zhello.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const zoption_entry options[] = {
    {'d', "database", "Database name", ZOPTION_REQUIRED, "name"},
    {'q', "quiet", "Report through the trace only", ZOPTION_NO_ARG, NULL},
    {ZOPTION_END, NULL, NULL, ZOPTION_HIDDEN, NULL},
};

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

    /* 2. Platform and location. */
    int family = get_platform_family();
    const char *variant = get_image_variant();
    struct zorvo_location loc;
    char where[16] = "unknown";
    if (zorvo_resolve_local(0, &loc) == 0)
        zorvo_location_to_str(&loc, where, sizeof where);
    zt_zhello_STARTED(family, variant, where);

    /* 3. The database path of the local bay: without ZORVO_BAY_LOCAL the
     * process ends here with abort(). */
    char path[256];
    const char *db_path = env_tdl_database_path(db ? db : "zhello", path, sizeof path);
    zt_zhello_DATABASE(db ? db : "zhello", db_path);

    /* 4. The board's I2C layout, and one device of it. */
    select_i2c_layout();
    const char *supply = tavel_i2c_addr(21);
    zt_zhello_I2C_DEVICE(21, supply);

    /* 5. Utilities: the first word of the command; the copy is the caller's. */
    char *word = NULL;
    int32_t start = 0;
    if (optind < argc) {
        token_copy(argv[optind], &word, &start);
        zt_zhello_COMMAND(word);
    }

    if (!quiet) {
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
