/* Registers modules one after another, each followed at once by its first
 * message, while readers copy its trace: a copy may take the header before a
 * module's name is published and the chunk after its message is recorded.
 * Stays until its standard input closes, so that every copy is of a live
 * process's trace. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "race_module.h"
#include "ztrace_race.h"

uint16_t g_race_module_id = 0;

int main(int argc, char **argv)
{
    unsigned n = argc > 1 ? (unsigned)atoi(argv[1]) : 0;
    static uint16_t ids[256];
    static uint32_t words[256];
    if (n > 200)
        n = 200;
    for (unsigned i = 0; i < n; ++i) {
        char name[16];
        snprintf(name, sizeof name, "mod%u", i);
        ztrace_module_init_fn(name, &ids[i], &words[i]);
        __atomic_store_n(&g_race_module_id, ids[i], __ATOMIC_RELAXED);
        zt_race_TICK(i);
        struct timespec pause = {0, 3000000};
        nanosleep(&pause, NULL);
    }
    puts("registered");
    fflush(stdout);
    while (getchar() != EOF)
        ;
    return 0;
}
