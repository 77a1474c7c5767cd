// The trace module of process identity and platform detection.
#include "procutil_module.h"

#include <zorvo/trace.h>
#include <zorvo/ztrace.h>

namespace {
constinit uint32_t procutil_module_word = 0;
}

uint16_t procutil_trace_module() noexcept
{
    uint16_t id = __atomic_load_n(&g_procutil_trace_module_id, __ATOMIC_ACQUIRE);
    if (id != 0)
        return id;
    ztrace_module_init_fn("procutil", &g_procutil_trace_module_id, &procutil_module_word);
    return __atomic_load_n(&g_procutil_trace_module_id, __ATOMIC_ACQUIRE);
}
