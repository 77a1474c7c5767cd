// ztrace-decode --format=chrome read by a real consumer of the format: the
// trace engine of the browsers' performance panel, run by Node.js.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "process.h"
#include "spawn.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    // The event's phase letter: "I" for an instant, "X" for a complete event that has a duration.
    std::string ph;
    double dur = -1; // microseconds; -1 for instants
    std::string name;
};

TEST(ChromeFormat, TraceEngineFindsTracksNamesAndDurations)
{
    ASSERT_TRUE(fs::exists(TRACE_ENGINE_DIR "/node_modules/@paulirish/trace_engine"))
        << "the trace engine is not installed in " TRACE_ENGINE_DIR " (the npm install test does that)";
    std::string p = (fs::temp_directory_path() / "zchrome-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the path may be copied into dir only after
    // this call.
    ASSERT_TRUE(mkdtemp(p.data()));
    fs::path dir = p;
    // Two runs of the writer give two processes with a trace file each. Decoding the directory
    // puts both into one JSON file, where their threads and entries must stay apart.
    for (const char *tag : {"alpha", "beta"}) {
        ttest::Ran w = ttest::run(WRITER, {"timeline", tag},
                                  {"ZTRACE_FILE=" + (dir / (std::string(tag) + ".ztr")).string(), "ZTRACE_LEVEL=7"},
                                  (dir / "writer.out").string());
        ASSERT_EQ(w.status, 0) << w.err;
    }
    std::string json = (dir / "trace.json").string();
    ttest::Ran d = ttest::run(ZTRACE_DECODE, {"--format=chrome", dir.string()}, {}, json);
    ASSERT_EQ(d.status, 0) << d.err;

    // Node runs on the build machine, also for a cross build.
    std::string command = NODE " " TRACKS_SCRIPT " " + json + " 2>&1";
    FILE *f = popen(command.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    // Reads to the end of the output before pclose, which waits for the script: closing early
    // could end it with a broken pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    int status = pclose(f);
    ASSERT_EQ(status, 0) << out;

    std::map<std::string, std::string> processes;                  // pid -> name
    std::map<std::string, std::map<std::string, std::string>> threads; // pid -> tid -> name
    std::map<std::string, std::vector<Entry>> entries;             // pid -> entries of all its threads
    // Each line starts with its kind and a pid, followed by the fields of that kind. The name
    // comes last and may hold spaces, so it is taken with getline as the rest of the line.
    for (const std::string &line : ztest::lines_of(out)) {
        std::istringstream in(line);
        std::string kind, pid, tid;
        in >> kind >> pid;
        if (kind == "process") {
            std::getline(in >> std::ws, processes[pid]);
        } else if (kind == "thread") {
            in >> tid;
            std::getline(in >> std::ws, threads[pid][tid]);
        } else if (kind == "entry") {
            Entry e;
            std::string dur;
            in >> tid >> e.ph >> dur;
            e.dur = dur == "-" ? -1 : std::stod(dur);
            std::getline(in >> std::ws, e.name);
            entries[pid].push_back(e);
        }
    }
    ASSERT_EQ(processes.size(), 2u) << out;
    ASSERT_EQ(threads.size(), 2u) << out;
    std::set<std::string> tags;
    for (const auto &[pid, name] : processes) {
        EXPECT_EQ(name, "trace_tools_writer [" + pid + "]");
        // The main thread bears the program's name, the worker its number.
        ASSERT_EQ(threads[pid].size(), 2u) << out;
        // On Linux the main thread's number equals the process number, so looking the pid up among
        // its own threads finds it.
        EXPECT_EQ(threads[pid][pid], "trace_tools_writer");
        for (const auto &[tid, tname] : threads[pid]) {
            if (tid != pid) {
                EXPECT_EQ(tname, "thread " + tid);
            }
        }
        const std::vector<Entry> &es = entries[pid];
        std::string tag;
        for (const Entry &e : es)
            if (e.name.starts_with("timeline ") && e.name.ends_with(" step 0"))
                tag = e.name.substr(9, e.name.size() - 16);
        tags.insert(tag);
        auto count = [&](const std::string &ph, const std::string &text) {
            return std::count_if(es.begin(), es.end(), [&](const Entry &e) { return e.ph == ph && e.name == text; });
        };
        EXPECT_EQ(count("I", "timeline " + tag + " failed: no carrier"), 1) << out;
        EXPECT_EQ(count("I", "worker of " + tag + " says 2"), 1) << out;
        EXPECT_EQ(count("I", "backtrace"), 1) << out;
        EXPECT_EQ(count("I", "Disabling watchdog: bulk load"), 1) << out;
        for (const Entry &e : es) {
            if (e.ph != "X")
                continue;
            if (e.name == "watchdog disabled: bulk load") {
                // The sleep sets a firm lower limit of 20'000 microseconds. The upper one, ten
                // seconds, is wide because a busy machine may wake the writer late.
                EXPECT_GE(e.dur, 20000.0); // the block slept 20 ms
                EXPECT_LT(e.dur, 10e6);
            } else if (e.name == "CPU hog: poll_ports") {
                EXPECT_EQ(e.dur, 120000.0); // 120 ms charged since the last report
            } else {
                EXPECT_EQ(e.name, "CPU hog");
                EXPECT_EQ(e.dur, 250000.0); // 250 ms since the last restart
            }
        }
        // The loop above checks only the durations it meets and would pass with none at all. These
        // counts make sure that each kind of block is there exactly once.
        EXPECT_EQ(count("X", "watchdog disabled: bulk load"), 1) << out;
        EXPECT_EQ(count("X", "CPU hog"), 1) << out;
        EXPECT_EQ(count("X", "CPU hog: poll_ports"), 1) << out;
    }
    // Had a process shown no "step 0" entry, its tag would be empty and would appear in this set,
    // so the comparison also covers that case.
    EXPECT_EQ(tags, (std::set<std::string>{"alpha", "beta"}));
    fs::remove_all(dir);
}

} // namespace
