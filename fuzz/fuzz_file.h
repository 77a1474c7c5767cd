// A fuzz input as a file that code under test opens by path: one memory file
// per process, rewritten with each input.
#ifndef ZORVO_FUZZ_FUZZ_FILE_H
#define ZORVO_FUZZ_FUZZ_FILE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzzfile {

// The path of a file that holds exactly the input's bytes.
inline const char *as_file(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    static char path[64];
    if (fd < 0)
        abort();
    if (!path[0])
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    return path;
}

} // namespace fuzzfile

#endif
