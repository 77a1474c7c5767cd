#include "elf_library.h"

#include "dl_calls.h"

namespace zorvo::buildinfo {
namespace {

using zorvo::dl::bind;

constexpr char kSoname[] = "libelf.so.1";

bool bind_all(void *h, ElfLibrary &l) noexcept
{
    return bind(h, "elf_version", &l.version) && bind(h, "elf_begin", &l.begin) && bind(h, "elf_end", &l.end) &&
           bind(h, "elf_kind", &l.kind) && bind(h, "elf_getident", &l.getident) &&
           bind(h, "elf_getshdrstrndx", &l.getshdrstrndx) && bind(h, "elf_nextscn", &l.nextscn) &&
           bind(h, "elf_strptr", &l.strptr) && bind(h, "elf_rawdata", &l.rawdata) &&
           bind(h, "gelf_getshdr", &l.getshdr) && l.version(EV_CURRENT) != EV_NONE;
}

} // namespace

const ElfLibrary *elf_library() noexcept
{
    return zorvo::dl::Library<ElfLibrary, kSoname, bind_all>::get();
}

} // namespace zorvo::buildinfo
