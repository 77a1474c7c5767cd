// The object map of the trace file (see ztr_object_slot): the objects loaded
// in the process, recorded as the recorder meets them. Async-signal-safe.
#ifndef ZORVO_SRC_HOST_TRACE_OBJECTS_H
#define ZORVO_SRC_HOST_TRACE_OBJECTS_H

#include "recorder.h"

namespace ztr {

// Records the loaded objects that the file's table lacks; false when the
// loader's list could not be read now (being changed, or being read by
// another walk), so that a later call should try again.
bool record_objects(State *s) noexcept;

// Object slot + 1 of the recorded object whose segments hold `addr`; 0 none.
uint32_t object_at(const State *s, uint64_t addr) noexcept;

// The same, first recording the objects loaded since when none holds it;
// *unread when the loader's list could not be read.
uint32_t object_holding(State *s, uint64_t addr, bool *unread) noexcept;

// Records the objects loaded since, when a backtrace's frames lie outside
// every recorded one.
void note_objects(State *s, void *const *frames, uint32_t count) noexcept;

// The NT_GNU_BUILD_ID note's bytes among the notes at [notes, notes + size)
// of a segment aligned on `align`, and their count; null when there is none.
const uint8_t *gnu_build_id(const uint8_t *notes, uint64_t size, uint64_t align, uint32_t *len) noexcept;

// The slot of object slot + 1 `object`; null when out of the table.
const ztr_object_slot *object_slot(const State *s, uint32_t object) noexcept;

} // namespace ztr

#endif
