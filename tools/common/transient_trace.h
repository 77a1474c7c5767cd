// Where a query tool or a benchmark records its trace. A trace is kept only
// when asked for, with ZTRACE_FILE or ZTRACE_DIR; otherwise the process
// records into an anonymous file in memory that ends with it, instead of
// leaving a file in the shared default directory at every run.
#ifndef ZORVO_TOOLS_TRANSIENT_TRACE_H
#define ZORVO_TOOLS_TRANSIENT_TRACE_H

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace zorvo::tools {

// To be called first in main, before anything records. The file's descriptor
// stays open for the life of the process; without one (memfd_create refused)
// the process records where it would have.
inline void keep_trace_only_when_asked() noexcept
{
    for (const char *variable : {"ZTRACE_FILE", "ZTRACE_DIR"}) {
        if (const char *v = getenv(variable); v && *v)
            return;
    }
    int fd = memfd_create("ztrace", MFD_CLOEXEC);
    if (fd < 0)
        return;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    setenv("ZTRACE_FILE", path, 1);
}

} // namespace zorvo::tools

#endif
