// Emitters whose module expression is a plain variable read it atomically:
// threads emit while another registers the module (a ThreadSanitizer build
// reports any plain read of it).
#include <gtest/gtest.h>

#include "trace_capture.h"
#include "ztrace_race.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

extern "C" {
uint16_t g_race_module_id = 0;
}

namespace {

TEST(ModuleRace, EmittersReadTheIdentifierWhileItRegisters)
{
    // Threads emit until each has emitted kAfter messages after the module registered.
    constexpr int kThreads = 4, kAfter = 200;
    constexpr uint32_t kMax = 5000000; // only if registration never shows
    std::atomic<uint32_t> emitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            int after = 0;
            for (uint32_t i = 0; i < kMax && after < kAfter; ++i) {
                if (i % 2)
                    zt_race_TICK(i);
                else
                    zt_race_NAMED("racer", i);
                emitted.fetch_add(1, std::memory_order_relaxed);
                if (__atomic_load_n(&g_race_module_id, __ATOMIC_RELAXED) != 0)
                    ++after;
            }
        });
    }
    // Registration while every thread is emitting.
    while (emitted.load() < kThreads * 100u)
        std::this_thread::yield();
    static uint32_t word = 0;
    ztrace_module_init_fn("racing", &g_race_module_id, &word);
    for (std::thread &t : threads)
        t.join();
    ASSERT_NE(g_race_module_id, 0);

    std::set<std::string> modules;
    size_t count = 0;
    for (const ztest::TracedMessage &m : ztest::own_trace()) {
        if (m.catalogue != 2)
            continue;
        ++count;
        modules.insert(m.module);
    }
    EXPECT_GE(count, size_t{kThreads * kAfter}); // older ones may have been overwritten
    EXPECT_TRUE(modules.count("racing")) << testing::PrintToString(modules) << " of " << count << ", id "
                                         << g_race_module_id;
    for (const std::string &m : modules)
        EXPECT_TRUE(m == "" || m == "racing") << m;
}

} // namespace
