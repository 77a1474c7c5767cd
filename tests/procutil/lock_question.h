// The instance probe's stand-in for the C library's fcntl(): what happens when
// the single-instance check asks who holds the lock (F_GETLK).
#ifndef ZORVO_TESTS_PROCUTIL_LOCK_QUESTION_H
#define ZORVO_TESTS_PROCUTIL_LOCK_QUESTION_H

namespace probe {

enum class LockQuestion {
    kAsked,           // passed on as it is
    kHolderEndsFirst, // the first one prints "asking" and waits for a byte on standard input
    kAlwaysFree,      // answered "no lock" without asking
};

void set_lock_question(LockQuestion q) noexcept;

} // namespace probe

#endif
