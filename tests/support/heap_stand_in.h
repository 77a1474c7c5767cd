// A program that links heap_stand_in.cpp replaces the C library's malloc and
// its family with functions that call a hook on entry, then the C library's
// own. Tests use it to see whether code touches the heap (a signal handler,
// a path that must not allocate) and to raise a signal from inside a heap
// call. Not for the sanitizer builds, which bring allocators of their own.
#ifndef ZORVO_TESTS_SUPPORT_HEAP_STAND_IN_H
#define ZORVO_TESTS_SUPPORT_HEAP_STAND_IN_H

namespace ztest {

using HeapEntryHook = void (*)() noexcept;

// The hook every heap call runs first; null for none. Async-signal-safe.
void set_heap_entry_hook(HeapEntryHook hook) noexcept;

} // namespace ztest

#endif
