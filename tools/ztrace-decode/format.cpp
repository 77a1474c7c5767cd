/*
 * Unpacks a record's payload into typed values and puts them into a printf-style message text.
 * decode_args walks the signature's codes over the payload and yields the values; format_message
 * walks the text and takes those values in order, checking each conversion against the kind of its
 * value. The message text is never handed to printf itself. A mismatch does not lose the message:
 * the raw values are appended and the result is false. Text values are views into the payload, so
 * its bytes must outlive them.
 */
#include "format.h"

#include <charconv>

#include <algorithm>
#include <cstdio>

namespace ztrace::decode {
namespace {

// Widths and precisions beyond this are cut: a damaged text must not make a
// line of gigabytes.
constexpr int kMaxField = 4096;

// Little-endian on any host. It checks no bounds: decode_args calls need first.
uint32_t rd32(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint32_t>(s[off]) | static_cast<uint32_t>(s[off + 1]) << 8 |
           static_cast<uint32_t>(s[off + 2]) << 16 | static_cast<uint32_t>(s[off + 3]) << 24;
}

// One conversion taken apart. A star leaves width or precision at its default until format_message
// fetches the number from the arguments.
struct Conversion {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    bool star_width = false, star_precision = false;
    int width = 0;
    int precision = -1; // -1: none
    // Views a string literal in parse_conversion, not the message text.
    std::string_view length;
    char conv = 0;
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a run of digits and leaves *i after it. The cut is made at each digit, so v * 10 + 9 never
// exceeds 40969 and cannot overflow: "99999" goes 9, 99, 999, 4096, 4096. Without digits the
// result is 0, which makes "%.s" a precision of zero, as in printf.
int digits(std::string_view f, size_t *i)
{
    int v = 0;
    while (*i < f.size() && is_digit(f[*i])) {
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
    // Works on a copy of the position; *i moves past the conversion only on success.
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
    // The longer modifiers come before their prefixes. If "l" were tried before "ll", "%lld" would
    // leave an 'l' where the conversion letter is expected and be refused. p is at most f.size()
    // here, where substr still gives an empty view.
    for (std::string_view m : {"hh", "h", "ll", "l", "j", "z", "t"}) {
        if (f.substr(p, m.size()) == m) {
            c->length = m;
            p += m.size();
            break;
        }
    }
    // The text ended inside the conversion, as in "100%".
    if (p >= f.size())
        return false;
    c->conv = f[p];
    // Floating-point conversions and %n are among those refused here.
    if (std::string_view("diouxXcsp%").find(c->conv) == std::string_view::npos)
        return false;
    // Only the bare "%%" is a percent sign; "%5%" is refused.
    if (c->conv == '%' && (p != *i + 1))
        return false;
    // This refuses the wide-character forms "%ls" and "%lc", among others.
    if ((c->conv == 'c' || c->conv == 's' || c->conv == 'p') && !c->length.empty())
        return false;
    *i = p + 1;
    return true;
}

// Whether a number conversion may take a value of this width: the length
// modifier fixes it, except where it follows the target's long.
bool width_fits(const Conversion &c, Value::Kind kind)
{
    // A long, size_t or ptrdiff_t has 32 or 64 bits depending on the traced program, and so does a
    // pointer.
    if (c.conv == 'p' || c.length == "l" || c.length == "z" || c.length == "t")
        return kind == Value::v32 || kind == Value::v64;
    if (c.length == "ll" || c.length == "j")
        return kind == Value::v64;
    // Covers "hh" and "h" too: C promotes such arguments to int, so they are recorded in 32 bits.
    return kind == Value::v32;
}

// The width is a minimum and never cuts: "ab" in width 5 gets three spaces, "abcdef" none. It
// counts bytes, so UTF-8 text with multi-byte characters is padded by fewer columns.
void pad(std::string *out, std::string_view s, int width, bool left)
{
    size_t fill = width > 0 && static_cast<size_t>(width) > s.size() ? static_cast<size_t>(width) - s.size() : 0;
    if (!left)
        out->append(fill, ' ');
    out->append(s);
    if (left)
        out->append(fill, ' ');
}

void format_number(std::string *out, const Conversion &c, const Value &v)
{
    bool is_signed = c.conv == 'd' || c.conv == 'i';
    // The plain decimal conversions, most of all, without printf.
    if ((is_signed || c.conv == 'u') && !c.left && !c.plus && !c.space && !c.zero && c.width <= 0 &&
        c.precision < 0 && c.length.empty() && v.kind == Value::v32) {
        // The longest result, -2147483648, has 11 characters.
        char buf[16];
        auto r = is_signed ? std::to_chars(buf, buf + sizeof buf, static_cast<int32_t>(v.number))
                           : std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(v.number));
        out->append(buf, r.ptr);
        return;
    }
    // The printf format is built here from checked parts only, for exactly one value.
    std::string pf = "%";
    if (c.left)
        pf += '-';
    if (is_signed && c.plus)
        pf += '+';
    if (is_signed && c.space)
        pf += ' ';
    if (c.alt && (c.conv == 'o' || c.conv == 'x' || c.conv == 'X'))
        pf += '#';
    if (c.zero)
        pf += '0';
    if (c.width > 0)
        pf += std::to_string(c.width);
    if (c.precision >= 0)
        pf += "." + std::to_string(c.precision);
    // Every value is widened to long long below, so one length modifier serves all; the message's
    // own modifier only decides how the value is narrowed first. For "%+08hd" the format becomes
    // "%+08lld", and a recorded 65535 turns into -1 and prints as "-0000001".
    pf += "ll";
    pf += c.conv;

    // Width and precision are at most kMaxField, so the longest number is that many digits plus a
    // sign or prefix, and fits.
    char buf[2 * kMaxField + 64];
    int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The casts drop the bits that the conversion would ignore and set the sign again: for "hh" a
    // recorded 0x1ff is -1 when signed and 255 when unsigned.
    if (is_signed) {
        long long x;
        if (v.kind == Value::v64)
            x = static_cast<int64_t>(v.number);
        else if (c.length == "hh")
            x = static_cast<int8_t>(v.number);
        else if (c.length == "h")
            x = static_cast<int16_t>(v.number);
        else
            x = static_cast<int32_t>(v.number);
        n = std::snprintf(buf, sizeof buf, pf.c_str(), x);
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
        n = std::snprintf(buf, sizeof buf, pf.c_str(), x);
    }
#pragma GCC diagnostic pop
    if (n > 0)
        out->append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

} // namespace

// Values lie packed one after the other, without padding between them. On failure *out holds the
// values read so far and *why the reason; the caller has to discard the values.
bool decode_args(std::span<const uint8_t> payload, std::span<const uint8_t> codes, std::vector<Value> *out,
                 std::string *why)
{
    out->clear();
    size_t pos = 0;
    // pos never passes the end of the payload, so the subtraction cannot wrap. Comparing this way
    // also avoids adding a length from the payload to pos, which could overflow where size_t has
    // 32 bits.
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
            // A 32-bit code followed by a text code is one value: x is the length of the text, and
            // ++i consumes the second code.
            if (i + 1 < codes.size() && codes[i + 1] == kCodeText) {
                ++i;
                v.kind = Value::text;
                // This length marks a null string; no bytes follow it.
                if (x == 0xffffffffu) {
                    v.null = true;
                } else {
                    if (!need(x))
                        return false;
                    // Takes x bytes as they are, zero bytes included. For 03 00 00 00 'a' 'b' 'c'
                    // pos moves on by seven in total.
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
        out->push_back(v);
    }
    // Records are padded to eight bytes; anything more was not written for these codes.
    if (payload.size() - pos >= 8) {
        *why = std::to_string(payload.size() - pos) + " payload bytes left over";
        return false;
    }
    // Fewer than eight bytes may remain: a single 32-bit value in an eight-byte payload leaves
    // four, which pass as padding.
    return true;
}

// Appends to *out without clearing it. next is the value to use, i the place in the text; a false
// result still leaves a readable line in *out.
bool format_message(std::string_view f, std::span<const Value> args, std::string *out)
{
    size_t next = 0;
    size_t i = 0;
    // Copies the text from the failing conversion onward unformatted, then lists all values, used
    // ones included. "x=%d y=%s" with the numbers 7 and 8 gives "x=7 y=%s <bad args: 7 8>".
    auto bad = [&](size_t from) {
        out->append(f.substr(from));
        *out += " <bad args: " + (args.empty() ? std::string("none") : raw_values(args)) + ">";
        return false;
    };
    // Takes the number for a star, which stands before the value it applies to. Nothing is
    // consumed on failure.
    auto take_int = [&](int *x) {
        if (next >= args.size() || args[next].kind != Value::v32)
            return false;
        *x = static_cast<int32_t>(args[next++].number);
        return true;
    };
    while (i < f.size()) {
        if (f[i] != '%') {
            size_t end = f.find('%', i);
            if (end == std::string_view::npos)
                end = f.size();
            out->append(f.substr(i, end - i));
            i = end;
            continue;
        }
        // parse_conversion moves i, while bad needs the place of the percent sign.
        size_t start = i;
        Conversion c;
        if (!parse_conversion(f, &i, &c))
            return bad(start);
        if (c.conv == '%') {
            *out += '%';
            continue;
        }
        if (c.star_width) {
            int w;
            if (!take_int(&w))
                return bad(start);
            // A negative width from the arguments means left-justified.
            c.left = c.left || w < 0;
            // The lower limit is tested before the sign is turned, so the most negative int is
            // never negated. A width of -10 becomes 10, left-justified.
            c.width = w < 0 ? (w < -kMaxField ? kMaxField : -w) : std::min(w, kMaxField);
        }
        if (c.star_precision) {
            int p;
            if (!take_int(&p))
                return bad(start);
            c.precision = p < 0 ? -1 : std::min(p, kMaxField);
        }
        // Checked after the stars, since they may have used up the last values.
        if (next >= args.size())
            return bad(start);
        const Value &v = args[next];
        if (c.conv == 's') {
            if (v.kind != Value::text)
                return bad(start);
            // Text stops at its first zero byte, as a C string would; without one, find returns
            // npos and substr keeps everything.
            std::string_view s = v.null ? std::string_view("(null)") : v.bytes.substr(0, v.bytes.find('\0'));
            // The precision shortens real text only, so "(null)" stays whole.
            if (!v.null && c.precision >= 0)
                s = s.substr(0, static_cast<size_t>(c.precision));
            pad(out, s, c.width, c.left);
        } else if (c.conv == 'c') {
            if (v.kind != Value::v32)
                return bad(start);
            char ch = static_cast<char>(static_cast<unsigned char>(v.number));
            pad(out, std::string_view(&ch, 1), c.width, c.left);
        } else if (c.conv == 'p') {
            if (!width_fits(c, v.kind))
                return bad(start);
            char buf[24];
            // A null pointer prints as "(nil)", as in glibc. The longest form, 0x and 16 digits,
            // fits the buffer.
            int n = v.number ? std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v.number))
                             : std::snprintf(buf, sizeof buf, "(nil)");
            pad(out, std::string_view(buf, static_cast<size_t>(n)), c.width, c.left);
        } else {
            if (!width_fits(c, v.kind))
                return bad(start);
            format_number(out, c, v);
        }
        ++next;
    }
    // Left-over values mean that text and signature disagree. The text is complete by now, so only
    // the raw values are added.
    if (next != args.size()) {
        *out += " <bad args: " + raw_values(args) + ">";
        return false;
    }
    return true;
}

// Shows values without knowing their conversions: numbers come out unsigned, so a 32-bit -1 reads
// 4294967295, and text is quoted but not escaped.
std::string raw_values(std::span<const Value> args)
{
    std::string s;
    for (const Value &v : args) {
        if (!s.empty())
            s += ' ';
        if (v.kind != Value::text)
            s += std::to_string(v.number);
        else if (v.null)
            s += "(null)";
        else
            s += "\"" + std::string(v.bytes) + "\"";
    }
    return s;
}

// Writes two digits a byte with spaces between: 0a ff for the bytes 10 and 255. Empty input gives
// an empty string.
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
