// The object map: every object loaded in the process, with where it lies and
// its build id, so that a trace read elsewhere can place each address of its
// backtraces and catalogues in the object that held it.
//
// Read from memory, never from /proc: the dynamic loader's list of objects
// (_r_debug, read only while the loader says it is consistent) and each
// object's program headers and notes as they are mapped. The loader's own
// iteration (dl_iterate_phdr) takes a lock, and this may run in a signal
// handler: set-up, a catalogue's first message, a backtrace. Async-signal-safe:
// loads from mapped memory, getauxval and atomics on the file.
#include "objects.h"

#include "helpers.h"

#include <cstring>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

namespace ztr {
namespace {

size_t slot_offset(uint32_t i) noexcept
{
    return ztr_object_off(ZTR_VERSION, i);
}

ztr_object_slot &table_slot(const State *s, uint32_t i) noexcept
{
    return *reinterpret_cast<ztr_object_slot *>(s->base + slot_offset(i));
}

// An object as its program headers in memory describe it.
struct Loaded {
    const char *path;
    uint64_t bias, start, end;
    const uint8_t *build_id;
    uint32_t build_id_len;
};

// Fills in the span and build id of an object from its program headers.
bool describe(const ElfW(Phdr) *phdr, size_t phnum, Loaded *o) noexcept
{
    bool first = true;
    for (size_t i = 0; i < phnum; ++i) {
        const ElfW(Phdr) &ph = phdr[i];
        if (ph.p_type == PT_LOAD) {
            uint64_t align = ph.p_align > 1 ? ph.p_align : 1;
            if (first)
                o->start = o->bias + (ph.p_vaddr & ~(align - 1));
            first = false;
            uint64_t end = o->bias + ph.p_vaddr + ph.p_memsz;
            if (end > o->end)
                o->end = end;
        } else if (ph.p_type == PT_NOTE && !o->build_id) {
            uint32_t len = 0;
            const uint8_t *id = gnu_build_id(reinterpret_cast<const uint8_t *>(o->bias + ph.p_vaddr), ph.p_memsz,
                                             ph.p_align, &len);
            if (id && len <= ZTR_BUILD_ID_MAX) {
                o->build_id = id;
                o->build_id_len = len;
            }
        }
    }
    return !first && o->end > o->start;
}

// The program headers of the object whose ELF header is mapped at `at`; false
// when what is there is not an ELF header of this machine's layout.
bool mapped_headers(uintptr_t at, const ElfW(Phdr) **phdr, size_t *phnum) noexcept
{
    const auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(at);
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_phentsize != sizeof(ElfW(Phdr)) ||
        eh->e_phoff == 0 || eh->e_phoff > 0x10000 || eh->e_phnum == 0 || eh->e_phnum == PN_XNUM)
        return false;
    *phdr = reinterpret_cast<const ElfW(Phdr) *>(at + eh->e_phoff);
    *phnum = eh->e_phnum;
    return true;
}

// Whether the table already holds `o`: its latest slot at o's start has the
// same span and path.
bool recorded(const State *s, const Loaded &o) noexcept
{
    uint32_t n = atomic_load(&s->hdr->object_count);
    for (uint32_t i = n < ZTR_MAX_OBJECTS ? n : ZTR_MAX_OBJECTS; i-- > 0;) {
        const ztr_object_slot &slot = table_slot(s, i);
        if (!header_readable(s, slot_offset(i)) || !name_published(slot.path) || slot.start != o.start)
            continue;
        return slot.end == o.end && strncmp(slot.path, o.path, ZTR_OBJECT_PATH - 1) == 0;
    }
    return false;
}

void record(State *s, const Loaded &o) noexcept
{
    if (!o.path[0] || recorded(s, o))
        return;
    uint32_t i = atomic_add(&s->hdr->object_count, 1u);
    if (i >= ZTR_MAX_OBJECTS || !reserve_header(s, slot_offset(i), sizeof(ztr_object_slot)))
        return;
    ztr_object_slot &slot = table_slot(s, i);
    slot.bias = o.bias;
    slot.start = o.start;
    slot.end = o.end;
    slot.build_id_len = o.build_id_len;
    if (o.build_id_len)
        memcpy(slot.build_id, o.build_id, o.build_id_len);
    publish_name(slot.path, ZTR_OBJECT_PATH, o.path);
}

// The objects of the loader's list, in its order; false when the list is
// being changed (a dlopen or dlclose under way).
bool loader_consistent() noexcept
{
    return __atomic_load_n(reinterpret_cast<const int *>(&_r_debug.r_state), __ATOMIC_ACQUIRE) ==
           r_debug::RT_CONSISTENT;
}

bool record_loaded(State *s) noexcept
{
    if (!loader_consistent())
        return false;
    // Where the loader was run as a command (no interpreter base), the
    // kernel's program headers are the loader's, and the program is one
    // object of the list like the others.
    bool program_from_kernel = getauxval(AT_BASE) != 0;
    for (const link_map *m = __atomic_load_n(&_r_debug.r_map, __ATOMIC_ACQUIRE); m;
         m = __atomic_load_n(&m->l_next, __ATOMIC_ACQUIRE)) {
        Loaded o{};
        o.bias = m->l_addr;
        if (m == _r_debug.r_map && program_from_kernel) {
            // The program: its headers are where the kernel said, its path
            // the one the header holds.
            o.path = s->hdr->program;
            auto *phdr = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
            if (phdr && describe(phdr, getauxval(AT_PHNUM), &o))
                record(s, o);
        } else if (m->l_name && m->l_name[0] == '/' && m->l_addr != 0) {
            // A shared object, linked from address 0 as shared objects are:
            // its ELF header starts its first segment, at the bias. (The vDSO
            // has no path, and is taken from the kernel's word below.)
            o.path = m->l_name;
            const ElfW(Phdr) *phdr;
            size_t phnum;
            if (mapped_headers(m->l_addr, &phdr, &phnum) && describe(phdr, phnum, &o))
                record(s, o);
        }
    }
    return loader_consistent();
}

void record_vdso(State *s) noexcept
{
    uintptr_t at = getauxval(AT_SYSINFO_EHDR);
    const ElfW(Phdr) *phdr;
    size_t phnum;
    if (!at || !mapped_headers(at, &phdr, &phnum))
        return;
    // Its first segment holds its ELF header: the bias follows from it.
    for (size_t i = 0; i < phnum; ++i)
        if (phdr[i].p_type == PT_LOAD) {
            Loaded o{};
            o.path = "[vdso]";
            o.bias = at - phdr[i].p_vaddr;
            if (describe(phdr, phnum, &o))
                record(s, o);
            return;
        }
}

} // namespace

const uint8_t *gnu_build_id(const uint8_t *notes, uint64_t size, uint64_t align, uint32_t *len) noexcept
{
    // Notes start on four bytes, or on eight in a segment aligned so.
    align = align == 8 ? 8 : 4;
    auto up = [align](uint64_t n) { return (n + align - 1) & ~(align - 1); };
    for (uint64_t at = 0; size - at >= sizeof(ElfW(Nhdr));) {
        ElfW(Nhdr) n;
        memcpy(&n, notes + at, sizeof n);
        uint64_t desc = at + sizeof n + up(n.n_namesz);
        uint64_t next = desc + up(n.n_descsz);
        if (n.n_namesz > size || n.n_descsz > size || next > size)
            return nullptr;
        if (n.n_type == NT_GNU_BUILD_ID && n.n_namesz == 4 && memcmp(notes + at + sizeof n, "GNU", 4) == 0) {
            *len = n.n_descsz;
            return notes + desc;
        }
        at = next;
    }
    return nullptr;
}

bool record_objects(State *s) noexcept
{
    // One walk at a time: a walk that finds another under way (another
    // thread's, or the code a signal handler interrupted) leaves it to it.
    if (!atomic_cas(&s->objects_walk, 0u, 1u))
        return false;
    bool read = record_loaded(s);
    if (!atomic_load(&s->vdso_seen, __ATOMIC_RELAXED)) {
        record_vdso(s);
        atomic_store(&s->vdso_seen, 1u, __ATOMIC_RELAXED);
    }
    atomic_store(&s->objects_walk, 0u);
    return read;
}

uint32_t object_at(const State *s, uint64_t addr) noexcept
{
    uint32_t n = atomic_load(&s->hdr->object_count);
    for (uint32_t i = n < ZTR_MAX_OBJECTS ? n : ZTR_MAX_OBJECTS; i-- > 0;) {
        const ztr_object_slot &slot = table_slot(s, i);
        if (header_readable(s, slot_offset(i)) && name_published(slot.path) && addr >= slot.start &&
            addr < slot.end)
            return i + 1;
    }
    return 0;
}

uint32_t object_holding(State *s, uint64_t addr, bool *unread) noexcept
{
    *unread = false;
    if (uint32_t i = object_at(s, addr))
        return i;
    *unread = !record_objects(s);
    return object_at(s, addr);
}

void note_objects(State *s, void *const *frames, uint32_t count) noexcept
{
    for (uint32_t i = 0; i < count; ++i) {
        // A return address may lie just past its object's last instruction.
        auto addr = reinterpret_cast<uintptr_t>(frames[i]) - 1;
        if (!object_at(s, addr)) {
            record_objects(s);
            return;
        }
    }
}

const ztr_object_slot *object_slot(const State *s, uint32_t object) noexcept
{
    return object == 0 || object > ZTR_MAX_OBJECTS ? nullptr : &table_slot(s, object - 1);
}

} // namespace ztr
