// ztrace-decode on traces of real processes, and zorvo-info chassis.
#include <gtest/gtest.h>

#include <zorvo/platform.h>

#include <board_subtypes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "process.h"
#include "spawn.h"
#include "ztr_file.h"

namespace fs = std::filesystem;
using ztest::lines_of;

namespace {

using ttest::TempDir;

ttest::Ran decode(const TempDir &dir, std::vector<std::string> args)
{
    return ttest::run(ZTRACE_DECODE, args, {}, dir.file("decode.out"));
}

// A decode that succeeded without a word on standard error, whose lines end
// with `texts`, one each, in order.
void expect_lines_end_with(const ttest::Ran &d, const std::vector<std::string> &texts)
{
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    std::vector<std::string> lines = lines_of(d.out);
    ASSERT_EQ(lines.size(), texts.size()) << d.out;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(texts[i])) << lines[i];
}

// What the rebuilt program records, by either build.
const std::vector<std::string> kRebuiltTexts = {" rebuilt L6 rebuilt program, run 7", " rebuilt L6 step load of 2",
                                                " rebuilt L6 done: ok"};

// Fields of a text line: time, pid/tid, module, level.
struct Fields {
    std::string time, pid, tid;
    int level = -1;
};

Fields fields(const std::string &line)
{
    Fields f;
    std::istringstream in(line);
    std::string who, module, level;
    in >> f.time >> who >> module >> level;
    f.pid = who.substr(0, who.find('/'));
    f.tid = who.substr(who.find('/') + 1);
    f.level = level.size() >= 2 ? level[1] - '0' : -1;
    return f;
}

// Three processes' traces in one directory.
class Timeline : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        for (const char *tag : {"alpha", "beta", "gamma"}) {
            ttest::Ran r = ttest::run(WRITER, {"timeline", tag},
                                      {"ZTRACE_FILE=" + dir_->file(std::string(tag) + ".ztr"), "ZTRACE_LEVEL=7"},
                                      dir_->file("writer.out"));
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ttest::Ran all = decode(*dir_, {dir_->path().string()});
        ASSERT_EQ(all.status, 0) << all.err;
        all_ = new std::vector<std::string>(lines_of(all.out));
    }
    static void TearDownTestSuite()
    {
        delete all_;
        delete dir_;
    }
    static TempDir *dir_;
    static std::vector<std::string> *all_;
};
TempDir *Timeline::dir_;
std::vector<std::string> *Timeline::all_;

TEST_F(Timeline, DirectoryIsOneTimelineOfEveryProcessAndThread)
{
    const std::vector<std::string> &lines = *all_;
    // Per process 10 messages and a backtrace in the main thread, 3 in the worker.
    ASSERT_EQ(lines.size(), 3 * 14u) << testing::PrintToString(lines);
    std::map<std::string, std::set<std::string>> threads;
    for (size_t i = 0; i < lines.size(); ++i) {
        Fields f = fields(lines[i]);
        threads[f.pid].insert(f.tid);
        if (i > 0) { // the time stamps all have the same width
            EXPECT_LE(fields(lines[i - 1]).time, f.time) << lines[i - 1] << "\n" << lines[i];
        }
    }
    EXPECT_EQ(threads.size(), 3u);
    for (const auto &[pid, tids] : threads)
        EXPECT_EQ(tids.size(), 2u) << pid;
    for (const char *tag : {"alpha", "beta", "gamma"}) {
        for (std::string text : {"timeline %s step 0", "timeline %s step 2", "worker of %s says 2",
                                 "timeline %s failed: no carrier"}) {
            text.replace(text.find("%s"), 2, tag);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.ends_with(text); }),
                      1) << text;
        }
    }
    // Files named one by one read the same as their directory.
    ttest::Ran files = decode(*dir_, {dir_->file("gamma.ztr"), dir_->file("alpha.ztr"), dir_->file("beta.ztr")});
    EXPECT_EQ(lines_of(files.out), lines);
}

TEST_F(Timeline, LevelFilterKeepsTheMoreSevere)
{
    struct Case {
        const char *level;
        int max;
        size_t count; // per process
    } cases[] = {{"error", 3, 4}, {"3", 3, 4}, {"fatal", 0, 1}, {"6", 6, 11}, {"detail", 7, 14}};
    for (const Case &c : cases) {
        ttest::Ran r = decode(*dir_, {"--level", c.level, dir_->path().string()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        EXPECT_EQ(lines.size(), 3 * c.count) << c.level << "\n" << r.out;
        for (const std::string &l : lines)
            EXPECT_LE(fields(l).level, c.max) << c.level << ": " << l;
    }
}

TEST_F(Timeline, TimeWindowIncludesBothEnds)
{
    const std::vector<std::string> &lines = *all_;
    ASSERT_GT(lines.size(), 20u);
    std::string since = fields(lines[5]).time, until = fields(lines[lines.size() - 6]).time;
    std::vector<std::string> expected;
    for (const std::string &l : lines)
        if (fields(l).time >= since && fields(l).time <= until)
            expected.push_back(l);
    ttest::Ran r = decode(*dir_, {"--since", since, "--until=" + until + "Z", dir_->path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), expected);

    // Seconds since the epoch.
    EXPECT_EQ(lines_of(decode(*dir_, {"--since", "0", dir_->path().string()}).out).size(), lines.size());
    EXPECT_EQ(decode(*dir_, {"--until", "1.5", dir_->path().string()}).out, "");
}

TEST_F(Timeline, BadFilterValuesAreUsageErrors)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"--level", "8"}, {"--level=warnings"}, {"--since", "yesterday"},
                                          {"--until", "2026-13-01T00:00:00"}, {"--since"}, {"--format=xml"},
                                          {"--follow", "--format=chrome"}}) {
        std::string what = testing::PrintToString(args);
        args.push_back(dir_->path().string());
        ttest::Ran r = decode(*dir_, args);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << what << ": " << r.status;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << what;
    }
}

TEST_F(Timeline, BacktraceNamesTheFunctionAndLine)
{
    size_t seen = 0;
    for (const std::string &l : *all_) {
        if (l.find("backtrace:") == std::string::npos)
            continue;
        ++seen;
        EXPECT_NE(l.find(" known_backtrace_function+0x"), std::string::npos) << l;
        EXPECT_NE(l.find("(writer.c:"), std::string::npos) << l;
    }
    EXPECT_EQ(seen, 3u);
    ttest::Ran json = decode(*dir_, {"--json", dir_->file("alpha.ztr")});
    EXPECT_NE(json.out.find("\"symbols\":[\"0x"), std::string::npos) << json.out;
}

TEST(Directory, WithoutTracesIsAnError)
{
    TempDir dir;
    fs::create_directory(dir.path() / "empty");
    ttest::Ran r = decode(dir, {dir.file("empty")});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    EXPECT_NE(r.err.find("no trace files"), std::string::npos) << r.err;
}

// Waits until `done` holds, up to a bound generous enough for qemu.
template <class F>
bool eventually(F done)
{
    for (int i = 0; i < 600; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Whether the recorder has written the whole header of `trace`: it sizes the
// file first and stores the magic last, so a reader that came earlier would
// take the file for something else.
bool recording(const std::string &trace)
{
    char magic[8] = {};
    std::ifstream f(trace, std::ios::binary);
    return f.read(magic, sizeof magic) && std::memcmp(magic, ZTR_MAGIC, sizeof magic) == 0;
}

// Whether `writer flood` says that both of its threads have filled the file.
bool filled(const ttest::Child &writer)
{
    return writer.out().find("filled\n") != std::string::npos;
}

TEST(Follow, PrintsEachMessageOnceAsItIsRecorded)
{
    TempDir dir;
    std::string trace = dir.file("live.ztr");
    ttest::Child writer(WRITER, {"follow"}, {"ZTRACE_FILE=" + trace}, dir.file("writer.out"), true);
    writer.feed("0\n");
    ASSERT_TRUE(eventually([&] { return recording(trace); }));
    ttest::Child follow(ZTRACE_DECODE, {"--follow", trace}, {}, dir.file("follow.out"));
    for (int k = 0; k < 5; ++k) {
        std::string want = "follow step " + std::to_string(k) + "\n";
        ASSERT_TRUE(eventually([&] { return follow.out().find(want) != std::string::npos; }))
            << want << follow.out() << follow.err();
        writer.feed("next\n"); // the next message only once this one was shown
    }
    writer.close_feed();
    EXPECT_EQ(writer.wait(), 0);
    ASSERT_TRUE(eventually([&] { return follow.out().find("follow step 5\n") != std::string::npos; }));
    follow.signal(SIGINT);
    int st = follow.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << follow.err();
    std::vector<std::string> lines = lines_of(follow.out());
    ASSERT_EQ(lines.size(), 6u) << follow.out();
    for (size_t k = 0; k < lines.size(); ++k)
        EXPECT_TRUE(lines[k].ends_with("follow step " + std::to_string(k))) << lines[k];
}

// The "tick N" lines of a text decode, each under module "modN", the
// module registered just before it; how many.
size_t expect_ticks_named(const std::string &out, std::set<long> *seen)
{
    size_t ticks = 0;
    for (const std::string &line : lines_of(out)) {
        if (line.find(" tick ") == std::string::npos && line.find("catalogue slot") == std::string::npos)
            continue;
        std::istringstream in(line);
        std::string time, ids, module, level, word;
        long n = -1;
        in >> time >> ids >> module >> level >> word >> n;
        EXPECT_EQ(word, "tick") << line;
        EXPECT_EQ(module, "mod" + std::to_string(n)) << line;
        if (seen) {
            EXPECT_TRUE(seen->insert(n).second) << "shown twice: " << line;
        }
        ++ticks;
    }
    return ticks;
}

// A copy of a running process's trace takes its header first and its chunks
// after: a module registered in between, whose first message the chunk then
// holds, must still be named, in a one-off decode and while following, where
// a message is shown once and never again.
TEST(LiveCopy, NamesWhatWasRegisteredWhileTheChunksWereCopied)
{
    TempDir dir;
    std::string trace = dir.file("modules.ztr");
    ttest::Child writer(MODULES_WRITER, {"200"}, {"ZTRACE_FILE=" + trace}, dir.file("writer.out"), true);
    ASSERT_TRUE(eventually([&] { return recording(trace); }));
    ttest::Child follow(ZTRACE_DECODE, {"--follow", trace}, {}, dir.file("follow.out"));
    int copies = 0;
    while (writer.out().find("registered") == std::string::npos) {
        ttest::Ran r = ttest::run(ZTRACE_DECODE, {trace}, {}, dir.file("copy.out"));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_ticks_named(r.out, nullptr);
        ++copies;
    }
    EXPECT_GT(copies, 0);
    ASSERT_TRUE(eventually([&] { return follow.out().find(" tick 199\n") != std::string::npos; })) << follow.out();
    follow.signal(SIGINT);
    follow.wait();
    writer.close_feed();
    EXPECT_EQ(writer.wait(), 0);
    std::set<long> seen;
    EXPECT_EQ(expect_ticks_named(follow.out(), &seen), 200u) << follow.err();
}

// Decoded lines of `writer flood`: "flood N" only, N rising in each thread,
// and on stderr only the closing count of messages dropped and overwritten.
// A thread keeps only the chunk it writes: one that was held up just after
// it took a fresh chunk may have had every record overwritten by the other
// meanwhile, so a trace still being written may show one thread alone.
void expect_flood(const std::string &out, const std::string &err, bool both_threads = true)
{
    std::vector<std::string> notes = lines_of(err);
    ASSERT_EQ(notes.size(), 1u) << err;
    EXPECT_NE(notes[0].find(" overwritten"), std::string::npos) << notes[0];
    std::map<std::string, long> last; // thread -> its last number shown
    for (const std::string &line : lines_of(out)) {
        std::istringstream in(line);
        std::string time, ids, module, level, word;
        long n = -1;
        in >> time >> ids >> module >> level >> word >> n;
        ASSERT_EQ(word, "flood") << line;
        auto [it, first] = last.try_emplace(ids, n);
        EXPECT_TRUE(first || n > it->second) << line << " after " << it->second;
        it->second = n;
    }
    if (both_threads)
        EXPECT_EQ(last.size(), 2u);
    else
        EXPECT_GE(last.size(), 1u);
}

// A writer that wraps a small file many times a second while it is followed:
// chunks are reused under the reader's eyes and emits are always in flight.
// Neither may show as damage or loss, and no stale record may be shown as new.
TEST(Follow, KeepsUpWithABusyWriterWithoutFalseLosses)
{
    TempDir dir;
    std::string trace = dir.file("busy.ztr");
    ttest::Child writer(WRITER, {"flood", "1500"}, {"ZTRACE_FILE=" + trace, "ZTRACE_SIZE=1"}, dir.file("writer.out"));
    ASSERT_TRUE(eventually([&] { return filled(writer); })) << writer.err();
    ttest::Child follow(ZTRACE_DECODE, {"--follow", trace}, {}, dir.file("follow.out"));
    EXPECT_EQ(writer.wait(), 0);
    ASSERT_TRUE(eventually([&] { return follow.out().find(" flood ") != std::string::npos; })) << follow.err();
    follow.signal(SIGINT);
    int st = follow.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << follow.err();
    expect_flood(follow.out(), follow.err());
}

// A one-time decode of the same busy trace, while it is being written.
TEST(Decode, ARunningProcesssTraceShowsNoFalseDamage)
{
    TempDir dir;
    std::string trace = dir.file("busy.ztr");
    ttest::Child writer(WRITER, {"flood", "1500"}, {"ZTRACE_FILE=" + trace, "ZTRACE_SIZE=1"}, dir.file("writer.out"));
    ASSERT_TRUE(eventually([&] { return filled(writer); })) << writer.err();
    for (int k = 0; k < 5; ++k) {
        ttest::Ran d = decode(dir, {trace});
        EXPECT_EQ(d.status, 0) << d.err;
        expect_flood(d.out, d.err, false);
    }
    EXPECT_EQ(writer.wait(), 0);
    // Ended, each thread's last chunk holds its newest records.
    ttest::Ran d = decode(dir, {trace});
    EXPECT_EQ(d.status, 0) << d.err;
    expect_flood(d.out, d.err);
}

TEST(Follow, RefusesWhatItCannotFollow)
{
    TempDir dir;
    ttest::Ran two = decode(dir, {"--follow", dir.file("a.ztr"), dir.file("b.ztr")});
    EXPECT_TRUE(WIFEXITED(two.status) && WEXITSTATUS(two.status) == 2) << two.status;
    std::ofstream(dir.file("text.ztr")) << "not a trace, and long enough to have a header's first bytes\n";
    ttest::Ran other = decode(dir, {"--follow", dir.file("text.ztr")});
    EXPECT_TRUE(WIFEXITED(other.status) && WEXITSTATUS(other.status) == 1) << other.status;
    EXPECT_NE(other.err.find("text.ztr: not a trace"), std::string::npos) << other.err;
}

// A follower started before its process waits for the file, then follows it.
TEST(Follow, WaitsForAFileThatDoesNotExistYet)
{
    TempDir dir;
    std::string trace = dir.file("later.ztr");
    ttest::Child follow(ZTRACE_DECODE, {"--follow", trace}, {}, dir.file("follow.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // it looks, and finds nothing
    ttest::Child writer(WRITER, {"follow"}, {"ZTRACE_FILE=" + trace}, dir.file("writer.out"), true);
    // The writer goes on until the follower has shown its first message: what
    // is checked here is the wait for the file, while its process runs.
    writer.feed("0\n");
    ASSERT_TRUE(eventually([&] { return follow.out().find("follow step 0\n") != std::string::npos; }))
        << follow.out() << follow.err();
    writer.feed("1\n");
    writer.close_feed();
    EXPECT_EQ(writer.wait(), 0);
    ASSERT_TRUE(eventually([&] { return follow.out().find("follow step 1\n") != std::string::npos; }))
        << follow.out() << follow.err();
    follow.signal(SIGINT);
    int st = follow.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << follow.err();
    EXPECT_EQ(lines_of(follow.out()).size(), 2u) << follow.out();
}

// A trace whose process has ended before the follower first looks at it (it
// is put in place finished) is shown in full; the follower waits on for a
// next process to record into the file.
TEST(Follow, ShowsAllOfATraceWhoseProcessEndedBeforeItsFirstLook)
{
    TempDir dir;
    std::string trace = dir.file("later.ztr"), elsewhere = dir.file("elsewhere.ztr");
    ttest::Child follow(ZTRACE_DECODE, {"--follow", trace}, {}, dir.file("follow.out"));
    ttest::Child writer(WRITER, {"follow"}, {"ZTRACE_FILE=" + elsewhere}, dir.file("writer.out"), true);
    writer.feed("0\n1\n");
    writer.close_feed();
    ASSERT_EQ(writer.wait(), 0);
    ASSERT_EQ(rename(elsewhere.c_str(), trace.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return follow.out().find("follow step 1\n") != std::string::npos; }))
        << follow.out() << follow.err();
    follow.signal(SIGINT);
    int st = follow.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << follow.err();
    std::vector<std::string> lines = lines_of(follow.out());
    ASSERT_EQ(lines.size(), 2u) << follow.out();
    EXPECT_TRUE(lines[0].ends_with("follow step 0")) << lines[0];
}

TEST(StaticLibrary, ItsCatalogueJoinsTheProgramsOneTrace)
{
    TempDir dir;
    ttest::Ran r = ttest::run(STATIC_USER, {}, {"ZTRACE_DIR=" + dir.file("traces")}, dir.file("user.out"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> traces;
    for (const auto &e : fs::directory_iterator(dir.file("traces")))
        traces.push_back(e.path().string());
    ASSERT_EQ(traces.size(), 1u);
    expect_lines_end_with(decode(dir, {traces[0]}), {" trace_static_user L6 program with a static library, 7",
                                                     " staticlib L6 static library says hello",
                                                     " staticlib L3 static library counted 3 of 1099511627776",
                                                     " trace_static_user L6 program done: ok"});
}

// A program rebuilt with a message added to its catalogue, then removed: its
// earlier trace decodes in full from the catalogues the file holds. One
// recorded without room for them says which catalogue it lacks and where the
// decoder looked.
TEST(CataloguesInTheTrace, DecodeAfterTheProgramIsRebuiltAndRemoved)
{
    TempDir dir;
    fs::create_directory(dir.file("bin"));
    const std::string program = dir.file("bin/rebuilt");
    fs::copy_file(REBUILT_V1, program);
    ttest::Ran with = ttest::run(program, {}, {"ZTRACE_FILE=" + dir.file("with.ztr")}, dir.file("v1.out"));
    ASSERT_EQ(with.status, 0) << with.err;
    ttest::Ran without = ttest::run(program, {}, {"ZTRACE_FILE=" + dir.file("without.ztr"), "ZTRACE_CATALOGUE_KIB=0"},
                                    dir.file("v1.out"));
    ASSERT_EQ(without.status, 0) << without.err;
    auto decodes_in_full = [&](const char *when) {
        SCOPED_TRACE(when);
        ttest::Ran d = decode(dir, {dir.file("with.ztr")});
        expect_lines_end_with(d, kRebuiltTexts);
        for (const std::string &line : lines_of(d.out))
            EXPECT_NE(line.find(" rebuilt["), std::string::npos) << line;
    };

    fs::copy_file(REBUILT_V2, program, fs::copy_options::overwrite_existing);
    decodes_in_full("rebuilt");
    ttest::Ran lacking = decode(dir, {dir.file("without.ztr")});
    EXPECT_NE(lacking.err.find("objects' catalogues not copied into the trace: its room for them (0 KiB"),
              std::string::npos)
        << lacking.err;
    EXPECT_NE(lacking.err.find("3 messages of catalogues not found: "), std::string::npos) << lacking.err;
    EXPECT_NE(lacking.err.find(" (of " + program + "); looked in the traces' own copies, " + program),
              std::string::npos)
        << lacking.err;

    fs::remove(program);
    decodes_in_full("removed");
    lacking = decode(dir, {dir.file("without.ztr")});
    EXPECT_NE(lacking.err.find("not on this machine: " + program), std::string::npos) << lacking.err;
}

// However the program's file lays its sections out, the trace holds all of
// its catalogue: its message table (loaded, so copied from memory where the
// build id vouches for it), texts and decoder table, read together or apart.
// Each layout's trace decodes in full once the program is gone.
TEST(CataloguesInTheTrace, EveryLayoutOfTheFileIsCopiedWhole)
{
    struct Layout {
        const char *name;
        const char *built;
        std::vector<std::string> objcopy; // options that make it from the build; none: as built
    };
    const Layout layouts[] = {
        {"as linked: more section headers than one read takes", REBUILT_V1, {}},
        {"texts and decoder table a few bytes apart", REBUILT_V1, {"--set-section-alignment=.ztrace_decoder=16"}},
        {"texts and decoder table a page apart", REBUILT_V1, {"--set-section-alignment=.ztrace_decoder=4096"}},
        {"stripped: few section headers", REBUILT_V1,
         {"--strip-all", "--keep-section=.ztrace_format_strings", "--keep-section=.ztrace_decoder"}},
        {"without a build id: every section from the file", REBUILT_NO_BUILD_ID, {}},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        TempDir dir;
        fs::create_directory(dir.file("bin"));
        const std::string program = dir.file("bin/rebuilt");
        if (l.objcopy.empty()) {
            fs::copy_file(l.built, program);
        } else {
            std::vector<std::string> argv{OBJCOPY};
            argv.insert(argv.end(), l.objcopy.begin(), l.objcopy.end());
            argv.insert(argv.end(), {l.built, program});
            ASSERT_TRUE(ttest::native(argv)) << OBJCOPY;
        }
        ttest::Ran r = ttest::run(program, {}, {"ZTRACE_FILE=" + dir.file("t.ztr")}, dir.file("run.out"));
        ASSERT_EQ(r.status, 0) << r.err;
        fs::remove(program);
        expect_lines_end_with(decode(dir, {dir.file("t.ztr")}), kRebuiltTexts);
    }
}

// A program whose file is replaced by another build while it runs, before
// its first message: the trace copies no catalogue from the file that did not
// run, and says so.
TEST(CataloguesInTheTrace, AFileReplacedSinceItWasLoadedIsNotCopied)
{
    TempDir dir;
    fs::create_directory(dir.file("bin"));
    const std::string program = dir.file("bin/rebuilt");
    fs::copy_file(REBUILT_V1, program);
    const std::string trace = dir.file("replaced.ztr");
    ttest::Child running(program, {"wait"}, {"ZTRACE_FILE=" + trace}, dir.file("v1.out"), true);
    ASSERT_TRUE(eventually([&] { return running.out() == "waiting\n"; })) << running.err();
    // Replaced as an installation does: the new file under the old name.
    fs::copy_file(REBUILT_V2, dir.file("bin/rebuilt.new"));
    fs::rename(dir.file("bin/rebuilt.new"), program);
    running.feed("go\n");
    ASSERT_EQ(running.wait(), 0);
    ttest::Ran d = decode(dir, {trace});
    EXPECT_NE(d.err.find("1 objects' catalogues not copied into the trace: their files could not be read, or had "
                         "changed since they were loaded"),
              std::string::npos)
        << d.err;
    EXPECT_NE(d.err.find("3 messages of catalogues not found"), std::string::npos) << d.err;
}

// The frames of a text line's backtrace, each "0x... function+0x... (file:line)" or a bare address.
std::vector<std::string> backtrace_frames(const std::string &out)
{
    std::vector<std::string> frames;
    for (const std::string &l : lines_of(out)) {
        size_t at = l.find("backtrace: ");
        if (at == std::string::npos)
            continue;
        std::string rest = l.substr(at + 11);
        for (size_t from = 0;;) {
            size_t comma = rest.find(", 0x", from); // a function's parameters have commas too
            frames.push_back(rest.substr(from, comma - from));
            if (comma == std::string::npos)
                break;
            from = comma + 2;
        }
    }
    return frames;
}

// A daemon's backtrace at the default level, from its own handler that the
// signal table dispatches in the event loop: the frames of the program, of
// libzorvo and of libzevloop name their function, file and line, whether or
// not the object recorded a message.
TEST(ObjectMap, BacktraceThroughTheLibrariesAtTheDefaultLevel)
{
    TempDir dir;
    ttest::Ran r = ttest::run(OBJECTS_DAEMON, {"loop"}, {"ZTRACE_FILE=" + dir.file("loop.ztr")}, dir.file("loop.out"));
    ASSERT_EQ(r.status, 0) << r.err;
    ttest::Ran d = decode(dir, {dir.file("loop.ztr")});
    ASSERT_EQ(d.status, 0) << d.err;
    std::vector<std::string> frames = backtrace_frames(d.out);
    // The handler, the table's dispatch, the loop's callback of the
    // descriptor (the frames past libuv, which has no unwind table on every
    // target, are not counted on).
    struct Expected {
        const char *function, *file;
    } expected[] = {
        {" on_hangup+0x", "(objects_daemon.c:"},   // the program
        {" zsignal_fd_ready+0x", "(zsignal.cpp:"}, // libzorvo
        {"::on_poll(", "(evloop.cpp:"},            // libzevloop
    };
    for (const Expected &e : expected) {
        auto named = [&](const std::string &f) { return f.find(e.function) != std::string::npos; };
        auto frame = std::find_if(frames.begin(), frames.end(), named);
        ASSERT_NE(frame, frames.end()) << e.function << "\n" << d.out;
        EXPECT_NE(frame->find(e.file), std::string::npos) << *frame;
    }
}

// A library loaded after the set-up, without a catalogue, met by a backtrace:
// the map records it with its build id, its frame is symbolised, and a file
// of another build at its path is never taken for it.
TEST(ObjectMap, LibraryLoadedLaterIsRecordedByItsBuild)
{
    TempDir dir;
    fs::create_directory(dir.file("lib"));
    const std::string lib = dir.file("lib/libplugin.so");
    fs::copy_file(OBJECTS_PLUGIN, lib);
    const std::string trace = dir.file("dlopen.ztr");
    ttest::Ran r = ttest::run(OBJECTS_DAEMON, {"dlopen", lib}, {"ZTRACE_FILE=" + trace}, dir.file("dlopen.out"));
    ASSERT_EQ(r.status, 0) << r.err;

    std::ifstream in(trace, std::ios::binary);
    std::vector<char> header(ZTR_HEADER_SIZE);
    ASSERT_TRUE(in.read(header.data(), header.size()));
    const ztr_object_slot *found = nullptr;
    for (size_t i = 0; i < ZTR_MAX_OBJECTS; ++i) {
        const auto *slot = reinterpret_cast<const ztr_object_slot *>(header.data() + ztr_object_off(ZTR_VERSION, i));
        if (lib == std::string(slot->path, strnlen(slot->path, sizeof slot->path)))
            found = slot;
    }
    ASSERT_NE(found, nullptr) << "no object slot for " << lib;
    EXPECT_GT(found->build_id_len, 0u);
    EXPECT_LT(found->start, found->end);

    std::vector<std::string> frames = backtrace_frames(decode(dir, {trace}).out);
    ASSERT_FALSE(frames.empty());
    const std::string ran = frames[0];
    EXPECT_NE(ran.find(" objects_plugin_run+0x"), std::string::npos) << ran;
    EXPECT_NE(ran.find("(objects_plugin.c:"), std::string::npos) << ran;

    // Another build at the path: its symbols would name other functions.
    fs::copy_file(OBJECTS_PLUGIN_OTHER, lib, fs::copy_options::overwrite_existing);
    frames = backtrace_frames(decode(dir, {trace}).out);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0] == ran || frames[0].find(' ') == std::string::npos) << frames[0];
}

// More objects than the header's first pages hold slots for (libraries
// loaded one after another, each met by a backtrace): every one is recorded
// in the table's further pages, and each backtrace names its function in its
// own copy of the library.
TEST(ObjectMap, ObjectsBeyondTheFirstSlotsAreRecorded)
{
    TempDir dir;
    fs::create_directory(dir.file("lib"));
    constexpr int kLibraries = ZTR_FIRST_OBJECTS;
    std::vector<std::string> args{"dlopen"};
    for (int i = 0; i < kLibraries; ++i) {
        args.push_back(dir.file("lib/libplugin" + std::to_string(i) + ".so"));
        fs::copy_file(OBJECTS_PLUGIN, args.back());
    }
    const std::string trace = dir.file("many.ztr");
    ttest::Ran r = ttest::run(OBJECTS_DAEMON, args, {"ZTRACE_FILE=" + trace}, dir.file("many.out"));
    ASSERT_EQ(r.status, 0) << r.err;

    std::ifstream in(trace, std::ios::binary);
    std::vector<char> header(ZTR_HEADER_SIZE);
    ASSERT_TRUE(in.read(header.data(), header.size()));
    uint32_t count = 0;
    std::memcpy(&count, header.data() + offsetof(ztr_file_header, object_count), sizeof count);
    ASSERT_GT(count, ZTR_FIRST_OBJECTS + 1u);
    std::set<std::string> paths;
    for (uint32_t i = 0; i < count && i < ZTR_MAX_OBJECTS; ++i) {
        const auto *slot = reinterpret_cast<const ztr_object_slot *>(header.data() + ztr_object_off(ZTR_VERSION, i));
        paths.insert(std::string(slot->path, strnlen(slot->path, sizeof slot->path)));
    }
    EXPECT_EQ(paths.size(), count) << "every slot a different object";
    for (size_t i = 1; i < args.size(); ++i)
        EXPECT_EQ(paths.count(args[i]), 1u) << args[i];

    ttest::Ran d = decode(dir, {trace});
    ASSERT_EQ(d.status, 0) << d.err;
    int named = 0;
    for (const std::string &f : backtrace_frames(d.out))
        named += f.find(" objects_plugin_run+0x") != std::string::npos && f.find("(objects_plugin.c:") != std::string::npos;
    EXPECT_EQ(named, kLibraries) << d.out;
}

TEST(ChassisCommand, EveryFamilyIsDetectedOnItsBoard)
{
    TempDir dir;
    for (int family = 0; family < 40; ++family) {
        std::string board = dir.file("board" + std::to_string(family));
        ttest::Ran r = ttest::run(ZORVO_INFO, {"chassis", std::to_string(family), board}, {}, dir.file("info.out"));
        if (!zorvo::catalogue::kFamilyWords[family]) { // a value that detection never gives
            EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << family << ": " << r.status;
            EXPECT_NE(r.err.find("no board"), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << family << ": " << r.err;
        setenv("ZORVO_CHASSIS_DIR", board.c_str(), 1);
        EXPECT_EQ(get_platform_family(), family) << r.out;
        unsetenv("ZORVO_CHASSIS_DIR");
    }
}

TEST(ChassisCommand, FamilyByWordAndRefusals)
{
    TempDir dir;
    ttest::Ran word = ttest::run(ZORVO_INFO, {"chassis", "tavel", dir.file("t")}, {}, dir.file("info.out"));
    ASSERT_EQ(word.status, 0) << word.err;
    setenv("ZORVO_CHASSIS_DIR", dir.file("t").c_str(), 1);
    EXPECT_EQ(get_platform_family(), 0);
    unsetenv("ZORVO_CHASSIS_DIR");
    for (std::vector<std::string> args : {std::vector<std::string>{"chassis", "40", dir.file("x")},
                                          {"chassis", "nosuch", dir.file("x")}, {"chassis", "3"}}) {
        ttest::Ran r = ttest::run(ZORVO_INFO, args, {}, dir.file("info.out"));
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << testing::PrintToString(args);
        EXPECT_FALSE(fs::exists(dir.file("x")));
    }
    ttest::Ran missing = ttest::run(ZORVO_INFO, {"chassis", "3"}, {}, dir.file("info.out"));
    EXPECT_NE(missing.err.find("chassis takes a FAMILY and a DIR"), std::string::npos) << missing.err;
    // A DIR that cannot be made is named with the reason.
    std::ofstream(dir.file("plain")) << "not a directory\n";
    ttest::Ran unwritable = ttest::run(ZORVO_INFO, {"chassis", "3", dir.file("plain")}, {}, dir.file("info.out"));
    EXPECT_TRUE(WIFEXITED(unwritable.status) && WEXITSTATUS(unwritable.status) == 1) << unwritable.status;
    EXPECT_NE(unwritable.err.find(dir.file("plain") + ": "), std::string::npos) << unwritable.err;
    EXPECT_EQ(unwritable.out, "");
}

// A DIR that holds files of another kind is refused, not mixed with a second
// board; one that an earlier run wrote is written over. Missing parents are
// made only with -p.
TEST(ChassisCommand, WritesOnlyIntoANewOrItsOwnDirectory)
{
    TempDir dir;
    auto chassis = [&](std::vector<std::string> args) { return ttest::run(ZORVO_INFO, args, {}, dir.file("info.out")); };
    auto family_of = [](const std::string &board) {
        setenv("ZORVO_CHASSIS_DIR", board.c_str(), 1);
        int family = get_platform_family();
        unsetenv("ZORVO_CHASSIS_DIR");
        return family;
    };
    std::string board = dir.file("board");
    ASSERT_EQ(chassis({"chassis", "16", board}).status, 0);
    ASSERT_EQ(chassis({"chassis", "25", board}).status, 0);
    EXPECT_EQ(family_of(board), 25);

    const struct {
        const char *file;
        const char *named; // what the refusal names: the first item not of a chassis
    } foreign[] = {{"attrs/VESKKEY_CHASSIS_ATTRS_SNAPSHOT_CAPABLE", "attrs"},
                   {"notes.txt", "notes.txt"},
                   {"hwprop/etc/image/other", "hwprop/etc/image/other"}};
    for (const auto &f : foreign) {
        SCOPED_TRACE(f.file);
        std::string other = dir.file("other-" + std::to_string(&f - foreign));
        fs::create_directories(fs::path(other + "/" + f.file).parent_path());
        std::ofstream(other + "/" + f.file) << "1\n";
        ttest::Ran r = chassis({"chassis", "16", other});
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        EXPECT_NE(r.err.find(other + " holds " + f.named + ","), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(other + "/board/subtype"));
    }

    std::string deep = dir.file("a/b/board");
    ttest::Ran r = chassis({"chassis", "16", deep});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    EXPECT_NE(r.err.find("chassis -p"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("a")));
    ASSERT_EQ(chassis({"chassis", "-p", "16", deep}).status, 0);
    EXPECT_EQ(family_of(deep), 16);
}

} // namespace
