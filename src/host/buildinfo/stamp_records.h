// The records of a build stamp: (u32 data length, u32 type, data padded to a
// multiple of 4), little-endian, one after the other to the section's end.
#ifndef ZORVO_SRC_HOST_BUILDINFO_STAMP_RECORDS_H
#define ZORVO_SRC_HOST_BUILDINFO_STAMP_RECORDS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zorvo::buildinfo {

// The text of the first record of `type`, up to its NUL. Nothing when the
// section holds no such record, or when any record of it is malformed: shorter
// than its header, with data or padding past the section's end, or (for the
// record found) without a NUL inside its data.
std::optional<std::string_view> stamp_record_text(std::span<const unsigned char> section,
                                                  uint32_t type) noexcept;

} // namespace zorvo::buildinfo

#endif
