// Finds the stamp section by name and copies it out of the file.
#include "stamp_section.h"

#include "elf_library.h"

#include <zorvo/buildinfo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvo::buildinfo {
namespace {

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct ElfHandle {
    const ElfLibrary &lib;
    Elf *elf;
    ~ElfHandle()
    {
        if (elf)
            lib.end(elf);
    }
};

// The stamp section's header, when the file has one that lies inside it.
bool find_section(const ElfLibrary &lib, Elf *elf, uint64_t file_size, Elf_Scn **found) noexcept
{
    if (lib.kind(elf) != ELF_K_ELF)
        return false;
    const char *ident = lib.getident(elf, nullptr);
    if (!ident || ident[EI_DATA] != ELFDATA2LSB)
        return false;
    size_t shstrndx;
    if (lib.getshdrstrndx(elf, &shstrndx) != 0)
        return false;
    for (Elf_Scn *scn = lib.nextscn(elf, nullptr); scn; scn = lib.nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (!lib.getshdr(scn, &shdr))
            return false;
        const char *name = lib.strptr(elf, shstrndx, shdr.sh_name);
        if (!name || strcmp(name, BUILDINFO_SECTION) != 0)
            continue;
        if (shdr.sh_type == SHT_NOBITS || shdr.sh_offset > file_size || shdr.sh_size > file_size - shdr.sh_offset)
            return false;
        *found = scn;
        return true;
    }
    return false;
}

} // namespace

StampSection::StampSection(const char *path) noexcept
{
    const ElfLibrary *lib = elf_library();
    if (!lib)
        return;
    // O_NONBLOCK: a FIFO in the file's place must not hang the caller; it is
    // no regular file and carries no stamp. Reads of a regular file ignore it.
    Fd f{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // ELF_C_READ reads what it needs with pread: a file that shrinks while
    // being read gives an error, not a fault in a mapping.
    ElfHandle e{*lib, lib->begin(f.fd, ELF_C_READ, nullptr)};
    Elf_Scn *scn = nullptr;
    if (!e.elf || !find_section(*lib, e.elf, uint64_t(st.st_size), &scn))
        return;
    Elf_Data *d = lib->rawdata(scn, nullptr);
    if (!d || !d->d_buf || d->d_size == 0)
        return;
    data_ = static_cast<unsigned char *>(malloc(d->d_size));
    if (!data_)
        return;
    memcpy(data_, d->d_buf, d->d_size);
    size_ = d->d_size;
}

StampSection::~StampSection()
{
    free(data_);
}

} // namespace zorvo::buildinfo
