/* I2C layouts: the Linux names of a board's I2C devices, and its port and bus
 * numbers, for the board the process runs on.
 *
 * The library carries one layout per supported board model. A process that
 * drives I2C devices selects its board's layout once, early, with
 * tavel_i2c_addr_init(), passing the codes of the hardware catalogue that
 * identify the board; the library reads no hardware property of its own. Until
 * then, and whenever a call finds no rule for its codes, the lookups keep
 * serving what was selected before: at first the default layout, pellam.
 *
 * Each layout's tables are also exported as data objects, declared in
 * <zorvo/i2c_tables.h> together with the power and fan unit identifiers.
 *
 * Threads: selection is meant to run once, before other threads use the
 * lookups. A lookup that runs during a selection answers from the old or the
 * new table, each whole, but may combine the old table of one kind with the new
 * one of another. The lookups are plain reads: async-signal-safe and
 * thread-safe, with no allocation.
 */
#ifndef ZORVO_I2C_H
#define ZORVO_I2C_H

#include <zorvo/api.h>

#include <stdint.h>

ZORVO_BEGIN_DECLS

/* Selects the layout of the running board from its card type, FP subtype
 * (card type 2), board subtype and chassis type; all four are compared as
 * unsigned. Card type 5 replaces the address table alone, with that of mabbet,
 * and says nothing. Otherwise card type 2 with FP subtype 1 to 48 is decided by
 * the FP subtype where it has a rule, and every other call by the board
 * subtype (3 to 143; the chassis type matters for board subtypes 3 and 33
 * only). A call that reaches a layout records which it chose in the trace
 * (catalogue 4, under the application's module ZT_APPID) and replaces all three
 * tables; one without a rule records that the board keeps its layout, with the
 * FP subtype or the board subtype, and changes nothing. There is no reset.
 * Not async-signal-safe, and not meant for two threads at once: call it once,
 * early, before other threads look devices up. */
ZORVO_API void tavel_i2c_addr_init(int32_t card_type, int32_t fp_subtype, int32_t board_subtype,
                                   int32_t chassis_type) ZORVO_NOEXCEPT;

/* Entry `index` of the selected address table: the device's name, such as
 * "0-0018" (adapter number, hyphen, address in four hexadecimal digits), or
 * null when the board has no such device. The text is constant and never
 * freed. Device numbers are the same on every board. Null also for an index
 * that is negative or at or beyond the table's entry count (58 on most boards;
 * tavel_i2c_<layout>_addr_size gives it). */
ZORVO_API const char *tavel_i2c_addr(int32_t index) ZORVO_NOEXCEPT;

/* Entry `index` of the selected port table and bus table; 0 for an index that
 * is negative or at or beyond the table's entry count. */
ZORVO_API uint8_t tavel_i2c_port(int32_t index) ZORVO_NOEXCEPT;
ZORVO_API uint8_t tavel_i2c_bus(int32_t index) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
