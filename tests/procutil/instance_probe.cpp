// A process that asks whether another instance of it runs: prints the answer
// of each check ("twice" asks twice; "fork" then has a forked child ask and
// waits for it) and, with "hold", keeps running until its standard input
// closes. With "no-stderr" it starts with its standard error closed and,
// after its checks, opens its standard error afresh as a daemon sets up its
// log. With "holder-ends-first" its check prints "asking" before it asks who
// holds the lock, and waits for a byte on its standard input; with
// "lock-always-free" the answer to that question is always that nobody does.
#include <zorvo/procutil.h>

#include "lock_question.h"

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int checks = 1;
    bool hold = false, fork_child = false, no_stderr = false;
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
