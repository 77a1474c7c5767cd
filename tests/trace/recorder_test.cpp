// The recorder end to end: a child process records, ztrace-decode reads the file.
#include "process.h"
#include "recorder_fixture.h"
#include "ztr_file.h"
#include "ztrace_rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

extern "C" char *program_invocation_short_name;

namespace {

using ztest::json_number;
using ztest::json_string;
using Recorder = ztest::RecorderTest;
using ztest::Decoded;

void emit_every_argument_list()
{
    zt_rt_NONE();
    zt_rt_TEXT("alpha");
    zt_rt_TEXT_NUM("beta", 7u);
    zt_rt_NUM_TEXT(-3, "gamma");
    zt_rt_NUM_NUM(-1, 0xbeef);
    zt_rt_TEXT_TEXT_NUM("one", "two", 3u);
    zt_rt_TEXT_TEXT("key", "value");
    zt_rt_TNTN("a", 1u, "b", 2u);
    zt_rt_TNT("x", 9u, "y");
    zt_rt_NUM(4294967295u);
    const char *line = "show interfaces brief";
    zt_rt_COUNTED(5, 15, 10, line + 5);
    zt_rt_NNN(10u, 0u, 1u);
    zt_rt_WIDE_NUM(UINT64_C(0x123456789abc), 5u);
    zt_rt_WIDE(INT64_C(-5000000000));
    zt_rt_PERCENT('z');
    zt_rt_POINTER(reinterpret_cast<const void *>(uintptr_t{0x1234}));
}

const std::vector<std::string> kEveryArgumentList = {
    "no arguments",
    "text alpha",
    "text beta number 7",
    "number -3 text gamma",
    "-1 and beef",
    "one two 3",
    "key=value",
    "a 1 b 2",
    "x 9 y",
    "number 4294967295",
    "start: 5 end: 15 substr: [interfaces]",
    "10.0.1",
    "20015998343868 5",
    "-5000000000",
    "100% of z",
    "at 0x1234",
};

TEST_F(Recorder, EveryArgumentListSurvivesAbort)
{
    int status = record([] {
        emit_every_argument_list();
        zt_rt_FATAL("ending");
        abort();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    std::vector<std::string> expected = kEveryArgumentList;
    expected.push_back("fatal ending");
    EXPECT_EQ(texts(), expected);
}

TEST_F(Recorder, MessagesSurviveSigkill)
{
    int status = record([] {
        emit_every_argument_list();
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(texts(), kEveryArgumentList);
}

TEST_F(Recorder, TextMode)
{
    ASSERT_EQ(record([] { zt_rt_TEXT_NUM("beta", 7u); }), 0);
    ztest::ToolResult r = decode();
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = ztest::lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find("text beta number 7"), std::string::npos) << lines[0];
}

// Lines name the program and its pid, and a thread by the name it gave
// itself: one named before its first message, one that renamed itself after
// filling a chunk (its later chunks carry the new name, which the decoder
// shows), and the main thread, which keeps the kernel's name.
TEST_F(Recorder, LinesNameTheProgramAndTheThreads)
{
    ASSERT_EQ(record([] {
                  zt_rt_NUM(1u);
                  std::thread([] {
                      pthread_setname_np(pthread_self(), "rx worker");
                      zt_rt_NUM(2u);
                  }).join();
                  std::thread([] {
                      zt_rt_NUM(3u);
                      pthread_setname_np(pthread_self(), "renamed");
                      // Past the name's re-read interval, then a chunk's worth.
                      usleep(20000);
                      for (unsigned i = 0; i < 1000; ++i)
                          zt_rt_NUM(4u);
                  }).join();
              }),
              0);
    ztest::ToolResult r = decode();
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = ztest::lines_of(r.out);
    ASSERT_EQ(lines.size(), 1003u);
    auto who = [](const std::string &line) {
        size_t start = line.find(' ') + 1;
        return line.substr(start, line.find(' ', start) - start);
    };
    const std::string program = "trace_recorder_test[";
    EXPECT_TRUE(who(lines[0]).starts_with(program)) << lines[0];
    EXPECT_EQ(who(lines[0]).find(':'), std::string::npos) << lines[0];
    EXPECT_TRUE(who(lines[1]).starts_with(program) && who(lines[1]).ends_with(":rx_worker")) << lines[1];
    EXPECT_TRUE(who(lines[2]).ends_with(":renamed")) << lines[2];
    EXPECT_TRUE(who(lines.back()).ends_with(":renamed")) << lines.back();
    auto m = messages();
    ASSERT_EQ(m.size(), 1003u);
    EXPECT_NE(m[1].json.find("\"program\":\"trace_recorder_test\",\"thread\":\"rx worker\""), std::string::npos)
        << m[1].json;
}

TEST_F(Recorder, JsonCarriesIdentityOfEachMessage)
{
    ASSERT_EQ(record([] {
                  zt_rt_ERROR(1u);
                  zt_rt_STALL(2u);
              }),
              0);
    auto m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].module, "trace_recorder_test");
    EXPECT_EQ(m[0].level, 3);
    EXPECT_EQ(m[0].flags, 0);
    EXPECT_EQ(m[0].index, 15);
    EXPECT_EQ(json_number(m[0].json, "catalogue"), 9);
    EXPECT_EQ(m[1].flags, 4);
    EXPECT_GT(json_number(m[0].json, "ts_ns"), 1600000000LL * 1000000000LL);
    EXPECT_GT(json_number(m[0].json, "pid"), 0);
    EXPECT_LE(json_number(m[0].json, "ts_ns"), json_number(m[1].json, "ts_ns"));
}

TEST_F(Recorder, NullTextIsRecordedAsAbsent)
{
    ASSERT_EQ(record([] {
                  zt_rt_TEXT(nullptr);
                  zt_rt_TEXT_TEXT(nullptr, "v");
              }),
              0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"text (null)", "(null)=v"}));
}

TEST_F(Recorder, LongTextIsCut)
{
    ASSERT_EQ(record([] {
                  std::string big(5000, 'q');
                  zt_rt_TEXT(big.c_str());
              }),
              0);
    auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], "text " + std::string(ZTRACE_TEXT_MAX, 'q'));
}

TEST_F(Recorder, LevelFilter)
{
    struct Case {
        const char *level;
        std::vector<std::string> kept;
    };
    for (const Case &c : {Case{nullptr, {"fatal f", "error 3", "number 6"}},
                          Case{"7", {"fatal f", "error 3", "number 6", "detail 7"}},
                          Case{"3", {"fatal f", "error 3"}},
                          Case{"0", {"fatal f"}},
                          Case{"9", {"fatal f", "error 3", "number 6"}}, // out of range: default
                          Case{"x", {"fatal f", "error 3", "number 6"}},
                          // Levels of their own for named modules; the bare number for the others.
                          Case{"@=7,3", {"fatal f", "error 3", "number 6", "detail 7"}},
                          Case{"3,@=7", {"fatal f", "error 3", "number 6", "detail 7"}},
                          Case{"@=3,7", {"fatal f", "error 3"}},
                          Case{"other=7", {"fatal f", "error 3", "number 6"}},
                          Case{"@=9,3", {"fatal f", "error 3"}}, // a bad item is passed over
                          Case{"@=,x,7", {"fatal f", "error 3", "number 6", "detail 7"}},
                          Case{"@=0,@=7", {"fatal f", "error 3", "number 6", "detail 7"}}}) { // the last counts
        std::map<std::string, std::string> env;
        if (c.level) {
            // "@" stands for the program's own module, named after it.
            std::string level = c.level;
            for (size_t at; (at = level.find('@')) != std::string::npos;)
                level.replace(at, 1, program_invocation_short_name);
            env["ZTRACE_LEVEL"] = level;
        }
        ASSERT_EQ(record(
                      [] {
                          zt_rt_FATAL("f");
                          zt_rt_ERROR(3u);
                          zt_rt_NUM(6u);
                          zt_rt_DETAIL(7u);
                      },
                      env),
                  0);
        EXPECT_EQ(texts(), c.kept) << "ZTRACE_LEVEL=" << (c.level ? c.level : "(unset)");
    }
}

TEST_F(Recorder, ThreadsRecordEveryMessageInOrder)
{
    constexpr unsigned kThreads = 8, kEach = 5000;
    ASSERT_EQ(record(
                  [] {
                      std::vector<std::thread> threads;
                      for (unsigned t = 0; t < kThreads; ++t)
                          threads.emplace_back([t] {
                              for (unsigned i = 0; i < kEach; ++i)
                                  zt_rt_SEQ(t, i);
                          });
                      for (auto &th : threads)
                          th.join();
                  },
                  {{"ZTRACE_SIZE", "16"}}),
              0);
    std::map<unsigned, unsigned> next; // thread -> next message number
    std::map<unsigned, long long> tid_of;
    size_t total = 0;
    for (auto &m : messages()) {
        unsigned t = 0, i = 0;
        ASSERT_EQ(sscanf(m.text.c_str(), "thread %u message %u", &t, &i), 2) << m.text;
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        if (tid_of.count(t)) {
            EXPECT_EQ(tid_of[t], m.tid);
        }
        tid_of[t] = m.tid;
        ++total;
    }
    EXPECT_EQ(total, size_t{kThreads} * kEach);
    std::set<long long> tids;
    for (auto &[t, tid] : tid_of)
        tids.insert(tid);
    EXPECT_EQ(tids.size(), kThreads);
}

TEST_F(Recorder, FullSpaceReusesOldestChunksAndCountsTheLoss)
{
    constexpr unsigned kCount = 200000; // far more than 1 MiB holds
    ASSERT_EQ(record([] {
                  for (unsigned i = 0; i < kCount; ++i)
                      zt_rt_NUM(i);
              }),
              0);
    ztest::ToolResult r = decode({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = ztest::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // The newest messages are kept, without a gap, up to the last one.
    unsigned first = 0, last = 0;
    sscanf(json_string(lines.front(), "text").c_str(), "number %u", &first);
    sscanf(json_string(lines.back(), "text").c_str(), "number %u", &last);
    EXPECT_EQ(last, kCount - 1);
    EXPECT_EQ(lines.size(), size_t{last - first + 1});
    // What is gone is reported, exactly.
    EXPECT_EQ(ztest::losses_of(r.err).overwritten, first) << r.err;
}

// Threads that fill the file many times over, at different rates, reuse chunks
// of their own ahead of their turn: no thread's newest messages are lost for
// that, each thread's messages stay in order, and every lost message is counted.
// The numbers of the "thread T message I" texts of a decoded --json run, by
// thread, in the order decoded.
std::map<unsigned, std::vector<unsigned>> sequence_by_thread(const std::string &out)
{
    std::map<unsigned, std::vector<unsigned>> seen;
    for (auto &line : ztest::lines_of(out)) {
        unsigned t = 0, i = 0;
        if (sscanf(json_string(line, "text").c_str(), "thread %u message %u", &t, &i) == 2)
            seen[t].push_back(i);
        else
            ADD_FAILURE() << "not a sequence message: " << line;
    }
    return seen;
}

size_t message_count(const std::map<unsigned, std::vector<unsigned>> &seen)
{
    size_t n = 0;
    for (auto &[t, numbers] : seen)
        n += numbers.size();
    return n;
}

TEST_F(Recorder, ThreadsSharingAFullFileKeepTheirNewestMessages)
{
    // Thread t emits (t + 1) * kStep messages a round.
    constexpr unsigned kThreads = 4, kRounds = 60, kStep = 100;
    auto emitted_by = [](unsigned t) { return kRounds * kStep * (t + 1); };
    ASSERT_EQ(record([&] {
                  pthread_barrier_t round;
                  pthread_barrier_init(&round, nullptr, kThreads);
                  std::vector<std::thread> threads;
                  for (unsigned t = 0; t < kThreads; ++t)
                      threads.emplace_back([t, &round, &emitted_by] {
                          for (unsigned i = 0; i < emitted_by(t); ++i) {
                              if (i % (kStep * (t + 1)) == 0)
                                  pthread_barrier_wait(&round);
                              zt_rt_SEQ(t, i);
                          }
                      });
                  for (auto &th : threads)
                      th.join();
                  pthread_barrier_destroy(&round);
              }),
              0);
    ztest::ToolResult r = decode({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<unsigned, std::vector<unsigned>> seen = sequence_by_thread(r.out);
    size_t total = message_count(seen), emitted = 0;
    ASSERT_EQ(seen.size(), size_t{kThreads});
    for (auto &[t, numbers] : seen) {
        SCOPED_TRACE("thread " + std::to_string(t));
        emitted += emitted_by(t);
        for (size_t k = 1; k < numbers.size(); ++k)
            ASSERT_LT(numbers[k - 1], numbers[k]);
        // The last round of each thread is there, without a gap.
        size_t last_round = kStep * (t + 1);
        ASSERT_GE(numbers.size(), last_round);
        EXPECT_EQ(numbers.back(), emitted_by(t) - 1);
        EXPECT_EQ(numbers[numbers.size() - last_round], emitted_by(t) - last_round);
    }
    // The 1 MiB file holds 60 chunks of 511 of these messages; reusing chunks
    // a little ahead of their turn keeps most of it in use.
    EXPECT_GE(total, 50u * 511);
    ztest::Losses l = ztest::losses_of(r.err);
    EXPECT_EQ(l.dropped, 0u) << r.err;
    EXPECT_EQ(total + l.overwritten + l.unreadable, emitted) << r.err;
}

// A chunk that a thread took ahead of its turn is not handed on while it is
// new: threads that come and go, each taking a chunk where claim order says,
// do not take the newest messages of a busy thread.
TEST_F(Recorder, ChunksTakenAheadOfTheirTurnAreNotReusedWhileNew)
{
    constexpr unsigned kBusy = 100000, kEvery = 200;
    ASSERT_EQ(record([] {
                  for (unsigned i = 0; i < kBusy; ++i) {
                      zt_rt_SEQ(0, i);
                      if (i % kEvery == 0)
                          std::thread([i] { zt_rt_SEQ(1, i); }).join();
                  }
              }),
              0);
    ztest::ToolResult r = decode({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<unsigned, std::vector<unsigned>> seen = sequence_by_thread(r.out);
    size_t total = message_count(seen);
    const std::vector<unsigned> &busy = seen[0];
    ASSERT_FALSE(busy.empty());
    EXPECT_EQ(busy.back(), kBusy - 1);
    EXPECT_EQ(busy.size(), size_t{kBusy - busy.front()}) << "a gap in the busy thread's newest messages";
    ztest::Losses l = ztest::losses_of(r.err);
    EXPECT_EQ(total + l.overwritten + l.dropped, size_t{kBusy + kBusy / kEvery}) << r.err;
}

// A thread's own chunks are not reused while they are new: a thread that
// starts on a file filled by threads now gone keeps all it writes, up to half
// the file, and the gone threads' older messages make the room.
TEST_F(Recorder, AThreadsNewChunksOutliveOlderChunksOfOthers)
{
    // The 1 MiB file holds 60 chunks of 511 of these messages.
    constexpr unsigned kGone = 80, kBusy = 30 * 511;
    ASSERT_EQ(record([] {
                  for (unsigned t = 1; t <= kGone; ++t)
                      std::thread([t] { zt_rt_SEQ(t, 0); }).join();
                  for (unsigned i = 0; i < kBusy; ++i)
                      zt_rt_SEQ(0, i);
              }),
              0);
    ztest::ToolResult r = decode({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<unsigned, std::vector<unsigned>> seen = sequence_by_thread(r.out);
    size_t total = message_count(seen);
    const std::vector<unsigned> &busy = seen[0];
    ASSERT_EQ(busy.size(), size_t{kBusy}) << "the busy thread lost messages to its own chunks' reuse";
    EXPECT_EQ(busy.front(), 0u);
    ztest::Losses l = ztest::losses_of(r.err);
    EXPECT_EQ(total + l.overwritten + l.dropped, size_t{kBusy + kGone}) << r.err;
}

// A signal handler that emits while the interrupted code is emitting too.
std::atomic<unsigned> g_in_handler{0};
void emit_in_handler(int)
{
    zt_rt_TEXT_NUM("handler", g_in_handler.fetch_add(1));
}

TEST_F(Recorder, SignalHandlerEmitsDuringEmit)
{
    // The main thread emits until the handler has run often enough (bounded,
    // since sanitizers and emulators deliver signals slowly).
    constexpr unsigned kMain = 20000, kMax = 400000, kWanted = 50;
    int status = record(
        [] {
            // Set the file up first: handlers that interrupt the set-up itself drop.
            zt_rt_TEXT_NUM("main", 0u);
            struct sigaction sa = {};
            sa.sa_handler = emit_in_handler;
            sigaction(SIGUSR1, &sa, nullptr);
            ztest::SignalPest pest(pthread_self(), SIGUSR1, g_in_handler);
            unsigned i = 1;
            for (; i < kMain || (g_in_handler.load() < kWanted && i < kMax); ++i)
                zt_rt_TEXT_NUM("main", i);
            pest.stop();
            zt_rt_TEXT_NUM("emitted", i);
            zt_rt_TEXT_NUM("handled", g_in_handler.load());
        },
        {{"ZTRACE_SIZE", "64"}});
    ASSERT_EQ(status, 0);
    std::map<std::string, unsigned> total;
    unsigned main_next = 0;
    std::set<unsigned> handled; // handlers may run nested under sanitizers: no order
    for (auto &m : messages()) {
        char who[16] = {};
        unsigned n = 0;
        ASSERT_EQ(sscanf(m.text.c_str(), "text %15s number %u", who, &n), 2) << m.text;
        std::string w = who;
        if (w == "emitted" || w == "handled") {
            total[w] = n;
        } else if (w == "main") {
            EXPECT_EQ(n, main_next) << m.json; // nothing lost, nothing torn
            main_next = n + 1;
        } else {
            EXPECT_TRUE(handled.insert(n).second) << "handler message " << n << " twice";
        }
    }
    EXPECT_EQ(main_next, total["emitted"]);
    EXPECT_EQ(handled.size(), total["handled"]);
    EXPECT_GT(total["handled"], 0u);
    if (!handled.empty()) {
        EXPECT_EQ(*handled.rbegin() + 1, total["handled"]);
    }
}

TEST_F(Recorder, ForkedChildRecordsIntoItsOwnFile)
{
    std::string child_file;
    int status = ztest::run_in_child([&] {
        setenv("ZTRACE_DIR", dir_.c_str(), 1);
        unsetenv("ZTRACE_FILE");
        zt_rt_TEXT("parent before fork");
        pid_t child = fork();
        if (child == 0) {
            zt_rt_TEXT("child");
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        zt_rt_TEXT("parent after fork");
        // Tell the test where the files are: the names carry the pids.
        std::string names = std::to_string(getpid()) + " " + std::to_string(child);
        FILE *f = fopen((dir_ + "/pids").c_str(), "w");
        fputs(names.c_str(), f);
        fclose(f);
    });
    ASSERT_EQ(status, 0);
    long parent = 0, child = 0;
    FILE *f = fopen((dir_ + "/pids").c_str(), "r");
    ASSERT_TRUE(f);
    ASSERT_EQ(fscanf(f, "%ld %ld", &parent, &child), 2);
    fclose(f);
    auto texts_of = [&](long pid) {
        file_ = dir_ + "/trace_recorder_test." + std::to_string(pid) + ".ztr";
        return texts();
    };
    EXPECT_EQ(texts_of(parent), (std::vector<std::string>{"text parent before fork", "text parent after fork"}));
    EXPECT_EQ(texts_of(child), (std::vector<std::string>{"text child"}));
    // Identifiers that the parent registered name their modules in the child's file too.
    auto m = messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].module, "trace_recorder_test");
}

TEST_F(Recorder, DefaultFileNameAndMissingDirectory)
{
    std::string nested = dir_ + "/a/b";
    ASSERT_EQ(ztest::run_in_child([&] {
                  unsetenv("ZTRACE_FILE");
                  setenv("ZTRACE_DIR", nested.c_str(), 1);
                  zt_rt_NONE();
                  FILE *f = fopen((dir_ + "/pid").c_str(), "w");
                  fprintf(f, "%d", getpid());
                  fclose(f);
              }),
              0);
    long pid = 0;
    FILE *f = fopen((dir_ + "/pid").c_str(), "r");
    ASSERT_TRUE(f);
    ASSERT_EQ(fscanf(f, "%ld", &pid), 1);
    fclose(f);
    file_ = nested + "/trace_recorder_test." + std::to_string(pid) + ".ztr";
    EXPECT_EQ(texts(), (std::vector<std::string>{"no arguments"}));
}

TEST_F(Recorder, ForeignFileInTheWayIsNotFollowed)
{
    // A link planted where the default name will be must not lead the
    // recorder to overwrite its target.
    std::string victim = dir_ + "/victim";
    FILE *v = fopen(victim.c_str(), "w");
    fputs("precious", v);
    fclose(v);
    ASSERT_EQ(ztest::run_in_child([&] {
                  unsetenv("ZTRACE_FILE");
                  setenv("ZTRACE_DIR", dir_.c_str(), 1);
                  std::string link = dir_ + "/trace_recorder_test." + std::to_string(getpid()) + ".ztr";
                  if (symlink(victim.c_str(), link.c_str()) != 0)
                      _exit(2);
                  zt_rt_NONE();
              }),
              0);
    struct stat st = {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8);
}

TEST_F(Recorder, ModulesAreRegisteredOnceByName)
{
    ASSERT_EQ(record([] {
                  uint16_t a = 0, b = 0, again = 0;
                  uint32_t wa = 0, wb = 0, wagain = 0;
                  ztrace_module_init_fn("alpha", &a, &wa);
                  ztrace_module_init_fn("beta", &b, &wb);
                  uint16_t kept = a;
                  ztrace_module_init_fn("other", &a, &wa); // already registered: kept
                  ztrace_module_init_fn("alpha", &again, &wagain);
                  if (a != kept || again != a || b == a || a == 0 || b == 0 || wa == 0)
                      _exit(3);
                  ztrace_emit_4(ZTRACE_CATALOGUE_RT, 9, a, ZTRACE_LEVEL_WORD(6, 0), 1);
                  ztrace_emit_4(ZTRACE_CATALOGUE_RT, 9, b, ZTRACE_LEVEL_WORD(6, 0), 2);
                  ztrace_emit_4(ZTRACE_CATALOGUE_RT, 9, 0, ZTRACE_LEVEL_WORD(6, 0), 3);
              }),
              0);
    auto m = messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].module, "alpha");
    EXPECT_EQ(m[1].module, "beta");
    EXPECT_EQ(m[2].module, "");
}

// The thread's last recorded message gives its module and level word (level,
// then flags) to a backtrace that follows it; a message the level filter
// drops changes neither. Emitted for more than a second: where the counter's
// rate is derived, the first second's emits take the general path and the
// later ones the inline path, which both keep the two.
TEST_F(Recorder, LastMessageNamesItsModuleAndLevel)
{
    ASSERT_EQ(record([] {
                  uint16_t m = 0;
                  uint32_t word = 0;
                  ztrace_module_init_fn("last", &m, &word);
                  if (ztrace_last_level() != 0)
                      _exit(2);
                  timespec start{}, now{};
                  clock_gettime(CLOCK_MONOTONIC, &start);
                  for (uint32_t i = 0;; ++i) {
                      ztrace_emit_4(ZTRACE_CATALOGUE_RT, 9, m, ZTRACE_LEVEL_WORD(6, 0x12), i);
                      ztrace_emit_4(ZTRACE_CATALOGUE_RT, 14, 0, ZTRACE_LEVEL_WORD(7, 0x34), i); // not recorded
                      if (ztrace_last_level() != (6u | 0x12u << 8) || ztrace_last_module_id() != m)
                          _exit(3);
                      clock_gettime(CLOCK_MONOTONIC, &now);
                      if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > 1300)
                          break;
                      usleep(10000);
                  }
              }),
              0);
    auto m = messages();
    ASSERT_GT(m.size(), 100u);
    EXPECT_EQ(m.back().module, "last");
}

void report_with_backtrace()
{
    zt_rt_STALL(5u);
    for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
        ztrace_backtrace_wrapper(ztrace_last_module_id(), static_cast<uint8_t>(ztrace_last_level() & 0xff));
}

TEST_F(Recorder, BacktraceFollowsItsMessage)
{
    ASSERT_EQ(record([] {
                  report_with_backtrace();
                  zt_rt_NONE();
              }),
              0);
    auto m = messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].text, "stalled 5");
    EXPECT_NE(m[1].json.find("\"frames\":[\"0x"), std::string::npos) << m[1].json;
    EXPECT_EQ(m[1].level, 3);
    EXPECT_EQ(m[1].module, m[0].module);
    EXPECT_EQ(m[2].text, "no arguments");
}

// More catalogues than the header's first page holds slots for: each keeps a
// slot of its own, those past the first page in the table's further pages, and
// each record names its own catalogue (these digests are in no file, so the
// decoder shows them).
TEST_F(Recorder, CataloguesBeyondTheFirstSlotsKeepTheirOwn)
{
    constexpr unsigned kCatalogues = 3 * ZTR_FIRST_CATALOGUES;
    alignas(16) static uint8_t digests[kCatalogues][16];
    for (unsigned i = 0; i < kCatalogues; ++i)
        for (unsigned b = 0; b < 16; ++b)
            digests[i][b] = static_cast<uint8_t>(0xa0 + b + i * 16);
    ASSERT_EQ(record([] {
                  for (unsigned i = 0; i < kCatalogues; ++i)
                      ztrace_emit_4(digests[i], 0, 0, ZTRACE_LEVEL_WORD(6, 0), i);
              }),
              0);
    ztest::ToolResult r = decode();
    std::vector<std::string> lines = ztest::lines_of(r.out);
    ASSERT_EQ(lines.size(), kCatalogues) << r.out;
    for (unsigned i = 0; i < kCatalogues; ++i) {
        std::string hex;
        for (unsigned b = 0; b < 16; ++b) {
            char two[3];
            snprintf(two, sizeof two, "%02x", digests[i][b]);
            hex += two;
        }
        EXPECT_NE(lines[i].find("<catalogue " + hex + " not found"), std::string::npos) << lines[i];
    }
}

// A process's first backtrace, whether its own code or a signal handler takes
// it, is recorded, and leaves the thread's signal mask as it found it (the
// unwinder's first walk runs with the thread's signals blocked).
TEST_F(Recorder, FirstBacktraceInAHandlerOrOutside)
{
    struct Case {
        const char *name;
        void (*body)();
    };
    const Case cases[] = {
        {"in a handler",
         [] {
             struct sigaction sa{};
             sa.sa_handler = [](int) { report_with_backtrace(); };
             sigaction(SIGUSR1, &sa, nullptr);
             raise(SIGUSR1);
         }},
        {"outside, with a signal blocked",
         [] {
             sigset_t before, after;
             sigemptyset(&before);
             sigaddset(&before, SIGUSR2);
             pthread_sigmask(SIG_SETMASK, &before, nullptr);
             report_with_backtrace();
             pthread_sigmask(SIG_SETMASK, nullptr, &after);
             for (int signo = 1; signo < NSIG; ++signo)
                 if (sigismember(&before, signo) != sigismember(&after, signo))
                     _exit(6);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(record(c.body), 0);
        auto m = messages();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0].text, "stalled 5");
        EXPECT_NE(m[1].json.find("\"frames\":[\"0x"), std::string::npos) << m[1].json;
    }
}

// Emits make system calls on their slow paths (setting the file up, finding
// a catalogue's file, taking chunks): errno comes out as it went in, as a
// signal handler that emits needs.
TEST_F(Recorder, EmitsLeaveErrnoAlone)
{
    ASSERT_EQ(record([] {
                  errno = ERANGE;
                  for (unsigned i = 0; i < 3000; ++i) {
                      zt_rt_NUM(i);
                      zt_rt_TEXT("x");
                      if (errno != ERANGE)
                          _exit(4);
                  }
              }),
              0);
}

// A payload larger than a record can hold is refused and counted as dropped,
// whatever its size; none comes back as a buffer smaller than asked for.
TEST_F(Recorder, ReserveRefusesPayloadsThatDoNotFit)
{
    std::vector<size_t> sizes = {16384 /* a whole chunk */, SIZE_MAX, SIZE_MAX - 16, SIZE_MAX / 2 + 1};
    // Where size_t is wider than a record length: a size whose low 32 bits alone would fit.
    if constexpr (sizeof(size_t) > 4)
        sizes.push_back(static_cast<size_t>(uint64_t{1} << 32 | 8));
    ASSERT_EQ(record([&] {
                  zt_rt_NUM(1u); // the catalogue is the thread's last: the inline path decides
                  for (size_t size : sizes)
                      if (ztrace_emit_reserve(ZTRACE_CATALOGUE_RT, 9, 0, ZTRACE_LEVEL_WORD(6, 0), size))
                          _exit(5);
                  zt_rt_NUM(2u);
              }),
              0);
    ztest::ToolResult r = decode();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ztest::lines_of(r.out).size(), 2u) << r.out;
    EXPECT_EQ(ztest::losses_of(r.err).dropped, sizes.size()) << r.err;
}

TEST(TraceScope, OnceIndentRunsTheBodyOnce)
{
    int runs = 0;
    for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
        ++runs;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ztscope_once_indent(), 0);
}

TEST(TracebackFormat, WritesWholeFramesAndAlwaysTerminates)
{
    void *frames[] = {reinterpret_cast<void *>(0x1000), reinterpret_cast<void *>(0xdeadbeef),
                      reinterpret_cast<void *>(0x2)};
    struct Case {
        size_t size;
        int count;
        const char *text;
    };
    for (const Case &c : {Case{512, 3, "0x1000 0xdeadbeef 0x2"}, Case{512, 0, ""}, Case{512, 1, "0x1000"},
                          Case{7, 3, "0x1000"},   // room for one frame and the terminator
                          Case{6, 3, ""},         // not even one
                          Case{18, 3, "0x1000 0xdeadbeef"}, Case{1, 3, ""}}) {
        char buf[512];
        memset(buf, 'X', sizeof buf);
        int n = ztrace_traceback_format(buf, c.size, 0, frames, c.count);
        EXPECT_STREQ(buf, c.text) << "size " << c.size << " count " << c.count;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
    char buf[8] = "keep";
    EXPECT_EQ(ztrace_traceback_format(buf, 8, 0, nullptr, 3), 0);
    EXPECT_STREQ(buf, "");
}

TEST(TraceLevel, EnabledFollowsTheFilter)
{
    int status = ztest::run_in_child([] {
        setenv("ZTRACE_FILE", "/dev/null", 1); // recording off: no level is enabled
        _exit(ztrace_level_enabled(ZTRACE_LEVEL_WORD(0, 0)) ? 1 : 0);
    });
    EXPECT_EQ(status, 0);
}

} // namespace
