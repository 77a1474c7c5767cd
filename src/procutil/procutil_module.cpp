// The trace module of process identity and platform detection.
#include "procutil_module.h"

#include <zorvo/trace.h>
#include <zorvo/ztrace.h>

namespace {
constinit uint32_t procutil_module_word = 0;
}

uint16_t procutil_trace_module() noexcept
{
    return ztrace_module_once("procutil", &g_procutil_trace_module_id, &procutil_module_word);
}
