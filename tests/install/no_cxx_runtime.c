/* A C program on the installed library that asks for the platform, makes and
 * releases a tracked block, reads its own build stamp and runs an event loop
 * with the signal table (whose set-up readies the backtraces of its crash
 * path): none of it may bring the C++ runtime or its unwinder library into
 * the process. Exits 0 when neither libstdc++ nor libgcc_s is mapped after all
 * of it, 1 when one is, 2 on a failed call. */
#include <zorvo/evloop.h>
#include <zorvo/platform.h>
#include <zorvo/procutil.h>
#include <zorvo/signal.h>
#include <zorvo/talloc.h>

#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    if (get_platform_family() < 0)
        return 2;
    void *block = TRACKED_MALLOC(TRACKED_TYPE_BYTE, "no-cxx", 16);
    if (!block)
        return 2;
    tracked_free(block);
    (void)zorvo_proctag_self(); /* an unstamped program: the tag may be none */
    void *ctx = evloop_create();
    if (!ctx)
        return 2;
    zsignal_entry signals[] = {
        {SIGTERM, NULL, NULL, NULL, 0, ZSIGNAL_F_ASYNC, NULL},
        {-1, NULL, NULL, NULL, 0, 0, NULL},
    };
    if (zorvo_signal_init(ctx, signals) != 0)
        return 2;
    evloop_run_once(ctx, 0);
    evloop_destroy(ctx);

    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return 2;
    char line[512];
    int found = 0;
    while (fgets(line, sizeof line, maps)) {
        if (strstr(line, "libstdc++") || strstr(line, "libgcc_s")) {
            fprintf(stderr, "mapped: %s", line);
            found = 1;
        }
    }
    fclose(maps);
    return found;
}
