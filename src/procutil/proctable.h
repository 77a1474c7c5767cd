// The running process table and the walks over it, for the other parts of
// process identity.
#ifndef ZORVO_SRC_PROCUTIL_PROCTABLE_H
#define ZORVO_SRC_PROCUTIL_PROCTABLE_H

#include <zorvo/procutil.h>

#include <cstdint>

namespace zorvo::procutil {

// The table of the running platform, selected on first use and then kept.
const zproc_entry *running_table() noexcept;

// The first record of the running table that carries `tag` (no stand-in for
// ZPROC_SELF), or null.
const zproc_entry *record_of(uint32_t tag) noexcept;

// A tag's name for messages: "ZPROC_TEST" for ZPROC_TEST, else the tag_name
// of its record in the running table, else null.
const char *tag_name_for_message(uint32_t tag) noexcept;

} // namespace zorvo::procutil

#endif
