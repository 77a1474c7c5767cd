// Copies of the catalogue sections in the trace file, so that a trace decodes
// after its program was rebuilt or removed, or on another machine.
//
// The texts and decoder table are not loaded with the object, so they are read
// from its ELF file, once per object, when the process first meets one of its
// catalogues; the message tables, which are loaded, come from memory. A
// handful of reads for a whole object, since the first message of a process
// pays for them. Async-signal-safe: open, pread, preadv and close, and atomics
// on the mapped file (the first message of a catalogue may come from a
// handler).
#include "chunk_ring.h"
#include "helpers.h"
#include "objects.h"
#include "recorder.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ztr {
namespace {

constexpr size_t kMaxName = 64; // ".ztrace_luids_" and 32 hex digits, with room
// Section names read at once where they fit (a program's or library's usually
// do), else one by one: a system call each.
constexpr size_t kNamesAtOnce = 2048;
// The first bytes of the file, read at once: the ELF header, the program
// headers and the build id note of most files lie within them.
constexpr size_t kHeadBytes = 1024;
// Section headers read at once: a stripped program's or library's in one or
// two reads, in 1 KiB of a handler's stack.
constexpr unsigned kHeadersAtOnce = 1024 / sizeof(ElfW(Shdr));
// Loaded segments kept from the program headers, to check that a loaded
// section lies in one.
constexpr int kMaxLoads = 8;
// Sections of the file at most this far apart are read by one system call.
constexpr size_t kMaxGap = 64;

// The sections copied, as found in the ELF file. Small: this may run on a
// signal handler's stack.
struct Wanted {
    ElfW(Off) at; // in the file; for a loaded section, its address in the object
    uint32_t size;
    uint32_t name;    // in the section names
    uint16_t index;   // in the section table
    uint8_t name_len; // below kMaxName
    bool loaded;      // copied from the object's memory
    uint32_t place;   // of its bytes in the copy's entry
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

// What the file's first bytes tell: its header, and the loaded segments
// that its program headers give.
struct Head {
    ElfW(Ehdr) eh;
    bool has_build_id; // the recorded one: the object's memory holds what the file does
    int loads;
    struct {
        ElfW(Addr) vaddr;
        ElfW(Xword) filesz;
    } load[kMaxLoads];
};

// Bytes [at, at + len) of the file: from `first` (its first `got` bytes, read
// already) where they lie in them, else read into `buf`; null if unreadable.
const unsigned char *bytes_at(int fd, const unsigned char *first, size_t got, ElfW(Off) at, size_t len,
                              unsigned char *buf) noexcept
{
    if (at <= got && len <= got - at)
        return first + at;
    return read_at(fd, buf, len, static_cast<off_t>(at)) ? buf : nullptr;
}

// Reads the ELF header and program headers of `fd` into `head`, and checks
// that the file carries the build id `id` (its NT_GNU_BUILD_ID note, found
// through its PT_NOTE segments); `len` 0: an object without a build id, taken
// as its path gives it. One read for most files.
bool read_head(int fd, const uint8_t *id, uint32_t len, Head *head) noexcept
{
    unsigned char first[kHeadBytes];
    ssize_t got = pread(fd, first, sizeof first, 0);
    if (got < static_cast<ssize_t>(sizeof(ElfW(Ehdr))))
        return false;
    auto size = static_cast<size_t>(got);
    ElfW(Ehdr) &eh = head->eh;
    memcpy(&eh, first, sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        eh.e_phentsize != sizeof(ElfW(Phdr)))
        return false;
    head->loads = 0;
    head->has_build_id = len != 0;
    bool found = len == 0;
    ElfW(Phdr) one;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const unsigned char *at = bytes_at(fd, first, size, eh.e_phoff + i * sizeof(ElfW(Phdr)),
                                           sizeof(ElfW(Phdr)), reinterpret_cast<unsigned char *>(&one));
        if (!at)
            return false;
        ElfW(Phdr) ph;
        memcpy(&ph, at, sizeof ph);
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_R) && head->loads < kMaxLoads) {
            head->load[head->loads].vaddr = ph.p_vaddr;
            head->load[head->loads].filesz = ph.p_filesz;
            ++head->loads;
        }
        if (found || ph.p_type != PT_NOTE)
            continue;
        // The build id note comes early among a file's few notes.
        unsigned char notes[256];
        size_t n = ph.p_filesz < sizeof notes ? ph.p_filesz : sizeof notes;
        const unsigned char *note = bytes_at(fd, first, size, ph.p_offset, n, notes);
        uint32_t got_len = 0;
        const uint8_t *got_id = note ? gnu_build_id(note, n, ph.p_align, &got_len) : nullptr;
        if (got_id && (got_len != len || memcmp(got_id, id, len) != 0))
            return false;
        found = got_id != nullptr;
    }
    return found;
}

// Whether [addr, addr + size) lies in one loaded segment's file bytes.
bool in_loaded_segment(const Head &head, ElfW(Addr) addr, size_t size) noexcept
{
    for (int i = 0; i < head.loads; ++i)
        if (addr >= head.load[i].vaddr && addr - head.load[i].vaddr <= head.load[i].filesz &&
            size <= head.load[i].filesz - (addr - head.load[i].vaddr))
            return true;
    return false;
}

// The file's section names, read at once where they fit; the entry's names
// are then taken from them.
struct Names {
    ElfW(Off) offset; // in the file
    bool whole;
    char bytes[kNamesAtOnce];
};

// The section table, read kHeadersAtOnce entries at a time.
struct Sections {
    int fd;
    ElfW(Off) offset;
    unsigned count;
    unsigned first = ~0u; // of the batch read
    ElfW(Shdr) batch[kHeadersAtOnce];

    // Reads the batch that holds entry i; false if it cannot be read.
    bool read_batch_of(unsigned i) noexcept
    {
        unsigned start = i / kHeadersAtOnce * kHeadersAtOnce;
        if (start == first)
            return true;
        unsigned n = count - start < kHeadersAtOnce ? count - start : kHeadersAtOnce;
        first = ~0u;
        if (!read_at(fd, batch, n * sizeof(ElfW(Shdr)), static_cast<off_t>(offset + start * sizeof(ElfW(Shdr)))))
            return false;
        first = start;
        return true;
    }
};

// Takes section i, `sh`, into `out` when it is a catalogue section; false
// when its name cannot be read or `out` is full.
bool consider(const ElfW(Shdr) &sh, unsigned i, int fd, const ElfW(Shdr) &names, const Names &all,
              const Head &head, Wanted *out, int *n) noexcept
{
    if (sh.sh_type == SHT_NOBITS || sh.sh_name >= names.sh_size || sh.sh_size > UINT32_MAX)
        return true;
    char one[kMaxName];
    size_t room = names.sh_size - sh.sh_name < sizeof one ? names.sh_size - sh.sh_name : sizeof one;
    const char *name = all.whole ? all.bytes + sh.sh_name : one;
    if (!all.whole && !read_at(fd, one, room, static_cast<off_t>(names.sh_offset + sh.sh_name)))
        return false;
    size_t len = strnlen(name, room);
    if (len == room || !wanted_name(name, len))
        return true;
    if (*n == kMaxWanted)
        return false;
    Wanted &w = out[(*n)++];
    // A loaded section is copied from the object's memory, which the build
    // id says holds what the file does.
    w.loaded = head.has_build_id && (sh.sh_flags & SHF_ALLOC) && sh.sh_type == SHT_PROGBITS &&
               in_loaded_segment(head, sh.sh_addr, sh.sh_size);
    w.at = w.loaded ? sh.sh_addr : sh.sh_offset;
    w.size = static_cast<uint32_t>(sh.sh_size);
    w.name = sh.sh_name;
    w.name_len = static_cast<uint8_t>(len);
    w.index = static_cast<uint16_t>(i);
    return true;
}

// The catalogue sections of the ELF file `fd` (header in `head`), into
// `out` in section table order, with the section names into `all`; how many,
// or -1 when the file has no section table to read. The batch that holds the
// names' own entry (the last one, in what linkers make) is looked through
// first, so that it is read once.
int find_sections(int fd, const Head &head, Wanted *out, Names *all) noexcept
{
    const ElfW(Ehdr) &eh = head.eh;
    if (eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shstrndx == SHN_UNDEF || eh.e_shstrndx >= eh.e_shnum)
        return -1;
    Sections table{fd, eh.e_shoff, eh.e_shnum, ~0u, {}};
    if (!table.read_batch_of(eh.e_shstrndx))
        return -1;
    const ElfW(Shdr) names = table.batch[eh.e_shstrndx - table.first];
    all->offset = names.sh_offset;
    all->whole = names.sh_size <= sizeof all->bytes &&
                 read_at(fd, all->bytes, names.sh_size, static_cast<off_t>(names.sh_offset));
    int n = 0;
    const unsigned held = table.first;
    for (unsigned k = 0; k * kHeadersAtOnce < eh.e_shnum; ++k) {
        // The batch held first, then the others in order.
        unsigned start = k == 0 ? held : (k - 1) * kHeadersAtOnce;
        if (k > 0 && start >= held)
            start += kHeadersAtOnce;
        if (!table.read_batch_of(start))
            return -1;
        unsigned end = eh.e_shnum - start < kHeadersAtOnce ? eh.e_shnum : start + kHeadersAtOnce;
        for (unsigned i = start; i < end; ++i)
            if (!consider(table.batch[i - start], i, fd, names, *all, head, out, &n))
                return -1;
    }
    // Back into table order: the first batch looked at may be the last.
    for (int i = 1; i < n; ++i)
        for (int k = i; k > 0 && out[k - 1].index > out[k].index; --k) {
            Wanted t = out[k];
            out[k] = out[k - 1];
            out[k - 1] = t;
        }
    return n;
}

// Reads the sections of `found` that come from the file, each into its place
// in the entry at `entry`, by one system call for those that lie close
// together.
bool read_sections(int fd, const Wanted *found, unsigned char *entry, int count) noexcept
{
    unsigned char gap[kMaxGap];
    for (int i = 0; i < count;) {
        if (found[i].loaded) {
            ++i;
            continue;
        }
        iovec iov[8];
        int parts = 0;
        size_t total = 0;
        ElfW(Off) end = found[i].at;
        int k = i;
        for (; k < count && parts + 2 <= 8; ++k) {
            if (found[k].loaded)
                continue;
            if (found[k].at < end || found[k].at - end > kMaxGap)
                break;
            if (found[k].at > end)
                iov[parts++] = {gap, static_cast<size_t>(found[k].at - end)};
            iov[parts++] = {entry + found[k].place, found[k].size};
            total += static_cast<size_t>(found[k].at - end) + found[k].size;
            end = found[k].at + found[k].size;
        }
        ssize_t got;
        do
            got = preadv(fd, iov, parts, static_cast<off_t>(found[i].at));
        while (got < 0 && errno == EINTR);
        // A short read of a regular file is its end: the file is not whole.
        if (got < 0 || static_cast<size_t>(got) != total)
            return false;
        i = k;
    }
    return true;
}

// Writes the entry for `found` at `at`, of `size` bytes reserved; the entry
// is ready only when every section was read whole. Loaded sections come from
// the object's memory at `bias`.
bool write_entry(int fd, const Names &names, unsigned char *at, uint32_t size, uint32_t object, uint64_t bias,
                 Wanted *found, int n) noexcept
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
            memcpy(at + pos, names.bytes + found[i].name, found[i].name_len);
        else if (!read_at(fd, at + pos, found[i].name_len, static_cast<off_t>(names.offset + found[i].name)))
            return false;
        pos += found[i].name_len;
        found[i].place = static_cast<uint32_t>(pos);
        if (found[i].loaded)
            memcpy(at + pos, reinterpret_cast<const void *>(bias + found[i].at), found[i].size);
        pos = align8(pos + found[i].size);
    }
    if (!read_sections(fd, found, at, n))
        return false;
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
    // id is taken as its path gives it, and its sections come from the file.
    Head head;
    Wanted found[kMaxWanted];
    Names names;
    int n = read_head(fd, slot->build_id, slot->build_id_len, &head) ? find_sections(fd, head, found, &names) : -1;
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
        !write_entry(fd, names, s->base + off, static_cast<uint32_t>(bytes), object, slot->bias, found, n))
        atomic_add(&h->copy_failed, 1u);
    close(fd);
    return true;
}

} // namespace ztr
