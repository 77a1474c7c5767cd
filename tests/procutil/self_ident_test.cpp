// Self identification from the stamp of the test program (ZPROC_IPC_TEST) and
// in the dynamic launch modes, the executable's path, and taking the identity
// of a loaded library.
#include <gtest/gtest.h>

#include <zorvo/platform.h>
#include <zorvo/procutil.h>

#include "chassis_dir.h"
#include "descriptors_free.h"
#include "subtype_names.h"
#include "trace_capture.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ztest::TracedMessage;

std::string pid()
{
    return std::to_string(getpid());
}

TracedMessage procutil(int level, int index, const std::string &text)
{
    return {"procutil", level, 0, 1, index, text};
}

TracedMessage elf_read(const std::string &name)
{
    return procutil(7, 6, "ELF read returns proctag [" + name + "] for pid " + pid());
}

// `name` is the tag that was resolved and `value` the text of CUSTOM_ZPROC_TAG. They differ when
// the text is no known name: in a test launch ZPROC_NO_SUCH_PROCESS is reported as ZPROC_TEST.
TracedMessage custom_read(const std::string &name, const std::string &value)
{
    return procutil(7, 22, "Custom read returns proctag [" + name + "] from [" + value + "] for pid " + pid());
}

// Reads the compiled table directly instead of asking the library, so the expected tag does not
// depend on the lookups under test and no table is selected by asking.
uint32_t tavel_tag(const char *name)
{
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (strcmp(zproc_tavel_zproclist[i].tag_name, name) == 0)
            return zproc_tavel_zproclist[i].tag;
    }
    ADD_FAILURE() << name << " is not in the tavel table";
    return ZPROC_NONE;
}

std::string own_path()
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. An error
    // gives -1 and so an empty path, which the caller has to check.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

class SelfIdent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Messages 6, 15 and 22 are details (level 7).
        setenv("ZTRACE_LEVEL", "7", 1);
        // Values inherited from the environment of the test run would switch the launch mode or
        // supply a tag, so each test starts without them and sets only what it needs.
        for (const char *v : {"DYNAMIC_TEST_LAUNCH", "DYNAMIC_LUA_LAUNCH", "FULL_PROC_PATH", "CUSTOM_ZPROC_TAG"})
            unsetenv(v);
    }
};

TEST_F(SelfIdent, FromTheStampOnceResolved)
{
    ztest::TraceMark mark;
    uint32_t ipc = tavel_tag("ZPROC_IPC_TEST");
    EXPECT_EQ(zorvo_proctag_self(), ipc);
    // The second call is answered from the cache, which is why one ELF message is expected for two
    // calls and the name lookup after them.
    EXPECT_EQ(zorvo_proctag_self(), ipc);
    EXPECT_STREQ(zorvo_proctag_enum_to_str(ZPROC_SELF), "ZPROC_IPC_TEST");
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{elf_read("ZPROC_IPC_TEST")});
}

TEST_F(SelfIdent, CacheSetByHand)
{
    ztest::TraceMark mark;
    zorvo_set_zproc_tag_cache(17);
    EXPECT_EQ(zorvo_proctag_self(), 17u);
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{});
    // ZPROC_NONE is the value of an empty cache, so storing it makes the next call read the stamp
    // again.
    zorvo_set_zproc_tag_cache(ZPROC_NONE);
    EXPECT_EQ(zorvo_proctag_self(), tavel_tag("ZPROC_IPC_TEST"));
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{elf_read("ZPROC_IPC_TEST")});
}

// On ivrel the stamped name has no record: unresolved, read again each time.
TEST_F(SelfIdent, StampNotInTheRunningTable)
{
    ztest::ChassisDir chassis;
    ztest::board_of_family(chassis, ZORVO_FAMILY_IVREL);
    ztest::TraceMark mark;
    // An unresolved result is ZPROC_NONE, the same as an empty cache, so the second call repeats
    // the read and its message.
    EXPECT_EQ(zorvo_proctag_self(), ZPROC_NONE);
    EXPECT_EQ(zorvo_proctag_self(), ZPROC_NONE);
    EXPECT_EQ(mark.since(), (std::vector<TracedMessage>{elf_read("ZPROC_IPC_TEST"), elf_read("ZPROC_IPC_TEST")}));
}

// A Lua launch whose stamp gives no tag takes the custom tag, and keeps it.
TEST_F(SelfIdent, LuaLaunchTakesTheCustomTagForAnUnknownStamp)
{
    ztest::ChassisDir chassis;
    ztest::board_of_family(chassis, ZORVO_FAMILY_IVREL);
    setenv("DYNAMIC_LUA_LAUNCH", "1", 1);
    setenv("CUSTOM_ZPROC_TAG", "ZPROC_BGP", 1);
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_proctag_self(), 7u);
    // With the variable gone a fresh resolution could not give 7 again, so the next call proves
    // that the custom tag was cached.
    unsetenv("CUSTOM_ZPROC_TAG");
    EXPECT_EQ(zorvo_proctag_self(), 7u);
    EXPECT_EQ(mark.since(), (std::vector<TracedMessage>{elf_read("ZPROC_IPC_TEST"), custom_read("ZPROC_BGP", "ZPROC_BGP")}));
}

// Both launch modes at once: the executable named by FULL_PROC_PATH is stamped
// ZPROC_TEST, and the Lua launch replaces that by the custom tag.
TEST_F(SelfIdent, LuaLaunchReplacesATestStamp)
{
    setenv("DYNAMIC_TEST_LAUNCH", "1", 1);
    setenv("DYNAMIC_LUA_LAUNCH", "1", 1);
    setenv("FULL_PROC_PATH", PLUGIN_TEST, 1);
    setenv("CUSTOM_ZPROC_TAG", "ZPROC_OSPF", 1);
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_proctag_self(), 8u);
    // The stamp is read and reported first, and only then is the custom tag consulted.
    EXPECT_EQ(mark.since(), (std::vector<TracedMessage>{elf_read("ZPROC_TEST"), custom_read("ZPROC_OSPF", "ZPROC_OSPF")}));
    // Outside the Lua launch a ZPROC_TEST stamp stands.
    unsetenv("DYNAMIC_LUA_LAUNCH");
    // The custom tag 8 is still cached and would answer the next call, hiding the change of launch
    // mode.
    zorvo_set_zproc_tag_cache(ZPROC_NONE);
    EXPECT_EQ(zorvo_proctag_self(), ZPROC_TEST);
}

// An executable without a tag in a dynamic launch: the custom tag, or
// ZPROC_TEST without one, never cached.
TEST_F(SelfIdent, DynamicLaunchWithoutStamp)
{
    setenv("DYNAMIC_TEST_LAUNCH", "1", 1);
    setenv("FULL_PROC_PATH", PLUGIN_UNTAGGED, 1);
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_proctag_self(), ZPROC_TEST);
    // Asked twice to show that the fallback is not cached: each call leaves its own message, and
    // the custom tag set next takes effect without clearing the cache.
    EXPECT_EQ(zorvo_proctag_self(), ZPROC_TEST);
    setenv("CUSTOM_ZPROC_TAG", "ZPROC_BGP", 1);
    EXPECT_EQ(zorvo_proctag_self(), 7u);
    setenv("CUSTOM_ZPROC_TAG", "ZPROC_NO_SUCH_PROCESS", 1); // any name is a test in a test launch
    EXPECT_EQ(zorvo_proctag_self(), ZPROC_TEST);
    // ZPROC_SELF would ask for the tag being resolved: it counts as unset.
    setenv("CUSTOM_ZPROC_TAG", "ZPROC_SELF", 1);
    EXPECT_EQ(zorvo_proctag_self(), ZPROC_TEST);
    // One message for each of the five calls. There are no ELF messages, since the untagged
    // library has no stamp to report, and ZPROC_SELF is printed like a missing value.
    EXPECT_EQ(mark.since(), (std::vector<TracedMessage>{
                                custom_read("(null)", "(null)"),
                                custom_read("(null)", "(null)"),
                                custom_read("ZPROC_BGP", "ZPROC_BGP"),
                                custom_read("ZPROC_TEST", "ZPROC_NO_SUCH_PROCESS"),
                                custom_read("(null)", "(null)"),
                            }));
}

TEST_F(SelfIdent, ConcurrentResolution)
{
    // Only the answers are checked, not the messages, so the test does not fix how many of the
    // racing threads read the stamp.
    std::vector<uint32_t> seen(8);
    std::vector<std::thread> threads;
    for (auto &s : seen)
        threads.emplace_back([&s] { s = zorvo_proctag_self(); });
    for (auto &t : threads)
        t.join();
    for (uint32_t s : seen)
        EXPECT_EQ(s, tavel_tag("ZPROC_IPC_TEST"));
}

// The build-information service, which reads the stamp, is loaded by the
// first read. A first read refused for want of a descriptor leaves the load
// to the next, which a process with descriptors free again makes. (In a
// child: the load is once per process.)
TEST_F(SelfIdent, ResolvedAfterARefusalForWantOfDescriptors)
{
    uint32_t ipc = tavel_tag("ZPROC_IPC_TEST");
    pid_t child = fork();
    if (child == 0) {
        uint32_t refused = ZPROC_NONE;
        {
            ztest::DescriptorsFree none(0);
            refused = zorvo_proctag_self();
        }
        if (refused == ipc)
            _exit(10);
        _exit(zorvo_proctag_self() == ipc ? 0 : 11);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: resolved with no descriptor free, 11: not resolved once they were";
}

TEST_F(SelfIdent, AbspathOfTheExecutable)
{
    std::string path = own_path();
    ASSERT_FALSE(path.empty());
    // One byte more than the path is the smallest buffer that succeeds. The filler makes any write
    // visible in the checks below.
    std::vector<char> buf(path.size() + 1, 'x');
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_proc_abspath(buf.data(), int32_t(buf.size())), buf.data());
    EXPECT_EQ(std::string(buf.data()), path);

    // No room: nothing written, no message.
    for (int32_t size : {0, -1, INT32_MIN}) {
        buf.assign(buf.size(), 'x');
        EXPECT_EQ(zorvo_proc_abspath(buf.data(), size), nullptr) << size;
        EXPECT_EQ(buf[0], 'x') << size;
    }
    EXPECT_EQ(zorvo_proc_abspath(nullptr, 64), nullptr);
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{});

    // Exactly as long as the path: no room for the terminator.
    buf.assign(buf.size(), 'x');
    // The path fills the whole buffer, so the returned length equals the size: a path of 20
    // characters in 20 bytes gives rc 20. Unlike the calls with no room, this one empties the
    // buffer and reports an error.
    EXPECT_EQ(zorvo_proc_abspath(buf.data(), int32_t(path.size())), nullptr);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{procutil(3, 21, "error trying to determine abspath for pid " +
                                                                          pid() + ", rc " +
                                                                          std::to_string(path.size()))});
}

TEST_F(SelfIdent, AbspathInADynamicTestLaunch)
{
    setenv("DYNAMIC_TEST_LAUNCH", "", 1);
    // Eight bytes hold seven characters and the terminator, so the path set below is cut to
    // "/opt/zo".
    char buf[8];
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_proc_abspath(buf, sizeof buf), nullptr);
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{
                                procutil(3, 20, "error trying to determine abspath for dynamic launched process")});
    setenv("FULL_PROC_PATH", "/opt/zorvo/bin/ipc_test", 1);
    ztest::TraceMark later;
    EXPECT_EQ(zorvo_proc_abspath(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "/opt/zo");
    // With a size of 1 only the terminator fits. A cut path counts as success here and leaves no
    // message, while the path of the running executable must fit whole.
    EXPECT_EQ(zorvo_proc_abspath(buf, 1), buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(later.since(), std::vector<TracedMessage>{});
}

// Tag switching, with real libraries loaded by dlopen.
class TagSwitch : public SelfIdent {
protected:
    // The fixture owns the handle and closes it in TearDown, so tests must not close it
    // themselves. RTLD_NOW binds all symbols at once, so a library with unresolved ones fails here
    // and not later in the test.
    void *load(const char *path)
    {
        void *h = dlopen(path, RTLD_NOW);
        EXPECT_NE(h, nullptr) << dlerror();
        handles_.push_back(h);
        return h;
    }
    void TearDown() override
    {
        for (void *h : handles_)
            dlclose(h);
    }
    static TracedMessage lib_path(const std::string &path, const std::string &name)
    {
        return procutil(5, 23, "zorvo_lib_abspath returned path: " + path + " for library: " + name);
    }
    static TracedMessage lib_read(const std::string &stamped, const std::string &name)
    {
        return procutil(5, 24, "ELF read returns proctag [" + stamped + "] for lib " + name);
    }
    // Both tags appear as name and number, for example "Switch proctag from (null)(n) to
    // ZPROC_X(m)" when the old tag n has no name.
    static TracedMessage switched(const std::string &from, uint32_t old, const std::string &to, uint32_t tag)
    {
        return procutil(5, 25,
                        "Switch proctag from " + from + "(" + std::to_string(old) + ") to " + to + "(" +
                            std::to_string(tag) + ")");
    }

private:
    std::vector<void *> handles_;
};

TEST_F(TagSwitch, TakesTheLibrarysStamp)
{
    // Resolving the own tag before the mark keeps its ELF message out of the expected list and
    // gives the switch an old tag to report.
    uint32_t ipc = zorvo_proctag_self();
    uint32_t dlopen_test = tavel_tag("ZPROC_DLOPEN_TEST");
    void *h = load(PLUGIN_LISTED);
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_switch_proctag("listed", h), dlopen_test);
    // The switch stores the new tag in the cache, so this answer comes without another read of the
    // executable.
    EXPECT_EQ(zorvo_proctag_self(), dlopen_test);
    EXPECT_EQ(mark.since(), (std::vector<TracedMessage>{
                                lib_path(PLUGIN_LISTED, "listed"),
                                lib_read("ZPROC_DLOPEN_TEST", "listed"),
                                switched("ZPROC_IPC_TEST", ipc, "ZPROC_DLOPEN_TEST", dlopen_test),
                            }));
}

TEST_F(TagSwitch, NullHandleAndUntaggedLibrary)
{
    // A tag that differs from the program's own stamp shows at the end whether the cache was left
    // alone or resolved afresh.
    zorvo_set_zproc_tag_cache(7);
    void *h = load(PLUGIN_UNTAGGED);
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_switch_proctag("none", nullptr), ZPROC_NONE);
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{});
    EXPECT_EQ(zorvo_switch_proctag("untagged", h), ZPROC_NONE);
    // The null handle stops before any message. The untagged library gets as far as its path, but
    // without a stamp there is neither a read nor a switch to report, and the identity stays 7.
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{lib_path(PLUGIN_UNTAGGED, "untagged")});
    EXPECT_EQ(zorvo_proctag_self(), 7u);
}

// A name no table knows leaves the process unresolved: the next question reads
// the executable again. An old tag of 43 has no name.
TEST_F(TagSwitch, UnknownStampUnresolves)
{
    uint32_t ipc = zorvo_proctag_self();
    void *h = load(PLUGIN_UNLISTED);
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_switch_proctag("unlisted", h), ZPROC_NONE);
    // The first switch has already emptied the cache, so this one starts from ZPROC_NONE and
    // prints its name as "(null)". It does not resolve the process first: the ELF message comes
    // only with the question after it.
    EXPECT_EQ(zorvo_switch_proctag("unlisted", h), ZPROC_NONE);
    EXPECT_EQ(zorvo_proctag_self(), ipc);
    EXPECT_EQ(mark.since(), (std::vector<TracedMessage>{
                                lib_path(PLUGIN_UNLISTED, "unlisted"),
                                lib_read("ZPROC_UNLISTED_PLUGIN", "unlisted"),
                                switched("ZPROC_IPC_TEST", ipc, "ZPROC_UNLISTED_PLUGIN", ZPROC_NONE),
                                lib_path(PLUGIN_UNLISTED, "unlisted"),
                                lib_read("ZPROC_UNLISTED_PLUGIN", "unlisted"),
                                switched("(null)", ZPROC_NONE, "ZPROC_UNLISTED_PLUGIN", ZPROC_NONE),
                                elf_read("ZPROC_IPC_TEST"),
                            }));
}

} // namespace
