// libFuzzer target: damaged ELF files through the build-information service's
// reader of build stamps. Each input is a file's whole content; the service
// reads it from a memory file by path, as it reads any file.
#include <zorvo/buildinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("buildinfo-fuzz", MFD_CLOEXEC);
    static char path[64];
    if (fd < 0)
        abort();
    if (!path[0])
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    char dst[64];
    memset(dst, 0x55, sizeof dst);
    if (buildinfo_proctag_string(path, dst, sizeof dst)) {
        // A name found is terminated inside the destination and not empty.
        size_t n = strnlen(dst, sizeof dst);
        if (n == 0 || n == sizeof dst)
            abort();
    }
    return 0;
}
