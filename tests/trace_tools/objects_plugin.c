/* A library loaded after the trace is set up, without a catalogue of its own:
 * its backtrace's first frame lies in it. Built twice; the second build
 * (OBJECTS_PLUGIN_OTHER) has other functions at the first's addresses. */
#include <zorvo/ztrace.h>

#include <stdint.h>

#ifdef OBJECTS_PLUGIN_OTHER
__attribute__((noinline, used)) int objects_plugin_other_build(int x)
{
    return x * 3 + 1;
}
#endif

__attribute__((visibility("default"), noinline)) void objects_plugin_run(void)
{
    for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
        ztrace_backtrace_wrapper(ztrace_last_module_id(), (uint8_t)(ztrace_last_level() & 0xff));
}
