// Messages that must not vanish: every message a process emitted is decoded,
// or counted as dropped, overwritten or unreadable, whatever moment the
// process ends at. Each case runs a bounded number of processes that end at
// different moments.
#include "process.h"
#include "recorder_fixture.h"
#include "sleep.h"
#include "ztrace_rt.h"


#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Losses = ztest::RecorderTest;

#ifdef ZORVO_TEST_EMULATOR
constexpr int kRuns = 8; // emulated processes are slow to start and to decode
#else
constexpr int kRuns = 30;
#endif

using ztest::sleep_us;

// The numbers of the "number %u" messages in order, and what else was decoded.
struct Numbers {
    std::vector<unsigned> numbers;
    std::vector<std::string> others;
};
Numbers split(const std::vector<std::string> &texts)
{
    Numbers n;
    for (const std::string &t : texts) {
        unsigned v = 0;
        if (sscanf(t.c_str(), "number %u", &v) == 1)
            n.numbers.push_back(v);
        else
            n.others.push_back(t);
    }
    return n;
}

// The messages of a text-mode decode, split.
Numbers numbers_of(const ztest::ToolResult &r)
{
    std::vector<std::string> t;
    for (const std::string &line : ztest::lines_of(r.out))
        t.push_back(line.substr(line.find(" L6 ") + 4));
    return split(t);
}

// Without a gap: the newest messages of one thread, the older ones overwritten.
void expect_contiguous(const std::vector<unsigned> &v, const std::string &where)
{
    for (size_t i = 1; i < v.size(); ++i)
        ASSERT_EQ(v[i], v[i - 1] + 1) << where << " at " << i;
}

void emit_in_handler_and_die(int)
{
    zt_rt_TEXT("handler");
    raise(SIGKILL);
}

// A signal handler that emits over an emit it interrupted and then ends the
// process: its message always decodes, and the interrupted message is lost
// only as the one in flight (reported when the decoder can see it).
TEST_F(Losses, HandlerEmitsOverAnInterruptedEmitAndEndsTheProcess)
{
    int reported = 0;
    for (int run = 0; run < kRuns; ++run) {
        int status = record([run] {
            struct sigaction sa = {};
            sa.sa_handler = emit_in_handler_and_die;
            sigaction(SIGUSR1, &sa, nullptr);
            zt_rt_NUM(0u); // set-up done: the signal lands among emits
            pthread_t main_thread = pthread_self();
            std::thread([main_thread, run] {
                sleep_us(100 + 37 * run);
                pthread_kill(main_thread, SIGUSR1);
            }).detach();
            for (unsigned i = 1; i < 50000000; ++i)
                zt_rt_NUM(i);
            _exit(3);
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run << " status " << status;
        ztest::ToolResult r = decode();
        ASSERT_EQ(r.status, 0) << r.err;
        Numbers n = numbers_of(r);
        ASSERT_EQ(n.others, std::vector<std::string>{"text handler"}) << "run " << run << "\n" << r.err;
        ASSERT_FALSE(n.numbers.empty());
        // The handler may have reused a chunk while the code it interrupted was
        // taking the one before it: the loss is then in the middle, and counted.
        ztest::Losses l = ztest::losses_of(r.err);
        unsigned long long emitted = n.numbers.back() + 1ull;
        unsigned long long total = n.numbers.size() + l.overwritten + l.unreadable;
        EXPECT_GE(total, emitted) << "run " << run << ": " << r.err;
        EXPECT_LE(total, emitted + 1) << "run " << run << ": " << r.err; // the one in flight
        EXPECT_LE(l.unreadable, 1u) << r.err;
        reported += static_cast<int>(l.unreadable);
    }
    std::printf("interrupted emits reported lost: %d of %d runs\n", reported, kRuns);
}

// Two threads meet a catalogue for the first time at once, and the process
// ends right after the second one's message: that message names a slot that
// is filled in, whoever claimed it.
TEST_F(Losses, MessageOfACatalogueBeingRegisteredDecodes)
{
    for (int run = 0; run < kRuns; ++run) {
        int status = record([] {
            ztrace_app_module_id(); // the file and the module, but no catalogue yet
            std::atomic<int> ready{0};
            std::thread first([&] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                zt_rt_NUM(1u);
            });
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            zt_rt_NUM(2u);
            raise(SIGKILL);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        for (const ztest::Decoded &m : messages()) {
            EXPECT_EQ(ztest::json_number(m.json, "catalogue"), 9) << "run " << run << ": " << m.text;
            EXPECT_TRUE(m.text == "number 1" || m.text == "number 2") << m.text;
        }
    }
}

std::atomic<unsigned> g_handled{0};
void emit_in_handler(int)
{
    ztrace_emit_4(ZTRACE_CATALOGUE_RT, 9, 0, ZTRACE_LEVEL_WORD(6, 0), 1000000 + g_handled.fetch_add(1));
}

// Signal handlers that emit while their thread sets the trace file up cannot
// record: their messages are counted as dropped in the file.
TEST_F(Losses, MessagesOfSetUpTimeAreCounted)
{
    for (int run = 0; run < kRuns / 3; ++run) {
        ASSERT_EQ(record([] {
                      struct sigaction sa = {};
                      sa.sa_handler = emit_in_handler;
                      sigaction(SIGUSR1, &sa, nullptr);
                      ztest::SignalPest pest(pthread_self(), SIGUSR1, g_handled);
                      while (g_handled.load() == 0)
                          sched_yield();
                      // The first emit sets the file up meanwhile.
                      for (unsigned i = 0; i < 2000; ++i)
                          ztrace_emit_4(ZTRACE_CATALOGUE_RT, 9, 0, ZTRACE_LEVEL_WORD(6, 0), i);
                      pest.stop();
                      zt_rt_TEXT_NUM("handled", g_handled.load());
                  }),
                  0);
        ztest::ToolResult r = decode();
        ASSERT_EQ(r.status, 0) << r.err;
        Numbers n = numbers_of(r);
        unsigned handled = 0;
        ASSERT_EQ(n.others.size(), 1u);
        ASSERT_EQ(sscanf(n.others[0].c_str(), "text handled number %u", &handled), 1) << n.others[0];
        unsigned main_next = 0, from_handlers = 0;
        for (unsigned v : n.numbers) {
            if (v >= 1000000) {
                ++from_handlers;
            } else {
                EXPECT_EQ(v, main_next);
                main_next = v + 1;
            }
        }
        EXPECT_EQ(main_next, 2000u);
        EXPECT_EQ(from_handlers + ztest::losses_of(r.err).dropped, handled) << r.err;
    }
}

// A thread that finds every chunk held by a live thread drops its messages,
// however many it emits: each is counted, and none lands in another thread's
// chunk.
TEST_F(Losses, ThreadWithoutAChunkDropsEveryMessage)
{
    // Every chunk of a 1 MiB file, past its header and its catalogue copies.
    constexpr unsigned kHolders = (1024 * 1024 - 65536 - 65536) / 16384;
    constexpr unsigned kDropped = 20000;
    ASSERT_EQ(record(
                  [] {
                      std::atomic<unsigned> holding{0};
                      std::atomic<bool> release{false};
                      std::vector<std::thread> holders;
                      for (unsigned t = 0; t < kHolders; ++t)
                          holders.emplace_back([t, &holding, &release] {
                              zt_rt_SEQ(t, 0u);
                              holding.fetch_add(1);
                              while (!release.load())
                                  sched_yield();
                          });
                      while (holding.load() != kHolders)
                          sched_yield();
                      for (unsigned i = 0; i < kDropped; ++i)
                          zt_rt_NUM(i);
                      release = true;
                      for (auto &th : holders)
                          th.join();
                  },
                  {{"ZTRACE_SIZE", "1"}}),
              0);
    ztest::ToolResult r = decode();
    ASSERT_EQ(r.status, 0) << r.err;
    Numbers n = numbers_of(r);
    EXPECT_TRUE(n.numbers.empty()) << n.numbers.size() << " of the dropped messages decoded";
    EXPECT_EQ(n.others.size(), kHolders) << r.err;
    EXPECT_EQ(ztest::losses_of(r.err).dropped, kDropped) << r.err;
}

// A process killed at any moment, also while it reuses a chunk: what it
// emitted is decoded or counted as overwritten, up to the message in flight.
TEST_F(Losses, DeathDuringChunkReuseKeepsTheCountsExact)
{
    auto *emitted = static_cast<std::atomic<unsigned> *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(emitted, MAP_FAILED);
    const std::vector<std::string> no_options;
    for (int run = 0; run < kRuns; ++run) {
        emitted->store(0);
        pid_t child = fork();
        if (child == 0) {
            setenv("ZTRACE_FILE", file_.c_str(), 1);
            for (unsigned i = 0;; ++i) {
                zt_rt_NUM(i);
                emitted->store(i + 1, std::memory_order_relaxed);
            }
        }
        // Past the first round of the file's chunks, then a moment that differs per run.
        while (emitted->load() < 40000)
            sched_yield();
        sleep_us(200 + 61 * run);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        unsigned count = emitted->load();
        ztest::ToolResult r = decode(no_options);
        ASSERT_EQ(r.status, 0) << r.err;
        Numbers n = numbers_of(r);
        ASSERT_FALSE(n.numbers.empty());
        expect_contiguous(n.numbers, "run " + std::to_string(run));
        ztest::Losses l = ztest::losses_of(r.err);
        unsigned long long total = n.numbers.size() + l.overwritten + l.dropped + l.unreadable;
        EXPECT_GE(total, count) << "run " << run << ": " << r.err;
        EXPECT_LE(total, count + 1ull) << "run " << run << ": " << r.err;
        EXPECT_EQ(l.overwritten, n.numbers.front()) << "run " << run << ": " << r.err;
    }
    munmap(emitted, 4096);
}

} // namespace

namespace {

uint32_t le32(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// A trace that a process recorded, damaged afterwards: a bent chunk count in
// the header, and one record wiped out in the middle of its chunk. Both are
// reported, with what they cost, and everything else decodes.
TEST_F(Losses, DamageToARecordedFileIsReported)
{
    ASSERT_EQ(record([] {
                  for (unsigned i = 0; i < 2000; ++i) // four chunks
                      zt_rt_NUM(i);
              }),
              0);
    std::string image = ztest::file_text(file_);
    ASSERT_GT(image.size(), 65536u + 16384u);
    // The header's chunk count (at byte 20) says one; the first chunk's third
    // record is zeroed.
    image.replace(20, 4, std::string("\x01\0\0\0", 4));
    size_t at = 65536 + 56; // past the chunk header
    for (int k = 0; k < 2; ++k)
        at += le32(image, at) & 0xffff;
    size_t len = le32(image, at) & 0xffff;
    ASSERT_EQ(len, 32u);
    image.replace(at, len, len, '\0');
    write_file(file_, image);

    ztest::ToolResult r = decode();
    ASSERT_EQ(r.status, 0) << r.err;
    Numbers n = numbers_of(r);
    ASSERT_EQ(n.numbers.size(), 1999u);
    EXPECT_EQ(n.numbers[1], 1u);
    EXPECT_EQ(n.numbers[2], 3u); // message 2 is the one wiped out
    EXPECT_NE(r.err.find("checksum does not match"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 chunks past the header's count of 1 hold records"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chunk 0, offset 120: 32 bytes never written"), std::string::npos) << r.err;
    EXPECT_EQ(ztest::losses_of(r.err).unreadable, 1u) << r.err;
}

} // namespace
