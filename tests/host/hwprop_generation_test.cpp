// The end of a handle slot's generations: built with the store's own sources,
// so that a slot can start one generation short of its last.
#include <zorvo/hwprop.h>

#include "hwprop_slots.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using namespace zchassis;

hwprop_handle_t handle_of(uint32_t generation, uint32_t slot)
{
    return generation << kHwpropSlotBits | slot;
}

int read_type(hwprop_handle_t h)
{
    char buf[64];
    return hwprop_get_string(h, "etc/image", "type", buf, sizeof buf);
}

TEST(HwpropGenerations, AnExhaustedSlotIsRetiredNotWrapped)
{
    g_hwprop_slots[0].store((kHwpropGenerationMax - 1) << 1); // closed, one generation left

    hwprop_handle_t last = 0;
    ASSERT_EQ(hwprop_initialize(0, &last), 0);
    EXPECT_EQ(last, handle_of(kHwpropGenerationMax, 0));
    EXPECT_EQ(read_type(last), 0);
    hwprop_terminate(last);
    EXPECT_EQ(hwprop_open_handles(), 0u);

    // The next handle comes from another slot; none of slot 0's old handles,
    // its first one included, reads or closes anything.
    hwprop_handle_t next = 0;
    ASSERT_EQ(hwprop_initialize(0, &next), 0);
    EXPECT_EQ(next, handle_of(1, 1));
    for (hwprop_handle_t stale : {last, handle_of(1, 0), handle_of(2, 0)}) {
        EXPECT_EQ(read_type(stale), EBADF) << std::hex << stale;
        hwprop_terminate(stale);
    }
    EXPECT_EQ(hwprop_open_handles(), 1u);
    EXPECT_EQ(read_type(next), 0);

    // The table holds one handle less from now on.
    std::vector<hwprop_handle_t> open{next};
    hwprop_handle_t h = 0;
    while (hwprop_initialize(0, &h) == 0)
        open.push_back(h);
    EXPECT_EQ(open.size(), kHwpropSlots - 1);
    for (hwprop_handle_t x : open) {
        EXPECT_NE(x & (kHwpropSlots - 1), 0u);
        hwprop_terminate(x);
    }
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

} // namespace
