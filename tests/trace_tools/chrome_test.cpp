// ztrace-decode --format=chrome read by a real consumer of the format: the
// trace engine of the browsers' performance panel, run by Node.js.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "process.h"
#include "spawn.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string ph;
    double dur = -1; // microseconds; -1 for instants
    std::string cat, name;
};

// What a shell command prints, and its status (-1 when it could not start).
std::string output_of(const std::string &command, int *status)
{
    FILE *f = popen(command.c_str(), "r");
    std::string out;
    if (!f)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    *status = pclose(f);
    return out;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ChromeFormat, TraceEngineFindsTracksSpansCategoriesAndTheCrash)
{
    ASSERT_TRUE(fs::exists(TRACE_ENGINE_DIR "/node_modules/@paulirish/trace_engine"))
        << "the trace engine is not installed in " TRACE_ENGINE_DIR " (the npm install test does that)";
    std::string p = (fs::temp_directory_path() / "zchrome-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(p.data()));
    fs::path dir = p;
    for (const char *tag : {"alpha", "beta"}) {
        ttest::Ran w = ttest::run(WRITER, {"timeline", tag},
                                  {"ZTRACE_FILE=" + (dir / (std::string(tag) + ".ztr")).string(), "ZTRACE_LEVEL=7"},
                                  (dir / "writer.out").string());
        ASSERT_EQ(w.status, 0) << w.err;
    }
    // A process that ends by abort() after its fatal message.
    ttest::Ran crash = ttest::run(WRITER, {"crash", "gamma"}, {"ZTRACE_FILE=" + (dir / "gamma.ztr").string()},
                                  (dir / "writer.out").string());
    ASSERT_TRUE(WIFSIGNALED(crash.status) && WTERMSIG(crash.status) == SIGABRT) << crash.status;
    std::string json = (dir / "trace.json").string();
    ttest::Ran d = ttest::run(ZTRACE_DECODE, {"--format=chrome", dir.string()}, {}, json);
    ASSERT_EQ(d.status, 0) << d.err;

    // Node runs on the build machine, also for a cross build.
    std::string command = NODE " " TRACKS_SCRIPT " " + json + " 2>&1";
    int status = -1;
    std::string out = output_of(command, &status);
    ASSERT_EQ(status, 0) << out;

    std::map<std::string, std::string> processes;                      // pid -> name
    std::map<std::string, std::map<std::string, std::string>> threads; // pid -> tid -> name
    std::map<std::string, std::vector<Entry>> entries;                 // pid -> entries of all its threads
    std::map<std::string, std::set<std::string>> process_marks;        // pid -> process-scoped instants
    double start = -1;
    for (const std::string &line : ztest::lines_of(out)) {
        std::istringstream in(line);
        std::string kind, pid, tid;
        in >> kind;
        if (kind == "bounds") {
            in >> start;
            continue;
        }
        in >> pid;
        if (kind == "process") {
            std::getline(in >> std::ws, processes[pid]);
        } else if (kind == "thread") {
            in >> tid;
            std::getline(in >> std::ws, threads[pid][tid]);
        } else if (kind == "entry") {
            Entry e;
            std::string dur;
            in >> tid >> e.ph >> dur >> e.cat;
            e.dur = dur == "-" ? -1 : std::stod(dur);
            std::getline(in >> std::ws, e.name);
            entries[pid].push_back(e);
        } else if (kind == "instant") {
            std::string scope, cat, name;
            in >> scope >> cat;
            std::getline(in >> std::ws, name);
            if (scope == "p")
                process_marks[pid].insert(name);
        }
    }
    EXPECT_EQ(start, 1.0) << "the first message at 1 us";
    ASSERT_EQ(processes.size(), 3u) << out;
    std::set<std::string> tags;
    for (const auto &[pid, name] : processes) {
        // Viewers add the pid themselves.
        EXPECT_EQ(name, "trace_tools_writer");
        // The main thread bears the program's name, the worker its number;
        // each has a span from its first message to its last.
        ASSERT_EQ(threads[pid].size(), 2u) << out;
        EXPECT_EQ(threads[pid][pid], "trace_tools_writer");
        const std::vector<Entry> &es = entries[pid];
        auto count = [&](const std::string &ph, const std::string &text) {
            return std::count_if(es.begin(), es.end(), [&](const Entry &e) { return e.ph == ph && e.name == text; });
        };
        for (const auto &[tid, tname] : threads[pid]) {
            if (tid != pid) {
                EXPECT_EQ(tname, "thread " + tid);
            }
            EXPECT_EQ(count("X", tname), 1) << tname << "\n" << out;
        }
        std::string tag;
        for (const Entry &e : es)
            if (e.name.starts_with("timeline ") && e.name.ends_with(" step 0"))
                tag = e.name.substr(9, e.name.size() - 16);
        tags.insert(tag);
        // Every process here has ended.
        EXPECT_EQ(process_marks[pid].count("process ended"), 1u) << out;
        EXPECT_EQ(count("I", "worker of " + tag + " says 2"), 1) << out;
        if (tag == "gamma") {
            EXPECT_EQ(process_marks[pid].count("FATAL: timeline gamma gives up: no memory"), 1u) << out;
            continue;
        }
        for (const Entry &e : es) {
            if (e.name == "timeline " + tag + " failed: no carrier") {
                EXPECT_EQ(e.cat, "trace_tools_writer,L3");
            }
            if (e.name == "Disabling watchdog: bulk load") {
                EXPECT_EQ(e.cat, "sw_wdog,L7");
            }
            if (e.ph == "X" && e.name == "watchdog disabled: bulk load") {
                EXPECT_GE(e.dur, 20000.0); // the block slept 20 ms
                EXPECT_LT(e.dur, 10e6);
            }
        }
        EXPECT_EQ(count("I", "timeline " + tag + " failed: no carrier"), 1) << out;
        EXPECT_EQ(count("I", "backtrace"), 1) << out;
        EXPECT_EQ(count("X", "watchdog disabled: bulk load"), 1) << out;
        // The hog report is an instant, not a span it did not have; the
        // watchdog's expiry here is of level 0, and marks the process.
        EXPECT_EQ(count("I", "CPU hog: poll_ports"), 1) << out;
        EXPECT_EQ(std::count_if(es.begin(), es.end(), [](const Entry &e) { return e.name.starts_with("CPU hog") && e.ph == "X"; }),
                  0) << out;
        EXPECT_EQ(process_marks[pid].count("FATAL: SW_WDOG: expired - last updated 250 msec ago, CPU hog count 20"), 1u)
            << out;
    }
    EXPECT_EQ(tags, (std::set<std::string>{"alpha", "beta", "gamma"}));
    // The charged time rides on the report.
    std::string text = slurp(json);
    EXPECT_NE(text.find("\"name\":\"CPU hog: poll_ports\""), std::string::npos);
    EXPECT_NE(text.find("\"callback\":\"poll_ports\",\"charged_ms\":120,\"ms_in_all\":480"), std::string::npos);
    EXPECT_NE(text.find("\"charged_ms\":250"), std::string::npos);
    fs::remove_all(dir);
}

// speedscope hangs on a trace without duration events, which every healthy
// trace at the default level was: one is opened in a real browser, bounded
// in time.
TEST(ChromeFormat, SpeedscopeInHeadlessChromiumShowsADefaultLevelTrace)
{
    if (std::string(CHROMIUM).empty())
        GTEST_SKIP() << "chromium not found on PATH at configure time (tools/install-deps.sh installs it)";
    ASSERT_TRUE(fs::exists(SPEEDSCOPE_DIR "/node_modules/speedscope/dist/release/index.html"))
        << "speedscope is not installed in " SPEEDSCOPE_DIR " (the npm install test does that)";
    std::string p = (fs::temp_directory_path() / "zspeedscope-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(p.data()));
    fs::path dir = p;
    // The default level: no disable blocks, no details.
    ttest::Ran w = ttest::run(WRITER, {"timeline", "alpha"}, {"ZTRACE_FILE=" + (dir / "alpha.ztr").string()},
                              (dir / "writer.out").string());
    ASSERT_EQ(w.status, 0) << w.err;
    std::string json = (dir / "trace.json").string();
    ttest::Ran d = ttest::run(ZTRACE_DECODE, {"--format=chrome", dir.string()}, {}, json);
    ASSERT_EQ(d.status, 0) << d.err;
    std::string command = "timeout 90 " NODE " " SPEEDSCOPE_DIR "/speedscope_load.mjs " SPEEDSCOPE_DIR
                          "/node_modules/speedscope/dist/release " + json + " " CHROMIUM " " +
                          (dir / "profile").string() + " 30000 2>&1";
    int status = -1;
    std::string out = output_of(command, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("loaded: trace.json - speedscope"), std::string::npos) << out;
    fs::remove_all(dir);
}

} // namespace
