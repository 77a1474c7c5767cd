// A process short of descriptors: its limit lowered so that a given number are
// free, for the life of the object.
#ifndef ZORVO_TESTS_DESCRIPTORS_FREE_H
#define ZORVO_TESTS_DESCRIPTORS_FREE_H

#include <sys/resource.h>
#include <unistd.h>

namespace ztest {

class DescriptorsFree {
public:
    explicit DescriptorsFree(int free)
    {
        int lowest = dup(0);
        close(lowest);
        getrlimit(RLIMIT_NOFILE, &usual_);
        struct rlimit low = usual_;
        low.rlim_cur = static_cast<rlim_t>(lowest + free);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorsFree() { setrlimit(RLIMIT_NOFILE, &usual_); }
    DescriptorsFree(const DescriptorsFree &) = delete;
    DescriptorsFree &operator=(const DescriptorsFree &) = delete;

private:
    struct rlimit usual_ = {};
};

} // namespace ztest

#endif
