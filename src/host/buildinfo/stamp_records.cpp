// Walks the records of a stamp section.
#include "stamp_records.h"

#include <cstring>

namespace zorvo::buildinfo {
namespace {

uint32_t le32(const unsigned char *p) noexcept
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

std::optional<std::string_view> stamp_record_text(std::span<const unsigned char> section, uint32_t type) noexcept
{
    std::optional<std::string_view> found;
    size_t at = 0;
    // Every record is checked, also after the one wanted: a section that
    // does not end where its last record ends is damaged as a whole.
    while (at < section.size()) {
        if (section.size() - at < 8)
            return std::nullopt;
        uint32_t len = le32(&section[at]);
        uint32_t rtype = le32(&section[at + 4]);
        size_t room = section.size() - at - 8;
        // The padded length in 64 bits: a length near 2^32 must not wrap.
        uint64_t padded = (uint64_t(len) + 3) & ~uint64_t(3);
        if (padded > room)
            return std::nullopt;
        const char *data = reinterpret_cast<const char *>(&section[at + 8]);
        if (rtype == type && !found) {
            const void *nul = memchr(data, 0, len);
            if (!nul)
                return std::nullopt;
            found = std::string_view(data, size_t(static_cast<const char *>(nul) - data));
        }
        at += 8 + size_t(padded);
    }
    return found;
}

} // namespace zorvo::buildinfo
