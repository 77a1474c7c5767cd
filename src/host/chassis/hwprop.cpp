// The hardware property store: handles from a fixed table, properties read
// from hwprop/<node>/<property> of the board.
#include <zorvo/hwprop.h>

#include "board_dir.h"
#include "hwprop_slots.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zchassis {
constinit std::atomic<uint32_t> g_hwprop_slots[kHwpropSlots] = {};
}

namespace {

using namespace zchassis;

// The word that the slot of an open `handle` holds.
uint32_t open_word(hwprop_handle_t handle) noexcept
{
    return (handle >> kHwpropSlotBits) << 1 | kHwpropOpen;
}

std::atomic<uint32_t> &slot_of(hwprop_handle_t handle) noexcept
{
    return g_hwprop_slots[handle & (kHwpropSlots - 1)];
}

bool is_open(hwprop_handle_t handle) noexcept
{
    return handle != 0 && slot_of(handle).load(std::memory_order_acquire) == open_word(handle);
}

// Names from callers become paths: none may be empty or absolute, nor have an
// empty, "." or ".." part, so that a read stays inside hwprop/.
bool valid_name(const char *name) noexcept
{
    const char *part = name;
    for (;;) {
        const char *end = strchrnul(part, '/');
        size_t n = static_cast<size_t>(end - part);
        if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.'))
            return false;
        if (!*end)
            return true;
        part = end + 1;
    }
}

} // namespace

extern "C" int hwprop_initialize(uint32_t flags, hwprop_handle_t *handle) noexcept
{
    if (flags != 0 || !handle)
        return EINVAL;
    if (int fault = zchassis::item_fault("hwprop"))
        return fault;
    for (uint32_t i = 0; i < kHwpropSlots; ++i) {
        uint32_t word = g_hwprop_slots[i].load(std::memory_order_relaxed);
        while (!(word & kHwpropOpen) && word != kHwpropRetired) {
            uint32_t generation = (word >> 1) + 1;
            if (g_hwprop_slots[i].compare_exchange_weak(word, generation << 1 | kHwpropOpen,
                                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
                *handle = generation << kHwpropSlotBits | i;
                return 0;
            }
        }
    }
    return EMFILE;
}

extern "C" int hwprop_get_string(hwprop_handle_t handle, const char *node, const char *property, char *dst,
                                 size_t size) noexcept
{
    if (!node || !property || !dst || size == 0)
        return EINVAL;
    if (!is_open(handle))
        return EBADF;
    if (!valid_name(node) || !valid_name(property))
        return EINVAL;
    zchassis::PathBuf item;
    if (!item.add("hwprop/").add(node).add("/").add(property).ok())
        return ENAMETOOLONG;
    return zchassis::read_item(item.c_str(), dst, size, nullptr);
}

extern "C" void hwprop_terminate(hwprop_handle_t handle) noexcept
{
    if (handle == 0)
        return;
    // Only the open word of this very handle is closed; a stale handle whose
    // slot has been reused leaves the new owner's handle alone.
    uint32_t expected = open_word(handle);
    uint32_t closed = (handle >> kHwpropSlotBits) == kHwpropGenerationMax ? kHwpropRetired : expected & ~kHwpropOpen;
    slot_of(handle).compare_exchange_strong(expected, closed, std::memory_order_acq_rel, std::memory_order_relaxed);
}

extern "C" unsigned hwprop_open_handles(void) noexcept
{
    unsigned n = 0;
    for (const auto &slot : g_hwprop_slots)
        n += slot.load(std::memory_order_acquire) & kHwpropOpen;
    return n;
}
