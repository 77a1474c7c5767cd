// libFuzzer target: damaged ELF files through the build-information service's
// reader of build stamps. Each input is a file's whole content; the service
// reads it from a memory file by path, as it reads any file.
#include <zorvo/buildinfo.h>

#include "fuzz_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = fuzzfile::as_file(data, size);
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
