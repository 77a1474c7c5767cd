// The trace module of the signal table and crash backtraces.
#include "zsignal_module.h"

#include <zorvo/trace.h>
#include <zorvo/ztrace.h>

namespace {
constinit uint32_t zsignal_module_word = 0;
}

uint16_t zsignal_trace_module() noexcept
{
    return ztrace_module_once("zsignal", &g_zsignal_trace_module_id, &zsignal_module_word);
}
