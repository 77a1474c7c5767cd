/* A program built twice, from one source, with two versions of its catalogue:
 * the second adds a message, which gives the catalogue another digest.
 *
 *   rebuilt          three messages
 *   rebuilt wait     "waiting" on standard output, then the same once a line
 *                    is read from standard input */
#include "ztrace_rebuilt.h"

#include <stdio.h>

int main(int argc, char **argv)
{
    (void)argv;
    char line[16];
    if (argc > 1) {
        puts("waiting");
        fflush(stdout);
        if (!fgets(line, sizeof line, stdin))
            return 2;
    }
    zt_rebuilt_START(7);
    zt_rebuilt_STEP("load", 2);
    zt_rebuilt_END("ok");
    return 0;
}
