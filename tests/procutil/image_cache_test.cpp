// The image variant and subtype caches: set by the first successful read,
// tried again after a failure, safe for concurrent first use.
#include <gtest/gtest.h>

#include <zorvo/hwprop.h>
#include <zorvo/platform.h>

#include "chassis_dir.h"
#include "process.h"
#include "trace_capture.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ImageCache, FailedReadIsTriedAgainThenKept)
{
    ztest::ChassisDir chassis;
    ztest::TraceMark mark;
    EXPECT_EQ(get_image_variant(), nullptr);
    EXPECT_EQ(get_image_subtype(), nullptr);
    EXPECT_EQ(is_platform_orrin(), 0);

    chassis.set("hwprop/etc/image/variant", "orrin");
    chassis.set("hwprop/etc/image/subtype", "full");
    const char *variant = get_image_variant();
    ASSERT_NE(variant, nullptr);
    EXPECT_STREQ(variant, "orrin");
    EXPECT_STREQ(get_image_subtype(), "full");
    EXPECT_EQ(is_platform_orrin(), 1);

    // Kept for the life of the process, whatever the store says later.
    chassis.set("hwprop/etc/image/variant", "other");
    chassis.fault("hwprop", EIO);
    EXPECT_EQ(get_image_variant(), variant);
    EXPECT_STREQ(get_image_variant(), "orrin");
    EXPECT_STREQ(get_image_subtype(), "full");
    EXPECT_EQ(is_platform_orrin(), 1);

    EXPECT_EQ(mark.since(), std::vector<ztest::TracedMessage>{}) << "the caches report nothing";
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

TEST(ImageCache, OrrinIsTheWholeVariant)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", "orrin2");
    EXPECT_EQ(is_platform_orrin(), 0);
    EXPECT_STREQ(get_image_variant(), "orrin2");
}

TEST(ImageCache, OrrinFillsTheVariantCache)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", "std");
    EXPECT_EQ(is_platform_orrin(), 0);
    chassis.set("hwprop/etc/image/variant", "orrin");
    EXPECT_STREQ(get_image_variant(), "std");
}

TEST(ImageCache, LongVariantIsCutTo63Characters)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", std::string(100, 'v'));
    EXPECT_EQ(std::string(get_image_variant()), std::string(63, 'v'));
}

TEST(ImageCache, DefaultBoardHasBoth)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    EXPECT_NE(get_image_variant(), nullptr);
    EXPECT_NE(get_image_subtype(), nullptr);
    EXPECT_EQ(get_platform_family(), ZORVO_FAMILY_TAVEL);
}

// Threads that ask at once all get the one text that was published.
TEST(ImageCache, ConcurrentFirstUseSeesOneCompleteText)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", "variant-of-many-threads");
    chassis.set("hwprop/etc/image/subtype", "subtype-of-many-threads");
    constexpr int kThreads = 8;
    std::vector<const char *> variants(kThreads), subtypes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            variants[i] = get_image_variant();
            subtypes[i] = get_image_subtype();
            EXPECT_STREQ(variants[i], "variant-of-many-threads");
            EXPECT_STREQ(subtypes[i], "subtype-of-many-threads");
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(variants[i], variants[0]);
        EXPECT_EQ(subtypes[i], subtypes[0]);
    }
}

// A thread stopped half-way through publishing the variant: the processor's
// debug watchpoint on the cache text stops it at its first write there.
int g_to_main[2] = {-1, -1};
int g_to_publisher[2] = {-1, -1};

void stop_in_publication(int, siginfo_t *, void *) noexcept
{
    static volatile sig_atomic_t stopped = 0;
    if (stopped)
        return;
    stopped = 1;
    char c = 1;
    (void)!write(g_to_main[1], &c, 1);
    (void)!read(g_to_publisher[0], &c, 1);
}

// A write watchpoint on `address` for the calling thread, reported by SIGIO to
// it; -1 where the machine or the system offers none.
int watch_writes(const void *address) noexcept
{
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.type = PERF_TYPE_BREAKPOINT;
    a.size = sizeof a;
    a.bp_type = HW_BREAKPOINT_W;
    a.bp_addr = reinterpret_cast<uintptr_t>(address);
    a.bp_len = HW_BREAKPOINT_LEN_1;
    a.sample_period = 1;
    a.wakeup_events = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    int fd = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    if (fd < 0)
        return -1;
    f_owner_ex owner = {F_OWNER_TID, static_cast<pid_t>(gettid())};
    if (fcntl(fd, F_SETFL, O_ASYNC) != 0 || fcntl(fd, F_SETSIG, SIGIO) != 0 || fcntl(fd, F_SETOWN_EX, &owner) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A process forked while another thread is publishing the variant has no such
// thread: the child reads the variant itself instead of waiting for ever.
TEST(ImageCache, ChildForkedDuringAnotherThreadsPublicationReadsTheVariant)
{
    ztest::ChassisDir chassis;
    chassis.set("hwprop/etc/image/variant", "variant-of-the-fork");

    // Where the text lies: a child fills its copy of the cache and tells.
    int where[2];
    ASSERT_EQ(pipe(where), 0);
    int status = ztest::run_in_child([&] {
        const char *text = get_image_variant();
        (void)!write(where[1], &text, sizeof text);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const char *text = nullptr;
    ASSERT_EQ(read(where[0], &text, sizeof text), static_cast<ssize_t>(sizeof text));
    close(where[0]);
    close(where[1]);
    ASSERT_NE(text, nullptr);

    ASSERT_EQ(pipe(g_to_main), 0);
    ASSERT_EQ(pipe(g_to_publisher), 0);
    struct sigaction action = {};
    action.sa_sigaction = stop_in_publication;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGIO, &action, &before), 0);

    bool watched = false;
    const char *published = nullptr;
    std::thread publisher([&] {
        int fd = watch_writes(text);
        watched = fd >= 0;
        char c = watched ? 1 : 0;
        if (!watched)
            (void)!write(g_to_main[1], &c, 1);
        published = get_image_variant();
        if (fd >= 0)
            close(fd);
        // Not stopped: the main thread must not wait for ever either.
        c = 2;
        (void)!write(g_to_main[1], &c, 1);
    });
    char c = 0;
    ASSERT_EQ(read(g_to_main[0], &c, 1), 1);
    if (c == 2) {
        publisher.join();
        sigaction(SIGIO, &before, nullptr);
        // An emulator may accept the watchpoint and never report it.
        GTEST_SKIP() << "the watchpoint did not stop the publishing thread";
    }
    if (!watched) {
        publisher.join();
        sigaction(SIGIO, &before, nullptr);
        GTEST_SKIP() << "no hardware watchpoint for this process";
    }

    pid_t child = fork();
    if (child == 0) {
        // A guard only: the child either answers at once or never does.
        alarm(30);
        const char *v = get_image_variant();
        _exit(v && strcmp(v, "variant-of-the-fork") == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    status = 0;
    waitpid(child, &status, 0);
    (void)!write(g_to_publisher[1], &c, 1);
    publisher.join();
    sigaction(SIGIO, &before, nullptr);
    for (int fd : {g_to_main[0], g_to_main[1], g_to_publisher[0], g_to_publisher[1]})
        close(fd);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << (WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status)) : "failed");
    EXPECT_EQ(published, text);
    EXPECT_STREQ(get_image_variant(), "variant-of-the-fork");
}

} // namespace
