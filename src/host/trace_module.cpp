// libzorvo's trace modules and the counted-text emitter.
#include <zorvo/trace.h>
#include <zorvo/ztrace.h>
#include <zorvo/ztrace_emit.h>

#include <cstring>

extern "C" {
// Constant initialisation puts 0, the unregistered module's identifier, in place before any
// constructor runs.
constinit uint16_t g_libzorvo_trace_module_id = 0;
constinit uint16_t g_procutil_trace_module_id = 0;
constinit uint16_t g_zsignal_trace_module_id = 0;
constinit uint16_t g_sw_wdog_trace_module_id = 0;
}

namespace {
constinit uint32_t libzorvo_module_word = 0;
}

extern "C" void libzorvo_trace_init(void) noexcept
{
    ztrace_module_once("zorvo", &g_libzorvo_trace_module_id, &libzorvo_module_word);
}

// A negative precision turns into a bound of at least 2^31 in the cast, so it does not cut short
// texts.
extern "C" void ztrace_emit_counted(const void *catalogue, uint16_t index, uint16_t module, uint32_t level,
                                    int32_t a, int32_t b, int32_t precision, const char *text) noexcept
{
    // The text is what "%.*s" prints: at most `precision` bytes, never past its end.
    uint32_t n = ztrace_text_len_bounded(text, static_cast<uint32_t>(precision));
    // Four 32-bit words (a, b, precision, text length), then the text: 5 bytes of text take 21, a
    // null text 16, its length word alone marking it.
    size_t size = 16 + (n == ZTRACE_TEXT_NULL ? 0 : n);
    auto *p = static_cast<unsigned char *>(ztrace_emit_reserve(catalogue, index, module, level, size));
    if (!p)
        return;
    unsigned char *q = ztrace_put_32(p, static_cast<uint32_t>(a));
    q = ztrace_put_32(q, static_cast<uint32_t>(b));
    // Stored as passed, even where the text is shorter.
    q = ztrace_put_32(q, static_cast<uint32_t>(precision));
    ztrace_put_text(q, text, n);
    // Comes last, once the whole payload is written.
    ztrace_emit_commit(p, size, module, level);
}
