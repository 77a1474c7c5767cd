// The safe formatter: values split by their codes, texts filled without printf
// ever seeing a catalogue text, and the escaping of the output forms.
#include <gtest/gtest.h>

#include <climits>

#include "builders.h"
#include "format.h"
#include "json.h"

using namespace ztrace::decode;
using dectest::Payload;

namespace {

// The number is widened with zeros, so a negative 32-bit argument is held as its bits: -5 becomes
// 4294967291. The sign comes back only when a conversion such as %d reads the value.
Value v32(uint32_t x)
{
    return {Value::v32, x, false, {}};
}
Value v64(uint64_t x)
{
    return {Value::v64, x, false, {}};
}
// The view brings its own length, so a text with a NUL inside can be passed whole, as the "ab\0cd"
// row does with a length of 5.
Value txt(std::string_view s)
{
    return {Value::text, 0, false, s};
}
// A null text is not an empty one: it keeps the text kind and sets the flag, and %s shows it as
// (null) where an empty text shows nothing.
Value null_txt()
{
    return {Value::text, 0, true, {}};
}

struct FormatCase {
    const char *format;
    std::vector<Value> args;
    std::string expected;
    // Stands last and defaults to true so that rows which fill cleanly can leave it out; the
    // mismatch rows set it to false.
    bool ok = true;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase. Failures then name the format string instead of dumping the bytes of the struct.
void PrintTo(const FormatCase &c, std::ostream *os)
{
    *os << '"' << c.format << '"';
}

// Both parameterised tests below share this fixture, so a row added to either suite runs through
// format_message and through the compiled path.
class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, FillsTheText)
{
    const FormatCase &c = GetParam();
    std::string out;
    EXPECT_EQ(format_message(c.format, c.args, &out), c.ok);
    // The text is compared after a failed call too, because a mismatch must still yield a readable
    // line.
    EXPECT_EQ(out, c.expected);
}

// Texts without %s or %c are filled straight from the record's payload in
// text lines: the same text, for the payloads that decode_args would split
// into these values, and only for those.
TEST_P(Formats, PlainTextsFillTheSameFromThePayload)
{
    const FormatCase &c = GetParam();
    std::vector<Value::Kind> kinds;
    Payload payload;
    // A text adds its kind but no bytes to the payload. The payload is therefore complete only for
    // rows without texts, and the others rely on the plain() check to return before it is used.
    for (const Value &v : c.args) {
        kinds.push_back(v.kind);
        if (v.kind == Value::v64)
            payload.u64(v.number);
        else if (v.kind == Value::v32)
            payload.u32(static_cast<uint32_t>(v.number));
    }
    CompiledFormat compiled(c.format, kinds);
    if (!compiled.plain())
        return;
    std::vector<uint8_t> bytes = payload.b;
    // Seven is the most padding a record can carry: one 32-bit value gives 4 + 7 = 11 bytes, which
    // must still fit.
    bytes.resize(bytes.size() + 7); // records are padded to eight bytes
    ASSERT_TRUE(compiled.fits(bytes));
    // write_plain writes through a bare pointer, so the buffer must have room for the longest
    // possible result beforehand. It returns the end of what it wrote, and the string is then cut
    // to that length.
    std::string out(compiled.plain_bound(), '\0');
    out.resize(static_cast<size_t>(compiled.write_plain(bytes, out.data()) - out.data()));
    EXPECT_EQ(out, c.expected);

    // This makes eight surplus bytes, one more than padding can explain, so the payload must be
    // refused.
    bytes.push_back(0);
    EXPECT_FALSE(compiled.fits(bytes)) << "a value left over";
    // With no values there is nothing to cut, and size() - 1 would wrap round. The cut is made on
    // the unpadded bytes, since padding would stand in for the missing one.
    if (!payload.b.empty()) {
        EXPECT_FALSE(compiled.fits(std::span<const uint8_t>(payload.b).first(payload.b.size() - 1)))
            << "the last value cut";
    }
}

const uint32_t kMinus5 = static_cast<uint32_t>(-5);

// Some rows worked through: %8.3x of 42 is 2a, which the precision makes 02a and the width pads to
// eight columns. For %hu, 0x12345 keeps its low half, 0x2345, which is 9029. For %hd, 0x18000
// keeps 0x8000, which is -32768. A negative width from * justifies to the left, while a negative
// precision counts as none given.
INSTANTIATE_TEST_SUITE_P(
    Conversions, Formats,
    testing::Values(
        FormatCase{"u %u d %d i %i x %x X %X o %o c %c",
                   {v32(4294967295u), v32(kMinus5), v32(kMinus5), v32(255), v32(255), v32(8), v32('A')},
                   "u 4294967295 d -5 i -5 x ff X FF o 10 c A"},
        FormatCase{"%#x %#o %#X", {v32(255), v32(8), v32(0)}, "0xff 010 0"},
        // Where the decimal digits step up.
        FormatCase{"%u %u %u %u %u %u %u %d %d",
                   {v32(0), v32(9), v32(10), v32(99), v32(100), v32(999999999), v32(1000000000),
                    v32(0x80000000u), v32(0x7fffffffu)},
                   "0 9 10 99 100 999999999 1000000000 -2147483648 2147483647"},
        FormatCase{"[%5d] [%-5u] [%05d] [%+d] [% d] [%.3d] [%8.3x] [%-+6d]",
                   {v32(42), v32(42), v32(42), v32(42), v32(42), v32(42), v32(42), v32(42)},
                   "[   42] [42   ] [00042] [+42] [ 42] [042] [     02a] [+42   ]"},
        // Flags that do not apply to a conversion change nothing.
        FormatCase{"[%+u] [% x] [%#d] ['%'d]", {v32(7), v32(7), v32(7), v32(7)}, "[7] [7] [7] ['7]"},
        FormatCase{"%lld %llu %jx %jd", {v64(1ull << 63), v64(~0ull), v64(0xdeadbeefcafeull), v64(~0ull)},
                   "-9223372036854775808 18446744073709551615 deadbeefcafe -1"},
        // hh and h cut the 32-bit value as printf's conversion does.
        FormatCase{"%hhd %hhu %hd %hu", {v32(0x1ff), v32(0x1ff), v32(0x18000), v32(0x12345)}, "-1 255 -32768 9029"},
        // long, size_t, ptrdiff_t and pointers follow the target: either width fits.
        FormatCase{"%ld %lu %zu %td %p %p",
                   {v32(kMinus5), v64(1ull << 40), v32(3), v64(~0ull), v32(0x1000), v64(0x7fff00001000ull)},
                   "-5 1099511627776 3 -1 0x1000 0x7fff00001000"},
        FormatCase{"[%p] [%8p] [%-8p]", {v64(0), v32(16), v32(16)}, "[(nil)] [    0x10] [0x10    ]"},
        FormatCase{"[%s] [%.2s] [%6s] [%-6s] [%s]", {txt("abc"), txt("abcdef"), txt("ab"), txt("ab"), txt("")},
                   "[abc] [ab] [    ab] [ab    ] []"},
        FormatCase{"[%s] [%8s] [%.2s]", {null_txt(), null_txt(), null_txt()}, "[(null)] [  (null)] [(null)]"},
        // The counted form: the precision bounds the text.
        FormatCase{"start: %d end: %d substr: [%.*s]", {v32(1), v32(5), v32(3), txt("abcdef")},
                   "start: 1 end: 5 substr: [abc]"},
        FormatCase{"start: %d end: %d substr: [%.*s]", {v32(1), v32(5), v32(kMinus5), txt("abcdef")},
                   "start: 1 end: 5 substr: [abcdef]"},
        FormatCase{"start: %d end: %d substr: [%.*s]", {v32(0), v32(0), v32(2), null_txt()},
                   "start: 0 end: 0 substr: [(null)]"},
        FormatCase{"[%*d] [%-*s] [%*s]", {v32(5), v32(42), v32(4), txt("ab"), v32(kMinus5), txt("ab")},
                   "[   42] [ab  ] [ab   ]"},
        // A text is what printf would show: it ends at a NUL.
        FormatCase{"[%s]", {txt(std::string_view("ab\0cd", 5))}, "[ab]"},
        FormatCase{"100%% of %s%%", {txt("it")}, "100% of it%"},
        FormatCase{"no conversions", {}, "no conversions"}));

// Each expected text has three parts: what was filled before the first misfit, the rest of the
// format unchanged, and the list of the values given. "%d and %d" with a single 1 thus gives "1
// and %d" and then the list. When no value was given, the list says none.
INSTANTIATE_TEST_SUITE_P(
    Mismatches, Formats,
    testing::Values(
        FormatCase{"a %s b", {v32(5)}, "a %s b <bad args: 5>", false},
        FormatCase{"a %d b", {txt("x")}, "a %d b <bad args: \"x\">", false},
        FormatCase{"%d", {v64(1)}, "%d <bad args: 1>", false},
        FormatCase{"%lld", {v32(1)}, "%lld <bad args: 1>", false},
        FormatCase{"%c", {v64(65)}, "%c <bad args: 65>", false},
        FormatCase{"%*d", {txt("w"), v32(1)}, "%*d <bad args: \"w\" 1>", false},
        FormatCase{"%.*s", {v32(2)}, "%.*s <bad args: 2>", false},
        FormatCase{"%d and %d", {v32(1)}, "1 and %d <bad args: 1>", false},
        FormatCase{"only text", {v32(1), null_txt()}, "only text <bad args: 1 (null)>", false},
        // Conversions this system never records stay text: no %n, no floats.
        FormatCase{"%n%d", {v32(1)}, "%n%d <bad args: 1>", false},
        FormatCase{"x %f", {v64(1)}, "x %f <bad args: 1>", false},
        FormatCase{"%ls", {txt("a")}, "%ls <bad args: \"a\">", false},
        FormatCase{"%5%", {}, "%5% <bad args: none>", false},
        FormatCase{"tail %", {}, "tail % <bad args: none>", false},
        FormatCase{"%lz", {v32(1)}, "%lz <bad args: 1>", false},
        // The raw list gives each value as the conversion before the misfit
        // reads it; a value that no conversion reads, whole and unsigned.
        FormatCase{"%ld %hhd %hu then %s", {v32(kMinus5), v32(0x1ff), v32(0x18000), v32(kMinus5)},
                   "-5 -1 32768 then %s <bad args: -5 -1 32768 4294967291>", false},
        FormatCase{"%*d %d", {v32(kMinus5), v32(kMinus5), v64(~0ull)},
                   "-5    %d <bad args: -5 -5 18446744073709551615>", false}));

// Values as their conversions read them, for --json "args".
TEST(Format, ValuesReadAsTheirConversionsReadThem)
{
    // The numbers are decimal whatever the conversion's base, joined by single blanks. An argument
    // taken by * has its place too: in "%c %*d %p" the value 0x141 is cut to its low byte, 65, the
    // width reads as -5, and the pointer stays unsigned.
    const struct {
        const char *format;
        std::vector<Value> args;
        const char *numbers;
    } cases[] = {
        {"%d %i %u %x", {v32(kMinus5), v32(kMinus5), v32(kMinus5), v32(kMinus5)}, "-5 -5 4294967291 4294967291"},
        // long on a 32-bit trace is 32 bits wide; on a 64-bit one, 64.
        {"%ld %ld %lu", {v32(static_cast<uint32_t>(-3)), v64(static_cast<uint64_t>(-3)), v32(kMinus5)},
         "-3 -3 4294967291"},
        {"%hhd %hhu %hd %hu %hhx", {v32(0x1ff), v32(0x1ff), v32(0x18000), v32(0x18000), v32(0x1ff)},
         "-1 255 -32768 32768 255"},
        {"%c %*d %p", {v32(0x141), v32(kMinus5), v32(1), v32(0xfffffff0u)}, "65 -5 1 4294967280"},
        {"%lld %llu", {v64(1ull << 63), v64(1ull << 63)}, "-9223372036854775808 9223372036854775808"},
    };
    for (const auto &c : cases) {
        // Both readers change the values in place, so each gets its own copy and c.args keeps the
        // originals, from which the kinds are taken.
        std::vector<Value> args = c.args;
        read_as_converted(c.format, args);
        std::vector<Value::Kind> kinds;
        for (const Value &v : c.args)
            kinds.push_back(v.kind);
        std::vector<Value> compiled = c.args;
        // The compiled format must read values alike to the one that parses the string. Both
        // results are compared with the written numbers, so an error common to the two would still
        // show.
        CompiledFormat(c.format, kinds).read_values(compiled);
        std::string shown, from_compiled;
        for (size_t i = 0; i < args.size(); ++i) {
            shown += (i ? " " : "");
            append_number(&shown, args[i]);
            from_compiled += (i ? " " : "");
            append_number(&from_compiled, compiled[i]);
        }
        EXPECT_EQ(shown, c.numbers) << c.format;
        EXPECT_EQ(from_compiled, c.numbers) << c.format;
    }
}

TEST(Format, WidthAndPrecisionAreBounded)
{
    std::string out;
    // An unbounded width of INT_MAX would pad the text to about two gigabytes, so a damaged
    // argument could exhaust memory.
    EXPECT_TRUE(format_message("%*d", std::vector<Value>{v32(INT_MAX), v32(1)}, &out));
    EXPECT_EQ(out.size(), 4096u);
    out.clear();
    // INT_MIN has no positive counterpart in an int, so the width cannot be had by plain negation
    // there.
    EXPECT_TRUE(format_message("%*d", std::vector<Value>{v32(static_cast<uint32_t>(INT_MIN)), v32(1)}, &out));
    EXPECT_EQ(out.size(), 4096u);
    EXPECT_EQ(out[0], '1'); // negative: left-justified
    out.clear();
    // The digits exceed 32 bits, so reading them from the format must not overflow. Width and
    // precision are both bounded, and together they still give 4096 characters.
    EXPECT_TRUE(format_message("%999999999999.999999999999d", std::vector<Value>{v32(1)}, &out));
    EXPECT_EQ(out.size(), 4096u);
}

// ---- values from payloads ----

TEST(DecodeArgs, EveryCode)
{
    // A text of three bytes leaves the 64-bit value after it unaligned.
    Payload p;
    p.u32(7).text("abc").u64(0x0102030405060708ull).null_text().u32(9);
    std::vector<Value> v;
    std::string why;
    // A text takes two codes, 4 for its length and 1 for its bytes, so seven codes give five
    // values. The 64-bit value starts at byte 4 + 4 + 3 = 11.
    ASSERT_TRUE(decode_args(p.b, std::vector<uint8_t>{4, 4, 1, 5, 4, 1, 4}, &v, &why)) << why;
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0].kind, Value::v32);
    EXPECT_EQ(v[0].number, 7u);
    EXPECT_EQ(v[1].kind, Value::text);
    EXPECT_EQ(v[1].bytes, "abc");
    EXPECT_EQ(v[2].kind, Value::v64);
    EXPECT_EQ(v[2].number, 0x0102030405060708ull);
    // The flag is what tells a null text from one of length zero.
    EXPECT_TRUE(v[3].null);
    EXPECT_EQ(v[4].number, 9u);
}

TEST(DecodeArgs, CountedForm)
{
    Payload p;
    p.u32(1).u32(2).u32(3).text("abcdef");
    std::vector<Value> v;
    std::string why, out;
    // The third 4 is the precision and the fourth is the text's own length. The text is recorded
    // with all six bytes, and only the formatter cuts it to three.
    ASSERT_TRUE(decode_args(p.b, std::vector<uint8_t>{4, 4, 4, 4, 1}, &v, &why)) << why;
    EXPECT_TRUE(format_message("start: %d end: %d substr: [%.*s]", v, &out));
    EXPECT_EQ(out, "start: 1 end: 2 substr: [abc]");
}

struct ArgsCase {
    // Also serves as the test's name once its punctuation is replaced, so two rows must not differ
    // in punctuation alone.
    const char *what;
    std::vector<uint8_t> codes;
    dectest::Bytes payload;
    bool ok;
};

class DecodeArgsCases : public testing::TestWithParam<ArgsCase> {};

TEST_P(DecodeArgsCases, ChecksPayloadAgainstCodes)
{
    std::vector<Value> v;
    std::string why;
    EXPECT_EQ(decode_args(GetParam().payload, GetParam().codes, &v, &why), GetParam().ok) << GetParam().what;
    if (!GetParam().ok) {
        // Only the presence of a reason is required, so its wording can change freely.
        EXPECT_FALSE(why.empty());
    }
}

// The limits lie close together: a 32-bit value with seven bytes after it passes, while one with
// eight after it fails as values left over. The length 0xfffffffe checks the bounds arithmetic, as
// adding it to an offset of 4 in 32 bits would wrap to 2 and seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DecodeArgsCases,
    testing::Values(ArgsCase{"padding to eight bytes", {4, 1}, Payload().text("a").b, true},
                    ArgsCase{"seven bytes of padding", {4}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
                    ArgsCase{"no codes, no payload", {}, {}, true},
                    ArgsCase{"text longer than the payload", {4, 1}, Payload().u32(9).u32(0).b, false},
                    ArgsCase{"text length near 2^32", {4, 1}, Payload().u32(0xfffffffe).b, false},
                    ArgsCase{"32-bit value cut", {4}, {1, 2, 3}, false},
                    ArgsCase{"64-bit value cut", {5}, Payload().u32(1).b, false},
                    ArgsCase{"values left over", {4}, Payload().u32(1).u32(2).u32(3).b, false},
                    ArgsCase{"text code without length", {1}, Payload().u32(0).b, false},
                    ArgsCase{"text code after a 64-bit value", {5, 1}, Payload().u64(0).b, false},
                    ArgsCase{"unknown code", {4, 7}, Payload().u32(1).u32(2).b, false}),
    [](const testing::TestParamInfo<ArgsCase> &i) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "text length
        // near 2^32" becomes text_length_near_2_32.
        std::string n = i.param.what;
        for (char &c : n) {
            // isalnum is undefined for negative values other than EOF, hence the cast where char
            // is signed.
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return n;
    });

// ---- escaping ----

TEST(Json, HostileTextsStayValid)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\x1b[31mred", "\"\\u001b[31mred\""},
        {"é€😀", "\"é€😀\""},
        {"\xff", "\"\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},             // cut sequence
        {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},          // cut before an ASCII byte
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong '/'
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},   // overlong, three bytes
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},   // surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // beyond U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},   // U+10FFFF itself
    };
    for (const Case &c : cases) {
        std::string out;
        append_json_string(&out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(TextLine, ControlsCannotReachTheTerminal)
{
    // Here a bad byte is spelled out as \xff rather than replaced, so its value stays visible. A
    // C1 control is escaped although it is well-formed UTF-8, while é passes unchanged. The
    // literal before 2J is split because a hex escape would otherwise take in the 2.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\nb\tc", "a\\nb\\tc"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"}, // C1 CSI
        {"é\xff", "é\\xff"},
        {std::string("\0", 1), "\\x00"},
    };
    for (const Case &c : cases) {
        std::string out;
        append_text_safe(&out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

} // namespace
