// The bytes of a file's stamp section, read through libelf.
#ifndef ZORVO_SRC_HOST_BUILDINFO_STAMP_SECTION_H
#define ZORVO_SRC_HOST_BUILDINFO_STAMP_SECTION_H

#include <cstddef>
#include <span>

namespace zorvo::buildinfo {

// A copy of the stamp section of one file; empty when the file cannot be
// read, is not a little-endian ELF file, has no stamp section, or its headers
// or the section lie outside the file.
class StampSection {
public:
    explicit StampSection(const char *path) noexcept;
    ~StampSection();
    StampSection(const StampSection &) = delete;
    StampSection &operator=(const StampSection &) = delete;

    std::span<const unsigned char> bytes() const noexcept { return {data_, size_}; }

private:
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace zorvo::buildinfo

#endif
