// Raw memory: byte-sequence search, growing arrays and block copies, their
// failed checks, and what is left to the caller when memory cannot be had.
#include <zorvo/talloc.h>
#include <zorvo/util.h>

#include "check_child.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ztest::exact_bytes;

// Drives memstr, crealloc and memdup directly and checks what they return, the bytes they leave
// and the number of live "zorvo" blocks. The fixture takes that number before a test body and
// compares it afterwards, so a test built on it must free each block it obtains. Allocation
// failures are switched on through tracked_alloc_fail_after, and calls that break a precondition
// go through expect_checks_fail with this source name.
constexpr const char *kSource = "infra/zorvo/src/zmemutil";

TEST(Memstr, Finds)
{
    using Bytes = std::vector<unsigned char>;
    // The prefix 1, 2 stands at 0 and again at 3, so {1, 2, 4} is found only if the search drops
    // its partial match at 0 and goes on.
    const Bytes a = {1, 2, 3, 1, 2, 4};
    struct {
        Bytes array, find;
        int32_t at;
    } cases[] = {
        {a, {1, 2, 4}, 3},
        {a, {2, 3}, 1},
        {a, a, 0},
        {a, {1, 2, 3, 1, 2, 4, 5}, -1}, // longer than the array
        {a, {4}, 5},                    // at the very end
        {a, {1}, 0},
        {a, {2, 4, 0}, -1},             // would run past the end
        {a, {9}, -1},
        {{0, 7, 0, 0, 8}, {0, 0, 8}, 2}, // zero bytes are ordinary
        {{0, 0, 0}, {0}, 0},
        {{5, 0, 5, 0, 6}, {5, 0, 6}, 2}, // after a partial match at 0
        {{5, 0, 5, 0, 6}, {0, 6}, 3},
        {{0xff, 0x80, 0xff}, {0x80, 0xff}, 1}, // bytes compare unsigned
    };
    // For {2, 4, 0} the first two bytes match at offsets 4 and 5; the third would lie at 6,
    // outside the six-byte array, so the answer must be -1.
    for (auto &c : cases) {
        auto array = exact_bytes(c.array.data(), c.array.size());
        auto find = exact_bytes(c.find.data(), c.find.size());
        EXPECT_EQ(memstr(array.get(), static_cast<int32_t>(c.array.size()), find.get(),
                         static_cast<int32_t>(c.find.size())),
                  c.at)
            << testing::PrintToString(c.array) << " " << testing::PrintToString(c.find);
    }
}

// The live blocks of the owner "zorvo" are the same at the end of each test.
class MemoryTest : public ::testing::Test {
protected:
    // The failure setting is lifted first because a test may return with it still on, as
    // Memdup.Copies does, and it would otherwise reach the tests that follow.
    void TearDown() override
    {
        tracked_alloc_fail_after(UINT_MAX);
        EXPECT_EQ(tracked_alloc_live("zorvo"), live_);
    }

    // Initialized while the fixture is constructed, before the test body; gtest builds a new
    // fixture per test, so each has its own starting count.
    size_t live_ = tracked_alloc_live("zorvo");
};

using Crealloc = MemoryTest;

TEST_F(Crealloc, GrowsWithZeroedElements)
{
    // The arguments after the array are element size, current count and count to add: 4 * (0 + 3)
    // = 12 bytes.
    auto *a = static_cast<unsigned char *>(crealloc(nullptr, 4, 0, 3));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(a, a + 12), std::vector<unsigned char>(12, 0));
    for (int i = 0; i < 12; ++i)
        a[i] = static_cast<unsigned char>(0xa0 + i);

    // Now 4 * (3 + 2) = 20 bytes: the first 12 keep their pattern and the last 8 are zero. The
    // block may have moved, so a must not be used after this.
    auto *b = static_cast<unsigned char *>(crealloc(a, 4, 3, 2));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(b[i], 0xa0 + i) << i;
    for (int i = 12; i < 20; ++i)
        EXPECT_EQ(b[i], 0) << i;

    // Grown again, in place or not, after the old bytes were dirtied.
    memset(b, 0xee, 20);
    auto *c = static_cast<unsigned char *>(crealloc(b, 4, 5, 100));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(c, c + 20), std::vector<unsigned char>(20, 0xee));
    EXPECT_EQ(std::vector<unsigned char>(c + 20, c + 420), std::vector<unsigned char>(400, 0));
    tracked_free(c);
}

// A null result hands nothing over: the caller still owns the old array, unchanged. One array goes
// through all the refusals, so the checks at the end cover them together.
TEST_F(Crealloc, FailureLeavesTheArray)
{
    auto *a = static_cast<unsigned char *>(crealloc(nullptr, 1, 0, 8));
    ASSERT_NE(a, nullptr);
    memset(a, 0x5a, 8);

    tracked_alloc_fail_after(0);
    EXPECT_EQ(crealloc(a, 1, 8, 1), nullptr);
    EXPECT_EQ(crealloc(nullptr, 1, 0, 1), nullptr);
    // Allocation works again before the size cases, so their null results come from the sizes and
    // not from the injected failure.
    tracked_alloc_fail_after(UINT_MAX);

    // Sizes beyond 32 bits are refused, never cut: a cut count would shrink
    // the array, or free it when it wraps to 0.
    struct {
        uint32_t elt_size, cur, add;
    } too_big[] = {
        {1, 8, UINT32_MAX - 7},    // the count wraps to 0
        {1, UINT32_MAX, 1},
        {0x10000, 8, 0xfff8},      // 2^32 bytes exactly
        {0x10000, 8, 0x10000},
        {UINT32_MAX, 8, 1},
        {UINT32_MAX, UINT32_MAX, UINT32_MAX},
    };
    // In the third row 8 + 0xfff8 = 0x10000 elements of 0x10000 bytes make 2^32, which is 0 in 32
    // bits; in the fourth, a cut size would be 0x80000.
    for (auto &c : too_big)
        EXPECT_EQ(crealloc(a, c.elt_size, c.cur, c.add), nullptr) << c.elt_size << " " << c.cur << " " << c.add;
    EXPECT_EQ(crealloc(nullptr, 0x10000, 0, 0x10000), nullptr);
    EXPECT_EQ(crealloc(nullptr, UINT32_MAX, 0, 2), nullptr);

    EXPECT_EQ(std::vector<unsigned char>(a, a + 8), std::vector<unsigned char>(8, 0x5a));
    // The one block above the starting count is a itself: no refusal freed it or left another
    // behind.
    EXPECT_EQ(tracked_alloc_live("zorvo"), live_ + 1);
    tracked_free(a);
}

using Memdup = MemoryTest;

TEST_F(Memdup, Copies)
{
    const unsigned char one = 0xc3;
    auto *d = static_cast<unsigned char *>(memdup(&one, 1));
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d, &one);
    EXPECT_EQ(*d, 0xc3);
    tracked_free(d);

    // The pattern has zero bytes at 0, 256, 512 and 768, so a copy that stopped at a zero like a
    // string would show.
    std::string block(1000, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7);
    auto *e = static_cast<char *>(memdup(block.data(), 1000));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e, 1000), block);
    tracked_free(e);

    tracked_alloc_fail_after(0);
    EXPECT_EQ(memdup(&one, 1), nullptr);
}

// Each row gives a call, the text of the check that must fail and its line, so rewording or moving
// a check means changing its row too.
TEST(Zmemutil, FailedChecks)
{
    const char bytes[] = "abc";
    const char *memstr_check = "a_len > 0 && f_len > 0 && array && find";
    char *array = nullptr;
    ztest::expect_checks_fail({
        {"memstr array length 0", [&] { memstr(bytes, 0, bytes, 1); }, memstr_check, 38},
        {"memstr array length -1", [&] { memstr(bytes, -1, bytes, 1); }, memstr_check, 38},
        {"memstr sequence length 0", [&] { memstr(bytes, 3, bytes, 0); }, memstr_check, 38},
        {"memstr sequence length min", [&] { memstr(bytes, 3, bytes, INT32_MIN); }, memstr_check, 38},
        {"memstr null array", [&] { memstr(nullptr, 3, bytes, 1); }, memstr_check, 38},
        {"memstr null sequence", [&] { memstr(bytes, 3, nullptr, 1); }, memstr_check, 38},
        {"crealloc nothing to add", [&] { crealloc(nullptr, 4, 0, 0); }, "elts_to_add > 0", 67},
        {"crealloc element size 0", [&] { crealloc(nullptr, 0, 0, 4); }, "elt_size > 0", 68},
        {"crealloc element size 0, array",
         [&] {
             array = static_cast<char *>(crealloc(nullptr, 1, 0, 4));
             crealloc(array, 0, 4, 4);
         },
         "elt_size > 0", 68},
        {"crealloc count without array", [&] { crealloc(nullptr, 4, 1, 1); }, "cur_elts == 0", 70},
        {"memdup length 0", [&] { memdup(bytes, 0); }, "mem_len > 0", 93},
    }, kSource);
}

} // namespace
