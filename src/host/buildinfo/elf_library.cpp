#include "elf_library.h"

#include <dlfcn.h>
#include <pthread.h>

namespace zorvo::buildinfo {
namespace {

constinit pthread_once_t g_once = PTHREAD_ONCE_INIT;
constinit ElfLibrary g_lib{};
constinit const ElfLibrary *g_ready = nullptr;

template <class Fn>
bool bind(void *handle, const char *name, Fn *fn) noexcept
{
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
}

void load() noexcept
{
    // Kept loaded for the life of the process: the calls may come at any time.
    void *h = dlopen("libelf.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return;
    ElfLibrary &l = g_lib;
    bool ok = bind(h, "elf_version", &l.version) && bind(h, "elf_begin", &l.begin) && bind(h, "elf_end", &l.end) &&
              bind(h, "elf_kind", &l.kind) && bind(h, "elf_getident", &l.getident) &&
              bind(h, "elf_getshdrstrndx", &l.getshdrstrndx) && bind(h, "elf_nextscn", &l.nextscn) &&
              bind(h, "elf_strptr", &l.strptr) && bind(h, "elf_rawdata", &l.rawdata) &&
              bind(h, "gelf_getshdr", &l.getshdr);
    if (ok && l.version(EV_CURRENT) != EV_NONE)
        g_ready = &g_lib;
}

} // namespace

const ElfLibrary *elf_library() noexcept
{
    pthread_once(&g_once, load);
    return g_ready;
}

} // namespace zorvo::buildinfo
