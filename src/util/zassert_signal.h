// zassert for signal context.
#ifndef ZORVO_SRC_UTIL_ZASSERT_SIGNAL_H
#define ZORVO_SRC_UTIL_ZASSERT_SIGNAL_H

#include <cstdint>

namespace zorvo {

// Reports a failed check as zassert does, with the same text, and ends the
// process with abort(); the text is built on the stack, so it never touches
// the heap, the tracked allocator or stdio. Async-signal-safe once the
// process has registered a trace module.
[[noreturn]] void zassert_in_signal(const char *expr, const char *source, uint32_t line) noexcept;

} // namespace zorvo

#endif
