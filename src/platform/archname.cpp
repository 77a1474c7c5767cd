// Architecture names: the machine name that uname reports, as a small number
// and a canonical name.
#include <zorvo/platform.h>

#include <atomic>
#include <cstdint>
#include <strings.h>
#include <sys/utsname.h>

namespace {

constexpr int32_t kArchCount = 9;

// Indexed by architecture number - 1.
constexpr const char *kArchNames[kArchCount] = {
    "ppc", "ppc64", "i386", "i686", "x86_64", "mips32", "mips64", "aarch64_be", "aarch64",
};

constexpr const char *kUnknown = "unknown";

// The order in which a machine name is compared, as numbers.
constexpr int32_t kLookupOrder[kArchCount] = {1, 2, 3, 4, 5, 6, 7, 9, 8};

// The running machine's number; 0 until it is known. Every thread computes the
// same value, so a relaxed store is enough.
constinit std::atomic<int32_t> g_archtype{0};

int32_t running_archtype() noexcept
{
    int32_t type = g_archtype.load(std::memory_order_relaxed);
    if (type != 0)
        return type;
    struct utsname u;
    if (uname(&u) != 0)
        return type;
    type = get_system_archtype_for_archname(u.machine);
    g_archtype.store(type, std::memory_order_relaxed);
    return type;
}

} // namespace

extern "C" int32_t get_system_archtype_for_archname(const char *name) noexcept
{
    if (!name)
        return 0;
    for (int32_t type : kLookupOrder) {
        if (strcasecmp(name, kArchNames[type - 1]) == 0)
            return type;
    }
    return 0;
}

extern "C" const char *get_system_archname_for_archtype(int32_t archtype) noexcept
{
    if (archtype < 1 || archtype > kArchCount)
        return kUnknown;
    return kArchNames[archtype - 1];
}

extern "C" int32_t get_system_archtype(void) noexcept
{
    return running_archtype();
}

extern "C" const char *get_system_archname(void) noexcept
{
    return get_system_archname_for_archtype(running_archtype());
}
