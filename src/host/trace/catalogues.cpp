// Catalogues seen by the process. A record names its catalogue by a slot in the
// file's catalogue table; the slot holds the catalogue's digest and the object
// it was found in (a slot of the object map), which is all the decoder needs
// to find its texts.
#include "objects.h"
#include "recorder.h"

namespace ztr {
namespace {

ztr_catalogue_slot &table_slot(State *s, uint32_t h) noexcept
{
    return *reinterpret_cast<ztr_catalogue_slot *>(s->base + ztr_catalogue_off(ZTR_VERSION, h));
}

uint32_t hash_address(uint64_t a) noexcept
{
    a ^= a >> 29;
    a *= 0xbf58476d1ce4e5b9ull;
    return static_cast<uint32_t>(a >> 32);
}

// Per slot of this process's file, whether its object could not be looked up
// yet, or its catalogues copied: the next record under the slot tries again. Written by whoever fills
// in the slot, before it is published, so a forked child's new file never
// reads what its parent left.
constinit uint8_t g_object_unread[ZTR_MAX_CATALOGUES] = {};

// Looks up the object of `catalogue` for `slot` (at `h`) in the object map,
// and copies the object's catalogues into the file the first time one of
// them is met; whether it is settled: found and copied, or known to be
// absent. Unsettled, the catalogue's next message looks again.
bool find_object(State *s, ztr_catalogue_slot *slot, uint32_t h, const void *catalogue) noexcept
{
    bool unread = false;
    uint32_t object = object_holding(s, reinterpret_cast<uintptr_t>(catalogue), &unread);
    if (object != 0) {
        __atomic_store_n(&slot->object, object, __ATOMIC_RELAXED);
        uint64_t bit = uint64_t{1} << (object - 1);
        unread = !(__atomic_fetch_or(&s->copied_objects, bit, __ATOMIC_ACQ_REL) & bit) && !copy_catalogues(s, object);
        if (unread)
            __atomic_fetch_and(&s->copied_objects, ~bit, __ATOMIC_ACQ_REL);
    }
    __atomic_store_n(&g_object_unread[h], unread, __ATOMIC_RELAXED);
    return !unread;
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
uint16_t ready_slot(State *s, uint32_t h, const void *catalogue, bool *settled) noexcept
{
    ztr_catalogue_slot &slot = table_slot(s, h);
    if (__atomic_load_n(&slot.ready, __ATOMIC_ACQUIRE) != 1)
        *settled = describe(s, &slot, h, catalogue);
    else if (__atomic_load_n(&g_object_unread[h], __ATOMIC_RELAXED))
        *settled = find_object(s, &slot, h, catalogue);
    return static_cast<uint16_t>(h);
}

} // namespace

uint16_t catalogue_slot(State *s, const void *catalogue, bool *settled) noexcept
{
    *settled = true;
    uint64_t key = reinterpret_cast<uintptr_t>(catalogue);
    // Probes start among the slots of the header's first page and run on from
    // there: a process with few catalogues writes no page of the table more.
    static_assert((ZTR_FIRST_CATALOGUES & (ZTR_FIRST_CATALOGUES - 1)) == 0);
    uint32_t h = hash_address(key) & (ZTR_FIRST_CATALOGUES - 1);
    for (uint32_t probe = 0; probe < ZTR_MAX_CATALOGUES; ++probe, h = (h + 1) & (ZTR_MAX_CATALOGUES - 1)) {
        // A page never reserved holds no catalogue: it is reserved before a
        // slot in it is looked at, and taken.
        if (!reserve_header(s, ztr_catalogue_off(ZTR_VERSION, h), sizeof(ztr_catalogue_slot)))
            return kNoCatalogue;
        ztr_catalogue_slot &slot = table_slot(s, h);
        uint64_t a = __atomic_load_n(&slot.addr, __ATOMIC_ACQUIRE);
        if (a == key)
            return ready_slot(s, h, catalogue, settled);
        if (a != 0)
            continue;
        uint64_t expected = 0;
        if (__atomic_compare_exchange_n(&slot.addr, &expected, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ||
            expected == key)
            return ready_slot(s, h, catalogue, settled);
    }
    return kNoCatalogue;
}

} // namespace ztr
