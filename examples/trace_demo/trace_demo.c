/* A small process that reports through the trace facility: messages of every
 * argument list, one with a backtrace, and optionally an end by abort().
 *
 *     trace_demo [--abort] [words...]
 *
 * Decode its trace with: ztrace-decode <program>.<pid>.ztr */
#include "ztrace_demo.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

static void report_stall(void)
{
    zt_demo_STALLED(7, 1500);
    for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
        ztrace_backtrace_wrapper(ztrace_last_module_id(), (uint8_t)(ztrace_last_level() & 0xff));
}

int main(int argc, char **argv)
{
    int abort_at_end = argc > 1 && strcmp(argv[1], "--abort") == 0;
    zt_demo_STARTED(argc);
    for (int i = 1; i < argc; ++i)
        zt_demo_ARGUMENT((uint32_t)i, argv[i]);
    zt_demo_STEP("load", 3, "catalogue", 12);
    zt_demo_FAILED("/nonexistent/config", strerror(ENOENT));
    zt_demo_COUNTS(2, 3, 40);
    zt_demo_DEVICE("fan0", 0x48, "present");
    zt_demo_WIDE(0x123456789abcULL, 2);
    const char *line = "show interfaces brief";
    zt_demo_TOKEN(5, 15, 10, line + 5);
    zt_demo_NOTHING();
    zt_demo_ABSENT(NULL);
    report_stall();
    if (abort_at_end) {
        zt_demo_ENDING("--abort");
        abort();
    }
    return 0;
}
