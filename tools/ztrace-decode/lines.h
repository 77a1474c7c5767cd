// The line forms of decoded records: text and JSON, one record a line.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_LINES_H
#define ZORVO_TOOLS_ZTRACE_DECODE_LINES_H

#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "decoder.h"
#include "trace_reader.h"

namespace ztrace::decode {

// One line, without its newline, appended to *out.
//   text: 2026-12-22T18:40:01.123456789 <who> <module> L<level>[/<flags>] <text>
//         (UTC; who is <program>[<pid>]/<tid>, with :<name> for a thread
//         other than the main one that named itself (thread_text); module "-" for
//         identifier 0, "#<id>" for an identifier without a name; two spaces
//         per indent level before the text)
//   json: {"ts_ns":..,"pid":..,"tid":..,"program":"..","thread":"..",
//          "module":"..","module_id":..,"level":..,
//          "flags":..,"kind":"message"|"backtrace"|"level","catalogue":..,"index":..,
//          "indent":..,"text":"..","args":[..]} and "frames":[".."] for backtraces,
//          with "symbols":[".."] (frame_text of each frame) when they were symbolised;
//          numbers in "args" as their conversions read them (append_number)
// The process and thread of a text line: <program>[<pid>]/<tid>[:<name>]
// (<pid>/<tid> where the trace names no program),
// without spaces (a name's spaces are shown as '_', its control bytes escaped).
std::string thread_text(const TraceFile &file, uint32_t tid);
void append_text_line(std::string *out, const TraceFile &file, const Record &record, const Decoded &decoded);
void append_json_line(std::string *out, const TraceFile &file, const Record &record, const Decoded &decoded);
std::string text_line(const TraceFile &file, const Record &record, const Decoded &decoded);
std::string json_line(const TraceFile &file, const Record &record, const Decoded &decoded);

// Output gathered in one block, written out in large pieces.
class OutputBuffer {
  public:
    explicit OutputBuffer(std::ostream &out, size_t piece = size_t{1} << 20);
    ~OutputBuffer() { flush(); }
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;

    // Room for `n` more bytes; commit() says where what was written ends.
    char *room(size_t n)
    {
        if (size_ + n > cap_)
            grow(n);
        return buf_.get() + size_;
    }
    void commit(char *end)
    {
        size_ = static_cast<size_t>(end - buf_.get());
        if (size_ >= piece_)
            flush();
    }
    void append(std::string_view s) { commit(copy(room(s.size()), s)); }
    void flush();

    static char *copy(char *p, std::string_view s);

  private:
    void grow(size_t n);

    std::ostream &out_;
    size_t piece_, size_ = 0, cap_ = 0;
    std::unique_ptr<char[]> buf_;
};

// Time stamps as the text lines show them, the text of the second of the
// last one kept: consecutive lines mostly share their second.
class TimeText {
  public:
    // The stamp at `p`, which has room for 64 bytes; returns the end.
    char *write(char *p, int64_t ts_ns);

  private:
    char *write_cached(char *p, uint32_t ns) const;

    int64_t start_ = 0; // the second's first nanosecond
    char text_[64];     // its text, when len_ is not 0
    size_t len_ = 0;
};

// Text lines of one run, with what repeats from line to line kept: the text
// of each thread's "pid/tid" and of each module's name.
class TextLines {
  public:
    // Appends the line of `record` and a newline. `file` numbers the trace
    // and `thread` its thread among all threads of the run.
    void add(OutputBuffer *out, const TraceFile &trace, size_t file, size_t thread, const Record &record,
             const Decoded &decoded);

  private:
    struct Thread {
        std::string who;          // " pid/tid "
        int module = -1;          // the module of its last line
        std::string who_and_module; // " pid/tid module L" of that line
    };
    const std::string &module_text(const TraceFile &trace, size_t file, uint16_t module);

    TimeText time_;
    std::vector<Thread> threads_;
    std::vector<std::vector<std::string>> modules_; // "module L" by file, module id
};

// The time stamp of the text lines; append_time reuses the text of the
// second that the stamp before was in.
std::string format_time(int64_t ts_ns);
void append_time(std::string *out, int64_t ts_ns);

} // namespace ztrace::decode

#endif
