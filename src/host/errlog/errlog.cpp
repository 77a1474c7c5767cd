// Error messages: one line on standard error and in the trace.
#include <zorvo/errlog.h>

#include "errlog_module.h"
#include "ztrace_errlog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(errlog_msgdef) == 24, "a message definition is six 32-bit words on the 32-bit target");
#endif

namespace {

constinit uint16_t g_module_id = 0;
constinit uint32_t g_module_word = 0;

// A line under construction, cut at ERRLOG_LINE_MAX bytes with its newline.
class Line {
public:
    void put(const char *s, size_t n) noexcept
    {
        size_t room = kText - len_;
        if (n > room)
            n = room;
        memcpy(buf_ + len_, s, n);
        len_ = static_cast<uint16_t>(len_ + n);
    }
    void put(const char *s) noexcept { put(s, strlen(s)); }

    // The line with its newline, for write(2).
    const char *finish() noexcept
    {
        buf_[len_] = '\n';
        return buf_;
    }
    size_t size() const noexcept { return len_ + 1; }
    // The line without newline, NUL-terminated, for the trace.
    const char *text() noexcept
    {
        buf_[len_] = '\0';
        return buf_;
    }

private:
    static constexpr size_t kText = ERRLOG_LINE_MAX - 1; // room left for the newline
    char buf_[ERRLOG_LINE_MAX];
    // 16 bits are plenty for a line and let the compiler see that len_ + 1 never wraps.
    uint16_t len_ = 0;
    static_assert(ERRLOG_LINE_MAX <= UINT16_MAX);
};

const char *or_null(const char *s) noexcept
{
    return s ? s : "(null)";
}

// The format with its "%s" and "%%" filled in; nothing else is interpreted.
void fill(Line &line, const char *format, const char *text) noexcept
{
    bool text_used = false;
    const char *run = format; // start of the literal run not yet copied
    const char *p = format;
    while (*p) {
        if (p[0] != '%' || (p[1] != 's' && p[1] != '%')) {
            ++p;
            continue;
        }
        line.put(run, static_cast<size_t>(p - run));
        if (p[1] == '%') {
            line.put("%", 1);
        } else if (!text_used) {
            line.put(or_null(text));
            text_used = true;
        }
        p += 2;
        run = p;
    }
    line.put(run, static_cast<size_t>(p - run));
}

// The whole buffer on standard error, through interrupted and partial writes.
bool write_all(const char *p, size_t n) noexcept
{
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

uint16_t errlog_trace_module_id() noexcept
{
    return ztrace_module_once("errlog", &g_module_id, &g_module_word);
}

extern "C" int errlog_emit(const struct errlog_msgdef *def, const char *text) noexcept
{
    if (!def)
        return -1;
    int saved_errno = errno;
    Line line;
    line.put("%");
    line.put(or_null(def->group));
    line.put("-");
    line.put(or_null(def->mnemonic));
    line.put(": ");
    fill(line, def->format ? def->format : "%s", text);
    bool written = write_all(line.finish(), line.size());
    int write_errno = errno;
    zt_errlog_LINE(line.text());
    errno = written ? saved_errno : write_errno;
    return written ? 0 : -1;
}
