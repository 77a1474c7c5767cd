/* libzorvo's trace modules and its side of the trace facility.
 *
 * The library reports under four modules: "zorvo", "procutil", "zsignal" and
 * "sw_wdog". Each identifier is 0 until its module is registered; messages sent
 * under an unregistered module go out as identifier 0. */
#ifndef ZORVO_TRACE_H
#define ZORVO_TRACE_H

#include <zorvo/api.h>

#include <stdint.h>

ZORVO_BEGIN_DECLS

ZORVO_API extern uint16_t g_libzorvo_trace_module_id;
ZORVO_API extern uint16_t g_procutil_trace_module_id;
ZORVO_API extern uint16_t g_zsignal_trace_module_id;
ZORVO_API extern uint16_t g_sw_wdog_trace_module_id;

/* Registers the library's module "zorvo"; cheap once done. Thread-safe (see
 * ztrace_module_init_fn); the identifiers are read with atomic loads. */
ZORVO_API void libzorvo_trace_init(void) ZORVO_NOEXCEPT;

/* Emits a message whose arguments are two numbers and a text cut at `precision`
 * bytes ("%d ... %d ... %.*s"): records a, b, precision, the text's length and
 * the text without terminator, never reading past `precision` bytes (a negative
 * precision reads up to the terminator, at most 2048 bytes); a null text is
 * recorded as absent. Thread-safe and async-signal-safe, like every emitter. */
ZORVO_API void ztrace_emit_counted(const void *catalogue, uint16_t index, uint16_t module, uint32_t level,
                                   int32_t a, int32_t b, int32_t precision, const char *text) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
