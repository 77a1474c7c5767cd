/* unwindsim: the stack-unwinding simulator (host service, libzunwindsim).
 *
 * Unwinds a stack from a register state without unwind tables, by simulating
 * the instructions that would return from each frame. The interrupted
 * function's first frame is found from the code at its program counter: on
 * x86-64 a function stopped in its prolog (before "push %rbp" or before
 * "mov %rsp,%rbp") or in its epilog ("pop %rbp", "leave", "ret") returns by
 * those instructions; anywhere else, and for every caller, a frame returns as
 * "leave; ret" does, through the frame record that the frame pointer
 * addresses ({saved frame pointer, return address}; on 32-bit ARM the
 * AAPCS record {saved r7/fp, lr}). Code is only decoded on x86-64; on ARM
 * every frame is a frame-record step.
 *
 * Memory is read only after the kernel has confirmed that it is readable, so
 * a broken chain ends the walk with an error instead of a fault. A frame
 * pointer must lie above the stack pointer, aligned, and each caller's frame
 * above the callee's. The simulator never writes the memory it reads.
 *
 * All calls are async-signal-safe and thread-safe; the statistics are
 * process-wide.
 */
#ifndef ZORVO_UNWINDSIM_H
#define ZORVO_UNWINDSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define UNWINDSIM_NOEXCEPT noexcept
#else
#define UNWINDSIM_NOEXCEPT
#endif

#define UNWINDSIM_API __attribute__((visibility("default")))

/* Ten counters, in this order. */
struct unwindsim_stats {
    uint32_t unwinds;       /* walks done */
    uint32_t instructions;  /* instructions simulated, all frames */
    uint32_t unhandled;     /* first frames whose code could not be read */
    uint32_t memory_writes; /* writes to the unwound memory: none, by design */
    uint32_t prolog;        /* of the instructions, those that resolved a frame stopped in its prolog */
    uint32_t epilog;        /* of the instructions, those that resolved a frame stopped in its epilog */
    uint32_t errors;        /* walks ended by an unreadable or inconsistent frame */
    uint32_t exhaustions;   /* walks ended by a full frame array */
    uint32_t frames;        /* return addresses produced */
    uint32_t memory_reads;  /* words read from the stack */
};

/* The registers a walk starts from. */
struct unwindsim_regs {
    uintptr_t pc;
    uintptr_t sp;
    uintptr_t fp; /* x86-64 %rbp; 32-bit ARM r7 (Thumb) */
};

/* The registers of an interrupted context (a signal handler's ucontext_t *).
 * Neither pointer may be null. */
UNWINDSIM_API void unwindsim_regs_of(const void *ucontext, struct unwindsim_regs *regs) UNWINDSIM_NOEXCEPT;

/* Writes up to `max` return addresses into `frames`, the program counter
 * first, and returns how many (at least 1 for valid arguments; the walk ends
 * at the first frame that cannot be read or does not follow the rules
 * above). Returns 0 for a null `regs` or `frames` or a `max` below 1; every
 * call counts as a walk in the statistics. */
UNWINDSIM_API int unwindsim_backtrace(const struct unwindsim_regs *regs, void **frames, int max) UNWINDSIM_NOEXCEPT;

/* Copies the counters into *stats. Returns 0, or -1 for a null pointer. Each
 * counter is read on its own (relaxed), so walks running meanwhile may show
 * in some counters and not yet in others. */
UNWINDSIM_API int unwindsim_get_stats(struct unwindsim_stats *stats) UNWINDSIM_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
