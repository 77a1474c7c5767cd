// A process that asks whether another instance of it runs: prints the answer
// of each check ("twice" asks twice; "fork" then has a forked child ask and
// waits for it) and, with "hold", keeps running until its standard input
// closes. With "no-stderr" it starts with its standard error closed and,
// after its checks, opens its standard error afresh as a daemon sets up its
// log. With "holder-ends-first" its check prints "asking" before it asks who
// holds the lock, and waits for a byte on its standard input; with
// "lock-always-free" the answer to that question is always that nobody does.
// "err=PATH" sends its standard error to PATH; "free=N" lowers its
// descriptor limit so that only N descriptors are free when it checks.
#include <zorvo/procutil.h>

#include "lock_question.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int checks = 1;
    bool hold = false, fork_child = false, no_stderr = false;
    const char *err_path = nullptr;
    int free_descriptors = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "twice") == 0)
            checks = 2;
        else if (strcmp(argv[i], "hold") == 0)
            hold = true;
        else if (strcmp(argv[i], "fork") == 0)
            fork_child = true;
        else if (strcmp(argv[i], "no-stderr") == 0)
            no_stderr = true;
        else if (strcmp(argv[i], "holder-ends-first") == 0)
            probe::set_lock_question(probe::LockQuestion::kHolderEndsFirst);
        else if (strcmp(argv[i], "lock-always-free") == 0)
            probe::set_lock_question(probe::LockQuestion::kAlwaysFree);
        else if (strncmp(argv[i], "err=", 4) == 0)
            err_path = argv[i] + 4;
        else if (strncmp(argv[i], "free=", 5) == 0)
            free_descriptors = atoi(argv[i] + 5);
    }
    if (err_path && !freopen(err_path, "w", stderr))
        return 3;
    if (free_descriptors >= 0) {
        int lowest = dup(0);
        close(lowest);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest + free_descriptors);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 3;
    }
    if (no_stderr)
        close(2);
    for (int i = 0; i < checks; ++i)
        printf("%d\n", zorvo_proc_check_dup());
    fflush(stdout);
    if (no_stderr && !freopen("/dev/null", "w", stderr))
        return 3;
    if (fork_child) {
        pid_t child = fork();
        if (child == 0) {
            printf("%d\n", zorvo_proc_check_dup());
            fflush(stdout);
            _exit(0);
        }
        waitpid(child, nullptr, 0);
    }
    if (hold) {
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
    return 0;
}
