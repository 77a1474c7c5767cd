/* The baseline daemon, on the C library alone: getopt_long, a signal
 * descriptor for SIGTERM and a periodic timer descriptor on epoll. Once the
 * loop runs it writes "r" on standard output; SIGTERM ends it. */
#define _GNU_SOURCE
#include <getopt.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static const struct option longs[] = {
        {"tick", required_argument, NULL, 't'}, {"quiet", no_argument, NULL, 'q'}, {NULL, 0, NULL, 0}};
    char *tick = NULL;
    for (int c; (c = getopt_long(argc, argv, "t:q", longs, NULL)) != -1;)
        if (c == 't')
            tick = strdup(optarg);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, NULL);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    struct itimerspec every = {{0, 100 * 1000000}, {0, 1}};
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event se = {EPOLLIN, {.fd = sfd}}, te = {EPOLLIN, {.fd = tfd}};
    if (sfd < 0 || tfd < 0 || ep < 0 || timerfd_settime(tfd, 0, &every, NULL) != 0 ||
        epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &se) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &te) != 0)
        return 1;
    for (uint64_t ticks = 0;;) {
        struct epoll_event ev;
        if (epoll_wait(ep, &ev, 1, -1) != 1)
            continue;
        if (ev.data.fd == sfd)
            break;
        uint64_t n;
        if (read(tfd, &n, sizeof n) == sizeof n && ticks++ == 0 && write(STDOUT_FILENO, "r", 1) != 1)
            return 3;
    }
    free(tick);
    return 0;
}
