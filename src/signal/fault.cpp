// Fault reporting to the parent process, and the deliberate crash.
#include <zorvo/location.h>
#include <zorvo/signal.h>

#include <board_subtypes.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

extern "C" void send_fault_signal_to_parent(void) noexcept
{
    // Zeroed first: a subtype that cannot be read matches no name.
    char subtype[16] = {};
    (void)zorvo_board_subtype_str(subtype, sizeof subtype);
    pid_t parent = getppid();
    if (parent == 1)
        return;
    int signo = SIGUSR1;
    for (const char *name : zorvo::catalogue::kSigrtminSubtypes) {
        if (strcmp(subtype, name) == 0)
            signo = SIGRTMIN;
    }
    kill(parent, signo);
    sched_yield();
}

extern "C" void zorvo_crashdump(void) noexcept
{
    abort();
}
