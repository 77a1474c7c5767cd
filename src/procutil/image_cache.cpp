// The image variant and subtype, kept for the life of the process once read.
#include <zorvo/platform.h>

#include "image_props.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sched.h>

namespace zorvo::procutil {
namespace {

void forget_unfinished_publications() noexcept;

// Registered before any thread can start publishing, so that no fork can
// copy a publication that its child would wait for in vain.
constinit pthread_once_t g_fork_watch = PTHREAD_ONCE_INIT;

void watch_forks() noexcept
{
    pthread_atfork(nullptr, nullptr, forget_unfinished_publications);
}

// A text read once successfully and then served from memory. Threads that
// race on first use each read into a buffer of their own; one publishes it,
// and a reader that sees the text set sees all of it. A failed read leaves
// the cache empty, to be tried again.
class ImageTextCache {
public:
    constexpr explicit ImageTextCache(const char *property) noexcept : property_(property) {}

    const char *get() noexcept
    {
        if (state_.load(std::memory_order_acquire) == kSet)
            return text_;
        pthread_once(&g_fork_watch, watch_forks);
        char buf[kImageTextSize] = {};
        if (read_image_property(property_, buf) != 0)
            return nullptr;
        uint8_t expected = kEmpty;
        if (state_.compare_exchange_strong(expected, kPublishing, std::memory_order_acquire)) {
            memcpy(text_, buf, sizeof text_);
            state_.store(kSet, std::memory_order_release);
            return text_;
        }
        // Another thread is copying its text in; once set, the cache never changes.
        while (state_.load(std::memory_order_acquire) != kSet)
            sched_yield();
        return text_;
    }

    // In a forked child: a publication that another thread of the parent had
    // begun will never end here, as that thread is not in the child. The
    // cache is empty again, and the child's first use reads the text itself.
    void forget_unfinished() noexcept
    {
        uint8_t publishing = kPublishing;
        state_.compare_exchange_strong(publishing, kEmpty, std::memory_order_relaxed);
    }

private:
    static constexpr uint8_t kEmpty = 0, kPublishing = 1, kSet = 2;
    const char *property_;
    std::atomic<uint8_t> state_{kEmpty};
    char text_[kImageTextSize] = {};
};

constinit ImageTextCache g_variant{"variant"};
constinit ImageTextCache g_subtype{"subtype"};

void forget_unfinished_publications() noexcept
{
    g_variant.forget_unfinished();
    g_subtype.forget_unfinished();
}

} // namespace
} // namespace zorvo::procutil

using zorvo::procutil::g_subtype;
using zorvo::procutil::g_variant;

extern "C" const char *get_image_variant(void) noexcept
{
    return g_variant.get();
}

extern "C" const char *get_image_subtype(void) noexcept
{
    return g_subtype.get();
}

extern "C" int is_platform_orrin(void) noexcept
{
    const char *variant = g_variant.get();
    return variant && strcmp(variant, "orrin") == 0;
}
