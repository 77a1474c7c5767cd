// A process that ends at any moment of its first emit, which sets its trace
// file up: what it leaves decodes, or the decoder says in words that the
// set-up did not finish; a signal handler's message of that moment is
// recorded or counted.
#include "recorder_fixture.h"
#include "sleep.h"
#include "ztrace_rt.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr uint32_t kHandlerMark = 424242;

void emit_and_abort(int)
{
    zt_rt_NUM(kHandlerMark);
    abort();
}

class SetUp : public ztest::RecorderTest {};

TEST_F(SetUp, CrashAtAnyMomentOfTheFirstEmitLeavesAReadableFile)
{
    unsigned decoded = 0, unfinished = 0, no_file = 0;
    // A timer's signal lands further into the set-up each run: microseconds
    // apart at first, then milliseconds, past the set-up of a slow machine
    // (an emulator's) too.
    for (unsigned run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        unlink(file_.c_str());
        int status = record([run] {
            struct sigaction sa = {};
            sa.sa_handler = emit_and_abort;
            sigaction(SIGALRM, &sa, nullptr);
            itimerval at = {};
            at.it_value.tv_usec = static_cast<suseconds_t>(1 + 4 * run * run);
            setitimer(ITIMER_REAL, &at, nullptr);
            zt_rt_TEXT("first");
            // Short waits, not pause(): ThreadSanitizer's runtime holds a
            // signal that lands outside a call it intercepts until the next
            // such call, and a pause() entered after it would wait forever.
            // Under load it has also been seen to hold one for good (none in
            // 10 s of such waits, for a timer due in milliseconds): the run
            // then ends as that late signal would have ended it, after the
            // emit.
            for (int i = 0; i < 200; ++i)
                ztest::sleep_us(10000);
            emit_and_abort(SIGALRM);
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        struct stat st = {};
        if (stat(file_.c_str(), &st) != 0) {
            ++no_file; // ended before the file existed
            continue;
        }
        ztest::ToolResult r = decode();
        EXPECT_EQ(r.err.find("bad magic"), std::string::npos) << r.err;
        if (r.status != 0) {
            EXPECT_NE(r.err.find("trace set-up did not finish"), std::string::npos) << r.err;
            ++unfinished;
            continue;
        }
        ++decoded;
        bool handler_recorded = r.out.find("number " + std::to_string(kHandlerMark)) != std::string::npos;
        EXPECT_TRUE(handler_recorded || ztest::losses_of(r.err).dropped == 1) << r.out << r.err;
    }
    // Most runs find the set-up done: it is short.
    EXPECT_GT(decoded, 0u) << unfinished << " unfinished, " << no_file << " without a file";
}

} // namespace
