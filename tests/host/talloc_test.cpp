#include <zorvo/talloc.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
uint32_t c_site_hash(const char *s);
uint32_t c_site_hi(void);
const char *c_file(void);
void *c_alloc_first_owner(size_t n);
char *c_strdup_second_owner(const char *s);
}

// Allocations the C library cannot satisfy are part of the tests: under the
// sanitizers they must fail as they do in production instead of ending the run.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

// More than any machine has: passes the allocator's own checks, then the C library refuses it.
constexpr size_t kTooBig = SIZE_MAX / 2;

#if defined(__has_feature)
#define TALLOC_TEST_HAS(feature) __has_feature(feature)
#else
#define TALLOC_TEST_HAS(feature) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || TALLOC_TEST_HAS(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
// ThreadSanitizer, and qemu-user, cannot start threads in the child of a
// fork of a multi-threaded process.
#if defined(__SANITIZE_THREAD__) || TALLOC_TEST_HAS(thread_sanitizer) || defined(ZORVO_TEST_EMULATOR)
constexpr bool kThreadsAfterFork = false;
#else
constexpr bool kThreadsAfterFork = true;
#endif

// ---- Call-site identifiers ------------------------------------------------

// FNV-1a (32-bit) reference values: tools that name a site from its file use the same hash.
static_assert(tracked_site_hash("") == 2166136261u);
static_assert(tracked_site_hash("a") == 0xe40c292cu);
static_assert(tracked_site_hash("foobar") == 0xbf9cf968u);

// The macros are constant expressions: usable where only compile-time values are.
constexpr uint32_t kHiHere = TRACKED_SITE_HI;
constexpr uint32_t kLoHere = TRACKED_SITE_LO;
constexpr uint32_t kLoNext = TRACKED_SITE_LO;
static_assert(kHiHere == tracked_site_hash(__FILE__));
static_assert(kLoNext == kLoHere + 1, "sites on different lines differ");

TEST(TallocSite, CHashAgreesWithCxx)
{
    for (const char *s : {"", "a", "foobar", "src/host/talloc/talloc.cpp", "\xff\x80 high bytes"})
        EXPECT_EQ(c_site_hash(s), tracked_site_hash(s)) << s;
    // The value a C site keeps after its first call stays the file's hash.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c_site_hi(), tracked_site_hash(c_file())) << "call " << i;
}

// ---- Fixture: every test leaves no block behind and failures disarmed -----

class Talloc : public ::testing::Test {
protected:
    void TearDown() override
    {
        tracked_alloc_fail_after(UINT_MAX);
        for (void *p : blocks_)
            tracked_free(p);
    }
    // Keeps `p` to be freed at the end; returns it.
    template <class T>
    T *keep(T *p)
    {
        if (p)
            blocks_.push_back(p);
        return p;
    }
    std::vector<void *> blocks_;
};

TEST_F(Talloc, MallocGivesAlignedWritableBlocks)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
        auto *p = static_cast<unsigned char *>(keep(TRACKED_MALLOC("BYTE", "t-malloc", size)));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
        memset(p, 0xa5, size);
    }
    // Size 0 still gives distinct blocks.
    EXPECT_NE(keep(TRACKED_MALLOC("BYTE", "t-malloc", 0)), keep(TRACKED_MALLOC("BYTE", "t-malloc", 0)));
    EXPECT_EQ(tracked_alloc_live("t-malloc"), 8u);
}

TEST_F(Talloc, MallocOfAHugeSizeFails)
{
    // The header must not wrap the size around to a small block.
    EXPECT_EQ(TRACKED_MALLOC("BYTE", "t-huge", SIZE_MAX), nullptr);
    EXPECT_EQ(TRACKED_MALLOC("BYTE", "t-huge", SIZE_MAX - 8), nullptr);
    EXPECT_EQ(tracked_alloc_live("t-huge"), 0u);
}

TEST_F(Talloc, CallocIsZeroFilledEvenOverReusedMemory)
{
    // A dirty block freed just before is likely reused by the next calloc.
    void *dirty = TRACKED_MALLOC("BYTE", "t-calloc", 256 * 8);
    memset(dirty, 0xff, 256 * 8);
    tracked_free(dirty);
    auto *p = static_cast<uint64_t *>(keep(TRACKED_CALLOC("BYTE", "t-calloc", 256, 8)));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(p[i], 0u) << i;
    EXPECT_EQ(tracked_alloc_live("t-calloc"), 1u);
}

TEST_F(Talloc, CallocOverflowFailsWithoutAllocating)
{
    struct {
        size_t count, elsize;
    } cases[] = {{SIZE_MAX, 2}, {2, SIZE_MAX}, {SIZE_MAX / 2 + 1, 2}, {size_t{1} << (sizeof(size_t) * 4), size_t{1} << (sizeof(size_t) * 4)}};
    for (auto c : cases)
        EXPECT_EQ(TRACKED_CALLOC("BYTE", "t-calloc-ovf", c.count, c.elsize), nullptr) << c.count << " x " << c.elsize;
    EXPECT_EQ(tracked_alloc_live("t-calloc-ovf"), 0u);
    // Zero elements is a valid empty block.
    EXPECT_NE(keep(TRACKED_CALLOC("BYTE", "t-calloc-ovf", 0, SIZE_MAX)), nullptr);
}

TEST_F(Talloc, StrdupCopies)
{
    char src[] = "interface GigabitEthernet0/1";
    char *copy = keep(TRACKED_STRDUP("BYTE", "t-strdup", src));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    src[0] = 'X';
    EXPECT_STREQ(copy, "interface GigabitEthernet0/1");
    char *empty = keep(TRACKED_STRDUP("BYTE", "t-strdup", ""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(TRACKED_STRDUP("BYTE", "t-strdup", nullptr), nullptr);
    EXPECT_EQ(tracked_alloc_live("t-strdup"), 2u);
}

TEST_F(Talloc, FreeOfNullDoesNothing)
{
    tracked_free(nullptr);
    EXPECT_EQ(tracked_alloc_live("zorvo"), 0u);
}

TEST_F(Talloc, ReallocKeepsContentsAndMovesAccounting)
{
    auto *p = static_cast<char *>(TRACKED_REALLOC("BYTE", "t-realloc-a", nullptr, 16));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tracked_alloc_live("t-realloc-a"), 1u);
    memcpy(p, "0123456789abcdef", 16);

    // Growing far enough to move; the block now belongs to the second site's owner.
    auto *q = static_cast<char *>(keep(TRACKED_REALLOC("BYTE", "t-realloc-b", p, 1 << 20)));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
    EXPECT_EQ(tracked_alloc_live("t-realloc-a"), 0u);
    EXPECT_EQ(tracked_alloc_live("t-realloc-b"), 1u);
    q[(1 << 20) - 1] = 'z';

    // Shrinking to nothing keeps one valid block.
    blocks_.pop_back();
    char *r = keep(static_cast<char *>(TRACKED_REALLOC("BYTE", "t-realloc-b", q, 0)));
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(tracked_alloc_live("t-realloc-b"), 1u);
}

TEST_F(Talloc, FailedReallocLeavesTheOldBlockIntact)
{
    auto *p = static_cast<char *>(keep(TRACKED_MALLOC("BYTE", "t-realloc-fail", 8)));
    ASSERT_NE(p, nullptr);
    memcpy(p, "1234567", 8);
    struct {
        const char *why;
        size_t size;
        bool inject;
    } cases[] = {{"injected failure", 64, true}, {"impossible size", SIZE_MAX - 4, false},
                 {"refused by the C library", kTooBig, false}};
    for (auto c : cases) {
        if (c.inject)
            tracked_alloc_fail_after(0);
        EXPECT_EQ(TRACKED_REALLOC("BYTE", "t-realloc-other", p, c.size), nullptr) << c.why;
        tracked_alloc_fail_after(UINT_MAX);
        EXPECT_STREQ(p, "1234567") << c.why;
        EXPECT_EQ(tracked_alloc_live("t-realloc-fail"), 1u) << c.why;
        EXPECT_EQ(tracked_alloc_live("t-realloc-other"), 0u) << c.why;
    }
    // Still a live block in the list: a later realloc and free work on it.
    auto *q = static_cast<char *>(TRACKED_REALLOC("BYTE", "t-realloc-fail", p, 32));
    ASSERT_NE(q, nullptr);
    blocks_[0] = q;
    EXPECT_STREQ(q, "1234567");
}

// ---- Injected failures -----------------------------------------------------

// One allocation of each kind, freed again; whether it succeeded.
bool try_one(int kind)
{
    void *p = nullptr;
    switch (kind % 4) {
    case 0: p = TRACKED_MALLOC("BYTE", "t-fail", 8); break;
    case 1: p = TRACKED_CALLOC("BYTE", "t-fail", 2, 4); break;
    case 2: p = TRACKED_REALLOC("BYTE", "t-fail", nullptr, 8); break;
    case 3: p = TRACKED_STRDUP("BYTE", "t-fail", "x"); break;
    }
    tracked_free(p);
    return p != nullptr;
}

TEST_F(Talloc, FailAfterCountsSuccessesOfEveryKind)
{
    for (unsigned n : {0u, 1u, 3u, 9u}) {
        tracked_alloc_fail_after(n);
        for (unsigned i = 0; i < n; ++i)
            EXPECT_TRUE(try_one(static_cast<int>(i))) << "n=" << n << " call " << i;
        // Failures go on until the next call, whatever the kind.
        for (int i = 0; i < 8; ++i)
            EXPECT_FALSE(try_one(i)) << "n=" << n << " failure " << i;
    }
    tracked_alloc_fail_after(UINT_MAX);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(try_one(i));
    EXPECT_EQ(tracked_alloc_live("t-fail"), 0u);
}

TEST_F(Talloc, FailAfterCountsOnlySuccesses)
{
    tracked_alloc_fail_after(1);
    // Calls refused for their arguments do not use up the remaining success.
    EXPECT_EQ(TRACKED_CALLOC("BYTE", "t-fail-count", SIZE_MAX, 2), nullptr);
    EXPECT_EQ(TRACKED_MALLOC("BYTE", "t-fail-count", SIZE_MAX), nullptr);
    EXPECT_EQ(TRACKED_STRDUP("BYTE", "t-fail-count", nullptr), nullptr);
    EXPECT_EQ(TRACKED_MALLOC("BYTE", "t-fail-count", kTooBig), nullptr);
    EXPECT_NE(keep(TRACKED_MALLOC("BYTE", "t-fail-count", 4)), nullptr);
    EXPECT_EQ(TRACKED_MALLOC("BYTE", "t-fail-count", 4), nullptr);
    // A later call starts a new count.
    tracked_alloc_fail_after(2);
    EXPECT_NE(keep(TRACKED_MALLOC("BYTE", "t-fail-count", 4)), nullptr);
    EXPECT_NE(keep(TRACKED_MALLOC("BYTE", "t-fail-count", 4)), nullptr);
    EXPECT_EQ(TRACKED_MALLOC("BYTE", "t-fail-count", 4), nullptr);
    EXPECT_EQ(tracked_alloc_live("t-fail-count"), 3u);
}

// ---- Live counts -----------------------------------------------------------

TEST_F(Talloc, LiveCountsArePerOwner)
{
    EXPECT_EQ(tracked_alloc_live("t-owner-a"), 0u);
    EXPECT_EQ(tracked_alloc_live("never used"), 0u);
    void *a1 = TRACKED_MALLOC("BYTE", "t-owner-a", 1);
    void *a2 = TRACKED_CALLOC("BYTE*", "t-owner-a", 1, 1);
    void *b1 = TRACKED_STRDUP("BYTE", "t-owner-b", "b");
    EXPECT_EQ(tracked_alloc_live("t-owner-a"), 2u);
    EXPECT_EQ(tracked_alloc_live("t-owner-b"), 1u);
    tracked_free(a1);
    EXPECT_EQ(tracked_alloc_live("t-owner-a"), 1u);
    tracked_free(b1);
    tracked_free(a2);
    EXPECT_EQ(tracked_alloc_live("t-owner-a"), 0u);
    EXPECT_EQ(tracked_alloc_live("t-owner-b"), 0u);
}

TEST_F(Talloc, LabelsAreMatchedByTextNotAddress)
{
    // Owners built at run time, with and without a label block.
    char owner[] = "t-dynamic";
    tracked_label_block type_block = {0}, owner_block = {0};
    keep(tracked_malloc(1, 2, "BYTE", &type_block, owner, &owner_block, 4));
    EXPECT_NE(owner_block.id, 0u) << "the allocator fills the caller's block";
    keep(tracked_malloc(1, 3, "BYTE", nullptr, std::string("t-dynamic").c_str(), nullptr, 4));
    keep(TRACKED_MALLOC("BYTE", "t-dynamic", 4));
    EXPECT_EQ(tracked_alloc_live(owner), 3u);
    // Null labels are a label of their own.
    keep(tracked_malloc(1, 4, nullptr, nullptr, nullptr, nullptr, 4));
    EXPECT_EQ(tracked_alloc_live(nullptr), 1u);
}

TEST_F(Talloc, EachCSiteHasItsOwnLabelBlocks)
{
    // Sharing a block between the two sites would count both under one owner.
    for (int i = 0; i < 3; ++i) {
        keep(c_alloc_first_owner(4));
        keep(c_strdup_second_owner("s"));
    }
    EXPECT_EQ(tracked_alloc_live("c-first"), 3u);
    EXPECT_EQ(tracked_alloc_live("c-second"), 3u);
}

TEST_F(Talloc, ThreadsAllocateAndFreeEachOthersBlocks)
{
    constexpr int kThreads = 8, kPerThread = 2000;
    std::vector<std::vector<void *>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i)
                made[t].push_back(i % 2 ? TRACKED_MALLOC("BYTE", "t-threads-odd", 16)
                                        : TRACKED_STRDUP("BYTE", "t-threads-even", "e"));
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(tracked_alloc_live("t-threads-odd"), size_t{kThreads} * kPerThread / 2);
    EXPECT_EQ(tracked_alloc_live("t-threads-even"), size_t{kThreads} * kPerThread / 2);
    threads.clear();
    // Each thread frees another thread's blocks, some after resizing them to
    // a size that its arena keeps for reuse, while it makes and drops blocks
    // of that size itself.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (void *p : made[(t + 1) % kThreads]) {
                tracked_free(t % 2 ? TRACKED_REALLOC("BYTE", "t-threads-moved", p, t % 4 == 1 ? 64 : 1700) : p);
                auto *own = static_cast<char *>(TRACKED_MALLOC("BYTE", "t-threads-moved", 1700));
                ASSERT_NE(own, nullptr);
                memset(own, t, 1700);
                tracked_free(own);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(tracked_alloc_live("t-threads-odd"), 0u);
    EXPECT_EQ(tracked_alloc_live("t-threads-even"), 0u);
    EXPECT_EQ(tracked_alloc_live("t-threads-moved"), 0u);
}

// ---- Misuse ---------------------------------------------------------------

TEST(TallocDeathTest, FreeOfAForeignPointerEndsTheProcess)
{
    // Not from the allocator: a zeroed buffer has no header magic.
    alignas(std::max_align_t) static unsigned char foreign[512];
    EXPECT_DEATH(tracked_free(foreign + 256), "is not a live tracked block");
}

TEST(TallocDeathTest, DoubleFreeEndsTheProcess)
{
    // A small block goes back to the C library; one of 1700 bytes stays with
    // the thread for its next allocation of that size, still marked freed.
    // AddressSanitizer, where present, sees the second free first.
    for (size_t size : {size_t{32}, size_t{1700}}) {
        EXPECT_DEATH(
            {
                void *p = TRACKED_MALLOC("BYTE", "t-double", size);
                tracked_free(p);
                tracked_free(p);
            },
            "is not a live tracked block|heap-use-after-free")
            << size;
    }
}

TEST(TallocDeathTest, FreeOfAPointerThatReallocMovedEndsTheProcess)
{
    // The old block is freed memory now; its header must not pass for live.
    EXPECT_DEATH(
        {
            void *p = TRACKED_MALLOC("BYTE", "t-stale", 16);
            void *q = TRACKED_REALLOC("BYTE", "t-stale", p, 1 << 20); // too big to grow in place
            if (q == p)
                abort();
            tracked_free(p);
        },
        "is not a live tracked block|heap-use-after-free");
}

// ---- Fork -----------------------------------------------------------------

// A fork while another thread holds a lock of the allocator, before the
// process ever allocated: the child still allocates.
TEST(TallocFork, ChildAllocatesWhateverTheParentWasDoing)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            // Label lookups take the label lock without allocating anything.
            while (!stop.load())
                (void)tracked_alloc_live("t-fork-busy");
        });
        int stuck = 0;
        for (int i = 0; i < 40; ++i) {
            pid_t child = fork();
            if (child == 0) {
                alarm(3); // a child that deadlocks ends here
                void *p = TRACKED_MALLOC("BYTE", "t-fork-child", 24);
                size_t live = tracked_alloc_live("t-fork-child");
                tracked_free(p);
                _exit(p && live == 1 ? 0 : 2);
            }
            int status = 0;
            waitpid(child, &status, 0);
            stuck += status != 0;
        }
        stop = true;
        busy.join();
        _exit(stuck == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

// ---- Exit report ----------------------------------------------------------

struct Child {
    int status;
    std::string err;
};

// Runs `body` in a child process that then exits normally; its stderr and status.
template <class Body>
Child run_in_child(Body body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    Child c{-1, {}};
    waitpid(pid, &c.status, 0);
    // Sanitizer notes ("==pid==WARNING: ... failed to allocate") are not the child's output.
    for (size_t start = 0, end; start < err.size(); start = end) {
        end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, 2, "==") != 0)
            c.err.append(err, start, end - start);
    }
    return c;
}

// An allocation (or none) with the line its site id carries: same line, same __LINE__.
struct Made {
    void *block;
    uint32_t line;
};
#define MADE(leak, call) Made{(leak) ? (call) : nullptr, __LINE__}

struct LeakSites {
    uint32_t first, second, moved;
};

// Leaks three blocks from one site, one from a second (that failed reallocs
// leave there) and one moved by realloc, and frees two others. With `leak`
// false it only tells the sites' lines.
LeakSites leak_some(bool leak)
{
    LeakSites sites{};
    for (int i = 0; i < 3; ++i)
        sites.first = MADE(leak, TRACKED_MALLOC(TRACKED_TYPE_BYTE, "t-leaky", 10)).line;
    Made second = MADE(leak, TRACKED_STRDUP(TRACKED_TYPE_BYTE_PTR, "t-leaky", "0123456"));
    sites.second = second.line;
    if (leak) {
        // Failed resizes leave the block where it was: still listed, under its first site.
        tracked_alloc_fail_after(0);
        (void)TRACKED_REALLOC("BYTE", "t-not-moved", second.block, 4096);
        tracked_alloc_fail_after(UINT_MAX);
        (void)TRACKED_REALLOC("BYTE", "t-not-moved", second.block, kTooBig);
    }
    void *p = leak ? TRACKED_MALLOC("BYTE", "t-freed", 100) : nullptr;
    sites.moved = MADE(leak, TRACKED_REALLOC("BYTE", "t-moved", p, 5)).line;
    if (leak)
        tracked_free(TRACKED_MALLOC("BYTE", "t-freed", 1000));
    return sites;
}

std::string site_text(uint32_t line)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%08x:%u", tracked_site_hash(__FILE__), line);
    return buf;
}

TEST(TallocReport, NamesEveryLeakingSiteAtExit)
{
    Child c = run_in_child([] {
        setenv("TRACKED_ALLOC_REPORT", "1", 1);
        leak_some(true);
    });
    ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    LeakSites sites = leak_some(false);
    ASSERT_NE(sites.first, sites.second);
    // Grouped by site, in site order (here: line order), bytes summed.
    EXPECT_EQ(c.err,
              "tracked_alloc: 5 blocks (43 bytes) live at exit\n"
              "tracked_alloc: site " + site_text(sites.first) + " type \"BYTE\" owner \"t-leaky\" count 3 bytes 30\n"
              "tracked_alloc: site " + site_text(sites.second) + " type \"BYTE*\" owner \"t-leaky\" count 1 bytes 8\n"
              "tracked_alloc: site " + site_text(sites.moved) + " type \"BYTE\" owner \"t-moved\" count 1 bytes 5\n");
}

// Labels are kept in chunks of 32, the first one inside the allocator's own
// table; owners from the 64th label on are counted apart from the arenas'.
TEST(TallocReport, ManyLabelsKeepTheirCountsAndNames)
{
    constexpr int kOwners = 100;
    auto owner = [](int i) { return "t-many-" + std::to_string(i); };
    Child c = run_in_child([&] {
        std::vector<void *> blocks;
        for (int i = 0; i < kOwners; ++i)
            for (int k = 0; k <= i % 3; ++k)
                blocks.push_back(tracked_malloc(7, static_cast<uint32_t>(i), "BYTE", nullptr, owner(i).c_str(), nullptr, 8));
        for (int i = 0; i < kOwners; ++i)
            if (tracked_alloc_live(owner(i).c_str()) != static_cast<size_t>(i % 3 + 1))
                _exit(10 + i);
        for (void *b : blocks)
            tracked_free(b);
        for (int i = 0; i < kOwners; ++i)
            if (tracked_alloc_live(owner(i).c_str()) != 0)
                _exit(10 + i);
        // One block each left for the report, which names every owner.
        setenv("TRACKED_ALLOC_REPORT", "1", 1);
        for (int i = 0; i < kOwners; ++i)
            (void)tracked_malloc(7, static_cast<uint32_t>(i), "BYTE", nullptr, owner(i).c_str(), nullptr, 8);
    });
    ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
    ASSERT_EQ(WEXITSTATUS(c.status), 0) << "wrong live count of owner " << WEXITSTATUS(c.status) - 10;
    for (int i = 0; i < kOwners; ++i)
        EXPECT_NE(c.err.find(":" + std::to_string(i) + " type \"BYTE\" owner \"" + owner(i) + "\" count 1 bytes 8\n"),
                  std::string::npos)
            << owner(i);
}

TEST(TallocReport, SilentUnlessAsked)
{
    for (const char *value : {static_cast<const char *>(nullptr), "", "0"}) {
        Child c = run_in_child([value] {
            if (value)
                setenv("TRACKED_ALLOC_REPORT", value, 1);
            else
                unsetenv("TRACKED_ALLOC_REPORT");
            leak_some(true);
        });
        EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status;
        EXPECT_EQ(c.err, "") << (value ? value : "unset");
    }
}

TEST(TallocReport, ReportsNothingLiveWhenAllIsFreed)
{
    Child c = run_in_child([] {
        setenv("TRACKED_ALLOC_REPORT", "1", 1);
        tracked_free(TRACKED_MALLOC("BYTE", "t-clean", 10));
    });
    EXPECT_EQ(c.err, "tracked_alloc: 0 blocks (0 bytes) live at exit\n");
}

// Blocks outlive the threads that made them: a thread that ended leaves its
// blocks listed, the threads after it allocate beside them, and any thread
// frees them; the report at exit still finds every one.
TEST(TallocReport, CountsAndReportsBlocksOfEndedThreads)
{
    Child c = run_in_child([] {
        setenv("TRACKED_ALLOC_REPORT", "1", 1);
        constexpr int kRounds = 3, kThreads = 6, kEach = 50;
        std::vector<void *> made[kRounds];
        for (int r = 0; r < kRounds; ++r) {
            std::vector<std::thread> threads;
            std::vector<std::vector<void *>> per(kThreads);
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&per, t] {
                    for (int i = 0; i < kEach; ++i)
                        per[t].push_back(TRACKED_MALLOC("BYTE", "t-ended", 4));
                });
            for (auto &th : threads)
                th.join();
            for (auto &v : per)
                made[r].insert(made[r].end(), v.begin(), v.end());
        }
        if (tracked_alloc_live("t-ended") != size_t{kRounds} * kThreads * kEach)
            _exit(3);
        // The first two rounds' blocks go; the last round's stay for the report.
        for (int r = 0; r < kRounds - 1; ++r)
            for (void *p : made[r])
                tracked_free(p);
        if (tracked_alloc_live("t-ended") != size_t{kThreads} * kEach)
            _exit(4);
    });
    ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(c.err.substr(0, c.err.find('\n')), "tracked_alloc: 300 blocks (1200 bytes) live at exit");
    EXPECT_NE(c.err.find("owner \"t-ended\" count 300 bytes 1200\n"), std::string::npos) << c.err;
}

// A child forked while other threads allocate frees the blocks they made
// before the fork and allocates in their place; its report lists what it kept.
TEST(TallocFork, ChildFreesTheBlocksOfThreadsItDoesNotHave)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer's own allocator may be locked in the child of a fork while other "
                        "threads allocate";
    Child c = run_in_child([] {
        setenv("TRACKED_ALLOC_REPORT", "1", 1);
        constexpr int kThreads = 4;
        std::vector<void *> kept(kThreads);
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                kept[t] = TRACKED_MALLOC("BYTE", "t-fork-kept", 8);
                started.fetch_add(1);
                while (!stop.load())
                    tracked_free(TRACKED_MALLOC("BYTE", "t-fork-churn", 8));
            });
        while (started.load() < kThreads)
            sched_yield();
        int failures = 0;
        for (int i = 0; i < 20; ++i) {
            pid_t child = fork();
            if (child == 0) {
                alarm(3); // a child that deadlocks ends here
                for (void *p : kept)
                    tracked_free(p);
                std::vector<std::thread> mine;
                for (int t = 0; t < (kThreadsAfterFork ? kThreads : 0); ++t)
                    mine.emplace_back([] { tracked_free(TRACKED_MALLOC("BYTE", "t-fork-child", 8)); });
                for (auto &th : mine)
                    th.join();
                tracked_free(TRACKED_MALLOC("BYTE", "t-fork-child", 8));
                _exit(tracked_alloc_live("t-fork-kept") == 0 && tracked_alloc_live("t-fork-child") == 0 ? 0 : 2);
            }
            int status = 0;
            waitpid(child, &status, 0);
            failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (failures != 0)
                break; // one stuck child is enough
        }
        stop = true;
        for (auto &th : threads)
            th.join();
        if (failures != 0)
            _exit(5);
        for (void *p : kept)
            tracked_free(p);
    });
    ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
    EXPECT_EQ(c.err, "tracked_alloc: 0 blocks (0 bytes) live at exit\n");
}

} // namespace
