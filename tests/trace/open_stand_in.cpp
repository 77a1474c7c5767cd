/*
 * Puts functions of its own under the C library's names open, open64, openat and openat64. Each
 * one picks up the optional mode, asks let_through about the path, then either forwards the call
 * to the function that dlsym found next in search order or returns -1 with errno set. The switches
 * and the counter sit in g_trace_opens, which a test sets before the recorder opens its file.
 */
#include "open_stand_in.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace ztest {
// The members' defaults are constants, so this is ready before dynamic initialisers run.
TraceOpens g_trace_opens;
}

namespace {

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);

// Whether the call goes on to the C library; errno set when it does not.
bool let_through(const char *path) noexcept
{
    // Only the last component counts: a '-' in a directory such as /tmp/ztrace-test-XXXXXX must
    // not pass for one in the file name.
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    size_t n = strlen(base);
    if (n < 4 || strcmp(base + n - 4, ".ztr") != 0)
        return true;
    ztest::TraceOpens &t = ztest::g_trace_opens;
    // fetch_add returns the old count, so one caller alone sees 0, even among threads, and a trace
    // file opened by the hook does not run it again.
    if (t.count.fetch_add(1) == 0)
        if (void (*f)() = t.before_first.load())
            f();
    // Loaded after the hook, so a value the hook stores already applies to this open. A '-' marks
    // a fallback name: trace.ztr fails, trace-1.ztr goes through.
    int e = t.fail_first_name.load();
    if (e == 0 || strchr(base, '-'))
        return true;
    errno = e;
    return false;
}

// Without those flag bits the result is 0, which the wrappers still pass on; open ignores it then.
mode_t mode_of(int flags, va_list ap) noexcept
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace

// Exported so that the recorder's calls bind here, under each name that the
// headers may give them; the C library's own are looked up when the program
// starts, as the recorder may open its file in a signal handler.
#define OPEN_STAND_IN(fn, name)                                                                          \
    const OpenFn real_##fn = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name));                            \
    extern "C" __attribute__((visibility("default"))) int fn(const char *, int, ...) noexcept __asm__(name); \
    extern "C" int fn(const char *path, int flags, ...) noexcept                                         \
    {                                                                                                    \
        va_list ap;                                                                                      \
        va_start(ap, flags);                                                                             \
        mode_t mode = mode_of(flags, ap);                                                                \
        va_end(ap);                                                                                      \
        return let_through(path) ? real_##fn(path, flags, mode) : -1;                                    \
    }
// dir is forwarded untouched, as let_through needs only the path's last component.
#define OPENAT_STAND_IN(fn, name)                                                                        \
    const OpenatFn real_##fn = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, name));                        \
    extern "C" __attribute__((visibility("default"))) int fn(int, const char *, int, ...) noexcept       \
        __asm__(name);                                                                                   \
    extern "C" int fn(int dir, const char *path, int flags, ...) noexcept                                \
    {                                                                                                    \
        va_list ap;                                                                                      \
        va_start(ap, flags);                                                                             \
        mode_t mode = mode_of(flags, ap);                                                                \
        va_end(ap);                                                                                      \
        return let_through(path) ? real_##fn(dir, path, flags, mode) : -1;                               \
    }

// The stand_in_ names avoid clashing with the declarations in fcntl.h; the asm label sets the
// symbol that callers link to.
OPEN_STAND_IN(stand_in_open, "open")
OPEN_STAND_IN(stand_in_open64, "open64")
OPENAT_STAND_IN(stand_in_openat, "openat")
OPENAT_STAND_IN(stand_in_openat64, "openat64")
