// hwprop_get_string of this test program takes the place of the store's for
// libzorvo (the executable's definition comes first in symbol lookup) and
// hands each call to the real one unless the script says otherwise.
#include "hwprop_faults.h"

#include <zorvo/hwprop.h>

#include <dlfcn.h>
#include <mutex>

namespace ztest {
namespace {
std::mutex g_mutex;
std::vector<int> g_script;
size_t g_next = 0;
int g_calls = 0;
} // namespace

void hwprop_script(std::vector<int> results)
{
    std::lock_guard lock(g_mutex);
    g_script = std::move(results);
    g_next = 0;
    g_calls = 0;
}

int hwprop_calls()
{
    std::lock_guard lock(g_mutex);
    return g_calls;
}

} // namespace ztest

extern "C" int hwprop_get_string(hwprop_handle_t handle, const char *node, const char *property, char *dst,
                                 size_t size) noexcept
{
    using Fn = int (*)(hwprop_handle_t, const char *, const char *, char *, size_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "hwprop_get_string"));
    int forced = 0;
    {
        std::lock_guard lock(ztest::g_mutex);
        ++ztest::g_calls;
        if (ztest::g_next < ztest::g_script.size())
            forced = ztest::g_script[ztest::g_next++];
    }
    return forced != 0 ? forced : real(handle, node, property, dst, size);
}
