// elfutils' libelf, loaded by the first read of a stamp: most processes never
// read one, and need not map libelf and the zlib it brings at start-up.
#ifndef ZORVO_SRC_HOST_BUILDINFO_ELF_LIBRARY_H
#define ZORVO_SRC_HOST_BUILDINFO_ELF_LIBRARY_H

#include <gelf.h>
#include <libelf.h>

namespace zorvo::buildinfo {

// The calls the stamp reader makes, with libelf's own signatures.
struct ElfLibrary {
    decltype(&::elf_version) version;
    decltype(&::elf_begin) begin;
    decltype(&::elf_end) end;
    decltype(&::elf_kind) kind;
    decltype(&::elf_getident) getident;
    decltype(&::elf_getshdrstrndx) getshdrstrndx;
    decltype(&::elf_nextscn) nextscn;
    decltype(&::elf_strptr) strptr;
    decltype(&::elf_rawdata) rawdata;
    decltype(&::gelf_getshdr) getshdr;
};

// libelf, loaded and initialised once; null when it cannot be loaded or has
// no version of the ELF format this reader was built for.
const ElfLibrary *elf_library() noexcept;

} // namespace zorvo::buildinfo

#endif
