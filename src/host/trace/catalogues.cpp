// Catalogues seen by the process. A record names its catalogue by a slot in the
// file's catalogue table; the slot holds the catalogue's digest and the ELF
// file it was found in, which is all the decoder needs to find its texts.
#include "recorder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ztr {
namespace {

ztr_catalogue_slot *catalogue_table(State *s) noexcept
{
    return reinterpret_cast<ztr_catalogue_slot *>(s->base + ZTR_OFF_CATALOGUES);
}

ztr_object_slot *object_table(State *s) noexcept
{
    return reinterpret_cast<ztr_object_slot *>(s->base + ZTR_OFF_OBJECTS);
}

uint32_t hash_address(uint64_t a) noexcept
{
    a ^= a >> 29;
    a *= 0xbf58476d1ce4e5b9ull;
    return static_cast<uint32_t>(a >> 32);
}

bool parse_hex(const char *&p, const char *end, uint64_t *out) noexcept
{
    uint64_t v = 0;
    const char *start = p;
    for (; p < end; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned>(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = static_cast<unsigned>(*p - 'a' + 10);
        else
            break;
        v = v << 4 | d;
    }
    *out = v;
    return p != start;
}

// If the /proc/self/maps line [p, end) maps `addr` from a file, copies the
// path and gives the file's inode.
bool line_maps(const char *p, const char *end, uint64_t addr, char *path, size_t cap, uint64_t *inode) noexcept
{
    uint64_t lo = 0, hi = 0;
    if (!parse_hex(p, end, &lo) || p >= end || *p++ != '-' || !parse_hex(p, end, &hi))
        return false;
    if (addr < lo || addr >= hi)
        return false;
    // Fields: range perms offset dev inode path; the path starts at the first '/'.
    for (int field = 0; field < 3; ++field) {
        while (p < end && *p == ' ')
            ++p;
        while (p < end && *p != ' ')
            ++p;
    }
    *inode = 0;
    while (p < end && *p == ' ')
        ++p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        *inode = *inode * 10 + static_cast<uint64_t>(*p - '0');
    while (p < end && *p != '/')
        ++p;
    size_t n = static_cast<size_t>(end - p);
    if (n == 0 || n >= cap)
        return false;
    memcpy(path, p, n);
    path[n] = '\0';
    return true;
}

// Whether the file that holds a catalogue was found, is not in the maps, or
// could not be looked up (no descriptor free, a failed read).
enum class Lookup { kFound, kAbsent, kUnreadable };

// The file that maps `addr`, read from /proc/self/maps with plain system calls.
Lookup object_path_of(uint64_t addr, char *path, size_t cap, uint64_t *inode) noexcept
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Lookup::kUnreadable;
    char buf[4096];
    size_t have = 0;
    bool found = false;
    bool failed = false;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        failed = n < 0;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        size_t start = 0;
        for (size_t i = 0; i < have && !found; ++i) {
            if (buf[i] != '\n')
                continue;
            found = line_maps(buf + start, buf + i, addr, path, cap, inode);
            start = i + 1;
        }
        if (found)
            break;
        // Keep the unfinished line; a line longer than the buffer is skipped.
        if (start == 0 && have == sizeof buf)
            have = 0;
        memmove(buf, buf + start, have - start);
        have -= start;
    }
    close(fd);
    return found ? Lookup::kFound : failed ? Lookup::kUnreadable : Lookup::kAbsent;
}

// Object slot + 1 of `path`, adding it to the table when new (and copying its
// catalogues into the file); 0 if the table is full.
uint32_t object_index(State *s, const char *path, uint64_t inode) noexcept
{
    ztr_object_slot *objects = object_table(s);
    uint32_t n = __atomic_load_n(&s->hdr->object_count, __ATOMIC_ACQUIRE);
    auto offset = [](uint32_t i) { return ZTR_OFF_OBJECTS + i * sizeof(ztr_object_slot); };
    for (uint32_t i = 0; i < n && i < ZTR_MAX_OBJECTS; ++i)
        if (header_readable(s, offset(i)) && name_published(objects[i].path) &&
            strncmp(objects[i].path, path, ZTR_OBJECT_PATH) == 0)
            return i + 1;
    uint32_t i = __atomic_fetch_add(&s->hdr->object_count, 1u, __ATOMIC_ACQ_REL);
    if (i >= ZTR_MAX_OBJECTS || !reserve_header(s, offset(i), sizeof(ztr_object_slot)))
        return 0;
    publish_name(objects[i].path, ZTR_OBJECT_PATH, path);
    copy_catalogues(s, i + 1, path, inode);
    return i + 1;
}

// Per slot of this process's file, whether its object could not be looked up
// yet: the next record under the slot looks again. Written by whoever fills
// in the slot, before it is published, so a forked child's new file never
// reads what its parent left.
constinit uint8_t g_object_unread[ZTR_MAX_CATALOGUES] = {};

// Looks up the object of `catalogue` for `slot` (at `h`); whether it is
// settled, found or known to be absent.
bool find_object(State *s, ztr_catalogue_slot *slot, uint32_t h, const void *catalogue) noexcept
{
    char path[ZTR_OBJECT_PATH];
    uint64_t inode = 0;
    Lookup found = object_path_of(reinterpret_cast<uintptr_t>(catalogue), path, sizeof path, &inode);
    if (found == Lookup::kFound)
        __atomic_store_n(&slot->object, object_index(s, path, inode), __ATOMIC_RELAXED);
    __atomic_store_n(&g_object_unread[h], found == Lookup::kUnreadable, __ATOMIC_RELAXED);
    return found != Lookup::kUnreadable;
}

// Fills in a claimed slot. Whoever is about to record under a slot that is not
// ready yet fills it in itself instead of waiting for the thread that claimed
// it, which may be the very code that a signal handler interrupted: every
// writer stores the same digest, and either object slot names the same file.
// The slot is ready without its object when that cannot be looked up now
// (the decoder still finds the catalogue in any file it knows of).
bool describe(State *s, ztr_catalogue_slot *slot, uint32_t h, const void *catalogue) noexcept
{
    const auto *digest = static_cast<const unsigned char *>(catalogue);
    for (size_t i = 0; i < sizeof slot->digest; ++i)
        __atomic_store_n(&slot->digest[i], digest[i], __ATOMIC_RELAXED);
    bool settled = find_object(s, slot, h, catalogue);
    __atomic_store_n(&slot->ready, 1u, __ATOMIC_RELEASE);
    return settled;
}

// The slot at `h`, made ready before anyone records under it; *settled
// false while its object is still to be looked up.
uint16_t ready_slot(State *s, ztr_catalogue_slot *table, uint32_t h, const void *catalogue, bool *settled) noexcept
{
    if (__atomic_load_n(&table[h].ready, __ATOMIC_ACQUIRE) != 1)
        *settled = describe(s, &table[h], h, catalogue);
    else if (__atomic_load_n(&g_object_unread[h], __ATOMIC_RELAXED))
        *settled = find_object(s, &table[h], h, catalogue);
    return static_cast<uint16_t>(h);
}

} // namespace

uint16_t catalogue_slot(State *s, const void *catalogue, bool *settled) noexcept
{
    *settled = true;
    ztr_catalogue_slot *table = catalogue_table(s);
    uint64_t key = reinterpret_cast<uintptr_t>(catalogue);
    // Probes start in the table's first page and run on from there: a process
    // with few catalogues reserves one page of the table, not one per catalogue.
    constexpr uint32_t kFirstPageSlots = ZTR_HEADER_PAGE / sizeof(ztr_catalogue_slot);
    uint32_t h = hash_address(key) & (kFirstPageSlots - 1);
    for (uint32_t probe = 0; probe < ZTR_MAX_CATALOGUES; ++probe, h = (h + 1) & (ZTR_MAX_CATALOGUES - 1)) {
        // A page never reserved holds no catalogue: it is reserved before a
        // slot in it is looked at, and taken.
        if (!reserve_header(s, ZTR_OFF_CATALOGUES + h * sizeof(ztr_catalogue_slot), sizeof(ztr_catalogue_slot)))
            return kNoCatalogue;
        uint64_t a = __atomic_load_n(&table[h].addr, __ATOMIC_ACQUIRE);
        if (a == key)
            return ready_slot(s, table, h, catalogue, settled);
        if (a != 0)
            continue;
        uint64_t expected = 0;
        if (__atomic_compare_exchange_n(&table[h].addr, &expected, key, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE) ||
            expected == key)
            return ready_slot(s, table, h, catalogue, settled);
    }
    return kNoCatalogue;
}

} // namespace ztr
