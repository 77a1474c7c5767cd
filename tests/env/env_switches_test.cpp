// Launch and feature switches from the environment.
#include <zorvo/env.h>
#include <zorvo/talloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The launch switches count as set with any value, also an empty one.
TEST(EnvSwitches, LaunchSwitches)
{
    struct {
        const char *var;
        int32_t (*check)();
        const char *other;
        int32_t (*other_check)();
    } switches[] = {
        {"DYNAMIC_TEST_LAUNCH", env_is_zorvo_dynamic_launch, "DYNAMIC_LUA_LAUNCH", env_is_zorvo_dynamic_lua_launch},
        {"DYNAMIC_LUA_LAUNCH", env_is_zorvo_dynamic_lua_launch, "DYNAMIC_TEST_LAUNCH", env_is_zorvo_dynamic_launch},
    };
    for (auto s : switches) {
        unsetenv("DYNAMIC_TEST_LAUNCH");
        unsetenv("DYNAMIC_LUA_LAUNCH");
        EXPECT_EQ(s.check(), 0) << s.var << " unset";
        for (const char *value : {"", "0", "1", "no"}) {
            setenv(s.var, value, 1);
            EXPECT_EQ(s.check(), 1) << s.var << "=\"" << value << '"';
            EXPECT_EQ(s.other_check(), 0) << s.other << " while only " << s.var << " is set";
        }
        unsetenv(s.var);
        EXPECT_EQ(s.check(), 0) << s.var << " unset again";
    }
}

struct FeatureCase {
    const char *list; // null: SUPPORT_FEATURE unset
    const char *name;
    int32_t expected;
};

const FeatureCase kFeatureCases[] = {
    // A field matches when it begins with the name.
    {"a::bc:", "b", 1},
    {"a::bc:", "bc", 1},
    {"a::bc:", "a", 1},
    {"a::bc:", "c", 0},
    {"a::bc:", "bcd", 0},
    {"ipv6", "ipv6", 1},
    {"ipv4:ipv6_mcast", "ipv6", 1},
    {"ip", "ipv6", 0},
    {"ipv6", "ip", 1},
    {"abc", "abcd", 0},
    {"abc", "abc", 1},
    {"xab:c", "ab", 0},       // within a field is not enough
    {"IPV6", "ipv6", 0},      // case matters
    {"a:b:c:d:last", "last", 1},
    // Fields never span a separator, so a name with one in it never matches.
    {"a:b", "a:b", 0},
    {"ab::cd", "b:", 0},
    // Runs of separators and leading or trailing ones make no fields.
    {":::", "", 0},
    {":::", "a", 0},
    {":::", ":", 0},
    {"", "", 0},
    {"", "a", 0},
    {"::x::", "x", 1},
    // The empty name matches the first field, when there is one.
    {"x:y", "", 1},
    {"::y", "", 1},
    // Unset: nothing is supported.
    {nullptr, "", 0},
    {nullptr, "ipv6", 0},
};

void set_list(const char *list)
{
    if (list)
        setenv("SUPPORT_FEATURE", list, 1);
    else
        unsetenv("SUPPORT_FEATURE");
}

TEST(EnvFeature, Cases)
{
    for (const auto &c : kFeatureCases) {
        set_list(c.list);
        EXPECT_EQ(env_feature_check(c.name), c.expected)
            << "SUPPORT_FEATURE=" << (c.list ? '"' + std::string(c.list) + '"' : "(unset)") << " name \"" << c.name
            << '"';
    }
}

TEST(EnvFeature, NullNameGivesZero)
{
    set_list("a:b");
    EXPECT_EQ(env_feature_check(nullptr), 0);
    set_list(nullptr);
    EXPECT_EQ(env_feature_check(nullptr), 0);
}

// The list is split in a copy: the environment stays as it was, and the copy
// is given back before the call returns, found or not.
TEST(EnvFeature, LeavesEnvironmentAndHeapAsTheyWere)
{
    const std::string list = "a::bc::ipv6_mcast:";
    set_list(list.c_str());
    const char *value = getenv("SUPPORT_FEATURE");
    size_t live = tracked_alloc_live("zorvo");
    for (const char *name : {"a", "bc", "ipv6", "nothere", ""}) {
        env_feature_check(name);
        EXPECT_EQ(std::string(value), list) << "after checking \"" << name << '"';
        EXPECT_EQ(std::string(getenv("SUPPORT_FEATURE")), list);
        EXPECT_EQ(tracked_alloc_live("zorvo"), live) << "after checking \"" << name << '"';
    }
}

TEST(EnvFeature, FailedCopyGivesZero)
{
    set_list("ipv6:mpls");
    size_t live = tracked_alloc_live("zorvo");
    ASSERT_EQ(env_feature_check("mpls"), 1);
    tracked_alloc_fail_after(0);
    int32_t during = env_feature_check("mpls");
    tracked_alloc_fail_after(UINT_MAX);
    EXPECT_EQ(during, 0);
    EXPECT_EQ(env_feature_check("mpls"), 1);
    EXPECT_EQ(tracked_alloc_live("zorvo"), live);
}

// Concurrent checks share nothing: every thread keeps getting its own answers.
TEST(EnvFeature, ConcurrentChecks)
{
    set_list("alpha:beta::gamma_delta:epsilon:");
    struct {
        const char *name;
        int32_t expected;
    } names[] = {{"alpha", 1}, {"gamma", 1}, {"epsilon", 1}, {"zeta", 0}, {"delta", 0}, {"beta", 1}, {"", 1}, {"alphabet", 0}};
    constexpr int kRounds = 2000;
    size_t live = tracked_alloc_live("zorvo");
    std::atomic<int> ready{0};
    std::vector<int> wrong(std::size(names), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::size(names); ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(std::size(names))) {
            }
            for (int i = 0; i < kRounds; ++i) {
                // Alternate with a neighbour's name so that threads overlap on
                // different answers.
                size_t k = (t + static_cast<size_t>(i)) % std::size(names);
                if (env_feature_check(names[k].name) != names[k].expected)
                    ++wrong[t];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (size_t t = 0; t < std::size(names); ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(tracked_alloc_live("zorvo"), live);
}

} // namespace
