// The recorded arguments of a message and the text they fill in.
//
// Catalogue texts come from ELF files that may be damaged or hostile, so they
// never reach printf: each conversion is parsed here, checked against the next
// recorded value, and only a printf format built here from known parts formats one number.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_FORMAT_H
#define ZORVO_TOOLS_ZTRACE_DECODE_FORMAT_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ztrace::decode {

// Codes of the decoder table: one per recorded value.
enum : uint8_t {
    kCodeText = 1, // text bytes, counted by the 32-bit value before
    kCode32 = 4,
    kCode64 = 5,
};

struct Value {
    enum Kind { v32, v64, text } kind = v32;
    uint64_t number = 0;    // v32, v64
    bool null = false;      // text: recorded as absent
    std::string_view bytes; // text: into the payload
};

// Splits a payload into values by `codes`. A 32-bit value followed by a text
// code is the text's length and becomes one text value. False, with *why, when
// the codes are not a valid list or the payload does not fit them.
bool decode_args(std::span<const uint8_t> payload, std::span<const uint8_t> codes, std::vector<Value> *out,
                 std::string *why);

// Fills `format` with `args`. When a conversion is not one this system records,
// or does not fit the next value, or values are missing or left over, the rest
// of the text is kept as it is and " <bad args: ...>" lists every value raw.
// Returns false in that case.
bool format_message(std::string_view format, std::span<const Value> args, std::string *out);

// Values as raw text: numbers in decimal and hex, texts quoted, null as (null).
std::string raw_values(std::span<const Value> args);

// Bytes as lower-case hex pairs separated by spaces.
std::string hex_bytes(std::span<const uint8_t> bytes);

} // namespace ztrace::decode

#endif
