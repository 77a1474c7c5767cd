// Location services: the board's descriptions and location from the board,
// and the texts that name locations, slots, bays and FRU kinds.
#include <zorvo/location.h>

#include "board_dir.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr const char *kFruText[] = {"sys", "lc", "cc", "fan", "psu", "fc"};

const char *fru_text(int32_t fru) noexcept
{
    constexpr int32_t kinds = static_cast<int32_t>(sizeof kFruText / sizeof kFruText[0]);
    return fru >= 0 && fru < kinds ? kFruText[fru] : nullptr;
}

// A text of at most kMax characters built on the stack.
class Text {
public:
    static constexpr size_t kMax = 23;

    void put(const char *s) noexcept
    {
        size_t n = strlen(s);
        memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    // A non-negative 32-bit number: 10 digits at most.
    void put_number(uint32_t v) noexcept
    {
        char digits[10];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            buf_[len_++] = digits[--n];
    }
    size_t size() const noexcept { return len_; }
    // Into dst when it holds the text and its terminator.
    bool fits(size_t size) const noexcept { return len_ < size; }
    void copy_to(char *dst) const noexcept
    {
        memcpy(dst, buf_, len_);
        dst[len_] = '\0';
    }
    // Into dst cut to size - 1 characters (size at least 1).
    void copy_cut(char *dst, size_t size) const noexcept
    {
        size_t n = len_ < size ? len_ : size - 1;
        memcpy(dst, buf_, n);
        dst[n] = '\0';
    }

private:
    char buf_[kMax + 1];
    size_t len_ = 0;
};

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

// An optional '-' and decimal digits, within int32_t; advances *p past them.
bool parse_int(const char **p, int32_t *out) noexcept
{
    const char *s = *p;
    bool negative = *s == '-';
    if (negative)
        ++s;
    if (*s < '0' || *s > '9')
        return false;
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > int64_t{INT32_MAX} + 1)
            return false;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    *p = s;
    return true;
}

bool valid_slot_or_bay(int32_t v) noexcept
{
    return v == ZORVO_LOCATION_NONE || (v >= 0 && v <= INT16_MAX);
}

// "slot<N>" or "bay<N>"; a negative number or a destination too small is an error.
char *prefixed_number(char *dst, size_t size, const char *prefix, int32_t n, int *err) noexcept
{
    int code = 0;
    Text text;
    if (!dst || n < 0) {
        code = EINVAL;
    } else {
        text.put(prefix);
        text.put_number(static_cast<uint32_t>(n));
        if (!text.fits(size))
            code = ERANGE;
    }
    if (code) {
        if (err)
            *err = code;
        return nullptr;
    }
    text.copy_to(dst);
    return dst;
}

} // namespace

extern "C" int zorvo_board_subtype_str(char *dst, size_t size) noexcept
{
    if (!dst || size == 0)
        return EINVAL;
    return zchassis::read_item("board/subtype", dst, size, nullptr);
}

extern "C" int zorvo_board_vtype_str(char *dst, size_t size) noexcept
{
    if (!dst || size == 0)
        return EINVAL;
    return zchassis::read_item("board/vtype", dst, size, nullptr);
}

extern "C" int zorvo_resolve_local(uint32_t flags, struct zorvo_location *loc) noexcept
{
    if (flags != 0 || !loc)
        return EINVAL;
    char text[64];
    size_t len = 0;
    if (int rc = zchassis::read_item("location", text, sizeof text, &len))
        return rc;
    // A text that filled the buffer may have been cut: no location is that long.
    if (len == sizeof text - 1 || strlen(text) != len)
        return EINVAL;
    // "FRU SLOT BAY": blanks between, nothing before or after (the one line end
    // is already gone).
    const char *p = text;
    int32_t v[3];
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (!is_blank(*p))
                return EINVAL;
            while (is_blank(*p))
                ++p;
        }
        if (!parse_int(&p, &v[i]))
            return EINVAL;
    }
    if (*p || !valid_slot_or_bay(v[1]) || !valid_slot_or_bay(v[2]))
        return EINVAL;
    loc->fru = v[0];
    loc->slot = static_cast<int16_t>(v[1]);
    loc->bay = static_cast<int16_t>(v[2]);
    return 0;
}

extern "C" int zorvo_location_to_str(const struct zorvo_location *loc, char *dst, size_t size) noexcept
{
    if (!dst)
        return EINVAL;
    const char *fru = loc ? fru_text(loc->fru) : nullptr;
    if (!fru || !valid_slot_or_bay(loc->slot) || !valid_slot_or_bay(loc->bay)) {
        if (size > 0)
            dst[0] = '\0';
        return EINVAL;
    }
    Text text;
    text.put(fru);
    if (loc->slot != ZORVO_LOCATION_NONE)
        text.put_number(static_cast<uint32_t>(loc->slot));
    if (loc->bay != ZORVO_LOCATION_NONE) {
        text.put(".");
        text.put_number(static_cast<uint32_t>(loc->bay));
    }
    if (text.fits(size)) {
        text.copy_to(dst);
        return 0;
    }
    if (size > 0)
        text.copy_cut(dst, size);
    return ERANGE;
}

extern "C" char *zorvo_slot_to_string(char *dst, size_t size, int32_t slot, int *err) noexcept
{
    return prefixed_number(dst, size, "slot", slot, err);
}

extern "C" char *zorvo_bay_to_string(char *dst, size_t size, int32_t bay, int *err) noexcept
{
    return prefixed_number(dst, size, "bay", bay, err);
}

extern "C" const char *zorvo_fru_to_shortstring(int32_t fru, int *err) noexcept
{
    const char *text = fru_text(fru);
    if (!text && err)
        *err = EINVAL;
    return text;
}
