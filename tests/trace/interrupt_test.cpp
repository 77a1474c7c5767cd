// An emit interrupted at the end of its chunk by a signal handler whose own
// message needs a new chunk, while other threads claim chunks: the chunk the
// interrupted emit is still writing into must stay its thread's until the
// emit is done, or another thread takes it over, clears it, and the
// interrupted record lands among that thread's.
//
// This program has the recorder compiled in, built to call interrupt_point()
// between an emit's reservation and its record, so that the signal comes at
// exactly that moment.
#include "process.h"
#include "recorder.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

enum class Interrupt : int {
    kOff,
    kInsideEmit,        // the signal comes between the emit's reservation and its record
    kReservedForCommit, // between ztrace_emit_reserve() and ztrace_emit_commit()
};

// What the recording child saw, for the test to check.
struct Seen {
    uint32_t main_tid;
    uint32_t left;             // the chunk that the interrupted emit is writing into
    uint32_t interrupted;      // the number of the message interrupted
    uint32_t owner_in_handler; // that chunk's owner once the handler has left it
    uint32_t owner_after;      // ... once the interrupted emit and the next are done
    int handled;
};
Seen *g_seen = nullptr;

std::atomic<int> g_mode{0};
std::atomic<bool> g_reserved_last{false};
std::atomic<bool> g_claim{false};
std::atomic<bool> g_claimed{false};
uint32_t g_number = 0;

// Words of the handler's message, which the interrupted emit leaves no room for.
constexpr size_t kHandlerText = 200;
constexpr uint32_t kHandlerWords = ztr::record_size(4 + kHandlerText) / 4;

uint32_t tid() noexcept
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t owner_of(uint32_t chunk) noexcept
{
    const ztr::State *s = ztr::ready_state();
    auto *c = reinterpret_cast<const ztr_chunk_header *>(ztr::chunk_base(s, chunk));
    return __atomic_load_n(&c->owner, __ATOMIC_ACQUIRE);
}

void handler(int)
{
    char text[kHandlerText + 1];
    memset(text, 'h', kHandlerText);
    text[kHandlerText] = '\0';
    zt_rt_TEXT(text);
    g_seen->owner_in_handler = owner_of(g_seen->left);
    // Other threads claim chunks while the interrupted emit waits.
    g_claim = true;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (!g_claimed && now.tv_sec - start.tv_sec < 60);
    g_seen->handled = 1;
}

// Short-lived threads, one claim each, until the ring has come round twice:
// the chunk whose turn it is goes to a thread with no chunk of its own yet.
void claimers(uint32_t chunk_count)
{
    while (!g_claim)
        sched_yield();
    for (uint32_t k = 1; k <= 2 * chunk_count; ++k)
        std::thread([k] { zt_rt_SEQ(k, 0); }).join();
    g_claimed = true;
}

using Interrupted = ztest::RecorderTest;

TEST_F(Interrupted, ChunkStaysWithTheInterruptedEmit)
{
    for (Interrupt how : {Interrupt::kInsideEmit, Interrupt::kReservedForCommit}) {
        SCOPED_TRACE(how == Interrupt::kInsideEmit ? "inside an emit" : "between reserve and commit");
        void *shared = mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        g_seen = new (shared) Seen{};
        int status = record(
            [how] {
                g_seen->main_tid = tid();
                signal(SIGUSR1, handler);
                zt_rt_TEXT("start");
                std::thread others(claimers, ztr::ready_state()->chunk_count);
                g_mode = static_cast<int>(how);
                for (g_number = 1; !g_seen->handled && g_number < 100000; ++g_number) {
                    if (how == Interrupt::kInsideEmit) {
                        zt_rt_SEQ(0, g_number);
                        continue;
                    }
                    auto *p = static_cast<unsigned char *>(ztrace_emit_reserve(
                        ZTRACE_CATALOGUE_RT, 17, ZT_APPID, ZTRACE_LEVEL_WORD(6, 0), 8));
                    ztrace_put_32(ztrace_put_32(p, 0), g_number);
                    if (g_reserved_last)
                        raise(SIGUSR1);
                    ztrace_emit_commit(p, 8, ZT_APPID, ZTRACE_LEVEL_WORD(6, 0));
                }
                g_claim = true; // whether or not the handler ran
                zt_rt_TEXT("after");
                g_seen->owner_after = owner_of(g_seen->left);
                others.join();
            },
            {{"ZTRACE_SIZE", "1"}});
        ASSERT_EQ(status, 0);
        ASSERT_EQ(g_seen->handled, 1);
        EXPECT_EQ(g_seen->owner_in_handler, g_seen->main_tid);
        EXPECT_EQ(g_seen->owner_after, 0u); // released by the next ordinary emit

        std::string marker = "thread 0 message " + std::to_string(g_seen->interrupted);
        int found = 0;
        for (const ztest::Decoded &m : messages())
            if (m.text == marker) {
                ++found;
                EXPECT_EQ(m.tid, g_seen->main_tid);
            }
        EXPECT_EQ(found, 1) << marker;
        munmap(shared, sizeof(Seen));
    }
}

} // namespace

// Called by every emit between its reservation and its record: `end`, the
// word just past the record in its chunk.
void ztr::interrupt_point(uint32_t end) noexcept
{
    int mode = g_mode.load(std::memory_order_relaxed);
    if (mode == static_cast<int>(Interrupt::kOff) || tid() != g_seen->main_tid || end + kHandlerWords <= kChunkWords)
        return;
    g_mode = static_cast<int>(Interrupt::kOff);
    g_seen->left = (t_thread.cursor >> 16) - 1;
    g_seen->interrupted = g_number;
    if (mode == static_cast<int>(Interrupt::kInsideEmit))
        raise(SIGUSR1);
    else
        g_reserved_last = true;
}
