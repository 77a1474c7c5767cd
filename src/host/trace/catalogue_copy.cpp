// Copies of the catalogue sections in the trace file, so that a trace decodes
// after its program was rebuilt or removed, or on another machine.
//
// The texts and decoder table are not loaded with the object, so they are read
// from its ELF file, once per object, when the process first meets one of its
// catalogues. Async-signal-safe: open, pread and close, and atomics on the
// mapped file (the first message of a catalogue may come from a handler).
#include "chunk_ring.h"
#include "helpers.h"
#include "objects.h"
#include "recorder.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace ztr {
namespace {

constexpr size_t kMaxName = 64; // ".ztrace_luids_" and 32 hex digits, with room
// Section names read at once where they fit (a program's or library's usually
// do), else one by one: a system call each.
constexpr size_t kNamesAtOnce = 2048;

// The sections copied, as found in the ELF file. Small: this may run on a
// signal handler's stack.
struct Wanted {
    ElfW(Off) offset;
    ElfW(Off) name_at;
    uint32_t size;
    uint16_t name_len;
};
constexpr int kMaxWanted = 64; // catalogues per object, and texts and table

bool read_at(int fd, void *buf, size_t len, off_t at) noexcept
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool wanted_name(const char *name, size_t len) noexcept
{
    static constexpr char kLuids[] = ".ztrace_luids_";
    auto is = [&](const char *w) { return len == strlen(w) && memcmp(name, w, len) == 0; };
    return (len > sizeof kLuids - 1 && memcmp(name, kLuids, sizeof kLuids - 1) == 0) ||
           is(".ztrace_format_strings") || is(".ztrace_decoder");
}

constexpr size_t align8(size_t n) noexcept
{
    return (n + 7) & ~size_t{7};
}

// A table of the ELF file's headers (program or section headers), read in
// order eight entries at a time.
template <class Entry>
struct Table {
    int fd;
    ElfW(Off) offset;
    unsigned count;
    Entry batch[8];

    // Entry i, the entries before it read already; null if it cannot be read.
    const Entry *at(unsigned i) noexcept
    {
        unsigned k = i % 8;
        unsigned n = count - i < 8 ? count - i : 8;
        if (k == 0 && !read_at(fd, batch, n * sizeof(Entry), static_cast<off_t>(offset + i * sizeof(Entry))))
            return nullptr;
        return &batch[k];
    }
};

// Whether the ELF file `fd` (header `eh`) has the build id `id`: its
// NT_GNU_BUILD_ID note, found through its PT_NOTE segments.
bool has_build_id(int fd, const ElfW(Ehdr) &eh, const uint8_t *id, uint32_t len) noexcept
{
    if (eh.e_phentsize != sizeof(ElfW(Phdr)))
        return false;
    Table<ElfW(Phdr)> phdrs{fd, eh.e_phoff, eh.e_phnum, {}};
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const ElfW(Phdr) *entry = phdrs.at(i);
        if (!entry)
            return false;
        const ElfW(Phdr) &ph = *entry;
        // The build id note comes early among a file's few notes.
        unsigned char notes[512];
        size_t size = ph.p_filesz < sizeof notes ? ph.p_filesz : sizeof notes;
        if (ph.p_type != PT_NOTE || !read_at(fd, notes, size, static_cast<off_t>(ph.p_offset)))
            continue;
        uint32_t got = 0;
        if (const uint8_t *found = gnu_build_id(notes, size, ph.p_align, &got))
            return got == len && memcmp(found, id, len) == 0;
    }
    return false;
}

// The file's section names, read at once where they fit; the entry's names
// are then taken from them.
struct Names {
    ElfW(Off) offset; // in the file
    bool whole;
    char bytes[kNamesAtOnce];
};

// The catalogue sections of the ELF file `fd` (header `eh`), into `out`, with
// the section names into `all`; how many, or -1 when the file has no section
// table to read.
int find_sections(int fd, const ElfW(Ehdr) &eh, Wanted *out, Names *all) noexcept
{
    if (eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= eh.e_shnum)
        return -1;
    ElfW(Shdr) names;
    if (!read_at(fd, &names, sizeof names, static_cast<off_t>(eh.e_shoff + eh.e_shstrndx * sizeof names)))
        return -1;
    all->offset = names.sh_offset;
    all->whole = names.sh_size <= sizeof all->bytes &&
                 read_at(fd, all->bytes, names.sh_size, static_cast<off_t>(names.sh_offset));
    bool have_all = all->whole;
    const char *all_names = all->bytes;
    int n = 0;
    Table<ElfW(Shdr)> shdrs{fd, eh.e_shoff, eh.e_shnum, {}};
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const ElfW(Shdr) *entry = shdrs.at(i);
        if (!entry)
            return -1;
        const ElfW(Shdr) &sh = *entry;
        if (sh.sh_type == SHT_NOBITS || sh.sh_name >= names.sh_size || sh.sh_size > UINT32_MAX)
            continue;
        char one[kMaxName];
        size_t room = names.sh_size - sh.sh_name < sizeof one ? names.sh_size - sh.sh_name : sizeof one;
        const char *name = have_all ? all_names + sh.sh_name : one;
        if (!have_all && !read_at(fd, one, room, static_cast<off_t>(names.sh_offset + sh.sh_name)))
            return -1;
        size_t len = strnlen(name, room);
        if (len == room || !wanted_name(name, len))
            continue;
        if (n == kMaxWanted)
            return -1;
        Wanted &w = out[n++];
        w.offset = sh.sh_offset;
        w.name_at = names.sh_offset + sh.sh_name;
        w.size = static_cast<uint32_t>(sh.sh_size);
        w.name_len = static_cast<uint16_t>(len);
    }
    return n;
}

// Writes the entry for `found` at `at`, of `size` bytes reserved; the entry
// is ready only when every section was read whole.
bool write_entry(int fd, const Names &names, unsigned char *at, uint32_t size, uint32_t object, const Wanted *found,
                 int n) noexcept
{
    auto *e = reinterpret_cast<ztr_copy_entry *>(at);
    e->size = size;
    e->object = object;
    e->sections = static_cast<uint32_t>(n);
    size_t pos = sizeof *e;
    for (int i = 0; i < n; ++i) {
        auto *sec = reinterpret_cast<ztr_copy_section *>(at + pos);
        sec->size = found[i].size;
        sec->name_len = found[i].name_len;
        sec->reserved = 0;
        pos += sizeof *sec;
        if (names.whole)
            memcpy(at + pos, names.bytes + (found[i].name_at - names.offset), found[i].name_len);
        else if (!read_at(fd, at + pos, found[i].name_len, static_cast<off_t>(found[i].name_at)))
            return false;
        pos += found[i].name_len;
        if (!read_at(fd, at + pos, found[i].size, static_cast<off_t>(found[i].offset)))
            return false;
        pos = align8(pos + found[i].size);
    }
    atomic_store(&e->ready, 1u);
    return true;
}

} // namespace

bool copy_catalogues(State *s, uint32_t object) noexcept
{
    ztr_file_header *h = s->hdr;
    const ztr_object_slot *slot = object_slot(s, object);
    int fd = slot && slot->path[0] == '/' ? open(slot->path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE)
            return false;
        atomic_add(&h->copy_failed, 1u);
        return true;
    }
    // The file must be the one that was loaded; an object without a build
    // id is taken as its path gives it.
    ElfW(Ehdr) eh;
    Wanted found[kMaxWanted];
    Names names;
    bool readable = read_at(fd, &eh, sizeof eh, 0) && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
                    eh.e_ident[EI_CLASS] == (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) &&
                    (slot->build_id_len == 0 || has_build_id(fd, eh, slot->build_id, slot->build_id_len));
    int n = readable ? find_sections(fd, eh, found, &names) : -1;
    if (n <= 0) {
        if (n < 0)
            atomic_add(&h->copy_failed, 1u);
        close(fd);
        return true;
    }
    size_t bytes = sizeof(ztr_copy_entry);
    for (int i = 0; i < n; ++i)
        bytes = align8(bytes + sizeof(ztr_copy_section) + found[i].name_len + found[i].size);
    // Whole pages each, so that no two entries share a block to reserve.
    bytes = (bytes + ZTR_COPY_ALIGN - 1) & ~size_t{ZTR_COPY_ALIGN - 1};
    uint32_t at = bytes <= s->copy_size ? atomic_add(&h->copy_used, static_cast<uint32_t>(bytes)) : s->copy_size;
    if (at > s->copy_size || bytes > s->copy_size - at) {
        atomic_add(&h->copy_refused, 1u);
        close(fd);
        return true;
    }
    size_t off = s->copy_off + at;
    if (!reserve_blocks(s->fd, off, bytes) ||
        !write_entry(fd, names, s->base + off, static_cast<uint32_t>(bytes), object, found, n))
        atomic_add(&h->copy_failed, 1u);
    close(fd);
    return true;
}

} // namespace ztr
