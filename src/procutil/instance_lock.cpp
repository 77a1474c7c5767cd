// The single-instance check: instances of one process at one chassis location
// meet at a lock file, /var/tmp/<short name>-<location>.lock, and a write lock
// on it tells whether another instance runs.
#include <zorvo/location.h>
#include <zorvo/procutil.h>

#include "error_text.h"
#include "procutil_module.h"
#include "proctable.h"
#include "ztrace_procutil.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zorvo::procutil {
namespace {

constexpr size_t kLockNameSize = 256;
constexpr size_t kLocationTextSize = 16;
// Rounds of asking for the lock when its holder is gone before it is named.
constexpr int kLockAttempts = 4;

// The descriptor that holds this process's lock, -1 before, and the process
// that took it. Under record-lock rules closing any descriptor of the file
// would drop the lock, so it stays open for the life of the process.
constinit std::atomic<int> g_lock_fd{-1};
constinit std::atomic<pid_t> g_lock_pid{0};

// Whether this process holds the lock. A forked child inherits the descriptor
// but not the lock (record locks belong to a process): it lets go of its copy,
// which drops no lock of its parent's, and checks afresh.
bool holding_lock() noexcept
{
    int fd = g_lock_fd.load(std::memory_order_acquire);
    if (fd < 0)
        return false;
    if (g_lock_pid.load(std::memory_order_acquire) == getpid())
        return true;
    if (g_lock_fd.compare_exchange_strong(fd, -1, std::memory_order_acq_rel))
        close(fd);
    return false;
}

void location_text(const zorvo_location &loc, char (&text)[kLocationTextSize]) noexcept
{
    // A failed conversion leaves its destination as it is: "" here.
    text[0] = '\0';
    zorvo_location_to_str(&loc, text, sizeof text);
}

struct flock write_lock() noexcept
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = getpid();
    return fl;
}

} // namespace
} // namespace zorvo::procutil

using namespace zorvo::procutil;
using zorvo::ErrorText;

extern "C" int zorvo_proc_check_dup(void) noexcept
{
    procutil_trace_module();
    running_table();
    if (holding_lock())
        return 0;

    zorvo_location loc;
    if (int err = zorvo_resolve_local(0, &loc); err != 0) {
        zt_procutil_LOCATION_FAILED(err, ErrorText(err).text);
        abort();
    }
    const zproc_entry *self = record_of(zorvo_proctag_self());
    if (!self) {
        zt_procutil_SELF_UNRESOLVED();
        abort();
    }

    char loc_text[kLocationTextSize];
    location_text(loc, loc_text);
    char name[kLockNameSize];
    // Like strlcpy and strlcat, snprintf tells the length the whole name needs.
    int needed = snprintf(name, sizeof name, "/var/tmp/%s-%s.lock", self->name_short, loc_text);
    // A cut name would meet other processes at the wrong file.
    if (needed < 0 || size_t(needed) >= sizeof name) {
        zt_procutil_LOCKFILE_NAME_OVERRUN();
        zt_procutil_LOCKFILE_NAME_FAILED();
        abort();
    }

    zt_procutil_LOCKFILE_OPEN(name);
    // /var/tmp is writable by everyone: a symbolic link planted there must not
    // make this process create or lock a file elsewhere.
    int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0700);
    // Not on the number of a closed standard stream: a process that opens
    // the stream afresh (freopen, dup2) would close the lock's descriptor.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int err = errno;
        close(fd);
        fd = high;
        errno = err;
    }
    if (fd < 0) {
        int err = errno;
        zt_procutil_LOCKFILE_OPEN_FAILED(err, ErrorText(err).text);
        abort();
    }
    int32_t owner = -1;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        struct flock request = write_lock();
        if (fcntl(fd, F_SETLK, &request) == 0) {
            // Kept for the process's life. A thread that lost a race to store
            // its descriptor keeps it open too: closing it would drop the lock.
            int none = -1;
            g_lock_pid.store(getpid(), std::memory_order_release);
            g_lock_fd.compare_exchange_strong(none, fd, std::memory_order_acq_rel);
            return 0;
        }
        if (errno != EAGAIN && errno != EACCES) {
            int err = errno;
            zt_procutil_LOCK_FAILED(err, ErrorText(err).text);
            abort();
        }
        // Held elsewhere: ask by whom.
        struct flock holder = write_lock();
        if (fcntl(fd, F_GETLK, &holder) != 0) {
            zt_procutil_LOCK_OWNER_FAILED(errno, name);
            break;
        }
        if (holder.l_type != F_UNLCK) {
            owner = holder.l_pid;
            break;
        }
        // The holder let go in between, as a predecessor does that ends just
        // as its supervisor starts this process: try again. Instances that
        // keep taking and dropping the lock faster than that are reported
        // with owner -1 after a few rounds.
    }
    location_text(loc, loc_text);
    zt_procutil_LOCK_HELD(self->name_short, loc_text, owner);
    close(fd);
    zt_procutil_ALREADY_RUNNING(self->name_short, owner);
    return 1;
}
