// The replaceable hooks' defaults. They live apart from every caller, and are
// exported with default visibility, so that the library's own calls go through
// the dynamic symbol table: an executable's definition is found first.
#include <zorvo/signal.h>

extern "C" int process_bay_is_exiting(void) noexcept
{
    return 0;
}

extern "C" int is_safe_to_run_sig_handler_of(void) noexcept
{
    return 1;
}

extern "C" void *set_backtrace_ucontext(void *uc) noexcept
{
    return uc;
}

extern "C" void mark_process_for_early_notify(void) noexcept {}
