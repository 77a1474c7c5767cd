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
    // How the message's conversion reads a number: signed (d, i, and the
    // int of a * width or precision), and narrowed to 8 (hh, c) or 16 (h)
    // bits; a value without a conversion is read as unsigned, whole.
    bool is_signed = false;
    uint8_t bits = 0; // 0: the value's own width
};

// The value kinds that `codes` lay out, as decode_args makes them; empty with
// false when the codes are not a valid list.
bool kinds_of(std::span<const uint8_t> codes, std::vector<Value::Kind> *out);

// One printf conversion of a catalogue text, as parsed.
struct Conversion {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    bool star_width = false, star_precision = false;
    int width = 0;
    int precision = -1; // -1: none
    std::string_view length;
    char conv = 0;
};

// A catalogue text parsed once, for values of the kinds it was compiled for:
// filling it in takes no parsing and no allocation beyond the text's own.
class CompiledFormat {
  public:
    CompiledFormat() = default;
    // False from usable() when a conversion is not one this system records,
    // or does not fit its value, or values are missing or left over: then
    // format_message says what is wrong.
    CompiledFormat(std::string_view format, std::span<const Value::Kind> kinds);
    bool usable() const { return usable_; }
    // Whether what it fills in is printable ASCII, whatever the values: its
    // text is, and it has no %s or %c.
    bool plain() const { return plain_; }
    // Fills the text with `args`, of the kinds compiled for, onto *out.
    void format(std::span<const Value> args, std::string *out) const;
    // For a plain() text, whose values are all numbers at fixed places of
    // the payload: at most how many bytes format() writes; whether a
    // payload holds just those values, as decode_args would split it; and
    // the text filled straight from such a payload at `p`, which has room
    // for plain_bound() bytes. Returns the end.
    size_t plain_bound() const { return plain_bound_; }
    bool fits(std::span<const uint8_t> payload) const
    {
        return payload.size() >= payload_size_ && payload.size() - payload_size_ < 8;
    }
    char *write_plain(std::span<const uint8_t> payload, char *p) const;
    // Marks how the conversions read each value (Value::is_signed, bits).
    void read_values(std::span<Value> args) const;

  private:
    // A run of text (conv 0) or a conversion, and where its values are.
    struct Op {
        Conversion c;
        size_t from = 0, size = 0; // text: in text_
        uint16_t value = 0;        // conversion: its value; before it, * width and * precision
        // Plain texts: 'u' or 'd' for a bare %u or %d (%i) of the 32-bit
        // value at `at` in the payload, written without further checks.
        char decimal = 0;
        uint32_t at = 0;
    };
    Value value_at(std::span<const uint8_t> payload, size_t i) const;

    std::string text_;
    std::vector<Op> ops_;
    std::vector<std::pair<Value::Kind, uint32_t>> places_; // plain: per value, its kind and offset
    size_t payload_size_ = 0;
    std::vector<std::pair<bool, uint8_t>> forms_; // per value
    bool forms_plain_ = true;                      // every value unsigned and whole
    bool usable_ = false, plain_ = false;
    size_t plain_bound_ = 0;
};

// Marks how the conversions of `format` read `args`, as far as they can be
// told apart (a text that does not fit its values is read up to the misfit).
void read_as_converted(std::string_view format, std::span<Value> args);

// A number as its conversion reads it, in decimal.
void append_number(std::string *out, const Value &v);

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

// Values as raw text: numbers in decimal as read (append_number), texts
// quoted, null as (null).
std::string raw_values(std::span<const Value> args);

// Bytes as lower-case hex pairs separated by spaces.
std::string hex_bytes(std::span<const uint8_t> bytes);

} // namespace ztrace::decode

#endif
