// The unwinding simulator on stacks built by hand: frame-record chains, the
// first frame's prolog and epilog (x86-64), broken chains and full arrays.
#include <zorvo/unwindsim.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

using Word = uintptr_t;

// A stack of one readable page with an unreadable page above it.
struct Stack {
    Stack()
    {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        words = static_cast<Word *>(m);
        mprotect(static_cast<char *>(m) + page, page, PROT_NONE);
    }
    ~Stack() { munmap(words, 2 * page); }
    Word at(int i) const { return reinterpret_cast<Word>(&words[i]); }
    Word beyond() const { return reinterpret_cast<Word>(words) + page; } // unreadable
    // Three frame records at words 4, 8 and 12 returning to 0x1110, 0x2220, 0x3330.
    void chain()
    {
        words[4] = at(8);
        words[5] = 0x1110;
        words[8] = at(12);
        words[9] = 0x2220;
        words[12] = 0;
        words[13] = 0x3330;
    }
    size_t page;
    Word *words;
};

unwindsim_stats stats()
{
    unwindsim_stats s{};
    EXPECT_EQ(unwindsim_get_stats(&s), 0);
    return s;
}

std::vector<Word> walk(Word pc, Word sp, Word fp, int max = 16)
{
    unwindsim_regs regs{pc, sp, fp};
    void *frames[16] = {};
    int n = unwindsim_backtrace(&regs, frames, max);
    std::vector<Word> out;
    for (int i = 0; i < n; ++i)
        out.push_back(reinterpret_cast<Word>(frames[i]));
    return out;
}

unsigned char g_body[4] = {0x90, 0x90, 0x90, 0x90}; // in a function's body

TEST(Unwindsim, FollowsTheFrameRecords)
{
    Stack s;
    s.chain();
    auto pc = reinterpret_cast<Word>(g_body);
    unwindsim_stats before = stats();
    EXPECT_EQ(walk(pc, s.at(0), s.at(4)), (std::vector<Word>{pc, 0x1110, 0x2220, 0x3330}));
    unwindsim_stats after = stats();
    EXPECT_EQ(after.unwinds - before.unwinds, 1u);
    EXPECT_EQ(after.frames - before.frames, 4u);
    EXPECT_EQ(after.memory_reads - before.memory_reads, 6u);
#if defined(__x86_64__)
    EXPECT_EQ(after.instructions - before.instructions, 6u) << "leave; ret per frame";
#else
    EXPECT_EQ(after.instructions - before.instructions, 3u) << "pop {r7, pc} per frame";
#endif
    EXPECT_EQ(after.errors, before.errors);
    EXPECT_EQ(after.memory_writes, 0u);
}

TEST(Unwindsim, BrokenChainsAndFullArrays)
{
    Stack s;
    s.chain();
    auto pc = reinterpret_cast<Word>(g_body);
    struct Case {
        const char *what;
        Word fp;
        Word saved; // replaces the second record's saved frame pointer
        int max;
        std::vector<Word> frames;
        uint32_t errors, exhaustions;
    } cases[] = {
        {"into unreadable memory", s.at(4), s.beyond(), 16, {pc, 0x1110, 0x2220}, 1, 0},
        {"a caller below its callee", s.at(4), s.at(2), 16, {pc, 0x1110, 0x2220}, 1, 0},
        {"misaligned", s.at(4), s.at(12) + 1, 16, {pc, 0x1110, 0x2220}, 1, 0},
        {"a frame pointer below the stack pointer", s.at(0) - 64, s.at(12), 16, {pc}, 1, 0},
        {"full", s.at(4), s.at(12), 2, {pc, 0x1110}, 0, 1},
    };
    for (const auto &k : cases) {
        s.words[8] = k.saved;
        unwindsim_stats before = stats();
        EXPECT_EQ(walk(pc, s.at(0), k.fp, k.max), k.frames) << k.what;
        unwindsim_stats after = stats();
        EXPECT_EQ(after.errors - before.errors, k.errors) << k.what;
        EXPECT_EQ(after.exhaustions - before.exhaustions, k.exhaustions) << k.what;
    }
}

#if defined(__x86_64__)
TEST(Unwindsim, FirstFrameInItsPrologOrEpilog)
{
    struct Case {
        const char *what;
        std::vector<unsigned char> code;
        bool saved_fp_on_stack; // "push %rbp" done: the frame pointer is at the stack pointer
        bool leave;             // "leave": the stack pointer comes from the frame pointer
        uint32_t prolog, epilog;
    } cases[] = {
        {"push %rbp", {0x55, 0x90, 0x90}, false, false, 1, 0},
        {"mov %rsp,%rbp", {0x48, 0x89, 0xe5}, true, false, 2, 0},
        {"ret", {0xc3, 0x90, 0x90}, false, false, 0, 1},
        {"pop %rbp", {0x5d, 0xc3, 0x90}, true, false, 0, 2},
        {"leave", {0xc9, 0xc3, 0x90}, true, true, 0, 2},
    };
    for (const auto &k : cases) {
        Stack s;
        s.chain();
        // The interrupted function's return address, and the caller's frame
        // pointer when it was pushed, at the stack pointer (or, for "leave",
        // at the frame record the frame pointer addresses).
        Word sp = s.at(0), fp = s.at(4);
        if (k.leave) {
            s.words[2] = s.at(4);
            s.words[3] = 0x4440;
            fp = s.at(2);
        } else if (k.saved_fp_on_stack) {
            s.words[0] = s.at(4);
            s.words[1] = 0x4440;
        } else {
            s.words[0] = 0x4440;
        }
        auto pc = reinterpret_cast<Word>(k.code.data());
        unwindsim_stats before = stats();
        EXPECT_EQ(walk(pc, sp, fp), (std::vector<Word>{pc, 0x4440, 0x1110, 0x2220, 0x3330})) << k.what;
        unwindsim_stats after = stats();
        EXPECT_EQ(after.prolog - before.prolog, k.prolog) << k.what;
        EXPECT_EQ(after.epilog - before.epilog, k.epilog) << k.what;
        EXPECT_EQ(after.instructions - before.instructions, k.prolog + k.epilog + 6) << k.what;
    }
}

TEST(Unwindsim, CodeThatCannotBeReadIsUnhandled)
{
    Stack s;
    s.chain();
    unwindsim_stats before = stats();
    EXPECT_EQ(walk(s.beyond(), s.at(0), s.at(4)), (std::vector<Word>{s.beyond(), 0x1110, 0x2220, 0x3330}));
    EXPECT_EQ(stats().unhandled - before.unhandled, 1u);
}
#endif

TEST(Unwindsim, RefusedArguments)
{
    void *frames[1];
    unwindsim_regs regs{1, 2, 3};
    EXPECT_EQ(unwindsim_backtrace(nullptr, frames, 1), 0);
    EXPECT_EQ(unwindsim_backtrace(&regs, frames, 0), 0);
    EXPECT_EQ(unwindsim_get_stats(nullptr), -1);
}

} // namespace
