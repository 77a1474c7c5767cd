// Backtraces of a program whose file on this machine is not the one that ran,
// or has no debug information: the decoder finds the object and its debug
// information by build id in the directories it is given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "debug_search.h"
#include "stripped.h"

namespace fs = std::filesystem;
using ztrace::decode::BuildId;
using ztrace::decode::DebugSearch;

namespace {

// No debuginfod server of the environment's: only what the test gives.
const std::vector<std::string> kNoServer = {"DEBUGINFOD_URLS="};

TEST(DebugDir, StrippedProgramsBacktraceDecodesByBuildId)
{
    ttest::StrippedWriter w;
    ASSERT_TRUE(w.make());
    const std::string store = w.dir.file("store"), tree = w.dir.file("tree"), other = w.dir.file("other");
    fs::copy_file(w.debug, ttest::store_path(store, w.id, ".debug"));
    fs::create_directories(tree + "/tools/deep");
    fs::copy_file(WRITER, tree + "/tools/deep/renamed");
    // Another program under the writer's name: names do not count, build ids do.
    fs::create_directories(other);
    fs::copy_file(REBUILT_V1, other + "/trace_tools_writer");

    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool symbolised;
    } cases[] = {
        {"nothing found", {}, false},
        {"another program of the same name", {"--debug-dir", other}, false},
        {"a debug-symbol store", {"--debug-dir", store}, true},
        {"a build tree", {"--debug-dir=" + tree}, true},
        {"the second of two directories", {"--debug-dir", other, "--debug-dir", tree}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string line = w.backtrace(c.args, kNoServer);
        EXPECT_EQ(ttest::symbolised(line), c.symbolised) << line;
    }
    // What libdwfl finds by itself stays found: the debug link's file in the
    // program's .debug directory.
    fs::create_directories(w.dir.file("board/.debug"));
    fs::copy_file(w.debug, w.dir.file("board/.debug/trace_tools_writer.debug"));
    std::string line = w.backtrace({"--debug-dir", other}, kNoServer);
    EXPECT_TRUE(ttest::symbolised(line)) << line;
}

// The object that ran, known by its recorded path and build id, wherever its
// file is now.
TEST(DebugDir, ObjectIsFoundByTheBuildIdItRanWith)
{
    unsetenv("DEBUGINFOD_URLS");
    ttest::TempDir dir;
    const BuildId v1 = ztrace::decode::build_id_of(REBUILT_V1);
    ASSERT_FALSE(v1.empty());
    ASSERT_NE(v1, ztrace::decode::build_id_of(REBUILT_V2));
    const std::string tree = dir.file("tree"), v1_tree = tree + "/bin/rebuilt", only_v2 = dir.file("only_v2");
    const std::string with_object = dir.file("objects"), with_debug = dir.file("debug");
    const std::string same = dir.file("board/same"), rebuilt = dir.file("board/rebuilt");
    const std::string gone = dir.file("board/gone");
    fs::create_directories(tree + "/bin");
    fs::create_directories(only_v2);
    fs::create_directories(dir.file("board"));
    fs::copy_file(REBUILT_V1, v1_tree);
    fs::copy_file(REBUILT_V2, only_v2 + "/rebuilt");
    fs::copy_file(REBUILT_V1, same);
    fs::copy_file(REBUILT_V2, rebuilt);
    const std::string object = ttest::store_path(with_object, v1, "");
    fs::copy_file(REBUILT_V1, object);
    const std::string debug = ttest::store_path(with_debug, v1, ".debug");
    ASSERT_TRUE(ttest::native({OBJCOPY, "--only-keep-debug", REBUILT_V1, debug}));

    struct Case {
        const char *what;
        std::string dir, path;
        BuildId id;
        std::string found; // "" none
    } cases[] = {
        {"the recorded file is the one that ran", tree, same, v1, same},
        {"the recorded file is another build", tree, rebuilt, v1, v1_tree},
        {"no file at the recorded path", tree, gone, v1, v1_tree},
        {"the object in a store", with_object, gone, v1, object},
        {"only its debug file in a store", with_debug, gone, v1, debug},
        {"no build id recorded: the file as it is", tree, rebuilt, {}, rebuilt},
        {"no file with the build id", only_v2, rebuilt, v1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DebugSearch search;
        search.add_dir(c.dir);
        std::optional<std::string> found = search.find_object(c.path, c.id);
        if (c.found.empty()) {
            EXPECT_FALSE(found) << *found;
            continue;
        }
        ASSERT_TRUE(found);
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(*found, c.found, ec)) << *found;
    }
}

} // namespace
