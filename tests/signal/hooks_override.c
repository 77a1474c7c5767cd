/* A program that replaces two of libzorvo's hooks with its own. It reports, one
 * line each, what the dynamic linker resolves the names to and what the
 * library's own definitions still answer. */
#define _GNU_SOURCE
#include <zorvo/signal.h>

#include <dlfcn.h>
#include <stdio.h>

static int marker;

int is_safe_to_run_sig_handler_of(void)
{
    return 0;
}

void *set_backtrace_ucontext(void *uc)
{
    (void)uc;
    return &marker;
}

int main(void)
{
    int (*safe)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "is_safe_to_run_sig_handler_of");
    void *(*ucontext)(void *) = (void *(*)(void *))dlsym(RTLD_DEFAULT, "set_backtrace_ucontext");
    int (*lib_safe)(void) = (int (*)(void))dlsym(RTLD_NEXT, "is_safe_to_run_sig_handler_of");
    void *(*lib_ucontext)(void *) = (void *(*)(void *))dlsym(RTLD_NEXT, "set_backtrace_ucontext");
    int x;
    printf("safe resolves to the program's: %d\n", safe == is_safe_to_run_sig_handler_of && safe() == 0);
    printf("ucontext resolves to the program's: %d\n", ucontext == set_backtrace_ucontext && ucontext(&x) == &marker);
    printf("library's safe: %d\n", lib_safe ? lib_safe() : -1);
    printf("library's ucontext is the identity: %d\n", lib_ucontext && lib_ucontext(&x) == &x);
    printf("bay exiting: %d\n", process_bay_is_exiting());
    mark_process_for_early_notify();
    return 0;
}
