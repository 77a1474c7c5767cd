// A signal handler that interrupts the set-up of the trace file at each
// instruction from the moment its header becomes readable until the set-up is
// done, and emits: its message is recorded or counted, whether the handler
// then ends the process or returns.
//
// The processor's trap flag stops the child after every instruction. The
// program stands in for the system library's readlink, which the set-up calls
// to name the executable in the header it is filling in where the path the
// program was started by is not absolute (made so by standing in for
// getauxval too): that gives the header's address, and the steps start there,
// a few instructions before the header's magic is written.
#include "process.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"
#include "ztr_file.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <ucontext.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

// A sanitizer's build steps through many times the instructions, and the
// thread sanitizer puts off the delivery of signals.
#if !defined(__x86_64__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define STEP_UNSUPPORTED
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define STEP_UNSUPPORTED
#endif
#endif

namespace {

#ifndef STEP_UNSUPPORTED
constexpr uint32_t kHandlerMark = 424242;

// Set in the recording child only.
volatile sig_atomic_t g_armed = 0;
const uint64_t *volatile g_magic = nullptr;
unsigned long g_steps = 0;     // instructions since the magic was written
unsigned long g_stop_at = 0;   // the one after which the handler emits
bool g_abort = false;          // the handler ends the process, or returns
int g_report = -1;             // 'r': the set-up was done when the handler ran

constexpr greg_t kTrapFlag = 0x100;

void set_trap_flag()
{
    asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
}

void clear_trap_flag()
{
    asm volatile("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
}

// Runs with the trap flag clear; the interrupted code gets it back on return,
// unless the handler takes it out of the saved context.
void on_step(int, siginfo_t *, void *context)
{
    if (__atomic_load_n(g_magic, __ATOMIC_RELAXED) == 0 || g_steps++ < g_stop_at)
        return;
    char done = ztrace_level_enabled(ZTRACE_LEVEL_WORD(ZTRACE_INFO, 0)) ? 'r' : 'n';
    (void)!write(g_report, &done, 1);
    zt_rt_NUM(kHandlerMark);
    if (g_abort)
        abort();
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}
#endif

class SetUpStep : public ztest::RecorderTest {};

// Both ways: the handler ends the process, which leaves the file as the
// interrupted set-up had it, or returns, and the interrupted thread finishes
// the set-up and records its own message too.
TEST_F(SetUpStep, HandlerAtEachInstructionAfterTheHeaderIsWrittenIsRecordedOrCounted)
{
#ifdef STEP_UNSUPPORTED
    GTEST_SKIP() << "single-stepping needs the x86-64 trap flag and a build without sanitizers";
#else
    std::string report = dir_ + "/report";
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the handler aborts" : "the handler returns");
        unsigned counted = 0, recorded = 0;
        bool past_set_up = false;
        // Bounded: the steps from the magic to the end of the set-up are a
        // few hundred.
        for (unsigned stop = 0; stop < 20000 && !past_set_up; ++stop) {
            SCOPED_TRACE(stop);
            unlink(file_.c_str());
            int fd = open(report.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            int status = record([stop, fd, ends] {
                g_report = fd;
                g_stop_at = stop;
                g_abort = ends;
                struct sigaction sa = {};
                sa.sa_sigaction = on_step;
                sa.sa_flags = SA_SIGINFO;
                sigaction(SIGTRAP, &sa, nullptr);
                g_armed = 1;
                zt_rt_TEXT("first");
                clear_trap_flag();
                // Aborting, the handler should have ended the process by now.
                _exit(ends ? 3 : 0);
            });
            char done = 0;
            bool reported = pread(fd, &done, 1, 0) == 1;
            close(fd);
            bool as_meant = ends ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT
                                 : WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ASSERT_TRUE(as_meant && reported) << status;
            past_set_up = done == 'r';

            int file = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(file, 0);
            ztr_file_header h = {};
            ASSERT_EQ(pread(file, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
            close(file);
            ASSERT_EQ(memcmp(h.magic, ZTR_MAGIC, sizeof h.magic), 0);
            bool counted_here = h.dropped == 1;
            counted += counted_here;
            if (counted_here && ends)
                continue;
            ztest::ToolResult r = decode();
            ASSERT_EQ(r.status, 0) << r.err;
            bool handler_recorded = r.out.find("number " + std::to_string(kHandlerMark)) != std::string::npos;
            EXPECT_TRUE(handler_recorded != counted_here)
                << "dropped " << h.dropped << ", modules " << h.module_count << "\n" << r.out << r.err;
            recorded += handler_recorded;
            if (!ends) {
                EXPECT_NE(r.out.find("first"), std::string::npos) << r.out << r.err;
            }
        }
        EXPECT_TRUE(past_set_up);
        // Both outcomes came up: counted while the set-up ran, recorded after.
        EXPECT_GT(counted, 0u);
        EXPECT_GT(recorded, 0u);
    }
#endif
}

} // namespace

#ifndef STEP_UNSUPPORTED
// The set-up's readlink of the executable writes into the header; from its
// return on, the child steps one instruction at a time.
extern "C" __attribute__((visibility("default"))) ssize_t readlink(const char *__restrict path, char *__restrict buf,
                                                                  size_t size) noexcept
{
    ssize_t n = syscall(SYS_readlink, path, buf, size);
    if (g_armed && strcmp(path, "/proc/self/exe") == 0) {
        g_armed = 0;
        g_magic = reinterpret_cast<const uint64_t *>(buf - offsetof(ztr_file_header, program));
        set_trap_flag();
    }
    return n;
}

// The C library's own name for it.
extern "C" unsigned long __getauxval(unsigned long type) noexcept;

extern "C" __attribute__((visibility("default"))) unsigned long getauxval(unsigned long type) noexcept
{
    static const char relative[] = "trace_setup_step_test";
    if (g_armed && type == AT_EXECFN)
        return reinterpret_cast<uintptr_t>(relative);
    return __getauxval(type);
}
#endif
