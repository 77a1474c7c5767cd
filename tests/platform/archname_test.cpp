// Architecture names: the name table, the number table, and the running
// machine's number with its cache.
#include <zorvo/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

// uname as libzorvo sees it: this definition in the test program takes the
// place of the C library's for the library's calls. It counts the calls and
// can report another machine name, or fail. (Default visibility: the program
// is built with hidden visibility, and only exported symbols interpose.)
namespace fake_uname {
std::atomic<int> calls{0};
std::atomic<const char *> machine{nullptr}; // null: the real machine
std::atomic<bool> fail{false};
} // namespace fake_uname

extern "C" __attribute__((visibility("default"))) int uname(struct utsname *buf) noexcept
{
    fake_uname::calls.fetch_add(1);
    if (fake_uname::fail.load()) {
        errno = EFAULT;
        return -1;
    }
    if (syscall(SYS_uname, buf) != 0)
        return -1;
    if (const char *m = fake_uname::machine.load()) {
        strncpy(buf->machine, m, sizeof buf->machine - 1);
        buf->machine[sizeof buf->machine - 1] = '\0';
    }
    return 0;
}

namespace {

// The number of a machine name, from the test's own table (ASCII, any case).
int32_t expected_number(std::string name)
{
    for (auto &c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const char *names[] = {"ppc", "ppc64", "i386", "i686", "x86_64", "mips32", "mips64", "aarch64_be", "aarch64"};
    for (int32_t i = 0; i < 9; ++i) {
        if (name == names[i])
            return i + 1;
    }
    return 0;
}

std::string real_machine()
{
    struct utsname u;
    EXPECT_EQ(syscall(SYS_uname, &u), 0);
    return u.machine;
}

TEST(ArchName, NumbersOfNames)
{
    struct {
        const char *name;
        int32_t number;
    } cases[] = {
        {"ppc", 1},        {"ppc64", 2},    {"i386", 3},       {"i686", 4},     {"x86_64", 5},
        {"mips32", 6},     {"mips64", 7},   {"aarch64_be", 8}, {"aarch64", 9},
        // Case is ignored.
        {"X86_64", 5},     {"AArch64", 9},  {"AARCH64_BE", 8}, {"PPC64", 2},
        // Whole names only: no prefixes, no longer names, no padding.
        {"x86", 0},        {"aarch64_le", 0}, {"ppc6", 0},     {"ppc64le", 0},  {"aarch", 0},
        {"x86_64 ", 0},    {" x86_64", 0},  {"i486", 0},       {"armv7l", 0},   {"arm", 0},
        {"", 0},           {"unknown", 0},
    };
    for (auto c : cases)
        EXPECT_EQ(get_system_archtype_for_archname(c.name), c.number) << '"' << c.name << '"';
    EXPECT_EQ(get_system_archtype_for_archname(nullptr), 0);
}

TEST(ArchName, NamesOfNumbers)
{
    struct {
        int32_t number;
        const char *name;
    } cases[] = {
        {1, "ppc"},        {2, "ppc64"},   {3, "i386"},    {4, "i686"},           {5, "x86_64"},
        {6, "mips32"},     {7, "mips64"},  {8, "aarch64_be"}, {9, "aarch64"},
        {0, "unknown"},    {-1, "unknown"}, {10, "unknown"}, {INT32_MIN, "unknown"}, {INT32_MAX, "unknown"},
    };
    for (auto c : cases)
        EXPECT_STREQ(get_system_archname_for_archtype(c.number), c.name) << c.number;
    // Every name leads back to its number.
    for (int32_t n = 1; n <= 9; ++n)
        EXPECT_EQ(get_system_archtype_for_archname(get_system_archname_for_archtype(n)), n);
}

TEST(ArchName, RunningMachine)
{
    std::string machine = real_machine();
    int32_t expected = expected_number(machine);
    EXPECT_EQ(get_system_archtype(), expected) << machine;
    EXPECT_STREQ(get_system_archname(), expected ? get_system_archname_for_archtype(expected) : "unknown") << machine;
#if defined(__x86_64__)
    EXPECT_EQ(expected, 5) << machine;
#endif
}

TEST(ArchName, KnownMachineIsAskedOnce)
{
    fake_uname::machine = "AArch64";
    fake_uname::calls = 0;
    EXPECT_STREQ(get_system_archname(), "aarch64");
    EXPECT_EQ(fake_uname::calls.load(), 1);
    // The number is final: a later change of the machine is not seen, and both
    // calls share the cache.
    fake_uname::machine = "ppc";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get_system_archtype(), 9);
        EXPECT_STREQ(get_system_archname(), "aarch64");
    }
    EXPECT_EQ(fake_uname::calls.load(), 1);
}

TEST(ArchName, UnknownMachineIsAskedEveryTime)
{
    fake_uname::machine = "armv7l";
    fake_uname::calls = 0;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(get_system_archtype(), 0);
        EXPECT_STREQ(get_system_archname(), "unknown");
        EXPECT_EQ(fake_uname::calls.load(), 2 * i);
    }
    // Once the machine is recognised, the number is kept.
    fake_uname::machine = "mips64";
    EXPECT_EQ(get_system_archtype(), 7);
    EXPECT_STREQ(get_system_archname(), "mips64");
    EXPECT_EQ(fake_uname::calls.load(), 7);
}

TEST(ArchName, FailedUnameGivesZeroAndIsRetried)
{
    fake_uname::fail = true;
    fake_uname::calls = 0;
    EXPECT_EQ(get_system_archtype(), 0);
    EXPECT_STREQ(get_system_archname(), "unknown");
    EXPECT_EQ(fake_uname::calls.load(), 2);
    fake_uname::fail = false;
    fake_uname::machine = "i686";
    EXPECT_EQ(get_system_archtype(), 4);
    EXPECT_EQ(fake_uname::calls.load(), 3);
}

TEST(ArchName, ConcurrentFirstCalls)
{
    int32_t expected = expected_number(real_machine());
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<int32_t> types(kThreads, -1);
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            if (t % 2)
                types[t] = get_system_archtype();
            else
                names[t] = get_system_archname();
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        if (t % 2)
            EXPECT_EQ(types[t], expected) << t;
        else
            EXPECT_EQ(names[t], expected ? get_system_archname_for_archtype(expected) : "unknown") << t;
    }
}

} // namespace
