// The tables of the I2C layouts as the selection code sees them: each table
// with its entry count, and what a rule of the selection chooses.
#ifndef ZORVO_SRC_I2C_I2C_LAYOUT_H
#define ZORVO_SRC_I2C_I2C_LAYOUT_H

#include <cstdint>

namespace zorvo::i2c {

struct AddrTable {
    const char *const *entry;
    uint32_t count;
};

struct ByteTable {
    const uint8_t *entry;
    uint32_t count;
};

// One outcome of the selection: the three tables, as indices into the
// generated kPortTables, kAddrTables and kBusTables (indices, not pointers:
// the groups are read-only data that the loader does not relocate into a
// private page of every process), and the index of the message that
// announces them.
struct Choice {
    uint8_t port;
    uint8_t addr;
    uint8_t bus;
    uint8_t message;
};

// The table index of an empty choice.
inline constexpr uint8_t kNoTable = 0xff;

// A group of board subtypes. `trenk` is the choice on the trenk chassis for
// the groups that look at the chassis type, else empty (kNoTable).
struct Group {
    Choice choice;
    Choice trenk;
};

} // namespace zorvo::i2c

#endif
