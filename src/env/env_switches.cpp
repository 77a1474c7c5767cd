// Launch and feature switches that the process launcher sets in the
// environment. Every call reads the environment afresh; nothing is kept.
#include <zorvo/env.h>
#include <zorvo/talloc.h>

#include <cstdlib>
#include <cstring>

namespace {

int32_t is_set(const char *name) noexcept
{
    // Set means present, also with an empty value.
    return getenv(name) != nullptr ? 1 : 0;
}

// Whether a field of `list` (fields separated by runs of ':') begins with the
// `n` bytes of `feature`. Splits `list` in place.
bool list_has(char *list, const char *feature, size_t n) noexcept
{
    char *p = list;
    for (;;) {
        while (*p == ':')
            ++p;
        if (*p == '\0')
            return false;
        char *field = p;
        while (*p != ':' && *p != '\0')
            ++p;
        bool last = *p == '\0';
        *p = '\0';
        if (static_cast<size_t>(p - field) >= n && memcmp(field, feature, n) == 0)
            return true;
        if (last)
            return false;
        ++p;
    }
}

} // namespace

extern "C" int32_t env_is_zorvo_dynamic_launch(void) noexcept
{
    return is_set("DYNAMIC_TEST_LAUNCH");
}

extern "C" int32_t env_is_zorvo_dynamic_lua_launch(void) noexcept
{
    return is_set("DYNAMIC_LUA_LAUNCH");
}

extern "C" int32_t env_feature_check(const char *feature) noexcept
{
    if (!feature)
        return 0;
    const char *value = getenv("SUPPORT_FEATURE");
    if (!value)
        return 0;
    // The list is split in a copy of its own: the environment stays as it is,
    // and concurrent callers share nothing.
    char *copy = TRACKED_STRDUP(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, value);
    if (!copy)
        return 0;
    bool found = list_has(copy, feature, strlen(feature));
    tracked_free(copy);
    return found ? 1 : 0;
}
