// How much the stress tests do: all of it natively, less where every step is
// slower (under the emulator of a cross build, or a sanitizer's runtime).
#ifndef ZORVO_TESTS_STRESS_STRESS_SCALE_H
#define ZORVO_TESTS_STRESS_STRESS_SCALE_H

namespace zstress {

#if defined(ZORVO_TEST_EMULATOR) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSlow = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSlow = true;
#else
constexpr bool kSlow = false;
#endif
#else
constexpr bool kSlow = false;
#endif

constexpr int scaled(int full, int slow)
{
    return kSlow ? slow : full;
}

} // namespace zstress

#endif
