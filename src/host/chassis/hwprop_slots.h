// The hardware property store's handle table, for the store and for a test
// that starts a slot near the end of its generations.
#ifndef ZORVO_SRC_HOST_CHASSIS_HWPROP_SLOTS_H
#define ZORVO_SRC_HOST_CHASSIS_HWPROP_SLOTS_H

#include <atomic>
#include <cstdint>

namespace zchassis {

// A slot's word is its generation << 1 | kHwpropOpen; a handle is the generation
// << kHwpropSlotBits | the slot's index. Generations start at 1, so no handle is
// 0, and a handle closed and reopened in the same slot does not come back to
// life. A slot whose last generation is closed is retired for good: wrapping
// would bring old handles back.
constexpr uint32_t kHwpropSlotBits = 6;
constexpr uint32_t kHwpropSlots = 1u << kHwpropSlotBits;
constexpr uint32_t kHwpropGenerationMax = (1u << (32 - kHwpropSlotBits)) - 1;
constexpr uint32_t kHwpropOpen = 1;
constexpr uint32_t kHwpropRetired = UINT32_MAX & ~kHwpropOpen; // beyond every generation, closed

extern std::atomic<uint32_t> g_hwprop_slots[kHwpropSlots];

} // namespace zchassis

#endif
