// The signal table: real signals through a real event loop, the default
// entries, install and uninstall of every kind, ownership, and the failures.
// Every test runs in a process of its own, so each starts with an empty table.
#include <zorvo/evloop.h>
#include <zorvo/signal.h>

#include "signal_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>

namespace {

// Exercises the signal table with real signals. Asynchronous entries are blocked and arrive
// through a signal descriptor, one record for each turn of the loop, while synchronous ones
// interrupt the thread and run on the alternate stack. The handler record() notes its calls in
// g_calls, which tests clear before they send. The first thread to register becomes the owner, and
// signals taken by other threads are dropped. Cases that end the process, or need a library nobody
// has called yet, run in a traced child whose status, standard error and trace are checked.
const std::string kError = "ERROR: abcdefghijklmnopabcdefghi:1 ";

bool is_ignored(int signo)
{
    struct sigaction sa;
    // A null new action makes this a query that changes nothing.
    sigaction(signo, nullptr, &sa);
    return sa.sa_handler == SIG_IGN;
}

bool is_blocked(int signo)
{
    sigset_t set;
    // With a null set the first argument is not used and the calling thread's mask is only read.
    // Another thread may have a different one.
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, signo) == 1;
}

// The process's signal descriptor; -1 when there is none.
int signal_fd()
{
    DIR *d = opendir("/proc/self/fd");
    int found = -1;
    while (dirent *e = readdir(d)) {
        // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
        char link[64] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "anon_inode:[signalfd]")
            found = atoi(e->d_name);
    }
    closedir(d);
    return found;
}

// What one handler call received. The count is copied because the entry's own count goes on rising
// with later signals.
struct Call {
    void *ctx;
    void *arg;
    zsignal_entry *entry;
    uint32_t count;
};
std::vector<Call> g_calls;
void record(void *ctx, void *arg, zsignal_entry *entry)
{
    g_calls.push_back({ctx, arg, entry, entry->count});
}

// Owns an event loop for a scope. A child that leaves through _exit skips the destructor.
struct Loop {
    void *ctx = evloop_create();
    ~Loop() { evloop_destroy(ctx); }
};

const int kRt = SIGRTMIN + 4; // queued: several arrivals stay several records

TEST(ZsignalInit, DefaultEntriesAndTheirKinds)
{
    Loop loop;
    ASSERT_EQ(zorvo_signal_init(loop.ctx, nullptr), 0);
    for (int s : {SIGUSR1, SIGUSR2, SIGPIPE}) {
        EXPECT_TRUE(is_ignored(s)) << s;
        EXPECT_EQ(zorvo_signal_get_count(s), 0u);
        // An ignored default still occupies its entry, so installing over it is refused.
        EXPECT_EQ(zorvo_signal_install_handler(loop.ctx, s, record, nullptr), EINVAL) << s;
    }
    // Blocking is what keeps SIGURG pending for the descriptor; the ignored signals need none.
    EXPECT_TRUE(is_blocked(SIGURG));
    EXPECT_FALSE(is_blocked(SIGUSR1));
    EXPECT_EQ(zorvo_signal_install_handler(loop.ctx, SIGURG, record, nullptr), EINVAL);
    // Once uninstalled, a default entry's signal can be installed again.
    EXPECT_EQ(zorvo_signal_uninstall_handler(SIGUSR1), 0);
    EXPECT_EQ(zorvo_signal_install_handler(loop.ctx, SIGUSR1, record, nullptr), 0);
    EXPECT_TRUE(is_blocked(SIGUSR1));

    // The descriptor neither blocks the loop nor leaks into exec'd programs.
    int fd = signal_fd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Called with nothing pending: nothing dispatched, nothing reported.
    ztest::TraceMark mark;
    // Were the descriptor blocking, this call would wait for a signal that nobody sends. The empty
    // read counts as nothing to do, not as an error.
    zsignal_fd_ready(loop.ctx, nullptr, fd, EVLOOP_READ);
    EXPECT_TRUE(mark.since().empty());
}

// zorvo_signal_init has to be the first call into the table. Even an uninstall of a signal without
// an entry uses up that chance, so each case needs a fresh process.
TEST(ZsignalInit, OnlyOnceAndOnlyFirst)
{
    struct Case {
        const char *first;
        std::function<int(void *)> call;
    } cases[] = {
        {"init", [](void *ctx) { return zorvo_signal_init(ctx, nullptr); }},
        {"install", [](void *ctx) { return zorvo_signal_install_handler(ctx, kRt, record, nullptr); }},
        {"uninstall", [](void *) { return zorvo_signal_uninstall_handler(kRt); }},
    };
    for (const auto &k : cases) {
        auto end = ztest::run_traced_child([&] {
            Loop loop;
            // Status 2 tells a failed first call apart from the EINVAL expected of the init.
            if (k.call(loop.ctx) != 0)
                _exit(2);
            _exit(zorvo_signal_init(loop.ctx, nullptr));
        });
        EXPECT_TRUE(WIFEXITED(end.status)) << k.first;
        EXPECT_EQ(WEXITSTATUS(end.status), EINVAL) << k.first;
        EXPECT_EQ(end.err, kError + "error: trying to initialize zsignal more than once.") << k.first;
    }
}

// No descriptor left for the signal descriptor. (The alternate stack's
// failures are among the AltStack tests.)
TEST(ZsignalInit, DescriptorFailure)
{
    auto no_fd = ztest::run_traced_child([] {
        Loop l;
        int lowest = dup(0);
        close(lowest);
        struct rlimit lim = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        setrlimit(RLIMIT_NOFILE, &lim);
        _exit(zorvo_signal_init(l.ctx, nullptr));
    });
    EXPECT_EQ(WEXITSTATUS(no_fd.status), EMFILE);
    EXPECT_EQ(no_fd.err,
              kError + "Failed to create the signalfd for asynchronous signals: err = 24 (Too many open files)\n");
}

TEST(ZsignalLoop, SigurgRunsThePreHandlerAndHandlerOnce)
{
    // The default SIGURG entry, end to end: the file and the messages (Backtrace tests).
    Loop loop;
    // With no file named, the handler ends in an error message, but the signal is still counted
    // and the frames are still saved.
    unsetenv("PROC_SCOREBOARD_BKTRACE_FILE");
    ASSERT_EQ(zorvo_signal_init(loop.ctx, nullptr), 0);
    ASSERT_EQ(kill(getpid(), SIGURG), 0);
    EXPECT_EQ(evloop_run_once(loop.ctx, -1), 1);
    EXPECT_EQ(zorvo_signal_get_count(SIGURG), 1u);
    EXPECT_GT(SIG_BKTRACE_SIZE, 0);
}

TEST(ZsignalLoop, EachReadinessReadsOneRecord)
{
    Loop loop;
    int arg = 0;
    // The entry with signal number -1 ends the list.
    zsignal_entry list[] = {
        {kRt, record, &arg, nullptr, 0, ZSIGNAL_F_ASYNC, nullptr}, // its ctx is the one given
        {-1, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    ASSERT_EQ(zorvo_signal_init(loop.ctx, list), 0);
    g_calls.clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kill(getpid(), kRt), 0);
    for (uint32_t i = 1; i <= 3; ++i) {
        // Three records are waiting, yet a turn takes just one, so the number of calls follows i.
        EXPECT_EQ(evloop_run_once(loop.ctx, -1), 1);
        ASSERT_EQ(g_calls.size(), i);
        EXPECT_EQ(g_calls.back().ctx, loop.ctx);
        EXPECT_EQ(g_calls.back().arg, &arg);
        EXPECT_EQ(g_calls.back().entry->signo, kRt);
        EXPECT_EQ(g_calls.back().count, i) << "the count rises before the handler runs";
    }
    // A fourth turn, without waiting, finds nothing left.
    EXPECT_EQ(evloop_run_once(loop.ctx, 0), 0);
    EXPECT_EQ(zorvo_signal_get_count(kRt), 3u);
}

TEST(ZsignalLoop, ALoopInAnotherThreadReadsAndDrops)
{
    Loop loop;
    // This call makes the main thread the owner, which is why the loop turn in the other thread
    // may not run the handler.
    ASSERT_EQ(zorvo_signal_install_handler(loop.ctx, kRt, record, nullptr), 0);
    g_calls.clear();
    ASSERT_EQ(kill(getpid(), kRt), 0);
    // Created after the registration, the thread inherits the blocked set.
    std::thread([&] {
        // The result 1 shows that the descriptor was served; the record is gone, but neither the
        // handler nor the count saw it.
        EXPECT_EQ(evloop_run_once(loop.ctx, -1), 1);
        EXPECT_EQ(evloop_run_once(loop.ctx, 0), 0) << "the record was read";
    }).join();
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(zorvo_signal_get_count(kRt), 0u);
}

int g_pre_signo = 0;
bool g_pre_on_altstack = false;
void pre(int signo)
{
    g_pre_signo = signo;
    stack_t ss;
    // A query only: SS_ONSTACK is set while the caller is running on the alternate stack.
    sigaltstack(nullptr, &ss);
    g_pre_on_altstack = (ss.ss_flags & SS_ONSTACK) != 0;
}

TEST(ZsignalKinds, SynchronousIgnoredAndAsynchronousWithoutHandler)
{
    Loop loop;
    zsignal_entry list[] = {
        {SIGHUP, record, nullptr, nullptr, 0, ZSIGNAL_F_PRE, pre},         // synchronous
        {SIGALRM, record, nullptr, nullptr, 0, 0, nullptr},                // synchronous, dropped
        {SIGWINCH, record, nullptr, nullptr, 0, ZSIGNAL_F_IGNORE, nullptr}, // ignored
        {kRt, nullptr, nullptr, nullptr, 0, ZSIGNAL_F_ASYNC | ZSIGNAL_F_PRE, pre}, // no handler
        {-1, nullptr, nullptr, nullptr, 0, 0, nullptr},
    };
    ASSERT_EQ(zorvo_signal_init(loop.ctx, list), 0);
    g_calls.clear();

    // raise returns after the handler has run, so the results can be checked at once.
    raise(SIGHUP);
    EXPECT_EQ(g_pre_signo, SIGHUP);
    EXPECT_TRUE(g_pre_on_altstack);
    EXPECT_EQ(zorvo_signal_get_count(SIGHUP), 0u) << "a synchronous entry does not count";
    raise(SIGALRM); // caught and dropped: the process goes on
    EXPECT_TRUE(is_ignored(SIGWINCH));

    // Another thread's synchronous signal is dropped before the pre-handler.
    g_pre_signo = 0;
    // raise signals the calling thread, so the dispatcher runs in a thread that is not the owner.
    std::thread([] { raise(SIGHUP); }).join();
    EXPECT_EQ(g_pre_signo, 0);

    ASSERT_EQ(kill(getpid(), kRt), 0);
    EXPECT_EQ(evloop_run_once(loop.ctx, -1), 1);
    EXPECT_EQ(g_pre_signo, kRt);
    // Unlike a synchronous entry, an asynchronous one counts, even with no handler to call.
    EXPECT_EQ(zorvo_signal_get_count(kRt), 1u);
    // record was given to SIGHUP and SIGALRM too: a synchronous entry runs its pre-handler at
    // most, never its handler.
    EXPECT_TRUE(g_calls.empty());
}

void pre_sets_errno(int signo)
{
    g_pre_signo = signo;
    errno = EIO;
}

TEST(ZsignalKinds, TheInterruptedCodeKeepsItsErrno)
{
    // A synchronous pre-handler runs between any two instructions of the
    // owner thread; what it does to errno must not reach the code it interrupted.
    Loop loop;
    zsignal_entry list[] = {{SIGHUP, nullptr, nullptr, nullptr, 0, ZSIGNAL_F_PRE, pre_sets_errno},
                            {-1, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    ASSERT_EQ(zorvo_signal_init(loop.ctx, list), 0);
    // Differs from the EIO that the pre-handler sets, so a value not restored would show.
    errno = ERANGE;
    raise(SIGHUP);
    // Without this check the errno test would also pass if the pre-handler had not run.
    EXPECT_EQ(g_pre_signo, SIGHUP);
    EXPECT_EQ(errno, ERANGE);
}

TEST(ZsignalKinds, AForkedChildIsNotTheOwner)
{
    Loop loop;
    zsignal_entry list[] = {{SIGHUP, nullptr, nullptr, nullptr, 0, ZSIGNAL_F_PRE, pre},
                            {-1, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    ASSERT_EQ(zorvo_signal_init(loop.ctx, list), 0);
    raise(SIGHUP);
    ASSERT_EQ(g_pre_signo, SIGHUP) << "the owner runs the pre-handler";
    // The child's thread is another thread: its signal is dropped.
    int status = ztest::run_in_child([] {
        // The child starts with a copy of the parent's memory, where SIGHUP is already noted.
        g_pre_signo = 0;
        raise(SIGHUP);
        _exit(g_pre_signo == 0 ? 0 : 1);
    });
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ZsignalInstall, HandlerNullHandlerAndUninstall)
{
    Loop loop;
    ASSERT_EQ(zorvo_signal_init(loop.ctx, nullptr), 0);
    int fd = signal_fd();

    // A null handler: ignored, in use, counted 0.
    ASSERT_EQ(zorvo_signal_install_handler(loop.ctx, SIGHUP, nullptr, nullptr), 0);
    EXPECT_TRUE(is_ignored(SIGHUP));
    EXPECT_FALSE(is_blocked(SIGHUP));
    EXPECT_EQ(zorvo_signal_get_count(SIGHUP), 0u);
    // Ignoring through a null handler takes the entry just as a real handler does.
    EXPECT_EQ(zorvo_signal_install_handler(loop.ctx, SIGHUP, record, nullptr), EINVAL);

    // A handler joins the descriptor that exists.
    ASSERT_EQ(zorvo_signal_install_handler(loop.ctx, kRt, record, nullptr), 0);
    EXPECT_TRUE(is_blocked(kRt));
    // One descriptor serves all asynchronous signals: its set is widened and no second one is
    // opened.
    EXPECT_EQ(signal_fd(), fd);
    g_calls.clear();
    ASSERT_EQ(kill(getpid(), kRt), 0);
    EXPECT_EQ(evloop_run_once(loop.ctx, -1), 1);
    EXPECT_EQ(g_calls.size(), 1u);

    // Uninstalled: ignored, still blocked, entry free, not read any more.
    ASSERT_EQ(zorvo_signal_uninstall_handler(kRt), 0);
    EXPECT_TRUE(is_ignored(kRt));
    // The signal stays blocked after the uninstall, so a test for blocking does not tell whether
    // an entry exists.
    EXPECT_TRUE(is_blocked(kRt));
    EXPECT_EQ(zorvo_signal_install_handler(loop.ctx, kRt, nullptr, nullptr), 0) << "the entry is free again";
    ASSERT_EQ(zorvo_signal_uninstall_handler(kRt), 0);
    ASSERT_EQ(zorvo_signal_uninstall_handler(SIGHUP), 0);
    EXPECT_TRUE(is_ignored(SIGHUP));

    // A valid signal that never had an entry becomes ignored.
    ASSERT_EQ(zorvo_signal_uninstall_handler(SIGWINCH), 0);
    EXPECT_TRUE(is_ignored(SIGWINCH));
}

TEST(ZsignalInstall, RefusedNumbersAndFailedCalls)
{
    // A signal that cannot be caught fails the walk of zorvo_signal_init.
    auto end = ztest::run_traced_child([] {
        Loop l;
        zsignal_entry list[] = {{SIGKILL, nullptr, nullptr, nullptr, 0, 0, nullptr},
                                {-1, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        _exit(zorvo_signal_init(l.ctx, list));
    });
    EXPECT_EQ(WEXITSTATUS(end.status), EINVAL);
    EXPECT_EQ(end.err, kError + "Failed to set a signal action: err = 22 (Invalid argument)\n");

    Loop loop;
    // The table takes 1 to 64, so 65 and 0 are the nearest numbers outside it.
    for (int s : {0, -1, -5, 65, 1000})
        EXPECT_EQ(zorvo_signal_install_handler(loop.ctx, s, record, nullptr), EINVAL) << s;

    // Two different steps fail. 65 and 0 are no signals and cannot be taken out of the signal set;
    // SIGKILL passes that step, but its action cannot be changed.
    struct Case {
        int signo;
        std::string err;
    } uninstall[] = {
        {65, kError + "Failed to delete a signal to the signal set: err = 22 (Invalid argument)\n"},
        {0, kError + "Failed to delete a signal to the signal set: err = 22 (Invalid argument)\n"},
        {SIGKILL, kError + "Failed to set a signal action: err = 22 (Invalid argument)"},
    };
    for (const auto &k : uninstall) {
        ztest::StderrCapture err;
        EXPECT_EQ(zorvo_signal_uninstall_handler(k.signo), EINVAL) << k.signo;
        EXPECT_EQ(err.text(), k.err) << k.signo;
    }
    {
        ztest::StderrCapture err;
        // A null handler means setting the action to ignore, which the kernel refuses for SIGSTOP.
        EXPECT_EQ(zorvo_signal_install_handler(loop.ctx, SIGSTOP, nullptr, nullptr), EINVAL);
        EXPECT_EQ(err.text(), kError + "Failed to set a signal action: err = 22 (Invalid argument)");
    }
}

// The C library keeps 32 and 33 for itself, and SIGKILL and SIGSTOP cannot be
// ignored: such an install is refused and leaves no entry behind, so the
// number's count fails as for any signal without an entry.
TEST(ZsignalInstall, ARefusedInstallLeavesTheTableAsItWas)
{
    const std::string not_in_set = kError + "Failed to add a signal to the signal set: err = 22 (Invalid argument)\n";
    const std::string no_action = kError + "Failed to set a signal action: err = 22 (Invalid argument)";
    struct Case {
        int signo;
        zsignal_handler_t handler;
        std::string err;
    } cases[] = {
        {32, record, not_in_set},
        {33, record, not_in_set},
        {32, nullptr, no_action},
        {SIGSTOP, nullptr, no_action},
    };
    for (const auto &k : cases) {
        auto end = ztest::run_traced_child([&] {
            Loop loop;
            if (zorvo_signal_init(loop.ctx, nullptr) != 0)
                _exit(2);
            if (zorvo_signal_install_handler(loop.ctx, k.signo, k.handler, nullptr) != EINVAL)
                _exit(3);
            zorvo_signal_get_count(k.signo);
            _exit(4);
        });
        EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT) << k.signo << " " << end.status;
        EXPECT_EQ(end.err, k.err + "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: "
                                   "infra/zorvo/src/zsignal:217: \"sigtp != ((void*)0)\" \n")
            << k.signo;
    }
}

TEST(ZsignalInstall, RegistrationRefusedByTheLoopCanBeRetried)
{
    Loop loop;
    {
        ztest::StderrCapture err;
        // The loop's refusal comes back negative, whereas the table's own refusals in these tests
        // are positive.
        EXPECT_EQ(zorvo_signal_init(nullptr, nullptr), -EINVAL);
        EXPECT_EQ(err.text(), kError + "Failed to add signal fd to event loop: err = 22 (Invalid argument)\n");
    }
    EXPECT_EQ(signal_fd(), -1) << "a descriptor that no loop reads is not kept";
    // An install is enough for the retry; a second init would be refused. The new descriptor also
    // covers SIGURG, whose entry the failed init left in place.
    ASSERT_EQ(zorvo_signal_install_handler(loop.ctx, kRt, record, nullptr), 0);
    g_calls.clear();
    ASSERT_EQ(kill(getpid(), SIGURG), 0);
    ASSERT_EQ(kill(getpid(), kRt), 0);
    // Two signals are pending and each turn reads one, so two turns are needed.
    EXPECT_EQ(evloop_run_once(loop.ctx, -1), 1);
    EXPECT_EQ(evloop_run_once(loop.ctx, -1), 1);
    EXPECT_EQ(zorvo_signal_get_count(SIGURG), 1u);
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST(ZsignalFd, ReadFailureIsReported)
{
    ztest::TraceMark mark;
    // Descriptor -1 makes the read fail with EBADF, which is 9.
    zsignal_fd_ready(nullptr, nullptr, -1, EVLOOP_READ);
    auto ms = mark.since();
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].module, "zsignal");
    EXPECT_EQ(ms[0].level, 3);
    EXPECT_EQ(ms[0].text, "Failed to read signals from fd: err = 9 (Bad file descriptor).");
}

TEST(ZsignalOwner, AnotherThreadsRegistrationEndsTheProcess)
{
    for (bool by_init : {false, true}) {
        pid_t owner = 0, other = 0;
        // The ids go through a pipe because the child aborts and its memory is lost. They are
        // written before the registration, which does not return.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        auto end = ztest::run_traced_child([&] {
            Loop loop;
            // A refused number still makes the caller the owner, and leaves the
            // call counter alone: the init below gets to its owner check.
            if (zorvo_signal_install_handler(loop.ctx, 65, record, nullptr) != EINVAL)
                _exit(2);
            std::thread([&] {
                pid_t ids[2] = {static_cast<pid_t>(gettid()), static_cast<pid_t>(getpid())};
                (void)!write(fds[1], ids, sizeof ids);
                if (by_init)
                    zorvo_signal_init(loop.ctx, nullptr);
                else
                    zorvo_signal_install_handler(loop.ctx, kRt, record, nullptr);
            }).join();
            // Reached only if the registration came back; the parent then finds an exit where it
            // expects a signal.
            _exit(3);
        });
        pid_t ids[2];
        ASSERT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
        close(fds[0]);
        close(fds[1]);
        other = ids[0];
        owner = ids[1]; // the main thread's id is the process id
        ASSERT_TRUE(WIFSIGNALED(end.status));
        EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
        ASSERT_FALSE(end.trace.empty());
        EXPECT_EQ(end.trace.back().module, "zsignal");
        // The message that precedes the abort is the last in the trace and has level 0.
        EXPECT_EQ(end.trace.back().level, 0);
        EXPECT_EQ(end.trace.back().text, "Illegal signal registration by pid " + std::to_string(other) + " (pid " +
                                             std::to_string(owner) + " registered previously)");
    }
}

void charge_nothing(void *, void *, zsignal_entry *) {}

TEST(ZsignalAssert, EntriesThatDoNotExist)
{
    // Builds the text of a failed assertion from its line and its expression, both of which are
    // part of what is compared.
    auto assertion = [](int line, const char *expr) {
        return "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: infra/zorvo/src/zsignal:" +
               std::to_string(line) + ": \"" + expr + "\" \n";
    };
    auto list_with = [](int signo) {
        // signo is captured by value because the body runs after list_with has returned.
        return [signo] {
            Loop l;
            // -1 would end the list before any check, so the negative case uses -2.
            zsignal_entry list[] = {{signo, charge_nothing, nullptr, nullptr, 0, ZSIGNAL_F_ASYNC, nullptr},
                                    {-1, nullptr, nullptr, nullptr, 0, 0, nullptr}};
            zorvo_signal_init(l.ctx, list);
        };
    };
    struct Case {
        const char *what;
        std::function<void()> body;
        std::string err;
    } cases[] = {
        {"count of a free entry", [] { zorvo_signal_get_count(SIGHUP); }, assertion(217, "sigtp != ((void*)0)")},
        {"count of 65", [] { zorvo_signal_get_count(65); }, assertion(217, "sigtp != ((void*)0)")},
        {"count of 0", [] { zorvo_signal_get_count(0); }, assertion(217, "sigtp != ((void*)0)")},
        {"list entry 65", list_with(65), assertion(192, "sigp->signo < (64 + 1)")},
        {"list entry 0", list_with(0), assertion(192, "sigp->signo < (64 + 1)")},
        {"list entry -2", list_with(-2), assertion(192, "sigp->signo < (64 + 1)")},
        {"dispatch without entry",
         [] {
             Loop l;
             zorvo_signal_init(l.ctx, nullptr);
             // An ordinary call, without a signal: SIGHUP is not among the default entries, so the
             // lookup finds nothing.
             zsignal_dispatch(SIGHUP);
         },
         assertion(260, "sigtp != ((void*)0)")},
    };
    for (const auto &k : cases) {
        auto end = ztest::run_traced_child(k.body);
        ASSERT_TRUE(WIFSIGNALED(end.status)) << k.what;
        EXPECT_EQ(WTERMSIG(end.status), SIGABRT) << k.what;
        EXPECT_EQ(end.err, k.err) << k.what;
    }
}

int g_pre_fd = -1;
// A handler has no argument for the descriptor, hence the global; write is among the calls allowed
// in a signal handler.
void pre_reports(int signo)
{
    (void)!write(g_pre_fd, &signo, sizeof signo);
}

TEST(ZsignalFault, AnUnhandledFaultEndsTheProcessByItsSignal)
{
    for (bool with_pre : {true, false}) {
        int fds[2];
        // The parent holds the writing end as well, so a blocking read of an empty pipe would
        // never return; this way it gives -1.
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        auto end = ztest::run_traced_child([&] {
            g_pre_fd = fds[1];
            Loop l;
            // pre_reports is named in both rounds, but it runs only when ZSIGNAL_F_PRE is set.
            zsignal_entry list[] = {
                {SIGSEGV, nullptr, nullptr, nullptr, 0, with_pre ? ZSIGNAL_F_PRE : 0u, pre_reports},
                {-1, nullptr, nullptr, nullptr, 0, 0, nullptr}};
            zorvo_signal_init(l.ctx, list);
            // volatile keeps the compiler from dropping or changing the store that has to fault.
            volatile int *null = nullptr;
            *null = 1;
            _exit(3);
        });
        ASSERT_TRUE(WIFSIGNALED(end.status)) << with_pre;
        // The process must end by SIGSEGV itself, with or without a pre-handler, so that its
        // parent sees the real cause.
        EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
        int signo = 0;
        EXPECT_EQ(read(fds[0], &signo, sizeof signo), with_pre ? static_cast<ssize_t>(sizeof signo) : -1);
        EXPECT_EQ(signo, with_pre ? SIGSEGV : 0);
        close(fds[0]);
        close(fds[1]);
    }
}

} // namespace
