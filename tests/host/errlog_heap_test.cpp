// The error log with the heap made unusable: this program takes the place of
// the C library's allocator, and once the heap is "broken" any call into it
// says so on standard error and ends the process.
#include <zorvo/errlog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

constinit std::atomic<bool> g_heap_broken{false};

void touch_heap() noexcept
{
    if (!g_heap_broken.load(std::memory_order_relaxed))
        return;
    static const char note[] = "<heap used>\n";
    ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
    _exit(42);
}

} // namespace

extern "C" {
void *malloc(size_t n)
{
    touch_heap();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    touch_heap();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    touch_heap();
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n)
{
    touch_heap();
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n)
{
    touch_heap();
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n)
{
    touch_heap();
    void *p = __libc_memalign(align, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void *p)
{
    touch_heap();
    __libc_free(p);
}
}

namespace {

ERRLOG_DEFINE(msg_HEAP_TEST, "TAVEL_SYS", "ASSERTION_FAILED", "Assertion failed: %s");

// The first line of a process: its trace is set up on the way, which loads the
// unwinder through the heap. The line is out, whole, before that.
TEST(ErrlogHeap, FirstLineIsWrittenWithoutTheHeap)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        g_heap_broken = true;
        errlog_emit(&msg_HEAP_TEST, "heap is gone");
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string line = "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: heap is gone\n";
    EXPECT_EQ(err.substr(0, line.size()), line) << err;
    // What may follow is the heap call of the set-up, and only that.
    EXPECT_TRUE(err == line || err == line + "<heap used>\n") << err;
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

} // namespace
