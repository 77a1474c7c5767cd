// Tokens, quotes, fields and whitespace: each routine on a table of texts,
// its failed checks, and the token splitter's trace. Every text sits in a
// block of exactly its size (see check_child.h).
#include <zorvo/talloc.h>
#include <zorvo/trace.h>
#include <zorvo/util.h>

#include "check_child.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dlfcn.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ztest::exact_text;
using ztest::TracedMessage;

constexpr const char *kSource = "infra/zorvo/src/strmisc";

// The splitter's messages are at level 7: record them.
[[maybe_unused]] const int g_trace_detail = setenv("ZTRACE_LEVEL", "7", 1);

// The next tracked_malloc of the process fails when set. zassert's report
// comes from tracked_calloc, so it still gets its buffer.
bool g_fail_next_malloc = false;

} // namespace

extern "C" void *tracked_malloc(TRACKED_SITE_PARAMS, size_t size) noexcept
{
    using Fn = void *(*)(TRACKED_SITE_PARAMS, size_t);
    if (g_fail_next_malloc) {
        g_fail_next_malloc = false;
        return nullptr;
    }
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "tracked_malloc"));
    return real(site_hi, site_lo, type, type_block, owner, owner_block, size);
}

namespace {

// The index of a result pointer into `base`, -1 for null.
long index_in(const char *base, const char *p)
{
    return p ? p - base : -1;
}

TEST(TokenFindBounds, Bounds)
{
    struct {
        std::string text;
        int32_t rc, start, end;
    } cases[] = {
        {"abc", 0, 0, 3},
        {"  abc  def", 0, 2, 5},
        {"\t\n\v\f\r x", 0, 6, 7},
        {"'a b' c", 0, 0, 5},
        {"ab\"c\"", 0, 0, 2},             // an unquoted token ends at a quote
        {"ab'c", 0, 0, 2},
        {"'a\\'b'", 0, 0, 6},             // an escaped quote does not close
        {"\"a'b\" c", 0, 0, 5},           // the other kind means nothing inside
        {"'ab'cd", 0, 0, 4},              // the closing quote ends the token
        {"''", 0, 0, 2},
        {"a\\\"b", 0, 0, 2},              // outside quotes a backslash is ordinary
        {"'a\\\\' b", -1, -1, -1},        // a quote after a backslash never closes
        {"\xc3\xa9t\xc3\xa9 x", 0, 0, 5}, // bytes above 0x7f are ordinary
        {"'abc", -1, -1, -1},
        {"'", -1, -1, -1},
        {"'a\\'", -1, -1, -1},
        {"   ", -1, -1, -1},
        {"", -1, -1, -1},
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        int32_t start = 99, end = 99;
        EXPECT_EQ(token_find_bounds(text.get(), &start, &end), c.rc) << "[" << c.text << "]";
        EXPECT_EQ(start, c.start) << "[" << c.text << "]";
        EXPECT_EQ(end, c.end) << "[" << c.text << "]";
    }
}

TEST(TokenCopy, Tokens)
{
    struct {
        std::string text;
        int32_t rc, offset;
        const char *token; // null: none
    } cases[] = {
        {"  abc  def", 7, 2, "abc"},
        {"def", 3, 0, "def"},
        {"'a b' c", 6, 0, "'a b'"},
        {"ab\"c\"", 2, 0, "ab"}, // the quote is not consumed
        {"'a\\'b'", 6, 0, "'a\\'b'"},
        {"x \t\n", 4, 0, "x"}, // the whitespace to the end is consumed
        {"'ab'cd", 4, 0, "'ab'"},
        {" ''  z", 5, 1, "''"},
        {"'abc", 0, 0, nullptr},
        {"   ", 0, 0, nullptr},
        {"", 0, 0, nullptr},
    };
    size_t live = tracked_alloc_live("zorvo");
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        char *tok = reinterpret_cast<char *>(1);
        int32_t offset = 99;
        EXPECT_EQ(token_copy(text.get(), &tok, &offset), c.rc) << "[" << c.text << "]";
        EXPECT_EQ(offset, c.offset) << "[" << c.text << "]";
        if (c.token) {
            ASSERT_NE(tok, nullptr) << "[" << c.text << "]";
            EXPECT_STREQ(tok, c.token);
            tracked_free(tok);
        } else {
            EXPECT_EQ(tok, nullptr) << "[" << c.text << "]";
        }
    }
    EXPECT_EQ(tracked_alloc_live("zorvo"), live);
}

// The result is where the next search starts: walking a line with it gives
// every token in turn.
TEST(TokenCopy, WalksALine)
{
    const std::string line = "  set 'host name'  \"a b\"\tx";
    std::vector<std::string> tokens;
    for (size_t at = 0;;) {
        auto rest = exact_text(line.substr(at));
        char *tok = nullptr;
        int32_t offset = 0;
        int32_t next = token_copy(rest.get(), &tok, &offset);
        if (next == 0)
            break;
        tokens.emplace_back(tok);
        tracked_free(tok);
        at += static_cast<size_t>(next);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"set", "'host name'", "\"a b\"", "x"}));
}

TEST(StringGetCursorToken, TokenAtCursor)
{
    struct {
        std::string text;
        int32_t len, cursor;
        int32_t rc, start, length;
    } cases[] = {
        {"show ip", 7, 4, 0, 0, 4},  // on the space: the token before it
        {"show ip", 7, 7, 0, 5, 2},  // at the terminator
        {"show ip", 7, 0, 0, 0, 4},
        {"show ip", 7, 2, 0, 0, 4},
        {"show ip", 7, 6, 0, 5, 2},
        {"a  b", 4, 2, -1, -1, -1},  // between tokens
        {"a  b", 4, 1, 0, 0, 1},
        {" a", 2, 0, -1, -1, -1},    // whitespace at the start
        {"", 1, 0, -1, -1, -1},      // the terminator at the start
        {"x'y z", 5, 1, 0, 0, 3},    // quotes mean nothing here
        {"show ip", 0, 4, -1, -1, -1},
        {"show ip", -5, 4, -1, -1, -1},
        {"show ip", 1, 4, 0, 0, 4},  // the length is used for nothing else
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        int32_t start = 99, length = 99;
        EXPECT_EQ(string_get_cursor_token(text.get(), c.len, c.cursor, &start, &length), c.rc)
            << "[" << c.text << "] at " << c.cursor;
        EXPECT_EQ(start, c.start) << "[" << c.text << "] at " << c.cursor;
        EXPECT_EQ(length, c.length) << "[" << c.text << "] at " << c.cursor;
    }
}

TEST(StringCheckQuotes, OpenQuote)
{
    struct {
        std::string text;
        long open; // index of the quote left open, -1 for none
    } cases[] = {
        {"a\"b'c\"d", -1}, // the apostrophe inside double quotes means nothing
        {"'it\\'s", 0},
        {"", -1},
        {"abc", -1},
        {"'", 0},
        {"ab\"", 2},
        {"'a' \"b", 4},
        {"a\\'b", -1},     // an escaped quote does not open
        {"\\'", -1},
        {"'\\'", 0},
        {"\"a\"'", 3},
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        EXPECT_EQ(index_in(text.get(), string_check_quotes(text.get())), c.open) << "[" << c.text << "]";
    }
}

TEST(FindToken, Fields)
{
    struct {
        std::string text;
        const char *token, *delims;
        long at;
    } cases[] = {
        {"a,,B,c", "b", ",", 3},
        {"a,,B,c", "bc", ",", -1},
        {"a,,B,c", "a", ",", 0},
        {"a,,B,c", "C", ",", 5},
        {"a,,B,c", "", ",", 2},      // the empty field
        {"ab,c", "a", ",", -1},      // a field matches only the whole token
        {"a,bc", "b", ",", -1},
        {"x,a,b,c", "A,B", ",", 2},  // a token with delimiters spans fields
        {"a:bc", "a:b", ":", 0},     // ... whose last only begins with the token's last part
        {"a;b", "a:b", ":;", -1},    // ... with the token's own delimiters
        {"one two:three", "three", ": ", 8},
        {"one two:three", "two", ": ", 4},
        {"abc", "abc", "", 0},       // no delimiters: one field
        {"", "", ",", 0},
        {"", "a", ",", -1},
        {"a,", "", ",", 2},          // the field after a final delimiter
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        auto token = exact_text(c.token);
        auto delims = exact_text(c.delims);
        EXPECT_EQ(index_in(text.get(), find_token(text.get(), token.get(), delims.get())), c.at)
            << "[" << c.text << "] [" << c.token << "] [" << c.delims << "]";
    }
    EXPECT_EQ(find_token(nullptr, "a", ","), nullptr);
    EXPECT_EQ(find_token("a", nullptr, ","), nullptr);
    EXPECT_EQ(find_token("a", "a", nullptr), nullptr);
}

TEST(Whitespace, TrimBack)
{
    struct {
        std::string text, trimmed;
    } cases[] = {
        {"   ", " "}, // the first character is always kept
        {"abc\t ", "abc"},
        {"abc", "abc"},
        {"", ""},
        {" a \n\r\v\f", " a"},
        {"\t", "\t"},
        {"a b", "a b"},
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        EXPECT_EQ(trimws_back(text.get()), text.get());
        EXPECT_EQ(std::string(text.get()), c.trimmed) << "[" << c.text << "]";
    }
}

TEST(Whitespace, Span)
{
    struct {
        std::string text;
        int32_t index;
        long forward, back; // spanws, spanws_back: index or -1 for null
    } cases[] = {
        {"", 0, -1, -1},
        {"abc  ", 5, -1, 2},  // at the terminator
        {"abc  ", 3, -1, 2},
        {"abc  ", 0, 0, 0},
        {"abc  ", 2, 2, 2},
        {"  x  ", 0, 2, -1},
        {"  x  ", 1, 2, -1},  // nothing but whitespace at or before
        {"  x  ", 4, -1, 2},
        {"  x  ", 2, 2, 2},
        {"   ", 3, -1, -1},
        {"\t\n\v\f\rq", 0, 5, -1},
        {"a", 1, -1, 0},
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        EXPECT_EQ(index_in(text.get(), spanws(text.get(), c.index)), c.forward) << "[" << c.text << "] " << c.index;
        EXPECT_EQ(index_in(text.get(), spanws_back(text.get(), c.index)), c.back) << "[" << c.text << "] " << c.index;
    }
}

TEST(StrlcpyDewhite, Copies)
{
    struct {
        std::string src;
        int32_t size, squeeze;
        const char *copy;
        int32_t rc;
    } cases[] = {
        {"  a\t\nb  ", 64, 1, "a b", 3},
        {"  a\t\nb  ", 64, 0, "a  b", 4},
        {"abc", 3, 0, "ab", 2},
        {"abc", 4, 0, "abc", 3},
        {"abc", 2, 1, "a", 1},
        {"abc", 1, 1, "", 0},
        {"   ", 64, 1, "", 0},
        {"", 64, 0, "", 0},
        {"ab   cd", 4, 0, "ab", 2},  // cut inside a run: its spaces go
        {"ab   cd", 4, 1, "ab", 2},
        {"ab   cd", 5, 1, "ab c", 4},
        {"a\rb\fc\vd", 64, 0, "a b c d", 7},
        {"a \t b", 64, 7, "a b", 3}, // any flag but 0 squeezes
        {"\xc3\xa9 \xa0", 64, 1, "\xc3\xa9 \xa0", 4},
    };
    for (auto &c : cases) {
        auto src = exact_text(c.src);
        std::vector<char> dest(static_cast<size_t>(c.size) + 8, 'X');
        EXPECT_EQ(strlcpy_dewhite(dest.data(), src.get(), c.size, c.squeeze), c.rc)
            << "[" << c.src << "] size " << c.size << " squeeze " << c.squeeze;
        EXPECT_STREQ(dest.data(), c.copy) << "[" << c.src << "] size " << c.size << " squeeze " << c.squeeze;
        for (size_t i = static_cast<size_t>(c.size); i < dest.size(); ++i)
            EXPECT_EQ(dest[i], 'X') << "written past the size: [" << c.src << "] size " << c.size;
    }
}

TEST(StrlcpyDewhite, Refusals)
{
    for (int32_t size : {0, -1, INT32_MIN}) {
        char dest[4] = "XYZ";
        errno = 0;
        EXPECT_EQ(strlcpy_dewhite(dest, "abc", size, 0), -1) << size;
        EXPECT_EQ(errno, EINVAL) << size;
        EXPECT_STREQ(dest, "XYZ") << size;
    }
    errno = 0;
    EXPECT_EQ(strlcpy_dewhite(nullptr, "abc", 4, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    // A null source is the empty text.
    char dest[4] = "XYZ";
    EXPECT_EQ(strlcpy_dewhite(dest, nullptr, 4, 1), 0);
    EXPECT_STREQ(dest, "");
}

TEST(Strlcpy2, Copies)
{
    struct {
        std::string src;
        uint32_t size;
        const char *copy;
        int32_t rc;
    } cases[] = {
        {"abc", 4, "abc", 0},
        {"abcd", 4, "abc", -1},
        {"", 1, "", 0},
        {"a", 1, "", -1},
        {"abcdefgh", 2, "a", -1},
        {"ab", 64, "ab", 0},
    };
    for (auto &c : cases) {
        // The source is read no further than the size: only that much of it
        // need exist.
        size_t readable = std::min(c.src.size() + 1, size_t{c.size});
        auto src = ztest::exact_bytes(c.src.c_str(), readable);
        std::vector<char> dest(c.size + 8, 'X');
        EXPECT_EQ(strlcpy2(dest.data(), src.get(), c.size), c.rc) << "[" << c.src << "] size " << c.size;
        EXPECT_STREQ(dest.data(), c.copy) << "[" << c.src << "] size " << c.size;
        for (size_t i = c.size; i < dest.size(); ++i)
            EXPECT_EQ(dest[i], 'X') << "written past the size: [" << c.src << "] size " << c.size;
    }
}

TEST(Strmisc, FailedChecks)
{
    int32_t a = 0, b = 0;
    char *tok = nullptr;
    char buf[8] = "x";
    ztest::expect_checks_fail({
        {"token_find_bounds", [&] { token_find_bounds(nullptr, &a, &b); }, "str", 92},
        {"token_copy text", [&] { token_copy(nullptr, &tok, &a); }, "buf && out_tok && out_offset", 42},
        {"token_copy token", [&] { token_copy("x", nullptr, &a); }, "buf && out_tok && out_offset", 42},
        {"token_copy offset", [&] { token_copy("x", &tok, nullptr); }, "buf && out_tok && out_offset", 42},
        {"token_copy allocation",
         [&] {
             g_fail_next_malloc = true;
             token_copy(" x", &tok, &a);
         },
         "(tok = malloc(1 + end - start))", 60},
        {"string_get_cursor_token", [&] { string_get_cursor_token(nullptr, 1, 0, &a, &b); }, "str", 172},
        {"string_check_quotes", [&] { string_check_quotes(nullptr); }, "s", 225},
        {"spanws", [&] { spanws(nullptr, 0); }, "buf", 327},
        {"spanws_back", [&] { spanws_back(nullptr, 0); }, "buf", 352},
        {"trimws_back", [&] { trimws_back(nullptr); }, "buf", 374},
        {"strlcpy2 destination", [&] { strlcpy2(nullptr, "x", 4); }, "dest && src && dest_sz > 0", 406},
        {"strlcpy2 source", [&] { strlcpy2(buf, nullptr, 4); }, "dest && src && dest_sz > 0", 406},
        {"strlcpy2 size", [&] { strlcpy2(buf, "x", 0); }, "dest && src && dest_sz > 0", 406},
    }, kSource);
}

// The splitter's messages: catalogue 5, level 7, under the module "zorvo".
std::vector<TracedMessage> splitter_messages(const ztest::TraceMark &mark)
{
    std::vector<TracedMessage> out;
    for (auto &m : mark.since())
        if (m.catalogue == 5)
            out.push_back(m);
    return out;
}

TracedMessage msg(int index, const std::string &text)
{
    return {"zorvo", 7, 0, 5, index, text};
}

TEST(TokenTrace, CopyReportsEachStep)
{
    libzorvo_trace_init();
    struct {
        std::string text;
        int32_t rc;
        std::vector<TracedMessage> messages;
    } cases[] = {
        {"  ab\t c", 6,
         {msg(5, "skipping whitespace str[0] = [ ]"), msg(5, "skipping whitespace str[1] = [ ]"),
          msg(7, "str is [  ab\t c]"), msg(8, "token starts at 2 with a"), msg(10, "start: 2, end: 4, substr: [ab]"),
          msg(0, "start: 2 end: 4 substr: [ab]"), msg(1, "buf[end] is whitespace, skipping"),
          msg(2, "consumed to 6"), msg(3, "extracted [ab] as token from [  ab\t c]"),
          msg(4, "offset: 2, total consumed: 6")}},
        // No whitespace after the token: no skipping.
        {"'q'", 3,
         {msg(7, "str is ['q']"), msg(8, "token starts at 0 with '"), msg(10, "start: 0, end: 3, substr: ['q']"),
          msg(0, "start: 0 end: 3 substr: ['q']"), msg(3, "extracted ['q'] as token from ['q']"),
          msg(4, "offset: 0, total consumed: 3")}},
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        ztest::TraceMark mark;
        char *tok = nullptr;
        int32_t offset = 0;
        EXPECT_EQ(token_copy(text.get(), &tok, &offset), c.rc) << "[" << c.text << "]";
        tracked_free(tok);
        EXPECT_EQ(splitter_messages(mark), c.messages) << "[" << c.text << "]";
    }
}

TEST(TokenTrace, NoToken)
{
    libzorvo_trace_init();
    int32_t a, b;
    struct {
        std::string text;
        std::vector<TracedMessage> messages;
    } cases[] = {
        {" \t", {msg(5, "skipping whitespace str[0] = [ ]"), msg(5, "skipping whitespace str[1] = [\t]"),
                 msg(6, "string is all whitespace")}},
        {"", {msg(6, "string is all whitespace")}},
        {" 'abc", {msg(5, "skipping whitespace str[0] = [ ]"), msg(7, "str is [ 'abc]"),
                   msg(8, "token starts at 1 with '"), msg(9, "unmatched quotes")}},
    };
    for (auto &c : cases) {
        auto text = exact_text(c.text);
        ztest::TraceMark mark;
        EXPECT_EQ(token_find_bounds(text.get(), &a, &b), -1);
        EXPECT_EQ(splitter_messages(mark), c.messages) << "[" << c.text << "]";
        // token_copy reports nothing more of its own.
        ztest::TraceMark copy_mark;
        char *tok = nullptr;
        EXPECT_EQ(token_copy(text.get(), &tok, &a), 0);
        EXPECT_EQ(splitter_messages(copy_mark), c.messages) << "[" << c.text << "]";
    }
}

// The splitter emits under whatever the module's identifier holds: before the
// module is registered that is identifier 0, and calling it registers nothing.
TEST(TokenTrace, DoesNotRegisterTheModule)
{
    ASSERT_EQ(g_libzorvo_trace_module_id, 0) << "the module was registered before the test";
    int32_t a, b;
    ztest::TraceMark mark;
    ASSERT_EQ(token_find_bounds("x", &a, &b), 0);
    EXPECT_EQ(g_libzorvo_trace_module_id, 0);
    std::vector<TracedMessage> seen = splitter_messages(mark);
    ASSERT_EQ(seen.size(), 3u);
    for (auto &m : seen)
        EXPECT_EQ(m.module, "") << m;
}

} // namespace
