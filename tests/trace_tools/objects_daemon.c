/* A daemon whose backtraces run through the objects of the process, recorded
 * at the default level.
 *
 *   objects_daemon loop        the signal table on its event loop; its own
 *                              SIGHUP handler, which the loop dispatches,
 *                              records a message and the thread's backtrace
 *   objects_daemon dlopen LIB...  for each LIB in turn, a message, then LIB
 *                                 loaded and its objects_plugin_run() called,
 *                                 which records a backtrace from inside LIB
 */
#include <zorvo/evloop.h>
#include <zorvo/signal.h>
#include <zorvo/ztrace.h>

#include "ztrace_objects.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

__attribute__((noinline)) static void on_hangup(void *ctx, void *arg, zsignal_entry *entry)
{
    (void)arg;
    zt_objects_HANGUP((uint32_t)entry->signo);
    for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
        ztrace_backtrace_wrapper(ztrace_last_module_id(), (uint8_t)(ztrace_last_level() & 0xff));
    evloop_stop(ctx);
}

static int loop(void)
{
    void *ctx = evloop_create();
    zsignal_entry list[] = {
        {SIGHUP, on_hangup, NULL, NULL, 0, ZSIGNAL_F_ASYNC, NULL},
        {-1, NULL, NULL, NULL, 0, 0, NULL},
    };
    if (!ctx || zorvo_signal_init(ctx, list) != 0)
        return 3;
    raise(SIGHUP); /* blocked by the table: read through its descriptor by the loop */
    return evloop_run(ctx) == 0 ? 0 : 4;
}

static int load(const char *lib)
{
    zt_objects_LOADED(lib);
    void *h = dlopen(lib, RTLD_NOW);
    void (*run)(void) = h ? (void (*)(void))dlsym(h, "objects_plugin_run") : NULL;
    if (!run) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    run();
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "loop") == 0)
        return loop();
    if (argc >= 3 && strcmp(argv[1], "dlopen") == 0) {
        for (int i = 2; i < argc; ++i)
            if (load(argv[i]) != 0)
                return 3;
        return 0;
    }
    return 2;
}
