/* A C program on the installed library that asks for the platform, makes and
 * releases a tracked block, reads its own build stamp and runs an event loop:
 * none of it may bring the C++ runtime into the process. Exits 0 when no
 * libstdc++ is mapped after all of it, 1 when it is, 2 on a failed call. */
#include <zorvo/evloop.h>
#include <zorvo/platform.h>
#include <zorvo/procutil.h>
#include <zorvo/talloc.h>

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
    evloop_run_once(ctx, 0);
    evloop_destroy(ctx);

    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return 2;
    char line[512];
    int found = 0;
    while (fgets(line, sizeof line, maps))
        if (strstr(line, "libstdc++"))
            found = 1;
    fclose(maps);
    if (found)
        fprintf(stderr, "libstdc++ is mapped\n");
    return found;
}
