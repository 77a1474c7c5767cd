// Values of the ztrace-decode command line: times and levels as people type them.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_CLI_VALUES_H
#define ZORVO_TOOLS_ZTRACE_DECODE_CLI_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ztrace::decode {

// A time of --since/--until, in UTC: the text lines' form 2026-12-22T18:40:01[.f]
// with a space allowed for the T, a trailing Z allowed and the fraction up to
// nanoseconds; a date alone (2026-12-22, its midnight); or seconds since the
// epoch with an optional fraction. Nanoseconds since the epoch; nullopt when
// the text is none of these, or (with *why naming the range) a time that
// nanoseconds since the epoch cannot hold.
std::optional<int64_t> parse_time(std::string_view text, std::string *why = nullptr);

// A level of --level: 0 to 7, or a name of the trace's levels or of the
// syslog levels they number like (any case); see kLevelNames.
std::optional<unsigned> parse_level(std::string_view text);

// The names parse_level takes, as --help lists them.
extern const char kLevelNames[];

} // namespace ztrace::decode

#endif
