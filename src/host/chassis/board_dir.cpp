// Reading one item of the board: its fault file first, then the item itself,
// afresh on every call and bounded by the destination.
#include "board_dir.h"

#include <zorvo/errlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zchassis {

PathBuf &PathBuf::add(const char *s) noexcept
{
    size_t n = strlen(s);
    if (!ok_ || n >= sizeof buf_ - len_) {
        ok_ = false;
        return *this;
    }
    memcpy(buf_ + len_, s, n + 1);
    len_ += n;
    return *this;
}

void PathBuf::truncate(size_t n) noexcept
{
    if (n < len_) {
        len_ = n;
        buf_[n] = '\0';
    }
}

namespace {

constexpr const char kDirVariable[] = "ZORVO_CHASSIS_DIR";
constexpr const char kFaultSuffix[] = ".errno";

// Up to n bytes, fewer only at the end of the file; -1 with errno on failure.
ssize_t read_full(int fd, char *p, size_t n) noexcept
{
    constexpr size_t kChunk = size_t{1} << 30; // read(2) takes no more than SSIZE_MAX
    size_t done = 0;
    while (done < n) {
        size_t want = n - done < kChunk ? n - done : kChunk;
        ssize_t r = read(fd, p + done, want);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Whether a failed open says something of the process rather than of the
// board's file: the caller must hear of descriptors or memory run out as such,
// not as a board that cannot be read.
bool is_own_shortage(int err) noexcept
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// The file's first size + 1 bytes decide both the cut and the line end: the
// text is cut to size - 1 characters, and a line end takes at most two.
int read_file(const char *path, char *dst, size_t size, size_t *len) noexcept
{
    // O_NONBLOCK: a FIFO put in the board's place must not hang the caller.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return ENOENT;
        return errno == ENAMETOOLONG || is_own_shortage(errno) ? errno : EIO;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EIO;
    }
    char extra = '\0';
    ssize_t got = read_full(fd, dst, size);
    ssize_t more = got == static_cast<ssize_t>(size) ? read_full(fd, &extra, 1) : 0;
    close(fd);
    if (got < 0 || more < 0)
        return EIO;

    size_t total = static_cast<size_t>(got) + static_cast<size_t>(more);
    auto at = [&](size_t i) { return i < size ? dst[i] : extra; };
    if (total > 0 && at(total - 1) == '\n') {
        --total;
        if (total > 0 && at(total - 1) == '\r')
            --total;
    }
    size_t n = total < size ? total : size - 1;
    dst[n] = '\0';
    if (len)
        *len = n;
    return 0;
}

// A fault file holds a positive decimal code; anything else in it is EIO.
int parse_fault(const char *text, size_t len) noexcept
{
    if (len == 0)
        return EIO;
    int code = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return EIO;
        int digit = text[i] - '0';
        if (code > (INT_MAX - digit) / 10)
            return EIO;
        code = code * 10 + digit;
    }
    return code > 0 ? code : EIO;
}

// The fault of the item whose path `path` holds; the path is left as it was.
int fault_at(PathBuf &path) noexcept
{
    size_t base = path.size();
    if (!path.add(kFaultSuffix).ok())
        return ENAMETOOLONG;
    char text[16];
    size_t len = 0;
    int rc = read_file(path.c_str(), text, sizeof text, &len);
    path.truncate(base);
    if (rc == ENOENT)
        return 0;
    if (rc == ENAMETOOLONG || is_own_shortage(rc))
        return rc;
    // A text that filled the buffer may have been cut, and what was cut off
    // is part of the code or spoils it: no code is that long.
    return rc != 0 || len == sizeof text - 1 ? EIO : parse_fault(text, len);
}

// The board directory's path of `item`; false when the path does not fit.
bool item_path(const char *dir, const char *item, PathBuf &path) noexcept
{
    return path.add(dir).add("/").add(item).ok();
}

constinit std::atomic<bool> g_dir_reported{false};

ERRLOG_DEFINE(msg_no_board_dir, "ZCHASSIS", "NO_BOARD_DIR",
              "Cannot read the simulated chassis %s; every read of the board fails");

// Says once per process which directory is missing, on the error log.
void report_dir(const char *dir, int err) noexcept
{
    if (g_dir_reported.exchange(true, std::memory_order_relaxed))
        return;
    char text[ERRLOG_LINE_MAX / 2];
    snprintf(text, sizeof text, "ZORVO_CHASSIS_DIR=%s: %s", dir, strerrordesc_np(err));
    errlog_emit(&msg_no_board_dir, text);
}

} // namespace

int dir_error(const char *dir) noexcept
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    // A process out of descriptors or memory learns nothing of the directory.
    if (is_own_shortage(errno))
        return errno;
    int err = errno == ENOENT ? ENODEV : errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG ? errno : EIO;
    report_dir(dir, errno);
    return err;
}

int read_item(const char *item, char *dst, size_t size, size_t *len) noexcept
{
    const char *dir = getenv(kDirVariable);
    if (!dir) {
        const char *value = default_item(item);
        if (!value)
            return ENOENT;
        size_t n = strnlen(value, size - 1);
        memcpy(dst, value, n);
        dst[n] = '\0';
        if (len)
            *len = n;
        return 0;
    }
    // Set but empty names no directory: nothing is recorded.
    if (!*dir)
        return ENOENT;
    if (int err = dir_error(dir))
        return err;
    PathBuf path;
    if (!item_path(dir, item, path))
        return ENAMETOOLONG;
    if (int fault = fault_at(path))
        return fault;
    return read_file(path.c_str(), dst, size, len);
}

int item_fault(const char *item) noexcept
{
    const char *dir = getenv(kDirVariable);
    if (!dir || !*dir)
        return 0;
    if (int err = dir_error(dir))
        return err;
    PathBuf path;
    if (!item_path(dir, item, path))
        return ENAMETOOLONG;
    return fault_at(path);
}

} // namespace zchassis
