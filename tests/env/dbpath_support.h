// What the database path tests share: a clean environment, a chassis of the
// test's own, a destination that shows what was written, and the messages of
// the database path catalogue.
#ifndef ZORVO_TESTS_ENV_DBPATH_SUPPORT_H
#define ZORVO_TESTS_ENV_DBPATH_SUPPORT_H

#include <gtest/gtest.h>

#include "chassis_dir.h"
#include "trace_capture.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dbtest {

using ztest::TracedMessage;

// Every variable that the operations read.
inline constexpr const char *kVariables[] = {
    "ZORVO_RAMFS_DIR",  "DYNAMIC_TEST_LAUNCH", "ZORVO_TDLDB_PATH", "ZORVO_TDLDB_RCOW_PATH",
    "ZORVO_FRU_LOCAL",  "ZORVO_SLOT_LOCAL",    "ZORVO_BAY_LOCAL",  "DB_HUGETLB",
    "ZORVO_TDLDB_HUGETLBFS_PATH", "ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH",
};

struct Var {
    const char *name;
    const char *value;
};
using Env = std::vector<Var>;

// Exactly the variables of `env` are set.
inline void set_env(const Env &env)
{
    for (const char *v : kVariables)
        unsetenv(v);
    for (const Var &v : env)
        setenv(v.name, v.value, 1);
}

inline constexpr const char *kPerSlot = "VESKKEY_CHASSIS_ATTRS_CC_DATABASE_PER_SLOT";
inline constexpr const char *kSnapshot = "VESKKEY_CHASSIS_ATTRS_SNAPSHOT_CAPABLE";
inline constexpr const char *kRcowRegex = "VESKKEY_CHASSIS_ATTRS_RCOW_DB_NAME_REGEX";

// The level of each message: 0 ends the process, 3 is a failure, 7 progress.
inline int level_of(int index)
{
    switch (index) {
    case 17:
    case 18:
    case 29:
        return 0;
    case 0:
    case 1:
    case 2:
    case 4:
    case 5:
    case 7:
    case 16:
        return 3;
    default:
        return 7;
    }
}

inline TracedMessage msg(int index, std::string text)
{
    return {"zorvo", level_of(index), 0, 3, index, std::move(text)};
}

// The messages of the database path catalogue among `all`.
inline std::vector<TracedMessage> dbpath_messages(const std::vector<TracedMessage> &all)
{
    std::vector<TracedMessage> out;
    for (const TracedMessage &m : all) {
        if (m.catalogue == 3)
            out.push_back(m);
    }
    return out;
}

// A destination that starts with a mark, to tell what an operation wrote.
inline constexpr const char *kUntouched = "untouched";
struct Dest {
    Dest() { strcpy(buf, kUntouched); }
    char buf[512];
};

// A result and what the destination holds: the path returned in it, or for
// a null result (`path` null) what was left there.
inline void expect_result(const char *r, const Dest &d, const char *path, const char *left = kUntouched)
{
    if (path) {
        EXPECT_EQ(r, d.buf);
        EXPECT_STREQ(d.buf, path);
    } else {
        EXPECT_EQ(r, nullptr);
        EXPECT_STREQ(d.buf, left);
    }
}

class DbPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZTRACE_LEVEL", "7", 1); // the progress messages too
        set_env({});
    }
    void attr(const char *key, const std::string &value) { chassis.set(std::string("attrs/") + key, value); }
    void flag(const char *key, bool on)
    {
        if (on)
            attr(key, "1");
        else
            chassis.remove(std::string("attrs/") + key);
    }

    ztest::ChassisDir chassis;
};

} // namespace dbtest

#endif
