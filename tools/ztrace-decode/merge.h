// Many traces as one timeline: records of every file in time order, with the
// filters of the command line.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_MERGE_H
#define ZORVO_TOOLS_ZTRACE_DECODE_MERGE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "trace_reader.h"

namespace ztrace::decode {

// Which records to keep: a time window (both ends included) and the least
// severe level (records of that level and more severe ones are kept).
struct Filter {
    int64_t since = std::numeric_limits<int64_t>::min();
    int64_t until = std::numeric_limits<int64_t>::max();
    unsigned max_level = 0xff;

    bool keeps(const Record &r) const { return r.ts_ns >= since && r.ts_ns <= until && (r.level >> 24) <= max_level; }
};

// A record of traces[file].records[record].
struct Line {
    int64_t ts;
    size_t file, record;
};

// The kept records of all traces in time order. Each thread's records keep the
// order in which the thread wrote them, whatever their time stamps say: stamps
// taken in different chunks are converted with different time bases and may be
// a little off against each other, while the order in the file is exact.
// Equal times go in claim order within a file, then in the order of the files.
std::vector<Line> merge_in_time_order(const std::vector<TraceFile> &traces, const Filter &filter = {});

// A time of --since/--until: the text lines' UTC form 2026-12-22T18:40:01[.f]
// (a trailing Z allowed, the fraction up to nanoseconds), or seconds since the
// epoch with an optional fraction. Nanoseconds since the epoch; nullopt when
// the text is neither.
std::optional<int64_t> parse_time(std::string_view text);

// A level of --level: 0 to 7, or fatal, error, notable, info, detail.
std::optional<unsigned> parse_level(std::string_view text);

} // namespace ztrace::decode

#endif
