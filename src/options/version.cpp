// The version request, answered by the build-information service from the
// program's name and the build stamp of the running executable.
#include "version.h"

#include "stamp_service.h"

#include <cstdio>
#include <cstdlib>

void zorvo::options::print_version_and_exit(const char *program) noexcept
{
    char *text = zorvo::stamps::version_string(program);
    if (!text) {
        printf("%s\n\n", "Out of memory");
        exit(1);
    }
    printf("%s\n\n", text);
    zorvo::stamps::version_free(text);
    exit(1);
}
