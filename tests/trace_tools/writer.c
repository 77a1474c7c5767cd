/* A process that records what the trace tools are tested on.
 *
 *   writer timeline TAG   a few messages of every kind in two threads, a
 *                         watchdog disable block, a CPU-hog report of one
 *                         callback, an expiry report and a
 *                         backtrace through known_backtrace_function
 *   writer crash TAG      a message in two threads, then a fatal one, and abort()
 *   writer follow         one message per line read from stdin, until EOF
 *   writer flood MS       two threads record numbered messages as fast as
 *                         they can until each alone has recorded more than
 *                         a trace of 1 MiB holds, then MS milliseconds more;
 *                         "filled" on stdout when both have
 */
#include "ztrace_evloop.h"
#include "ztrace_wdog.h"
#include "ztrace_writer.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

uint16_t writer_wdog_id;
uint32_t writer_wdog_word;
uint16_t writer_evloop_id;
uint32_t writer_evloop_word;

static void pause_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static void *worker(void *tag)
{
    for (uint32_t i = 0; i < 3; ++i) {
        zt_writer_WORKER((const char *)tag, i);
        pause_ms(1);
    }
    return NULL;
}

__attribute__((noinline)) void known_backtrace_function(const char *tag)
{
    zt_writer_STALLED(tag);
    for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
        ztrace_backtrace_wrapper(ztrace_last_module_id(), (uint8_t)(ztrace_last_level() & 0xff));
}

static int timeline(const char *tag)
{
    pthread_t t;
    zt_writer_STEP(tag, 0);
    pthread_create(&t, NULL, worker, (void *)tag);
    zt_writer_STEP(tag, 1);
    zt_writer_DETAIL(tag, 1);
    pause_ms(2);
    zt_writer_FAILED(tag, "no carrier");
    zt_wdog_DISABLING("bulk load");
    pause_ms(20);
    zt_wdog_REENABLING("bulk load");
    zt_evloop_HOG("poll_ports", 0x1000, 120, 480);
    zt_wdog_EXPIRED(250, 20);
    known_backtrace_function(tag);
    pthread_join(t, NULL);
    zt_writer_STEP(tag, 2);
    return 0;
}

static int crash(const char *tag)
{
    pthread_t t;
    zt_writer_STEP(tag, 0);
    pthread_create(&t, NULL, worker, (void *)tag);
    pthread_join(t, NULL);
    zt_writer_GIVES_UP(tag, "no memory");
    abort();
}

static int follow(void)
{
    char line[64];
    uint32_t n = 0;
    while (fgets(line, sizeof line, stdin))
        zt_writer_FOLLOW(n++);
    return 0;
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* More FLOOD records than the record area of a 1 MiB trace holds: each takes
 * at least a record header and its number. */
#define FLOOD_FILL ((1u << 20) / 32u + 1u)

static long flood_ms;
static atomic_int flood_filled;
static atomic_long flood_until; /* 0 until both threads have filled the file */

static void *flooder(void *unused)
{
    (void)unused;
    uint32_t n = 0;
    int filled = 0;
    for (;;) {
        for (int k = 0; k < 1000; ++k)
            zt_writer_FLOOD(n++);
        if (!filled && n >= FLOOD_FILL) {
            filled = 1;
            /* The second one starts the timed part and tells the test that
             * the file has wrapped with both threads' records in it. */
            if (atomic_fetch_add(&flood_filled, 1) == 1) {
                atomic_store(&flood_until, now_ms() + flood_ms);
                printf("filled\n");
                fflush(stdout);
            }
        }
        long until = atomic_load(&flood_until);
        if (until && now_ms() >= until)
            return NULL;
    }
}

static int flood(long ms)
{
    pthread_t t[2];
    flood_ms = ms;
    for (int i = 0; i < 2; ++i)
        pthread_create(&t[i], NULL, flooder, NULL);
    for (int i = 0; i < 2; ++i)
        pthread_join(t[i], NULL);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "timeline") == 0)
        return timeline(argv[2]);
    if (argc == 3 && strcmp(argv[1], "crash") == 0)
        return crash(argv[2]);
    if (argc == 2 && strcmp(argv[1], "follow") == 0)
        return follow();
    if (argc == 3 && strcmp(argv[1], "flood") == 0)
        return flood(atol(argv[2]));
    fprintf(stderr, "usage: writer timeline TAG | writer crash TAG | writer follow | writer flood MS\n");
    return 2;
}
