// Crash backtraces: SIGURG saves the loop's stack and writes it into the file
// that the process supervisor names; captures for other components; the
// unwinding simulator's statistics.
#include <zorvo/evloop.h>
#include <zorvo/signal.h>
#include <zorvo/unwindsim.h>
#include <zorvo/ztrace.h>

#include "error_text.h"
#include "stack_frames.h"
#include "zsignal_module.h"
#include "ztrace_zsignal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
constinit void *SIG_BKTRACE_FRAMES[ZSIGNAL_BKTRACE_MAX] = {};
constinit int32_t SIG_BKTRACE_SIZE = 0;
}

namespace {

constexpr const char *kFileVariable = "PROC_SCOREBOARD_BKTRACE_FILE";
constexpr size_t kTextSize = 512;

constinit char g_text[kTextSize] = {};

// The path comes from the environment and may lie in a directory that anyone
// can write: never follow a link in its last part, never leak into exec'd
// programs, never wait in open() for the reader of a FIFO planted there. The
// writes that follow block as usual.
FILE *open_for_writing(const char *path) noexcept
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "w");
    if (!f)
        close(fd);
    return f;
}

// What snprintf wrote of `len` within `room`: never past the terminator.
size_t written(int len, size_t room) noexcept
{
    if (len < 0 || room == 0)
        return 0;
    return static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room - 1;
}

} // namespace

extern "C" void zsignal_capture_backtrace(int) noexcept
{
    SIG_BKTRACE_SIZE = zorvo::stack::frames(SIG_BKTRACE_FRAMES, ZSIGNAL_BKTRACE_MAX);
}

extern "C" void zsignal_write_backtrace(void *, void *, zsignal_entry *) noexcept
{
    zt_zsignal_BKTRACE_RECEIVED();
    g_text[0] = '\0';
    const char *path = getenv(kFileVariable);
    if (!path) {
        zt_zsignal_BKTRACE_ENV_MISSING(kFileVariable);
        zt_zsignal_BKTRACE_ENV_UNSET();
        return;
    }
    zt_zsignal_BKTRACE_ENV_FOUND(path, kFileVariable);
    zt_zsignal_BKTRACE_OPENING(path);
    FILE *f = open_for_writing(path);
    if (!f) {
        zt_zsignal_BKTRACE_OPEN_FAILED(path);
        return;
    }
    ztrace_traceback_format(g_text, kTextSize, 0, SIG_BKTRACE_FRAMES, SIG_BKTRACE_SIZE);
    int err = 0;
    if (g_text[0] != '\0') {
        zt_zsignal_BKTRACE_START();
        zt_zsignal_BKTRACE_TEXT(g_text);
        zt_zsignal_BKTRACE_DONE();
        if (fprintf(f, "Process PID: %d\n", static_cast<int>(getpid())) < 0 || fprintf(f, "%s \n", g_text) < 0)
            err = errno;
    } else {
        zt_zsignal_BKTRACE_EMPTY();
    }
    // The text is buffered: a full disk shows at the close as often as not.
    if (fclose(f) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        zorvo::ErrorText e(err);
        zt_zsignal_BKTRACE_WRITE_FAILED(path, e.text);
    }
}

extern "C" void tavel_get_traceback(void **frames, int capacity) noexcept
{
    evloop_inform_hog_backtrace(1);
    (void)zorvo::stack::frames(frames, capacity);
    evloop_inform_hog_backtrace(0);
}

extern "C" int get_backtrace_stats(char **cursor, size_t *room) noexcept
{
    unwindsim_stats s = {};
    unwindsim_get_stats(&s);
    char *p = *cursor;
    size_t left = *room;
    int first = snprintf(p, left, "Simulated %u instructions ( %u unhandled )\n", s.instructions, s.unhandled);
    size_t a = written(first, left);
    int second = snprintf(p + a, left - a, "Resolutions: ( %u prolog, %u implementation, %u epilog )\n",
                          s.prolog, s.instructions - s.prolog - s.epilog, s.epilog);
    size_t b = written(second, left - a);
    int third = snprintf(p + a + b, left - a - b, "Errors: %u, Exhaustions: %u, Memory writes: %u\n", s.errors,
                         s.exhaustions, s.memory_writes);
    *cursor = p + a + b;
    *room = left - a - b;
    return third;
}
