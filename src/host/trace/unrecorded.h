// A level-0 message that the trace could not take (recording off, no file,
// the file still being set up): such a message reports why the process ends,
// so it goes to standard error instead, one line in the error log's form:
//
//     %ZTRACE-UNRECORDED: catalogue 1 message 9: 24, "Too many open files"
//
// The process has the catalogue's number and the message's index, not its
// text, which only the decoder reads from the catalogue's file. Built on the
// stack and written with write(2): async-signal-safe.
#ifndef ZORVO_SRC_HOST_TRACE_UNRECORDED_H
#define ZORVO_SRC_HOST_TRACE_UNRECORDED_H

#include <cstddef>
#include <cstdint>

namespace ztr {

class UnrecordedLine {
public:
    UnrecordedLine(const void *catalogue, uint16_t index) noexcept;

    void value(uint32_t v) noexcept;
    void value(uint64_t v) noexcept;
    // A text as recorded: n bytes, or absent (ZTRACE_TEXT_NULL).
    void value(const char *s, uint32_t n) noexcept;
    // For a message whose values the caller does not have.
    void values_unknown() noexcept;

    // Writes the line on standard error; errno is left as it was.
    void write() noexcept;

private:
    void put(const char *s, size_t n) noexcept;
    void put(const char *s) noexcept;
    void put_number(uint64_t v, unsigned base) noexcept;
    void separate() noexcept;

    static constexpr size_t kMax = 2048; // as the error log's lines, newline included
    char buf_[kMax];
    size_t len_ = 0;
    bool first_ = true;
};

// True for a message's level word of level 0.
constexpr bool is_level0(uint32_t level) noexcept
{
    return (level >> 24) == 0;
}

} // namespace ztr

#endif
