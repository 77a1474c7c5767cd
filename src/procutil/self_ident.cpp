// Self identification: the own tag from the tag name stamped into the running
// executable, or from the environment in the dynamic launch modes.
#include <zorvo/env.h>
#include <zorvo/procutil.h>

#include "own_tag.h"
#include "stamp_service.h"
#include "proctable.h"
#include "ztrace_procutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zorvo::procutil {

constinit std::atomic<uint32_t> g_own_tag{ZPROC_NONE};

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kTagNameSize = 64;

// CUSTOM_ZPROC_TAG, or null when unset. A value that names ZPROC_SELF would ask
// for the own tag while it is being resolved: it counts as unset.
const char *custom_value() noexcept
{
    const char *v = getenv("CUSTOM_ZPROC_TAG");
    return v && strcmp(v, "ZPROC_SELF") == 0 ? nullptr : v;
}

bool dynamic_launch() noexcept
{
    return env_is_zorvo_dynamic_launch() || env_is_zorvo_dynamic_lua_launch();
}

uint32_t custom_tag() noexcept
{
    const char *value = custom_value();
    uint32_t tag = value ? zorvo_proctag_str_to_enum(value) : ZPROC_NONE;
    zt_procutil_CUSTOM_PROCTAG(tag_name_for_message(tag), value, getpid());
    return tag;
}

} // namespace
} // namespace zorvo::procutil

using namespace zorvo::procutil;

namespace {

// Reading the stamp, kept out of line so that the cached path is a load and a
// compare with no frame to set up.
[[gnu::noinline]] uint32_t resolve_self() noexcept
{
    char path[kPathSize];
    if (!zorvo_proc_abspath(path, sizeof path))
        return ZPROC_NONE;
    char name[kTagNameSize];
    if (!zorvo::stamps::proctag_string(path, name, sizeof name)) {
        if (!dynamic_launch())
            return ZPROC_NONE;
        // Not cached: the environment is asked again on every call.
        uint32_t tag = custom_tag();
        return tag == ZPROC_NONE ? ZPROC_TEST : tag;
    }
    uint32_t tag = zorvo_proctag_str_to_enum(name);
    zt_procutil_ELF_PROCTAG(name, getpid());
    if ((tag == ZPROC_TEST || tag == ZPROC_NONE) && env_is_zorvo_dynamic_lua_launch() && custom_value())
        tag = custom_tag();
    g_own_tag.store(tag, std::memory_order_relaxed);
    return tag;
}

} // namespace

extern "C" uint32_t zorvo_proctag_self(void) noexcept
{
    uint32_t cached = g_own_tag.load(std::memory_order_relaxed);
    return cached != ZPROC_NONE ? cached : resolve_self();
}

extern "C" void zorvo_set_zproc_tag_cache(uint32_t tag) noexcept
{
    g_own_tag.store(tag, std::memory_order_relaxed);
}

extern "C" char *zorvo_proc_abspath(char *buf, int32_t size) noexcept
{
    // A negative size is no room at all: as a size_t it would let the copy
    // below run far past the caller's buffer.
    if (!buf || size <= 0)
        return nullptr;
    if (env_is_zorvo_dynamic_launch()) {
        const char *full = getenv("FULL_PROC_PATH");
        if (!full) {
            zt_procutil_DYNAMIC_ABSPATH_FAILED();
            return nullptr;
        }
        snprintf(buf, size_t(size), "%s", full); // cut to fit, like strlcpy
        return buf;
    }
    char link[kPathSize];
    snprintf(link, sizeof link, "/proc/%d/exe", getpid());
    ssize_t n = readlink(link, buf, size_t(size));
    if (n >= 0 && n < size) {
        buf[n] = '\0';
        return buf;
    }
    // Failed, or the path filled the buffer and may have been cut.
    buf[0] = '\0';
    zt_procutil_ABSPATH_FAILED(getpid(), int32_t(n));
    return nullptr;
}
