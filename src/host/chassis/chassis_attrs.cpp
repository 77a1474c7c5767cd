// The chassis attribute store: attributes read from attrs/<KEY> of the board.
#include <zorvo/chassis_attrs.h>

#include "board_dir.h"

#include <cerrno>
#include <cstring>

namespace {

// Keys become file names: only [A-Z0-9_] can never leave attrs/.
bool valid_key(const char *key) noexcept
{
    if (!*key)
        return false;
    for (const char *p = key; *p; ++p)
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
            return false;
    return true;
}

// The item of `key`; false for a key that names none.
bool attr_item(const char *key, zchassis::PathBuf &item) noexcept
{
    return key && valid_key(key) && item.add("attrs/").add(key).ok();
}

constexpr const char *kTrueTexts[] = {"1", "true", "yes"};

bool is_true(const char *text, size_t len) noexcept
{
    for (const char *t : kTrueTexts)
        if (len == strlen(t) && memcmp(text, t, len) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int vesk_get_boolean_local_chassis(const char *key, uint32_t flags) noexcept
{
    zchassis::PathBuf item;
    if (flags != 0 || !attr_item(key, item))
        return 0;
    // Longer than any true text, so that a cut never makes one.
    char text[8];
    size_t len = 0;
    if (zchassis::read_item(item.c_str(), text, sizeof text, &len) != 0)
        return 0;
    return is_true(text, len) ? 1 : 0;
}

extern "C" char *vesk_get_string_local_chassis(const char *key, char *dst, uint32_t *size, uint8_t *failed) noexcept
{
    zchassis::PathBuf item;
    if (!dst || !size || *size == 0 || !attr_item(key, item) ||
        zchassis::read_item(item.c_str(), dst, *size, nullptr) != 0) {
        if (failed)
            *failed = 1;
        return nullptr;
    }
    *size = static_cast<uint32_t>(strlen(dst));
    return dst;
}
