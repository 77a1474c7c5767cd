// The I2C layout of the running board: its selection from the board's codes
// and the three lookups.
#include <zorvo/i2c.h>

#include "i2c_layout.h"
#include "i2c_selection.h"

#include <atomic>

namespace zorvo::i2c {
namespace {

constexpr uint32_t kCardFp = 2;
constexpr uint32_t kCardMabbet = 5;
constexpr uint32_t kFpFirst = 1;
constexpr uint32_t kFpLast = 48;
constexpr uint32_t kChassisTrenkA = 20;
constexpr uint32_t kChassisTrenkB = 21;

// The selected tables. The tables and their descriptors are constant from
// load on, so a relaxed load sees a whole descriptor and what it points at.
constinit std::atomic<const AddrTable *> g_addr{&addr_pellam};
constinit std::atomic<const ByteTable *> g_port{&port_pellam};
constinit std::atomic<const ByteTable *> g_bus{&bus_pellam};

void replace(const ByteTable *port, const AddrTable *addr, const ByteTable *bus) noexcept
{
    g_port.store(port, std::memory_order_relaxed);
    g_addr.store(addr, std::memory_order_relaxed);
    g_bus.store(bus, std::memory_order_relaxed);
}

// The FP subtypes of card type 2 that have a rule of their own; false sends
// the call on to the board subtype.
bool select_by_fp(uint32_t fp, int32_t fp_subtype) noexcept
{
    switch (fp) {
    case 1:
    case 2:
    case 3:
        zt_i2c_FP_LEGACY(fp_subtype);
        return true;
    case 4:
        zt_i2c_FP_TUNDEL();
        replace(&port_tundel, &addr_tundel, &bus_tundel);
        return true;
    case 9:
        zt_i2c_FP_VARRIN();
        replace(&port_tundel, &addr_varrin, &bus_tundel);
        return true;
    case 10:
        zt_i2c_FP_GRENNOL();
        replace(&port_tundel, &addr_grennol, &bus_tundel);
        return true;
    case 47:
    case 48:
        zt_i2c_FP_SKELLAN();
        replace(&port_tundel, &addr_skellan, &bus_tundel);
        return true;
    default:
        return false;
    }
}

void select_by_board(uint32_t board, int32_t board_subtype, uint32_t chassis) noexcept
{
    uint8_t g = board >= kFirstSubtype && board <= kLastSubtype ? kGroupOfSubtype[board - kFirstSubtype] : kNoGroup;
    if (g == kNoGroup) {
        zt_i2c_LEGACY(board_subtype);
        return;
    }
    const Group &group = kGroups[g];
    bool trenk = chassis == kChassisTrenkA || chassis == kChassisTrenkB;
    const Choice &c = trenk && group.trenk.port != kNoTable ? group.trenk : group.choice;
    announce(c.message);
    replace(&kPortTables[c.port], &kAddrTables[c.addr], &kBusTables[c.bus]);
}

} // namespace
} // namespace zorvo::i2c

using namespace zorvo::i2c;

extern "C" void tavel_i2c_addr_init(int32_t card_type, int32_t fp_subtype, int32_t board_subtype,
                                    int32_t chassis_type) noexcept
{
    auto card = static_cast<uint32_t>(card_type);
    auto fp = static_cast<uint32_t>(fp_subtype);
    if (card == kCardMabbet) {
        g_addr.store(&addr_mabbet, std::memory_order_relaxed);
        return;
    }
    if (card == kCardFp && fp >= kFpFirst && fp <= kFpLast && select_by_fp(fp, fp_subtype))
        return;
    select_by_board(static_cast<uint32_t>(board_subtype), board_subtype, static_cast<uint32_t>(chassis_type));
}

// Callers cannot tell which layout was selected, so an index past the selected
// table's end reads as no device rather than past the table.
extern "C" const char *tavel_i2c_addr(int32_t index) noexcept
{
    const AddrTable *t = g_addr.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(index) < t->count ? t->entry[index] : nullptr;
}

extern "C" uint8_t tavel_i2c_port(int32_t index) noexcept
{
    const ByteTable *t = g_port.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(index) < t->count ? t->entry[index] : 0;
}

extern "C" uint8_t tavel_i2c_bus(int32_t index) noexcept
{
    const ByteTable *t = g_bus.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(index) < t->count ? t->entry[index] : 0;
}
