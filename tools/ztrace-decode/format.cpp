/*
 * Turns a message's recorded payload and its printf-style text into finished output. One shared
 * walk parses the text, pairs conversions with recorded values in order and stops at the first
 * misfit; compiled texts and the fallback that lists bad arguments both rest on it, so they agree
 * on what fits. A usable compiled text is filled either from values already split out of the
 * payload or, when it holds just numbers and printable ASCII, straight from the payload at fixed
 * offsets. That second way checks no bounds, so the caller must first know that the text is plain
 * and that the payload fits.
 */
#include "format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "digits.h"

namespace ztrace::decode {
namespace {

// Widths and precisions beyond this are cut: a damaged text must not make a
// line of gigabytes.
constexpr int kMaxField = 4096;

// Little-endian whatever the host's byte order, and with no alignment needed. There is no bounds
// check: the caller must have made sure that off + 4 bytes are there.
uint32_t rd32(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint32_t>(s[off]) | static_cast<uint32_t>(s[off + 1]) << 8 |
           static_cast<uint32_t>(s[off + 2]) << 16 | static_cast<uint32_t>(s[off + 3]) << 24;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns 0 and leaves *i alone when there is no digit, so "%.d" gets precision 0, which is not
// the same as the -1 of no precision.
int digits(std::string_view f, size_t *i)
{
    int v = 0;
    while (*i < f.size() && is_digit(f[*i])) {
        // Cutting at every step keeps v at no more than 4096 * 10 + 9 before the next cut, so a
        // long row of digits cannot overflow the int, while all of them are still consumed.
        v = v * 10 + (f[*i] - '0');
        if (v > kMaxField)
            v = kMaxField;
        ++*i;
    }
    return v;
}

// Parses the conversion that starts at f[*i] == '%'; false if it is not one the
// catalogue generator accepts.
bool parse_conversion(std::string_view f, size_t *i, Conversion *c)
{
    // p runs ahead and *i moves only on success, so after a failure the caller still knows where
    // the conversion began and can keep its text whole.
    size_t p = *i + 1;
    for (; p < f.size(); ++p) {
        char ch = f[p];
        if (ch == '-')
            c->left = true;
        else if (ch == '+')
            c->plus = true;
        else if (ch == ' ')
            c->space = true;
        else if (ch == '#')
            c->alt = true;
        else if (ch == '0')
            c->zero = true;
        else if (ch != '\'') // grouping: nothing to group in the C locale
            break;
    }
    if (p < f.size() && f[p] == '*') {
        c->star_width = true;
        ++p;
    } else {
        c->width = digits(f, &p);
    }
    if (p < f.size() && f[p] == '.') {
        ++p;
        if (p < f.size() && f[p] == '*') {
            c->star_precision = true;
            ++p;
        } else {
            c->precision = digits(f, &p);
        }
    }
    // The longer modifiers stand before their own prefixes: with "h" first, "%hhd" would leave an
    // "h" where the conversion letter is expected. The stored view points at a literal, not into
    // the text, so it stays valid when the text is moved or freed.
    for (std::string_view m : {"hh", "h", "ll", "l", "j", "z", "t"}) {
        if (f.substr(p, m.size()) == m) {
            c->length = m;
            p += m.size();
            break;
        }
    }
    if (p >= f.size())
        return false;
    c->conv = f[p];
    if (std::string_view("diouxXcsp%").find(c->conv) == std::string_view::npos)
        return false;
    // Just the bare "%%" is a literal percent sign; with flags, a width or a modifier in between,
    // as in "%5%", it is refused.
    if (c->conv == '%' && (p != *i + 1))
        return false;
    if ((c->conv == 'c' || c->conv == 's' || c->conv == 'p') && !c->length.empty())
        return false;
    *i = p + 1;
    return true;
}

// Whether a number conversion may take a value of this width: the length
// modifier fixes it, except where it follows the target's long.
bool width_fits(const Conversion &c, Value::Kind kind)
{
    // These follow the size of the traced program's long or pointer, so both widths are accepted
    // here and the recorded kind decides how many bytes are read.
    if (c.conv == 'p' || c.length == "l" || c.length == "z" || c.length == "t")
        return kind == Value::v32 || kind == Value::v64;
    if (c.length == "ll" || c.length == "j")
        return kind == Value::v64;
    return kind == Value::v32;
}

void pad(std::string *out, std::string_view s, int width, bool left)
{
    // A width of zero or less, or one the text already fills, gives no padding; the text itself is
    // not cut.
    size_t fill = width > 0 && static_cast<size_t>(width) > s.size() ? static_cast<size_t>(width) - s.size() : 0;
    if (!left)
        out->append(fill, ' ');
    out->append(s);
    if (left)
        out->append(fill, ' ');
}

// Texts of plain formats are copied in blocks of this size where they fit.
constexpr size_t kTextBlock = 16;

// The most that write_number writes.
constexpr size_t kNumberMax = 2 * kMaxField + 64;

// A number conversion at `p` (room for kNumberMax bytes); returns the end.
char *write_number(char *p, const Conversion &c, const Value &v)
{
    bool is_signed = c.conv == 'd' || c.conv == 'i';
    // The plain decimal conversions, most of all, without printf.
    if ((is_signed || c.conv == 'u') && !c.left && !c.plus && !c.space && !c.zero && c.width <= 0 &&
        c.precision < 0 && c.length.empty() && v.kind == Value::v32) {
        return is_signed ? write_i32(p, static_cast<int32_t>(v.number)) : write_u32(p, static_cast<uint32_t>(v.number));
    }
    // The printf format is built here from checked parts only, for exactly one value.
    char pf[48];
    // At most five characters of percent sign and flags, four digits of width, a dot, four digits
    // of precision, "ll", the letter and the terminator: 18 in all, well inside pf. This rests on
    // width and precision having been cut to kMaxField.
    size_t n = 0;
    pf[n++] = '%';
    if (c.left)
        pf[n++] = '-';
    if (is_signed && c.plus)
        pf[n++] = '+';
    if (is_signed && c.space)
        pf[n++] = ' ';
    if (c.alt && (c.conv == 'o' || c.conv == 'x' || c.conv == 'X'))
        pf[n++] = '#';
    if (c.zero)
        pf[n++] = '0';
    if (c.width > 0)
        n = static_cast<size_t>(std::to_chars(pf + n, pf + sizeof pf, c.width).ptr - pf);
    if (c.precision >= 0) {
        pf[n++] = '.';
        n = static_cast<size_t>(std::to_chars(pf + n, pf + sizeof pf, c.precision).ptr - pf);
    }
    // The argument is widened to long long below, so "ll" is right whatever modifier the text had.
    // The narrowing that hh and h ask for is done by the casts instead.
    pf[n++] = 'l';
    pf[n++] = 'l';
    pf[n++] = c.conv;
    pf[n] = 0;

    constexpr size_t kBuf = kNumberMax + 1; // and snprintf's terminator
    char buf[kBuf];
    int len;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (is_signed) {
        // The cast picks the bits that count and extends their sign. A 32-bit value 0x1ff under
        // %hhd keeps 0xff and prints -1; 0xffffffff under %ld has no narrowing modifier and prints
        // -1 as well.
        long long x;
        if (v.kind == Value::v64)
            x = static_cast<int64_t>(v.number);
        else if (c.length == "hh")
            x = static_cast<int8_t>(v.number);
        else if (c.length == "h")
            x = static_cast<int16_t>(v.number);
        else
            x = static_cast<int32_t>(v.number);
        len = std::snprintf(buf, kBuf, pf, x);
    } else {
        unsigned long long x;
        if (v.kind == Value::v64)
            x = v.number;
        else if (c.length == "hh")
            x = static_cast<uint8_t>(v.number);
        else if (c.length == "h")
            x = static_cast<uint16_t>(v.number);
        else
            x = static_cast<uint32_t>(v.number);
        len = std::snprintf(buf, kBuf, pf, x);
    }
#pragma GCC diagnostic pop
    // snprintf returns a negative length on failure, which writes nothing here. The terminator is
    // not copied, so the text ends at the returned pointer and not at a zero byte.
    size_t got = len > 0 ? std::min(static_cast<size_t>(len), kBuf - 1) : 0;
    std::memcpy(p, buf, got);
    return p + got;
}

void format_number(std::string *out, const Conversion &c, const Value &v)
{
    char buf[kNumberMax];
    out->append(buf, static_cast<size_t>(write_number(buf, c, v) - buf));
}

// A * width or precision taken from an int value, bounded.
void apply_star_width(Conversion *c, int w)
{
    // A negative width from the arguments means left-justified.
    c->left = c->left || w < 0;
    // A width below -kMaxField is replaced before any negation, as -INT_MIN would overflow. A
    // width of -12 becomes left-justified in 12 columns, and -9000 becomes 4096.
    c->width = w < 0 ? (w < -kMaxField ? kMaxField : -w) : std::min(w, kMaxField);
}

void apply_star_precision(Conversion *c, int p)
{
    // As in printf, a negative precision from the arguments counts as none given.
    c->precision = p < 0 ? -1 : std::min(p, kMaxField);
}

// Whether conversion `c` takes a value of this kind.
bool fits(const Conversion &c, Value::Kind kind)
{
    if (c.conv == 's')
        return kind == Value::text;
    if (c.conv == 'c')
        return kind == Value::v32;
    return width_fits(c, kind);
}

// Fills one conversion whose value fits it.
void append_conversion(std::string *out, const Conversion &c, const Value &v)
{
    if (c.conv == 's') {
        // Text stops at its first zero byte, as %s would, even when more bytes were recorded. The
        // precision does not apply to an absent text, so "%.2s" still shows "(null)" in full.
        std::string_view s = v.null ? std::string_view("(null)") : v.bytes.substr(0, v.bytes.find('\0'));
        if (!v.null && c.precision >= 0)
            s = s.substr(0, static_cast<size_t>(c.precision));
        pad(out, s, c.width, c.left);
    } else if (c.conv == 'c') {
        char ch = static_cast<char>(static_cast<unsigned char>(v.number));
        pad(out, std::string_view(&ch, 1), c.width, c.left);
    } else if (c.conv == 'p') {
        // Room for "0x", 16 hex digits and the terminator, 19 bytes at most. Width and
        // left-justification are left to pad, and a precision has no effect.
        char buf[24];
        int n = v.number ? std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.number))
                         : std::snprintf(buf, sizeof buf, "(nil)");
        pad(out, std::string_view(buf, static_cast<size_t>(n)), c.width, c.left);
    } else {
        format_number(out, c, v);
    }
}

// How conversion `c` reads its value.
std::pair<bool, uint8_t> form_of(const Conversion &c)
{
    // The result is the pair that Value keeps as is_signed and bits. Modifiers such as l and ll
    // give 0 bits, since the recorded kind already tells the width.
    bool is_signed = c.conv == 'd' || c.conv == 'i';
    bool integer = is_signed || c.conv == 'u' || c.conv == 'x' || c.conv == 'X' || c.conv == 'o';
    uint8_t bits = 0;
    if (c.conv == 'c' || (integer && c.length == "hh"))
        bits = 8;
    else if (integer && c.length == "h")
        bits = 16;
    return {is_signed, bits};
}

constexpr std::pair<bool, uint8_t> kStarForm{true, 0}; // an int

// Walks the conversions of `f` for values of `kinds`: calls text(from, size)
// for each run of text, conv(c, value index) for each conversion whose
// values fit it, form(value, form) for each value a conversion reads. Returns
// where the walk stopped: f.size() and every value used when the text fits.
template <class Text, class Conv, class Form>
size_t walk(std::string_view f, std::span<const Value::Kind> kinds, size_t *used, Text text, Conv conv, Form form)
{
    // next counts the values handed out, while *used moves only after a complete conversion. If a
    // * took a value and the conversion then fails, *used stays behind next.
    size_t next = 0, i = 0;
    *used = 0;
    while (i < f.size()) {
        if (f[i] != '%') {
            size_t end = f.find('%', i);
            if (end == std::string_view::npos)
                end = f.size();
            text(i, end - i);
            i = end;
            continue;
        }
        size_t start = i;
        Conversion c;
        if (!parse_conversion(f, &i, &c))
            return start;
        if (c.conv == '%') {
            // i is already past both signs, so i - 1 is the second one: a single '%' is passed on
            // as text taken from the format itself.
            text(i - 1, 1);
            continue;
        }
        size_t first = next;
        // printf's argument order is width, precision, then the value, and each * must find a
        // 32-bit value. Returning start on a misfit leaves the whole conversion, its * included,
        // in the text not yet handled.
        for (bool star : {c.star_width, c.star_precision}) {
            if (!star)
                continue;
            if (next >= kinds.size() || kinds[next] != Value::v32)
                return start;
            form(next++, kStarForm);
        }
        if (next >= kinds.size() || !fits(c, kinds[next]))
            return start;
        form(next, form_of(c));
        // conv gets the index of the first value, which is the * width if there is one. The
        // callback has to step over the * values itself to reach the number or text.
        conv(c, first);
        *used = ++next;
    }
    return i;
}

} // namespace

bool kinds_of(std::span<const uint8_t> codes, std::vector<Value::Kind> *out)
{
    out->clear();
    for (size_t i = 0; i < codes.size(); ++i) {
        // A 32-bit code followed by a text code is a length and makes one value, so codes 4, 1, 5
        // give text, v64. A text code with no length before it falls through to the failure below.
        if (codes[i] == kCode32) {
            bool text = i + 1 < codes.size() && codes[i + 1] == kCodeText;
            out->push_back(text ? Value::text : Value::v32);
            i += text;
        } else if (codes[i] == kCode64) {
            out->push_back(Value::v64);
        } else {
            out->clear();
            return false;
        }
    }
    return true;
}

// The object keeps its own copy of the text, and its operations hold offsets into that copy and no
// pointers, so they still hold when text_ grows or the object is moved.
CompiledFormat::CompiledFormat(std::string_view format, std::span<const Value::Kind> kinds) : text_(format)
{
    size_t used = 0;
    // Sized before the walk because the form callback writes by index. Values the walk does not
    // reach keep the form of an unsigned, whole number.
    forms_.assign(kinds.size(), {false, 0});
    // For "100%% done" the walk reports the runs (0, 3), (4, 1) and (5, 5). The last two touch and
    // merge into (4, 6); the first stays apart because the skipped '%' at 3 lies between.
    size_t end = walk(
        text_, kinds, &used,
        [&](size_t from, size_t size) {
            // Runs of text next to each other (a %% between them) become one.
            if (!ops_.empty() && ops_.back().c.conv == 0 && ops_.back().from + ops_.back().size == from)
                ops_.back().size += size;
            else
                ops_.push_back({{}, from, size, 0});
        },
        [&](const Conversion &c, size_t value) { ops_.push_back({c, 0, 0, static_cast<uint16_t>(value)}); },
        [&](size_t value, std::pair<bool, uint8_t> form) { forms_[value] = form; });
    // The whole text must be walked and all values used. The limit on the count is there because
    // an operation stores its value index in 16 bits; a longer list is refused and its operations
    // dropped.
    usable_ = end == text_.size() && used == kinds.size() && kinds.size() <= UINT16_MAX;
    if (!usable_)
        ops_.clear();
    // Text counts with its real size and a conversion with the most that write_number can write,
    // whatever width or precision a * brings in later.
    for (const Op &op : ops_)
        plain_bound_ += op.c.conv == 0 ? op.size : kNumberMax;
    forms_plain_ = std::all_of(forms_.begin(), forms_.end(), [](const auto &f) { return !f.first && f.second == 0; });
    plain_ = usable_ && std::all_of(ops_.begin(), ops_.end(), [&](const Op &op) {
        if (op.c.conv == 's' || op.c.conv == 'c')
            return false;
        return op.c.conv != 0 || std::all_of(text_.begin() + static_cast<ptrdiff_t>(op.from),
                                              text_.begin() + static_cast<ptrdiff_t>(op.from + op.size),
                                              [](char ch) { return ch >= 0x20 && ch < 0x7f; });
    });
    // Without %s, every value is a number (only %s takes a text): each has
    // its fixed place in the payload.
    if (!plain_)
        return;
    // Values lie one behind the other without alignment, just as decode_args reads them: v32, v64,
    // v32 get offsets 0, 4 and 12, and payload_size_ is 16.
    for (Value::Kind k : kinds) {
        places_.emplace_back(k, static_cast<uint32_t>(payload_size_));
        payload_size_ += k == Value::v64 ? 8 : 4;
    }
    for (Op &op : ops_) {
        const Conversion &c = op.c;
        if ((c.conv == 'u' || c.conv == 'd' || c.conv == 'i') && !c.left && !c.plus && !c.space && !c.zero &&
            c.width <= 0 && c.precision < 0 && c.length.empty() && !c.star_width && !c.star_precision) {
            // %i is folded into 'd'. Reading four bytes at this offset is right because a
            // conversion without a length modifier was accepted for a 32-bit value only.
            op.decimal = c.conv == 'u' ? 'u' : 'd';
            op.at = places_[op.value].second;
        }
    }
    // Short runs of text are copied in blocks of kTextBlock: the text and
    // the room are padded for the last one.
    text_.append(kTextBlock, '\0');
    plain_bound_ += kTextBlock;
}

// args must have the kinds and the count given at compile time, as nothing is checked here. An
// unusable text has no operations and so adds nothing to *out.
void CompiledFormat::format(std::span<const Value> args, std::string *out) const
{
    for (const Op &op : ops_) {
        if (op.c.conv == 0) {
            out->append(text_.data() + op.from, op.size);
            continue;
        }
        size_t v = op.value;
        if (!op.c.star_width && !op.c.star_precision) {
            append_conversion(out, op.c, args[v]);
            continue;
        }
        // Works on a copy, since the compiled operation is used again for the next message.
        // "%*.*d" with the values 8, 3, 5 takes width 8, then precision 3, and formats 5 as "005"
        // behind five spaces.
        Conversion c = op.c;
        if (c.star_width)
            apply_star_width(&c, static_cast<int32_t>(args[v++].number));
        if (c.star_precision)
            apply_star_precision(&c, static_cast<int32_t>(args[v++].number));
        append_conversion(out, c, args[v]);
    }
}

// Works for plain texts only, because places_ is empty for others. The form fields keep their
// defaults, which does no harm here: write_number goes by the conversion and not by them.
Value CompiledFormat::value_at(std::span<const uint8_t> payload, size_t i) const
{
    Value v;
    v.kind = places_[i].first;
    size_t at = places_[i].second;
    v.number = rd32(payload, at);
    if (v.kind == Value::v64)
        v.number |= static_cast<uint64_t>(rd32(payload, at + 4)) << 32;
    return v;
}

// Requires plain(), a payload that passes fits(), and plain_bound() bytes at p. Bytes between the
// returned end and that bound may have been overwritten.
char *CompiledFormat::write_plain(std::span<const uint8_t> payload, char *p) const
{
    for (const Op &op : ops_) {
        if (op.decimal) {
            uint32_t x = rd32(payload, op.at);
            p = op.decimal == 'u' ? write_u32(p, x) : write_i32(p, static_cast<int32_t>(x));
            continue;
        }
        if (op.c.conv == 0) {
            // A copy of constant size is cheap, so a run of 3 bytes still writes 16. p advances by
            // 3, and what follows overwrites the other 13 or they stay behind the returned end.
            if (op.size <= kTextBlock)
                std::memcpy(p, text_.data() + op.from, kTextBlock);
            else
                std::memcpy(p, text_.data() + op.from, op.size);
            p += op.size;
            continue;
        }
        // %p is kept away from write_number, which formats integers only and knows neither the
        // "0x" form nor "(nil)".
        if (!op.c.star_width && !op.c.star_precision && op.c.conv != 'p') {
            p = write_number(p, op.c, value_at(payload, op.value));
            continue;
        }
        size_t v = op.value;
        Conversion c = op.c;
        if (c.star_width)
            apply_star_width(&c, static_cast<int32_t>(value_at(payload, v++).number));
        if (c.star_precision)
            apply_star_precision(&c, static_cast<int32_t>(value_at(payload, v++).number));
        if (c.conv != 'p') {
            p = write_number(p, c, value_at(payload, v));
            continue;
        }
        std::string s; // %p is rare: through the general path
        append_conversion(&s, c, value_at(payload, v));
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    return p;
}

// The early return leaves the args untouched, so they must still have the default form, as
// decode_args makes them.
void CompiledFormat::read_values(std::span<Value> args) const
{
    if (forms_plain_)
        return;
    for (size_t i = 0; i < args.size() && i < forms_.size(); ++i)
        std::tie(args[i].is_signed, args[i].bits) = forms_[i];
}

// Runs the walk for its form callback alone. Values past the first misfit keep the form they came
// with.
void read_as_converted(std::string_view format, std::span<Value> args)
{
    std::vector<Value::Kind> kinds;
    for (const Value &v : args)
        kinds.push_back(v.kind);
    size_t used;
    walk(
        format, kinds, &used, [](size_t, size_t) {}, [](const Conversion &, size_t) {},
        [&](size_t value, std::pair<bool, uint8_t> form) { std::tie(args[value].is_signed, args[value].bits) = form; });
}

void append_number(std::string *out, const Value &v)
{
    // Cuts to the width that counts before the sign is looked at: 0x1ff read with 8 bits becomes
    // 0xff, which prints as 255 unsigned and as -1 signed.
    uint64_t n = v.kind == Value::v32 ? v.number & 0xffffffffu : v.number;
    if (v.bits == 8)
        n &= 0xffu;
    else if (v.bits == 16)
        n &= 0xffffu;
    char buf[24];
    std::to_chars_result r;
    if (!v.is_signed) {
        r = std::to_chars(buf, buf + sizeof buf, n);
    } else {
        int64_t x = v.bits == 8                ? static_cast<int8_t>(n)
                    : v.bits == 16             ? static_cast<int16_t>(n)
                    : v.kind == Value::v32     ? static_cast<int32_t>(n)
                                               : static_cast<int64_t>(n);
        r = std::to_chars(buf, buf + sizeof buf, x);
    }
    out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// Texts in *out are views into the payload, which must outlive them. On failure *out keeps the
// values read so far, so callers have to go by the result.
bool decode_args(std::span<const uint8_t> payload, std::span<const uint8_t> codes, std::vector<Value> *out,
                 std::string *why)
{
    out->clear();
    size_t pos = 0;
    // pos never passes payload.size(), so the subtraction cannot wrap. Comparing what is left,
    // rather than pos + n, also keeps a huge recorded length from overflowing.
    auto need = [&](size_t n) {
        if (payload.size() - pos >= n)
            return true;
        *why = "payload of " + std::to_string(payload.size()) + " bytes ends inside value " +
               std::to_string(out->size() + 1);
        return false;
    };
    for (size_t i = 0; i < codes.size(); ++i) {
        Value v;
        if (codes[i] == kCode32) {
            if (!need(4))
                return false;
            uint32_t x = rd32(payload, pos);
            pos += 4;
            if (i + 1 < codes.size() && codes[i + 1] == kCodeText) {
                ++i;
                v.kind = Value::text;
                // This length marks an absent text and no bytes follow it. A length of 0 is
                // different: a text that is present and empty.
                if (x == 0xffffffffu) {
                    v.null = true;
                } else {
                    if (!need(x))
                        return false;
                    v.bytes = std::string_view(reinterpret_cast<const char *>(payload.data() + pos), x);
                    pos += x;
                }
            } else {
                v.number = x;
            }
        } else if (codes[i] == kCode64) {
            if (!need(8))
                return false;
            v.kind = Value::v64;
            v.number = static_cast<uint64_t>(rd32(payload, pos)) | static_cast<uint64_t>(rd32(payload, pos + 4)) << 32;
            pos += 8;
        } else {
            *why = codes[i] == kCodeText ? "text code without its length" : "unknown code " + std::to_string(codes[i]);
            return false;
        }
        // With codes 4, 1 and an 8-byte payload holding length 3, "abc" and one padding byte, pos
        // ends at 7; the single byte left is below eight and is accepted.
        out->push_back(v);
    }
    // Records are padded to eight bytes; anything more was not written for these codes.
    if (payload.size() - pos >= 8) {
        *why = std::to_string(payload.size() - pos) + " payload bytes left over";
        return false;
    }
    return true;
}

// Adds to *out without clearing it. The text is compiled anew on each call, so a caller with many
// messages of one text does better to keep a CompiledFormat.
bool format_message(std::string_view f, std::span<const Value> args, std::string *out)
{
    std::vector<Value::Kind> kinds;
    for (const Value &v : args)
        kinds.push_back(v.kind);
    CompiledFormat compiled(f, kinds);
    if (compiled.usable()) {
        compiled.format(args, out);
        return true;
    }
    // The text up to where it stops fitting its values, then the rest as it is.
    std::vector<Value> shown(args.begin(), args.end());
    // Marks a copy, since args is read-only, so that the list at the end shows numbers signed and
    // narrowed as far as their conversions are known.
    read_as_converted(f, shown);
    size_t used;
    // With the text "%d of %d" and the single value 7, the walk writes "7 of " and stops at offset
    // 6. The rest is added as it stands, giving "7 of %d <bad args: 7>".
    size_t end = walk(
        f, kinds, &used, [&](size_t from, size_t size) { out->append(f.substr(from, size)); },
        [&](const Conversion &c, size_t value) {
            Conversion k = c;
            if (k.star_width)
                apply_star_width(&k, static_cast<int32_t>(args[value++].number));
            if (k.star_precision)
                apply_star_precision(&k, static_cast<int32_t>(args[value++].number));
            append_conversion(out, k, args[value]);
        },
        [](size_t, std::pair<bool, uint8_t>) {});
    out->append(f.substr(end));
    *out += " <bad args: " + (args.empty() ? std::string("none") : raw_values(shown)) + ">";
    return false;
}

// Texts appear with all their recorded bytes, also those behind a zero byte, where %s would have
// stopped.
std::string raw_values(std::span<const Value> args)
{
    std::string s;
    for (const Value &v : args) {
        if (!s.empty())
            s += ' ';
        if (v.kind != Value::text)
            append_number(&s, v);
        else if (v.null)
            s += "(null)";
        else
            s += "\"" + std::string(v.bytes) + "\"";
    }
    return s;
}

std::string hex_bytes(std::span<const uint8_t> bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty())
            s += ' ';
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

} // namespace ztrace::decode
