// The own-tag cache: one atomic 32-bit word, ZPROC_NONE while unresolved.
#ifndef ZORVO_SRC_PROCUTIL_OWN_TAG_H
#define ZORVO_SRC_PROCUTIL_OWN_TAG_H

#include <atomic>
#include <cstdint>

namespace zorvo::procutil {

// Relaxed ordering suffices: the word is read and written whole, and nothing
// else is published through it.
extern std::atomic<uint32_t> g_own_tag;

} // namespace zorvo::procutil

#endif
