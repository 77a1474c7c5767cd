#include "clock.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>

// The C library's record of the processor's cpuid leaves, read as the process
// started: per leaf it keeps, the registers as the processor gave them (EAX,
// EBX, ECX, EDX), then which of the features are in use. Declared here: the
// C library's own header is C, which C++ compilers do not all take.
struct CpuidRecord {
    unsigned registers[4];
    unsigned active[4];
};
extern "C" const CpuidRecord *__x86_get_cpuid_feature_leaf(unsigned index) noexcept;
#endif

namespace ztr {

constinit bool g_clock_ticks = false;
constinit bool g_clock_settled = false;

namespace {

// The first rate pair is written a million counter ticks (well under a
// millisecond) after the base, each next one at twice the age. Once the span
// passes a second (two pairs a second apart, each read within some tens of
// nanoseconds, give the rate to some 0.01 ppm) the inline path takes over;
// the general path's emits (a new catalogue, a chunk claim) go on writing
// pairs at doubling ages, so that a long trace's rate holds over its length.
constexpr uint64_t kFirstRefineTicks = 1000000u;
constexpr uint64_t kSettledSpanNs = 1000000000u;
// refine_at while one thread writes a pair: others leave it to that one.
constexpr uint64_t kRefining = 1;

#if defined(__x86_64__)
// The C library read the processor's feature leaves as the process started;
// asked again, each cpuid would trap to the hypervisor in a virtual machine.
//
// Only an invariant TSC runs at one rate on every core and in every power state.
// The record's indices of leaves 1 and 0x80000007, and where ECX and EDX are.
constexpr unsigned kLeaf1 = 0, kLeaf80000007 = 4, kEcx = 2, kEdx = 3;

bool tsc_is_invariant() noexcept
{
    return (__x86_get_cpuid_feature_leaf(kLeaf80000007)->registers[kEdx] >> 8) & 1u;
}

// Whether the processor says that it runs under a hypervisor (leaf 1, ECX
// bit 31), which alone has the hypervisor's leaves.
bool under_hypervisor() noexcept
{
    return (__x86_get_cpuid_feature_leaf(kLeaf1)->registers[kEcx] >> 31) & 1u;
}

// The counter's rate where the processor states it, 0 where it does not: the
// time-stamp counter leaf (crystal clock and ratio; the crystal from the
// frequency leaf's base where the processor leaves it out), or a
// hypervisor's timing leaf (kHz).
uint64_t stated_tsc_rate() noexcept
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    unsigned max = __get_cpuid_max(0, nullptr);
    if (max >= 0x15u) {
        __cpuid(0x15u, a, b, c, d);
        unsigned denominator = a, numerator = b;
        uint64_t crystal = c;
        if (crystal == 0 && max >= 0x16u && denominator != 0) {
            // The base frequency in MHz is the counter's rate; the crystal follows.
            __cpuid(0x16u, a, b, c, d);
            if (a != 0)
                return uint64_t{a & 0xffffu} * 1000000u;
        }
        if (denominator != 0 && numerator != 0 && crystal != 0)
            return crystal * numerator / denominator;
    }
    if (!under_hypervisor())
        return 0;
    __cpuid(0x40000000u, a, b, c, d);
    if (a >= 0x40000010u && a < 0x50000000u) {
        __cpuid(0x40000010u, a, b, c, d);
        if (a != 0)
            return uint64_t{a} * 1000u;
    }
    return 0;
}
#endif

} // namespace

bool time_pair(uint64_t *time, uint64_t *mono_ns) noexcept
{
    uint64_t best = UINT64_MAX;
    for (int round = 0; round < 4 && best > 20000; ++round) {
        uint64_t m0 = monotonic_ns();
        uint64_t t = now();
        uint64_t m1 = monotonic_ns();
        // The narrowest of up to four rounds is kept, so both outputs are set even when the result
        // is false.
        if (m1 - m0 < best) {
            best = m1 - m0;
            *time = t;
            *mono_ns = m0 + (m1 - m0) / 2;
        }
    }
    return best <= 20000;
}

void choose_clock(ztr_file_header *hdr, uint64_t *refine_at) noexcept
{
    hdr->clock = ZTR_CLOCK_MONOTONIC;
    hdr->ticks_per_sec = 1000000000u;
    *refine_at = 0;
    g_clock_ticks = false;
    __atomic_store_n(&g_clock_settled, false, __ATOMIC_RELAXED);
#if defined(__x86_64__)
    if (tsc_is_invariant()) {
        uint64_t rate = stated_tsc_rate();
        hdr->clock = ZTR_CLOCK_TICKS;
        hdr->ticks_per_sec = rate;
        g_clock_ticks = true;
    }
#endif
    time_pair(&hdr->base_time, &hdr->base_mono_ns);
    if (g_clock_ticks && hdr->ticks_per_sec == 0)
        *refine_at = hdr->base_time + kFirstRefineTicks;
    hdr->base_real_ns = realtime_ns() - (monotonic_ns() - hdr->base_mono_ns);
    if (g_clock_ticks && *refine_at == 0)
        __atomic_store_n(&g_clock_settled, true, __ATOMIC_RELAXED);
}

void refine_clock_now(ztr_file_header *hdr, uint64_t *refine_at) noexcept
{
    uint64_t due = __atomic_load_n(refine_at, __ATOMIC_RELAXED);
    if (due == 0 || due == kRefining || now() < due)
        return;
    if (!__atomic_compare_exchange_n(refine_at, &due, kRefining, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    uint64_t t = 0, m = 0;
    if (!time_pair(&t, &m)) {
        __atomic_store_n(refine_at, due, __ATOMIC_RELEASE); // the next general emit tries again
        return;
    }
    uint32_t slot = __atomic_load_n(&hdr->rate_pair, __ATOMIC_RELAXED) == 1 ? 1 : 0;
    __atomic_store_n(&hdr->rate_pairs[slot][0], t, __ATOMIC_RELAXED);
    __atomic_store_n(&hdr->rate_pairs[slot][1], m, __ATOMIC_RELAXED);
    __atomic_store_n(&hdr->rate_pair, slot + 1, __ATOMIC_RELEASE);
    if (m - hdr->base_mono_ns >= kSettledSpanNs)
        __atomic_store_n(&g_clock_settled, true, __ATOMIC_RELAXED);
    // Twice the age, in counter ticks; past the counter's range, no more.
    uint64_t next = t + (t - hdr->base_time);
    __atomic_store_n(refine_at, next > t ? next : uint64_t{0}, __ATOMIC_RELEASE);
}

} // namespace ztr
