// fcntl() of the instance probe: the single-instance check's question about
// the lock's holder can wait for the test (which ends the holder meanwhile)
// or be answered as if the lock were free. Every other call goes on to the C
// library's own.
#include "lock_question.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using FcntlFn = int (*)(int, int, ...);

std::atomic<probe::LockQuestion> g_question{probe::LockQuestion::kAsked};
std::atomic<bool> g_waited{false};

int stand_in(FcntlFn real, int fd, int cmd, void *arg) noexcept
{
    if (cmd == F_GETLK) {
        switch (g_question.load()) {
        case probe::LockQuestion::kAsked:
            break;
        case probe::LockQuestion::kHolderEndsFirst:
            if (!g_waited.exchange(true)) {
                printf("asking\n");
                fflush(stdout);
                char c;
                (void)!read(0, &c, 1);
            }
            break;
        case probe::LockQuestion::kAlwaysFree:
            static_cast<struct flock *>(arg)->l_type = F_UNLCK;
            return 0;
        }
    }
    return real(fd, cmd, arg);
}

} // namespace

void probe::set_lock_question(LockQuestion q) noexcept
{
    g_question.store(q);
}

// Exported so that the library's call binds here, and named by its symbol:
// the headers give fcntl other names with a 64-bit off_t, and again with a
// 64-bit time_t on a 32-bit target.
#define FCNTL_STAND_IN(fn, name)                                                                   \
    const FcntlFn real_##fn = reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, name));                     \
    extern "C" __attribute__((visibility("default"))) int fn(int, int, ...) noexcept __asm__(name); \
    extern "C" int fn(int fd, int cmd, ...) noexcept                                                 \
    {                                                                                                \
        va_list ap;                                                                                  \
        va_start(ap, cmd);                                                                           \
        void *arg = va_arg(ap, void *);                                                              \
        va_end(ap);                                                                                  \
        return stand_in(real_##fn, fd, cmd, arg);                                                    \
    }

FCNTL_STAND_IN(stand_in_fcntl64, "fcntl64")
#if __SIZEOF_LONG__ == 4
FCNTL_STAND_IN(stand_in_fcntl_time64, "__fcntl_time64")
#endif
