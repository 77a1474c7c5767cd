/* Processes of a board, for the syslog pipeline tests.
 *
 *   fleet_writer count THREADS MESSAGES PERIOD_US
 *       THREADS threads each record MESSAGES numbered messages, PERIOD_US
 *       apart; then "PID TID MESSAGES" on stdout per thread
 *   fleet_writer odd
 *       one message with every kind of argument; "PID" on stdout
 */
#include "ztrace_fleet.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct worker {
    pthread_t thread;
    unsigned index, messages;
    long period_us;
    long tid;
};

static void *work(void *arg)
{
    struct worker *w = arg;
    w->tid = syscall(SYS_gettid);
    struct timespec ts = {0, w->period_us * 1000L};
    for (unsigned n = 0; n < w->messages; ++n) {
        zt_fleet_COUNTED(w->index, n);
        if (w->period_us)
            nanosleep(&ts, NULL);
    }
    return NULL;
}

static int count(unsigned threads, unsigned messages, long period_us)
{
    struct worker *w = calloc(threads, sizeof *w);
    if (!w)
        return 1;
    for (unsigned i = 0; i < threads; ++i) {
        w[i].index = i;
        w[i].messages = messages;
        w[i].period_us = period_us;
        pthread_create(&w[i].thread, NULL, work, &w[i]);
    }
    for (unsigned i = 0; i < threads; ++i) {
        pthread_join(w[i].thread, NULL);
        printf("%d %ld %u\n", (int)getpid(), w[i].tid, messages);
    }
    free(w);
    return 0;
}

static int odd(void)
{
    zt_fleet_ODD("say \"hi\" [x=1] back\\slash", "not utf-8: \xff\xfe end", "line one\nline two\ttab",
                 "ütf-8 ✓", -42, 4000000000u, 0xbeefu, 18446744073709551615ull, 'Z', NULL);
    printf("%d\n", (int)getpid());
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "count") == 0)
        return count((unsigned)atoi(argv[2]), (unsigned)atoi(argv[3]), atol(argv[4]));
    if (argc == 2 && strcmp(argv[1], "odd") == 0)
        return odd();
    fprintf(stderr, "usage: fleet_writer count THREADS MESSAGES PERIOD_US | fleet_writer odd\n");
    return 2;
}
